// Small text helpers shared by the tag libraries: names and keyword values compare without case
// (Unicode default folding), numbers are read like strtol, texts go to 8-bit fields as UTF-8.
#pragma once

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace orvik::tag_text {

inline bool Is(icu::UnicodeString const& text, char16_t const* word) {
    return text.caseCompare(icu::UnicodeString(word), U_FOLD_CASE_DEFAULT) == 0;
}

inline bool Is(icu::UnicodeString const& text, char const* ascii) {
    return text.caseCompare(icu::UnicodeString(ascii, -1, icu::UnicodeString::kInvariant),
                            U_FOLD_CASE_DEFAULT) == 0;
}

inline std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The leading base-10 integer (blanks and a sign allowed), 0 when there is none, kept in 32 bits.
inline int Number(icu::UnicodeString const& text) {
    long const n = std::strtol(Utf8(text).c_str(), nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

}  // namespace orvik::tag_text
