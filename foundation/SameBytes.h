// Equality of short byte runs without a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvik {

namespace detail {

// Whether the first and the last `sizeof(Word)` bytes of two runs of n (at least that many) agree:
// two loads a side, which overlap when n is under twice the word.
template <typename Word>
inline bool SameEnds(char const* a, char const* b, std::size_t n) {
    Word a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

}  // namespace detail

// Equal runs of `n` bytes. Keys and names are mostly short: up to 16 bytes take at most two loads a
// side instead of a call to memcmp.
inline bool SameBytes(void const* x, void const* y, std::size_t n) {
    char const* a = static_cast<char const*>(x);
    char const* b = static_cast<char const*>(y);
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return detail::SameEnds<std::uint64_t>(a, b, n);
    if (n >= 4) return detail::SameEnds<std::uint32_t>(a, b, n);
    if (n >= 2) return detail::SameEnds<std::uint16_t>(a, b, n);
    return n == 0 || a[0] == b[0];
}

}  // namespace orvik
