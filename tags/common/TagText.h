// Small text helpers shared by the tag libraries: names and keyword values compare without case
// (Unicode default folding), numbers are read like strtol, texts go to 8-bit fields as UTF-8.
#pragma once

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "foundation/CharBuffer.h"

namespace orvik::tag_text {

inline bool Is(icu::UnicodeString const& text, char16_t const* word) {
    return text.caseCompare(icu::UnicodeString(word), U_FOLD_CASE_DEFAULT) == 0;
}

// `ascii` is ASCII. Against a text of ASCII folding is lower-casing; a text with any other character
// (some fold to ASCII letters) is compared by ICU.
inline bool Is(icu::UnicodeString const& text, char const* ascii) {
    auto lower = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    char16_t const* const units = text.getBuffer();
    int32_t const n = text.length();
    // A bogus text, or one whose buffer is open, has no units to read: ICU answers for it.
    for (int32_t i = 0; units; ++i) {
        // Every character folds to one or more: a text longer or shorter than the word is another.
        if (i == n || !ascii[i]) return i == n && !ascii[i];
        if (units[i] >= 0x80) break;
        if (lower(units[i]) != lower(static_cast<unsigned char>(ascii[i]))) return false;
    }
    return text.caseCompare(icu::UnicodeString(ascii, -1, icu::UnicodeString::kInvariant),
                            U_FOLD_CASE_DEFAULT) == 0;
}

inline std::string Utf8(icu::UnicodeString const& text) {
    // A text of ASCII, a name's or keyword's usual one, is narrowed as it stands.
    std::string out(static_cast<std::size_t>(text.length()), '\0');
    if (text.getBuffer() && NarrowAsciiPrefix(text.getBuffer(), text.length(), out.data()) == text.length())
        return out;
    out.clear();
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
