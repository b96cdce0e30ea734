// The case-insensitive hash of text keys: the bucket hash of every map value, member table and of the
// document cache.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>

namespace orvik {

// h = h * 5 + the simple lower-case mapping of the code point at each UTF-16 position, wrapping at
// 32 bits. A surrogate pair contributes its whole code point at both of its positions.
std::uint32_t hashUString(icu::UnicodeString const& text);
// The same hash; also tells whether the text is ASCII without capitals, which case folding leaves as
// it is.
std::uint32_t hashUString(icu::UnicodeString const& text, bool* asciiWithoutCapitals);

}  // namespace orvik
