// Case-insensitive search for a slice of text inside a string, shared by the string operators of the
// value model and the string members.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

// The index in `text` of the first occurrence, ignoring case (ICU default folding), of the units
// pattern[patternStart, patternStart + patternLength) (a negative length: up to the pattern's zero
// unit). Only occurrences lying wholly inside the range (start, length) of `text` count; the range is
// clamped to the text (a negative length: up to its end). -1 when there is none, when the pattern is
// null or its slice empty, or when `text` is bogus.
int u_caseIndexOf(icu::UnicodeString const& text, UChar const* pattern, int patternStart, int patternLength,
                  int start, int length);

}  // namespace orvik
