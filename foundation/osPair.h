// Two values in one record.
#pragma once

namespace orvik {

template <class A, class B>
struct osPair {
    A first{};
    B second{};

    osPair() = default;
    osPair(A const& a, B const& b) : first(a), second(b) {}
};

}  // namespace orvik
