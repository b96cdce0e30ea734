// Line continuation inside string literals of page text: a backslash followed by white space is
// removed together with that whole run of white space, before the literal's escapes are resolved.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

// A doubled backslash is left as it is. Null does nothing.
void PreEscape(icu::UnicodeString* text);

}  // namespace orvik
