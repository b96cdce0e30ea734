/*
 * Hashes text regardless of case: "Ab" and "ab" both give 97 * 5 + 98 = 583.
 */
#include "types/hashUString.h"

#include <unicode/uchar.h>

namespace orvik {

std::uint32_t hashUString(icu::UnicodeString const& text) {
    std::uint32_t h = 0;
    int32_t const n = text.length();
    for (int32_t i = 0; i < n; ++i) h = h * 5u + static_cast<std::uint32_t>(u_tolower(text.char32At(i)));
    return h;
}

}  // namespace orvik
