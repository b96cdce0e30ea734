/*
 * Renders a broken-down date as text, following a format of percent letters, into a buffer of
 * fixed size. OP_strftime walks the format once and writes through Out, which notes when a
 * character no longer fits, so the caller gets the whole text or an empty one. Fields are printed
 * as they stand, without normalising, so weekday and day of year must already agree with the date.
 * The zone now is read for %z alone; %Z prints the letters held in the record.
 */
#include "tags/date/DateFormatter.h"

#include <cstdint>
#include <cstring>

#include "tags/date/DateEngine.h"

namespace orvik {

char const* const kMonthNamesLong[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
char const* const kMonthNamesShort[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
char const* const kWeekDayNamesLong[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
char const* const kWeekDayNamesShort[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Out of range gives an empty string rather than null, because Out::Put walks the text. The zero
// date's month -1 thus prints nothing for %b, while %m shows "00".
char const* MonthName(int month, bool abbreviated) {
    if (month < 0 || month > 11) return "";
    return abbreviated ? kMonthNamesShort[month] : kMonthNamesLong[month];
}

char const* WeekdayName(int weekday, bool abbreviated) {
    if (weekday < 0 || weekday > 6) return "";
    return abbreviated ? kWeekDayNamesShort[weekday] : kWeekDayNamesLong[weekday];
}

namespace {

// The values are the format's own characters, so OP_strftime casts a '-' or '_' it reads straight
// to Pad. Zeros are the default and have no flag: "%0d" is copied out unchanged.
enum Pad : char { kPadZeros = '0', kPadBlanks = '_', kPadNone = '-' };

// "00" to "99", two characters each.
struct DigitPairs {
    // There is no NUL at the end, so pairs are copied by length: 37 starts at offset 74.
    char text[200];
    constexpr DigitPairs() : text() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

// The output: a character is stored only while one more still fits before the terminating NUL.
struct Out {
    char* p;
    char* end;  // the last byte, kept for the NUL
    // Set when a character is refused, not when the last one fits: "2026" in a buffer of 5 leaves
    // it false.
    bool full = false;

    void Put(char c) {
        if (p >= end) {
            full = true;
            return;
        }
        *p++ = c;
    }
    void Put(char const* s) {
        while (*s && !full) Put(*s++);
    }
    // 0-99 as two digits, room known.
    void Pair(std::uint64_t v) {
        std::memcpy(p, kDigitPairs.text + 2 * v, 2);
        p += 2;
    }
    // `v` in `width` positions: leading zeros shown as "0", as blanks or not at all; the last position
    // always shows its digit. A wider or negative value is written whole.
    void Num(std::int64_t v, int width, Pad pad) {
        // Two digits with room to spare, the common case, go straight in.
        if (width == 2 && static_cast<std::uint64_t>(v) < 100 && (v >= 10 || pad == kPadZeros) &&
            end - p >= 2) {
            // The cast in the test makes a negative value huge, so it fails the range check. A
            // value below 10 gets here only with zero padding, since the table holds "07" but
            // neither " 7" nor "7".
            Pair(static_cast<std::uint64_t>(v));
            return;
        }
        char digits[24];
        int n = 0;
        // Negating as unsigned keeps the lowest 64-bit value defined; its digits, collected last
        // first, fit the 24 bytes.
        std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) {
            Put('-');
        } else {
            for (int i = n; i < width; ++i)
                if (pad == kPadZeros)
                    Put('0');
                else if (pad == kPadBlanks)
                    Put(' ');
        }
        while (n) Put(digits[--n]);
    }
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int Hour12(int hour) {
    int h = hour % 12;
    return h == 0 ? 12 : h;
}

void TimeHMS(Out& o, int hour, DateTM const& t, Pad pad) {
    o.Num(hour, 2, pad);
    o.Put(':');
    o.Num(t.min, 2, pad);
    o.Put(':');
    o.Num(t.sec, 2, pad);
}

}  // namespace

// Returns the length without the NUL. Zero stands for an empty result as well as for text that did
// not fit, so callers cannot tell the two apart by it.
std::size_t OP_strftime(char* buffer, std::size_t size, std::string_view format, DateTM const& t, bool gmt) {
    if (!buffer || size == 0) return 0;
    Out o{buffer, buffer + size - 1};
    std::int64_t const year = t.year + 1900LL;
    char const* f = format.data();
    char const* const fEnd = f + format.size();
    while (f < fEnd && !o.full) {
        if (*f != '%') {
            o.Put(*f++);
            continue;
        }
        char const* const start = f++;
        Pad pad = kPadZeros;
        // At most one flag is taken. `start` still points at the percent sign, so an unknown
        // letter or a format ending in "%-" is copied as written.
        if (f < fEnd && (*f == '-' || *f == '_')) pad = static_cast<Pad>(*f++);
        if (f >= fEnd) {
            for (char const* c = start; c < fEnd; ++c) o.Put(*c);
            break;
        }
        switch (char const letter = *f++) {
            case '%':
                o.Put('%');
                break;
            case 'A':
            case 'a':
                o.Put(WeekdayName(t.wday, letter == 'a'));
                break;
            case 'B':
            case 'b':
                o.Put(MonthName(t.mon, letter == 'b'));
                break;
            // The flag is ignored here but kept by %x: for 5 January 2026 "%-c" begins "Mon Jan
            // 05" and "%-x" gives "Mon Jan 5 2026".
            case 'c':
                o.Put(WeekdayName(t.wday, true));
                o.Put(' ');
                o.Put(MonthName(t.mon, true));
                o.Put(' ');
                o.Num(t.mday, 2, kPadZeros);
                o.Put(' ');
                TimeHMS(o, t.hour, t, kPadZeros);
                o.Put(' ');
                o.Num(year, 4, kPadZeros);
                break;
            case 'D':
                o.Num(t.mon + 1LL, 2, pad);
                o.Put('/');
                o.Num(t.mday, 2, pad);
                o.Put('/');
                o.Num(year, 4, pad);
                break;
            case 'd':
                o.Num(t.mday, 2, pad);
                break;
            case 'G':
                if (gmt) o.Put("GMT");
                break;
            case 'H':
                o.Num(t.hour, 2, pad);
                break;
            // Both letters give the 12-hour clock, where hours 0 and 12 read 12; the C library's
            // %h is a month name instead.
            case 'h':
            case 'I':
                o.Num(Hour12(t.hour), 2, pad);
                break;
            case 'j':
                o.Num(t.yday + 1LL, 3, pad);
                break;
            case 'M':
                o.Num(t.min, 2, pad);
                break;
            case 'm':
                o.Num(t.mon + 1LL, 2, pad);
                break;
            case 'p':
                o.Put(t.hour >= 12 ? "PM" : "AM");
                break;
            case 'Q':
                o.Num(year, 4, pad);
                o.Put('-');
                o.Num(t.mon + 1LL, 2, pad);
                o.Put('-');
                o.Num(t.mday, 2, pad);
                break;
            case 'q':
                o.Num(year, 4, pad);
                o.Num(t.mon + 1LL, 2, pad);
                o.Num(t.mday, 2, pad);
                o.Num(t.hour, 2, pad);
                o.Num(t.min, 2, pad);
                o.Num(t.sec, 2, pad);
                break;
            case 'r':
                TimeHMS(o, Hour12(t.hour), t, pad);
                o.Put(' ');
                o.Put(t.hour >= 12 ? "PM" : "AM");
                break;
            case 'S':
                o.Num(t.sec, 2, pad);
                break;
            case 'T':
            case 'X':
                TimeHMS(o, t.hour, t, pad);
                break;
            case 'U':
                o.Num(t.yday / 7 + (t.yday % 7 > t.wday ? 1 : 0), 2, pad);
                break;
            case 'W':
                o.Num(t.yday / 7 + (t.yday % 7 > (t.wday + 6LL) % 7 ? 1 : 0), 2, pad);
                break;
            // Counts from 1 for Sunday to 7 for Saturday, unlike the C library's 0 to 6.
            case 'w':
                o.Num(t.wday + 1LL, 1, pad);
                break;
            case 'x':
                o.Put(WeekdayName(t.wday, true));
                o.Put(' ');
                o.Put(MonthName(t.mon, true));
                o.Put(' ');
                o.Num(t.mday, 2, pad);
                o.Put(' ');
                o.Num(year, 4, pad);
                break;
            case 'Y':
                // Pair does not check for room, hence the test; Num takes the other cases and
                // notes an overflow.
                if (year >= 0 && year <= 9999 && o.end - o.p >= 4) {  // four digits straight in
                    o.Pair(static_cast<std::uint64_t>(year) / 100);
                    o.Pair(static_cast<std::uint64_t>(year) % 100);
                } else {
                    o.Num(year, 4, kPadZeros);
                }
                break;
            case 'y':
                // The second remainder keeps years before 0 within 0-99: -1 gives 99.
                o.Num(((year % 100) + 100) % 100, 2, kPadZeros);
                break;
            case 'Z': {
                char name[5];
                OP_tz_name(name, t);
                o.Put(name);
                break;
            }
            case 'z': {
                int minutes = OP_gmtoffset(t);
                o.Put(minutes < 0 ? '-' : '+');
                // With the sign already written, both parts must be positive: -210 minutes becomes
                // "-0330".
                if (minutes < 0) minutes = -minutes;
                o.Num(minutes / 60, 2, kPadZeros);
                o.Num(minutes % 60, 2, kPadZeros);
                break;
            }
            default:
                for (char const* c = start; c < f; ++c) o.Put(*c);
                break;
        }
    }
    // A partial text is dropped, never handed back cut short.
    if (o.full) {
        buffer[0] = 0;
        return 0;
    }
    *o.p = 0;
    return static_cast<std::size_t>(o.p - buffer);
}

// Starts from the zone's offset now, not the record's own, and moves it an hour when the date's
// daylight flag differs from today's. With 7200 seconds in summer, a winter date gives 3600, so 60
// minutes. An unanswered flag of -1 counts as standard time.
int OP_gmtoffset(DateTM const& t) {
    ZoneNow const& z = CurrentZone();
    long offset = z.gmtoff;
    int const flag = t.isdst == 1 ? 1 : 0;
    if (z.isdst != flag) offset += z.isdst > flag ? -3600 : 3600;
    return static_cast<int>(offset / 60);
}

// The record's letters may fill their array without a NUL, so the copy is bounded by its size;
// `buffer` needs one byte more than that.
void OP_tz_name(char* buffer, DateTM const& t) {
    std::size_t n = 0;
    while (n < sizeof t.zone && t.zone[n]) {
        buffer[n] = t.zone[n];
        ++n;
    }
    buffer[n] = 0;
}

// Works in place, which is possible because the write position never passes the read position.
// Colons and blanks after a removed letter go too, those before it stay: "%m/%d/%Y %H:%M:%S"
// becomes "%m/%d/%Y " with its last blank.
std::size_t RemoveTimeFormat(char* format, std::size_t length) {
    static constexpr char kTimeLetters[] = "TIHMSprZXG";
    std::size_t w = 0;
    for (std::size_t r = 0; r < length;) {
        if (format[r] == '%' && r + 1 < length &&
            std::memchr(kTimeLetters, format[r + 1], sizeof kTimeLetters - 1)) {
            r += 2;
            while (r < length && (format[r] == ':' || IsSpace(format[r]))) ++r;
            continue;
        }
        format[w++] = format[r++];
    }
    // When nothing was removed, the byte at `length` may lie outside the caller's array, so it is
    // left alone.
    if (w < length) format[w] = 0;
    return w;
}

}  // namespace orvik
