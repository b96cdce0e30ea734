/*
 * Turns text into dates and times and back, driven by templates of "%" directives. For parsing,
 * RunParseTemplate walks text and template together and hands each directive to DecodeDateString,
 * which moves the text pointer and calls the setters; clock directives end up in DecodeTimeCode.
 * For formatting, FormatDateTimeString walks the template and AppendDateString adds one piece at a
 * time. osDateTime caches its result in fText, and fReformat marks that text stale after a
 * template change or a decoded field. ParseOrvikDate and ParseOrvikTime are separate, strict
 * parsers that take no template and reject leftover text.
 */
#include "foundation/osDateText.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orvik {

char const* const kPadZero = "0";
char const* const kPadSpace = " ";
// Both formats end in a space because osGetRFC1123Date appends either the word GMT or the %z
// directive.
char const* const kRFC1123StandardFormat = "%a, %d %b %Y %H:%M:%S ";
char const* const kRFC1123CookieFormat = "%a, %d-%b-%Y %H:%M:%S ";

namespace {

char const kNotImplemented[] = "Time formatting with arguments is not implemented";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Moves past at most n characters, never past the end of the text.
void Skip(char const*& text, int n) {
    while (n-- > 0 && *text) ++text;
}

// A numeric field of at most `width` characters; without padding it ends at its first non-digit.
// Its value is the decimal number at its start (leading blanks and a sign allowed, none = 0).
int ReadField(char const*& text, int width, char const* pad) {
    // Counting stops at the NUL, so a short text gives a narrower field. width must stay below 8
    // to leave room for the NUL in buf.
    int n = 0;
    while (n < width && text[n]) ++n;
    // With padding the field is taken whole, so "7/" at width 2 gives 7 and uses up the slash;
    // without padding just the "7" is consumed.
    if (!pad) {
        int k = 0;
        while (k < n && IsDigit(text[k])) ++k;
        n = k;
    }
    char buf[8];
    std::memcpy(buf, text, n);
    buf[n] = 0;
    text += n;
    return static_cast<int>(std::strtol(buf, nullptr, 10));
}

// The decimal number at the start of text[0, len); longer texts are cut to what a field can hold.
int NumberBefore(char const* text, size_t len) {
    char buf[osDateTime::kTextSize];
    len = std::min(len, sizeof buf - 1);
    std::memcpy(buf, text, len);
    buf[len] = 0;
    long v = std::strtol(buf, nullptr, 10);
    // long can be wider than int, so a huge number is pinned to the int limits instead of being
    // changed by the conversion.
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// Two characters that are exactly "PM" move a morning hour into the afternoon.
void ReadMeridiem(osTime& t, char const*& text) {
    // Hour 12 is left alone, so 12 PM stays noon while 3 becomes 15. The hour must already be set
    // when this runs, so a template needs its hour directive before %p.
    if (text[0] == 'P' && text[1] == 'M') {
        int h = t.GetHour();
        if (h <= 11) t.SetHour(h + 12);
    }
    Skip(text, 2);
}

// H:MM:SS with a one- or two-digit hour, then the separator after the seconds.
void ReadClock(osTime& t, char const*& text, bool twelveHour) {
    // A colon in second place marks a one-digit hour. Without this test the two-character field
    // would swallow the colon of "9:05:07" and the minutes would be read one character too late.
    int hourWidth = (text[0] && text[1] == ':') ? 1 : 2;
    int hour = ReadField(text, hourWidth, kPadZero);
    Skip(text, 1);
    int minute = ReadField(text, 2, kPadZero);
    Skip(text, 1);
    int second = ReadField(text, 2, kPadZero);
    Skip(text, 1);
    // 12 counts as 0 so that ReadMeridiem can add 12 for the afternoon: 12:30 AM becomes 0:30 and
    // 12:30 PM becomes 12:30.
    if (twelveHour && hour == 12) hour = 0;
    t.SetTime(hour, minute, second);
}

// The directives a time of day understands; the setters are virtual, so a local date-time is set in
// local time. `known` tells whether the code was one of them; the result whether it carried a time.
bool DecodeTimeCode(osTime& t, char const*& text, char code, char const* pad, bool& known) {
    known = true;
    switch (code) {
        case '%':
            Skip(text, 1);
            return false;
        // Accepted when parsing, but these codes neither read text nor set a field.
        case 'X':
        case 't':
            return false;
        case 'H':
            t.SetHour(ReadField(text, 2, pad));
            return true;
        case 'M':
            t.SetMinute(ReadField(text, 2, pad));
            return true;
        case 'S':
            t.SetSecond(ReadField(text, 2, pad));
            return true;
        case 'h': {
            int h = ReadField(text, 2, pad);
            // The same mapping as in ReadClock, but here a separate %p later in the template has
            // to supply the afternoon.
            t.SetHour(h == 12 ? 0 : h);
            return true;
        }
        case 'p':
            ReadMeridiem(t, text);
            return true;
        case 'T':
            ReadClock(t, text, false);
            return true;
        case 'r':
            ReadClock(t, text, true);
            ReadMeridiem(t, text);
            return true;
        default:
            known = false;
            return false;
    }
}

// The flag after a "%": "-" no padding (null), "_" spaces, anything else (not consumed) zeros.
char const* ReadPadFlag(char const*& tmpl) {
    // A flag must be consumed here, since the callers take the next character as the directive
    // code.
    if (*tmpl == '-') {
        ++tmpl;
        return nullptr;
    }
    if (*tmpl == '_') {
        ++tmpl;
        return kPadSpace;
    }
    return kPadZero;
}

// Walks a parse template: literals skip one character of the text unread, directives decode.
template <typename Decode>
void RunParseTemplate(char const* text, char const* tmpl, Decode decode) {
    if (!text || !tmpl || !*text || !*tmpl) return;
    // Ends with whichever runs out first, so directives beyond the end of a short text are not
    // decoded.
    while (*tmpl && *text) {
        char c = *tmpl++;
        if (c != '%') {
            ++text;
            continue;
        }
        char const* pad = ReadPadFlag(tmpl);
        // A template ending in "%" or in a flag has no code; stopping here keeps tmpl from
        // stepping over its NUL.
        if (!*tmpl) break;
        decode(text, *tmpl++, pad);
    }
}

locale_t CLocale() {
    // Created on first use and kept for the life of the process. The result can be null, and
    // AppendDateString then falls back to plain strftime.
    static locale_t const loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

}  // namespace

// ---- parsing ----

void osTime::SetTimeFromString(char const* text, char const* tmpl) {
    RunParseTemplate(text, tmpl,
                     [this](char const*& t, char code, char const* pad) { DecodeDateString(t, code, pad); });
}

bool osTime::DecodeDateString(char const*& text, char code, char const* pad) {
    bool known;
    DecodeTimeCode(*this, text, code, pad, known);
    return known;
}

void osDateTime::SetDateTimeFromString(char const* text, char const* tmpl) {
    RunParseTemplate(text, tmpl,
                     [this](char const*& t, char code, char const* pad) { DecodeDateString(t, code, pad); });
}

bool osDateTime::DecodeDateString(char const*& text, char code, char const* pad) {
    bool known = true;
    switch (code) {
        case '%':
            Skip(text, 1);
            return true;
        case 'A':
            // A matching weekday name is passed over without setting anything. With no match text
            // stays in place, and the next directive starts at the same character.
            for (int i = 1; i <= 7; ++i) {
                size_t len = std::strlen(kWeekdayNames[i]);
                if (std::strncmp(text, kWeekdayNames[i], len) == 0) {
                    text += len;
                    break;
                }
            }
            break;
        case 'B':
            for (int i = 1; i <= 12; ++i) {
                size_t len = std::strlen(kMonthNames[i]);
                if (std::strncmp(text, kMonthNames[i], len) == 0) {
                    SetMonth(i);
                    text += len;
                    break;
                }
            }
            break;
        case 'a':
            Skip(text, 3);
            break;
        case 'b':
            // Unlike %B, this passes over three characters even when no month matched; the month
            // then keeps its value.
            for (int i = 1; i <= 12; ++i) {
                if (std::strncmp(text, kShortMonthNames[i], 3) == 0) {
                    SetMonth(i);
                    break;
                }
            }
            Skip(text, 3);
            break;
        case 'D': {
            // For 3/15/24 the month is the number before the first slash, the day the one before
            // the second, and the year the next two characters. Without a slash the year is read
            // right where text stands.
            if (char const* slash = std::strchr(text, '/')) {
                SetMonth(NumberBefore(text, slash - text));
                text = slash + 1;
                if (char const* slash2 = std::strchr(text, '/')) {
                    SetDay(NumberBefore(text, slash2 - text));
                    text = slash2 + 1;
                }
            }
            int y = ReadField(text, 2, kPadZero);
            // 0 to 69 fall in the 2000s and 70 to 99 in the 1900s. %y splits at 39 instead, so 40
            // means 2040 here but 1940 there.
            SetYear(y > 69 ? y + 1900 : y + 2000);
            break;
        }
        case 'd':
            SetDay(ReadField(text, 2, pad));
            break;
        case 'm':
            SetMonth(ReadField(text, 2, pad));
            break;
        case 'Y':
            SetYear(ReadField(text, 4, pad));
            break;
        case 'y': {
            int y = ReadField(text, 2, pad);
            SetYear(y > 39 ? y + 1900 : y + 2000);
            break;
        }
        case 'w':
            Skip(text, 1);
            break;
        case 'z': {
            // The sign applies to both parts: "-0330" gives -3 hours and -30 minutes. Any first
            // character other than a minus is skipped and counts as a plus.
            bool west = *text == '-';
            Skip(text, 1);
            int hours = ReadField(text, 2, nullptr);
            int minutes = ReadField(text, 2, nullptr);
            if (west) {
                hours = -hours;
                minutes = -minutes;
            }
            osTimeZoneInfo zone = GetTimeZoneInfo();
            // A zero offset, which is also the result when no digits follow, selects GMT. Any
            // other becomes a local zone with the offset from the text and the machine's daylight
            // shift.
            if (hours == 0 && minutes == 0) {
                zone.SetTimeZone(kGMTTimeZone, false);
            } else {
                int machineShift = osGetCurrentTimeZoneInfo(false).GetDaylightShift();
                zone.SetTimeZone(kLocalTimeZone, false);
                zone.SetOffset(hours, minutes);
                zone.SetDaylightShift(machineShift);
            }
            SetTimeZoneInfo(zone);
            fTimeGiven = true;
            break;
        }
        case 'X':
        case 'c':
        case 't':
        case 'x':
            break;
        default:
            // fTimeGiven is set when the code carried a time, so a template with just date
            // directives leaves it alone.
            if (DecodeTimeCode(*this, text, code, pad, known)) fTimeGiven = true;
            break;
    }
    if (known) fReformat = true;
    return known;
}

// The default constructor runs first because parsing touches just the fields that the text
// supplies; the others need a starting value.
osDateTime::osDateTime(char const* text, DateTimeFormat format) : osDateTime() {
    SetDateTimeFromString(text, GetDateTimeFormatString(format));
}

osDateTime::osDateTime(char const* text, char const* tmpl) : osDateTime() {
    SetDateTimeFromString(text, tmpl);
}

// ---- formatting ----

int osDateTime::AppendNum(char* out, long value, int width, char const* pad) const {
    char* p = out;
    unsigned long magnitude = static_cast<unsigned long>(value);
    if (value < 0) {
        *p++ = '-';
        // Negating in unsigned arithmetic also works for the smallest long, whose positive
        // counterpart does not fit a long.
        magnitude = 0 - magnitude;
    }
    char digits[24];
    int n = 0;
    do {
        // Digits come out lowest first and are written in reverse below.
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    int written = 0;
    // At width 2, 2024 gives "24", while 5 gives "05" with zero padding and "5" with none.
    if (width > 0 && n >= width) {
        n = width;  // only the last `width` digits
    } else if (pad && *pad) {
        for (; written < width - n; ++written) *p++ = *pad;
    }
    while (n > 0) {
        *p++ = digits[--n];
        ++written;
    }
    *p = 0;
    // The count leaves out a minus sign, so num in AppendDateString advances by strlen and not by
    // this result.
    return written;
}

// Builds the piece for one directive in buf, then appends it whole or not at all. out and count
// must advance together, because the room left is worked out from count alone.
void osDateTime::AppendDateString(char*& out, int size, int& count, char code, char const* pad) const {
    char buf[64];
    buf[0] = 0;
    char* p = buf;
    auto num = [&](long v, int width, char const* padding) {
        AppendNum(p, v, width, padding);
        p += std::strlen(p);
    };
    auto text = [&](char const* s) {
        // The cases below pass one name or a few short separators, so a cut at 40 bytes keeps them
        // within buf.
        size_t len = std::min<size_t>(std::strlen(s), 40);
        std::memcpy(p, s, len);
        p += len;
        *p = 0;
    };
    switch (code) {
        case '%':
            text("%");
            break;
        case 'A':
        case 'a': {
            int d = GetDayOfWeek();
            // A day outside the range adds nothing: buf stays empty and the length check at the
            // end returns.
            if (d >= 0 && d <= 8) text(code == 'A' ? kWeekdayNames[d] : kShortWeekdayNames[d]);
            break;
        }
        case 'B':
        case 'b': {
            int m = GetMonth();
            if (m >= 0 && m <= 12) text(code == 'B' ? kMonthNames[m] : kShortMonthNames[m]);
            break;
        }
        case 'D':
            num(GetMonth(), 2, pad);
            text("/");
            num(GetDay(), 2, pad);
            text("/");
            // Width 2 keeps the last two digits, so 2005 gives "05"; the flag in the template does
            // not reach the year.
            num(GetYear(), 2, kPadZero);
            break;
        case 'd':
            num(GetDay(), 2, pad);
            break;
        case 'm':
            num(GetMonth(), 2, pad);
            break;
        case 'Y':
            num(GetYear(), 4, pad);
            break;
        case 'y':
            num(GetYear(), 2, pad);
            break;
        case 'H':
            num(GetHour(), 2, pad);
            break;
        case 'h':
            num(GetHour12(), 2, pad);
            break;
        case 'M':
            num(GetMinute(), 2, pad);
            break;
        case 'S':
            num(GetSecond(), 2, pad);
            break;
        case 'T':
            // The pad flag governs the hour alone; minutes and seconds keep two digits, so %-T can
            // give 9:05:07.
            num(GetHour(), 2, pad);
            text(":");
            num(GetMinute(), 2, kPadZero);
            text(":");
            num(GetSecond(), 2, kPadZero);
            break;
        case 'r':
            num(GetHour12(), 2, pad);
            text(":");
            num(GetMinute(), 2, kPadZero);
            text(":");
            num(GetSecond(), 2, kPadZero);
            text(PM() ? " PM" : " AM");
            break;
        case 'p':
            text(PM() ? "PM" : "AM");
            break;
        case 'w':
            num(GetDayOfWeek(), 1, pad);
            break;
        case 'X':
        case 'c':
        case 't':
        case 'x': {
            char const* fmt = code == 'X'   ? "%I:%M:%S %p"
                              : code == 'c' ? "%x %I:%M:%S %p"
                              : code == 't' ? "%I:%M %p"
                                            : "%x";
            tm t;
            if (!BuildTM(t)) break;
            locale_t loc = CLocale();
            size_t n = loc ? strftime_l(buf, 40, fmt, &t, loc) : std::strftime(buf, 40, fmt, &t);
            // strftime returns 0 when the result does not fit and leaves the buffer's content
            // undefined, so the NUL is set by hand.
            buf[n] = 0;
            p = buf + n;
            break;
        }
        case 'z': {
            osTimeZoneInfo zone = osGetCurrentTimeZoneInfo(false);
            // Working in total minutes lets the sign be written once: hour -3 and minute -30 make
            // -210, printed as -0330.
            int minutes = zone.GetOffset().GetHour() * 60 + zone.GetOffset().GetMinute();
            text(minutes < 0 ? "-" : "+");
            if (minutes < 0) minutes = -minutes;
            num(minutes / 60, 2, kPadZero);
            num(minutes % 60, 2, kPadZero);
            break;
        }
        default:
            return;
    }
    int len = static_cast<int>(p - buf);
    // One byte is reserved for the NUL: with size 6 and count 3, two more bytes fit but three are
    // dropped. A later, shorter piece may still be added.
    if (len == 0 || count + len > size - 1) return;
    std::memcpy(out, buf, len);
    out += len;
    count += len;
    *out = 0;
}

void osDateTime::FormatDateTimeString(char* out, int size, char const* tmpl) const {
    if (!out || size <= 0) return;
    // Terminated before the template is looked at, so a null template gives an empty string.
    out[0] = 0;
    if (!tmpl) return;
    char* p = out;
    int count = 0;
    while (*tmpl) {
        char c = *tmpl++;
        if (c != '%') {
            if (count < size - 1) {
                *p++ = c;
                ++count;
                *p = 0;
            }
            continue;
        }
        char const* pad = ReadPadFlag(tmpl);
        if (!*tmpl) break;
        AppendDateString(p, size, count, *tmpl++, pad);
    }
    *p = 0;
}

void osDateTime::FormatInternalDateTimeString() {
    FormatDateTimeString(fText, kTextSize, fTemplate);
    fReformat = false;
}

void osDateTime::SetDateTimeFormatTemplate(char const* tmpl) {
    size_t len = tmpl ? std::min(std::strlen(tmpl), sizeof fTemplate - 1) : 0;
    // tmpl may be fTemplate itself, which GetDateTimeFormatString returns for the own format, so
    // the copy has to allow overlap. A null template is stored as an empty one, and a long one is
    // cut to the array.
    std::memmove(fTemplate, tmpl ? tmpl : "", len);
    fTemplate[len] = 0;
    fReformat = true;
}

void osDateTime::SetDateTimeFormat(DateTimeFormat format) {
    // Leaving early keeps fReformat as it is, so a cached text that is still valid is not built
    // again.
    if (format == kDateTimeOwnFormat) return;
    SetDateTimeFormatTemplate(GetDateTimeFormatString(format));
}

char const* osDateTime::GetDateTimeFormatString(DateTimeFormat format) const {
    switch (format) {
        case kDateTimeOwnFormat:
            return fTemplate;
        case kDateTimeShort:
            return "%m/%d/%y %H:%M:%S";
        case kDateTimeShortZone:
            return "%m/%d/%y %H:%M:%S %z";
        case kDateTimeHTTP:
            return "%a, %d %b %Y %T GMT";
        default:
            return "";
    }
}

char const* osDateTime::GetDateTime(DateTimeFormat format) {
    SetDateTimeFormat(format);
    if (fReformat) FormatInternalDateTimeString();
    // Points into this object, so the text lasts until the next formatting or the end of the
    // object.
    return fText;
}

char const* osDateTime::GetDateTime(char const* tmpl) {
    // tmpl replaces the stored template, so later calls with the own format use it too.
    SetDateTimeFormatTemplate(tmpl);
    FormatInternalDateTimeString();
    return fText;
}

void osDateTime::GetDateTime(char* out, int n) {
    if (fReformat) FormatInternalDateTimeString();
    if (!out || n <= 0) return;
    // n is at least 1 here, so taking off the byte for the NUL cannot wrap below zero.
    size_t room = static_cast<size_t>(std::min(n, kTextSize)) - 1;
    size_t len = std::min(std::strlen(fText), room);
    std::memcpy(out, fText, len);
    out[len] = 0;
}

void osDateTime::GetDateTime(char* out, int n, DateTimeFormat format) const {
    // Formats straight into out and leaves the stored template and fText untouched.
    FormatDateTimeString(out, n, GetDateTimeFormatString(format));
}

void osDateTime::GetDateTime(char* out, int n, char const* tmpl) const {
    FormatDateTimeString(out, n, tmpl);
}

// ---- time-only formatting ----

char const* FormatString(char const*, ...) {
    return kNotImplemented;
}

char const* osTime::GetTime(char const* tmpl) {
    return FormatString(tmpl ? tmpl : "", GetHour(), GetMinute(), GetSecond());
}

void osTime::FormatDateTimeString(char* out, int size, char const*) const {
    if (!out || size <= 0) return;
    size_t len = std::min(std::strlen(kNotImplemented), static_cast<size_t>(size) - 1);
    std::memcpy(out, kNotImplemented, len);
    out[len] = 0;
}

// ---- the language's date and time texts ----

bool ParseNumber(char const*& text, int& out, int maxDigits, char const* stopChars) {
    // Without digits the value is 0 and the call succeeds, so callers must check the range where
    // that matters. On failure out is untouched, but text may have moved.
    int value = 0;
    for (int n = 0; n < maxDigits && *text; ++n, ++text) {
        if (stopChars && std::strchr(stopChars, *text)) break;
        if (!IsDigit(*text)) return false;
        int d = *text - '0';
        // Tests before multiplying, so the sum cannot overflow: after 214748364 a 7 still fits a
        // 32-bit int and an 8 is refused.
        if (value > (INT_MAX - d) / 10) return false;
        value = value * 10 + d;
    }
    out = value;
    return true;
}

bool HasGMTFlag(char const*& text) {
    // The tests stop at the first mismatch, so a text shorter than three characters is not read
    // past its NUL. text moves just on a full match.
    if (std::tolower(static_cast<unsigned char>(text[0])) == 'g' && text[1] &&
        std::tolower(static_cast<unsigned char>(text[1])) == 'm' && text[2] &&
        std::tolower(static_cast<unsigned char>(text[2])) == 't') {
        text += 3;
        return true;
    }
    return false;
}

namespace {

// H:MM[:SS] with hours 0-23, minutes and seconds 0-59, then optionally a space and the GMT word.
bool ParseClock(char const*& p, int& hour, int& minute, int& second) {
    // At most two digits are read, so in "123:00" the 3 is left where the colon should be and the
    // text is refused.
    if (!ParseNumber(p, hour, 2, ":") || *p != ':' || hour > 23) return false;
    ++p;
    if (!ParseNumber(p, minute, 2, ": ") || minute > 59) return false;
    second = 0;
    if (*p == ':') {
        ++p;
        if (!ParseNumber(p, second, 2, " ") || second > 59) return false;
    }
    if (*p == ' ') {
        ++p;
        // The word is optional, so the result is ignored; other leftovers are caught by the
        // callers, which test for the end of the text.
        HasGMTFlag(p);
    }
    return true;
}

}  // namespace

bool ParseOrvikDate(char const* text, osDateTime& value) {
    if (!text) return false;
    char const* p = text;
    int month, day, year;
    if (!ParseNumber(p, month, 2, "/") || *p != '/' || month < 1 || month > 12) return false;
    ++p;
    if (!ParseNumber(p, day, 2, "/") || *p != '/' || day < 1 || day > 31) return false;
    ++p;
    if (!ParseNumber(p, year, 4, " ")) return false;
    int hour = 0, minute = 0, second = 0;
    if (*p == ' ') {
        ++p;
        // The GMT word may stand in place of a clock, and the time then stays at 0:00:00.
        if (!HasGMTFlag(p)) {
            value.SetTimeGiven(true);
            if (!ParseClock(p, hour, minute, second)) return false;
        }
    }
    if (*p) return false;
    // Has to come before the day check, because the length of February depends on the full year:
    // 2/29/24 is tested against 2024.
    if (year < 100) year = YearTo4Digits(year);
    if (day > osDaysInMonth(year, month)) return false;
    // Date and time are set after the whole text has passed, so a refused text leaves both as they
    // were.
    value.SetDate(month, day, year);
    value.SetTime(hour, minute, second);
    return true;
}

bool ParseOrvikTime(char const* text, osTime& value) {
    if (!text) return false;
    char const* p = text;
    int hour = 0, minute = 0, second = 0;
    // GMT on its own means midnight, but nothing may follow it.
    if (HasGMTFlag(p)) {
        if (*p) return false;
    } else if (!ParseClock(p, hour, minute, second) || *p) {
        return false;
    }
    value.SetTime(hour, minute, second);
    return true;
}

// 39 becomes 2039 and 40 becomes 1940. A four-digit year would be shifted as well, so
// ParseOrvikDate calls this for values below 100.
int YearTo4Digits(int year) {
    // Any value is shifted; wrap instead of overflowing for the extremes.
    unsigned int shifted = static_cast<unsigned int>(year) + (year < 40 ? 2000u : 1900u);
    return static_cast<int>(shifted);
}

int YearTo2Digits(int year) {
    // A C++ remainder keeps the sign, so 100 is added to bring it into 0 to 99: -1 gives 99 and
    // 2024 gives 24.
    return ((year % 100) + 100) % 100;
}

char* osGetRFC1123Date(char* out, unsigned long size, bool cookieForm, osDateTime* value, bool gmt) {
    if (!out) return out;
    char tmpl[osDateTime::kTextSize];
    // The copies are unchecked: a format and its suffix together must stay shorter than kTextSize
    // if either is edited.
    std::strcpy(tmpl, cookieForm ? kRFC1123CookieFormat : kRFC1123StandardFormat);
    std::strcat(tmpl, gmt ? "GMT" : "%z");
    // The cap is applied before the cast, so a size beyond the range of int cannot turn negative.
    int n = static_cast<int>(std::min<unsigned long>(size, osDateTime::kTextSize));
    if (value) {
        // The caller's object keeps this template after the call, so its own format is changed for
        // later use.
        value->SetDateTimeFormatTemplate(tmpl);
        value->GetDateTime(out, n);
    } else if (gmt) {
        osDateTime now = osGetCurrentGMTDateTime();
        now.SetDateTimeFormatTemplate(tmpl);
        now.GetDateTime(out, n);
    } else {
        osLocalDateTime now = osGetCurrentLocalDateTime();
        now.SetDateTimeFormatTemplate(tmpl);
        now.GetDateTime(out, n);
    }
    return out;
}

}  // namespace orvik
