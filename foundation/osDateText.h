// Text forms of the date-time values: %-templates for parsing and formatting, the HTTP (RFC 1123)
// date, and the language's own date and time texts.
//
// A %-template directive is "%", an optional flag ("-" no padding, "_" space padding, none = zero
// padding) and a code letter; every other character is a literal. Output is the same whatever the
// process locale: the codes that would depend on it follow the C locale's rules.
#pragma once

#include "foundation/osDateTime.h"

namespace orvik {

extern char const* const kPadZero;   // "0"
extern char const* const kPadSpace;  // " "

// Followed, when used, by "GMT" or by "%z".
extern char const* const kRFC1123StandardFormat;  // "%a, %d %b %Y %H:%M:%S "
extern char const* const kRFC1123CookieFormat;    // "%a, %d-%b-%Y %H:%M:%S "

// The language's default date text: month/day/year, optionally a single space and either "GMT" or a
// time H:MM[:SS] that may itself be followed by a space and "GMT". Nothing is stored on failure.
bool ParseOrvikDate(char const* text, osDateTime& value);
// A time H:MM[:SS], optionally followed by a space and "GMT"; "GMT" alone is 0:00:00.
bool ParseOrvikTime(char const* text, osTime& value);

// Up to `maxDigits` digits, ending early at the end of the text or at one of `stopChars`; any other
// character makes the result false. `text` is left after the digits.
bool ParseNumber(char const*& text, int& out, int maxDigits, char const* stopChars);
// True, and `text` advanced past it, when the next three characters spell "gmt" in any case.
bool HasGMTFlag(char const*& text);

int YearTo4Digits(int year);  // below 40 adds 2000, otherwise 1900
int YearTo2Digits(int year);  // the last two digits, 0-99

// Formatting with arguments is not available: answers a fixed notice.
char const* FormatString(char const* format, ...);

// The RFC 1123 date of `value` (its template is replaced), or of the current time when `value` is
// null: GMT when `gmt`, otherwise local time with a numeric zone. At most `size` and at most 60 bytes
// are written, always NUL-terminated. Returns `out`.
char* osGetRFC1123Date(char* out, unsigned long size, bool cookieForm, osDateTime* value, bool gmt);

}  // namespace orvik
