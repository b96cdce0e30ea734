// The grammar rules behind Validation, over views of UTF-16 text: every rule reads only inside the
// view it is given. Internal to text/.
#pragma once

#include <unicode/unistr.h>

#include <string_view>

namespace orvik::validation {

using Text = std::u16string_view;
constexpr std::size_t npos = Text::npos;

inline Text View(icu::UnicodeString const& s) {
    UChar const* buffer = s.getBuffer();
    return buffer ? Text(buffer, static_cast<std::size_t>(s.length())) : Text();
}
inline Text View(UChar const* s) {
    return s ? Text(s) : Text();
}
inline icu::UnicodeString String(Text t) {
    return icu::UnicodeString(t.data(), static_cast<int32_t>(t.size()));
}
inline Text Before(Text t, std::size_t at) {
    return at == npos ? t : t.substr(0, at);
}
inline Text After(Text t, std::size_t at) {
    return at == npos ? Text() : t.substr(at + 1);
}

inline bool IsAsciiLetter(UChar c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool IsAsciiDigit(UChar c) {
    return c >= '0' && c <= '9';
}
inline bool IsAsciiAlnum(UChar c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c);
}

bool Email(Text t);
bool LocalPart(Text t);
bool Domain(Text t);
bool IPAddress(Text t);

// Decimal digits by the Unicode digit property, read as a number no larger than `max`.
bool DecimalUpTo(Text t, long max);

}  // namespace orvik::validation
