// Two values in one record.
#pragma once

#include <tuple>
#include <utility>

namespace orvik {

template <class A, class B>
struct osPair {
    A first{};
    B second{};

    osPair() = default;
    osPair(A const& a, B const& b) : first(a), second(b) {}
    // Each member made in place from its tuple of arguments, copying neither.
    template <class TupleA, class TupleB>
    osPair(std::piecewise_construct_t, TupleA&& a, TupleB&& b)
        : first(std::make_from_tuple<A>(std::forward<TupleA>(a))),
          second(std::make_from_tuple<B>(std::forward<TupleB>(b))) {}
};

}  // namespace orvik
