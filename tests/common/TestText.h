// Text helpers shared by the test programs of several folders.
#pragma once

#include <unicode/unistr.h>

#include <string>

namespace orvik::test {

// The UTF-8 form of a text, for messages and comparisons.
inline std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace orvik::test
