/*
 * Hashes text in a single pass over its UTF-16 units, lowering ASCII in place and sending other
 * units to ICU. The one-argument form runs the same loop and drops the flag, so both give equal
 * hashes.
 */
#include "text/hashUString.h"

#include <unicode/uchar.h>

namespace orvik {

namespace {

// The lower-case mapping at one position, for any unit that is not plain ASCII.
std::uint32_t LowerAt(icu::UnicodeString const& text, int32_t i, char16_t unit) {
    // char32At gives the whole code point from either half, so a pair is hashed twice.
    if (U16_IS_SURROGATE(unit)) return static_cast<std::uint32_t>(u_tolower(text.char32At(i)));
    return static_cast<std::uint32_t>(u_tolower(unit));
}

}  // namespace

std::uint32_t hashUString(icu::UnicodeString const& text) {
    bool ignored;
    return hashUString(text, &ignored);
}

std::uint32_t hashUString(icu::UnicodeString const& text, bool* asciiWithoutCapitals) {
    std::uint32_t h = 0;
    char16_t const* units = text.getBuffer();
    int32_t const n = text.length();
    bool plain = true;
    for (int32_t i = 0; i < n; ++i) {
        char16_t const c = units[i];
        std::uint32_t lower;
        if (c < 0x80) {
            bool const capital = c >= u'A' && c <= u'Z';
            lower = capital ? c + 0x20u : c;
            if (capital) plain = false;
        } else {
            lower = LowerAt(text, i, c);
            plain = false;
        }
        // "Ab" gives 97, then 97 * 5 + 98 = 583.
        h = h * 5u + lower;
    }
    *asciiWithoutCapitals = plain;
    return h;
}

}  // namespace orvik
