// 8-bit text to UTF-16 without opening a converter per text: page text, literals and names arrive
// here many thousand times per compilation.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

// Sets `out` to the bytes converted from the named character set (null: the process default) and
// gives the same text as icu::UnicodeString(bytes, length, charset), bogus for an unknown set.
// Length -1: up to the first zero byte; null bytes give an empty text. Each thread keeps one open
// converter per character set it has used (closed when the thread ends); sets that map ASCII or every
// byte to itself widen such bytes directly.
void DecodeText(icu::UnicodeString& out, char const* bytes, int length, char const* charset);

}  // namespace orvik
