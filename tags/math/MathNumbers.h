// Number helpers of the math tags: what fits a 64-bit integer, and the text a result takes when it
// does not (a value beyond the range or not finite is never cast).
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace orvik::math_numbers {

// Whether the value, truncated toward zero, is a 64-bit integer.
inline bool FitsInt64(double d) {
    return std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

// The text of a result that is no 64-bit integer: "NaN", else the "%.14e" form ("inf" included).
inline std::string OutOfRangeText(double d) {
    if (std::isnan(d)) return "NaN";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.14e", d);
    return buffer;
}

// The value truncated to 32 bits, saturating at the ends of the range (0 for NaN).
inline int SaturateInt32(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(d);
}

// The number of characters after the first "." of a text, 0 without one.
inline int DecimalsOf(char const* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == '.')
            return static_cast<int>(length - i - 1 > 0x7FFFFFFF ? 0x7FFFFFFF : length - i - 1);
    return 0;
}

}  // namespace orvik::math_numbers
