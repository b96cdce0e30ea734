#include "tags/date/DateParser.h"

#include <climits>
#include <cstring>

#include "tags/date/DateEngine.h"

namespace orvik {

char const* const USMap[44] = {
    "January",
    "February",
    "March",
    "April",
    "May",
    "June",
    "July",
    "August",
    "September",
    "October",
    "November",
    "December",
    "Jan",
    "Feb",
    "Mar",
    "Apr",
    "May",
    "Jun",
    "Jul",
    "Aug",
    "Sep",
    "Oct",
    "Nov",
    "Dec",
    "Sunday",
    "Monday",
    "Tuesday",
    "Wednesday",
    "Thursday",
    "Friday",
    "Saturday",
    "Sun",
    "Mon",
    "Tue",
    "Wed",
    "Thu",
    "Fri",
    "Sat",
    "%m/%d/%y",
    "%H:%M:%S",
    "%a %b %e %T %Z %Y",
    "%A, %B, %e, %Y",
    "AM",
    "PM",
};

char const* const kDateParseMasks[8] = {
    "%D %r %G",       "%D %T %G",          "%Q %T %G",          "%a, %e %b %Y %T %z",
    "%e %b %Y %T %z", "%a %b %e %T %Z %Y", "%Y%m%dT%H:%M:%S%z", "%Y%m%d%H%M%S",
};

namespace {

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');  // tab, line feed, vertical tab, form feed, return
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `in` starts with `word`, letters compared without case.
bool StartsWithNoCase(char const* in, char const* end, std::string_view word) {
    if (static_cast<std::size_t>(end - in) < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (Lower(in[i]) != Lower(word[i])) return false;
    return true;
}

struct Input {
    char const* start;  // of the whole text: %Z never steps back before it
    char const* p;
    char const* end;
};

// Up to `width` digits; false when none is there.
bool ReadDigits(Input& in, int width, int& value, int& count) {
    value = 0;
    count = 0;
    while (count < width && in.p < in.end && IsDigit(*in.p)) {
        value = value * 10 + (*in.p++ - '0');
        ++count;
    }
    return count > 0;
}

// First name (index from `first`, `n` entries, each full name then its abbreviation `abbrev` entries on)
// that the input starts with.
int MatchName(Input& in, int first, int abbrev, int n) {
    if (in.p >= in.end) return -1;
    char const lead = Lower(*in.p);
    for (int i = 0; i < n; ++i) {
        // A name and its abbreviation share their first letter: most entries differ at once.
        if (Lower(USMap[first + i][0]) != lead) continue;
        for (char const* name : {USMap[first + i], USMap[first + abbrev + i]}) {
            std::string_view w(name);
            if (StartsWithNoCase(in.p, in.end, w)) {
                in.p += w.size();
                return i;
            }
        }
    }
    return -1;
}

struct ZoneName {
    std::string_view name;
    int offset;
};
constexpr ZoneName kZoneNames[] = {
    {"EDT", -14400}, {"EST", -18000}, {"CDT", -18000}, {"CST", -21600},
    {"MDT", -21600}, {"MST", -25200}, {"PDT", -25200}, {"PST", -28800},
};

bool Walk(Input& in, std::string_view format, DateTM& t, int* offset);

bool Sub(Input& in, std::string_view format, DateTM& t) {
    return Walk(in, format, t, nullptr);
}

void ZoneWithOffset(Input& in, int* offset) {
    if (in.p < in.end && IsDigit(*in.p) && in.p > in.start)
        --in.p;  // a missing zone lets the blank before a following year match the format's blank
    if (StartsWithNoCase(in.p, in.end, "GMT")) {
        in.p += 3;
        *offset = 0;
        if (in.p < in.end && (*in.p == '+' || *in.p == '-')) {
            int sign = *in.p++ == '-' ? -1 : 1;
            int hours = 0, count = 0;
            Input digits = in;
            ReadDigits(digits, 2, hours, count);
            in.p = digits.p;
            *offset = sign * hours * 3600;
        }
        return;
    }
    for (ZoneName const& z : kZoneNames) {
        if (StartsWithNoCase(in.p, in.end, z.name)) {
            in.p += z.name.size();
            *offset = z.offset;
            return;
        }
    }
}

void NumericOffset(Input& in, int* offset) {
    if (in.p >= in.end || (*in.p != '+' && *in.p != '-')) return;
    int sign = *in.p++ == '-' ? -1 : 1;
    int hh = 0, mm = 0, n1 = 0, n2 = 0;
    ReadDigits(in, 2, hh, n1);
    if (n1 == 2 && in.p < in.end && *in.p == ':') ++in.p;
    if (n1 == 2) ReadDigits(in, 2, mm, n2);
    if (n1 + n2 == 4) *offset = sign * (hh * 60 + mm) * 60;
}

bool Walk(Input& in, std::string_view format, DateTM& t, int* offset) {
    char const* f = format.data();
    char const* const fEnd = f + format.size();
    while (f < fEnd && in.p < in.end) {
        if (*f != '%') {
            if (IsSpace(*in.p)) {
                while (in.p < in.end && IsSpace(*in.p)) ++in.p;
                ++f;
            } else if (*in.p == *f) {
                ++in.p;
                ++f;
            } else {
                return false;
            }
            continue;
        }
        ++f;
        if (f < fEnd && (*f == '_' || *f == '-')) {
            if (*f == '_')
                while (in.p < in.end && IsSpace(*in.p)) ++in.p;
            ++f;
            if (in.p >= in.end) return true;
        }
        if (f >= fEnd) {  // a lone "%" ends the format
            if (in.p < in.end && *in.p != '%') return false;
            if (in.p < in.end) ++in.p;
            return true;
        }
        char const letter = *f++;
        bool optional = false;
        int v = 0, count = 0;
        switch (letter) {
            case '%':
                if (*in.p != '%') return false;
                ++in.p;
                break;
            case 'A':
            case 'a':
                if ((v = MatchName(in, 24, 7, 7)) < 0) return false;
                t.wday = v;
                break;
            case 'B':
            case 'b':
                if ((v = MatchName(in, 0, 12, 12)) < 0) return false;
                t.mon = v;
                break;
            case 'C':
                if (!Sub(in, USMap[41], t)) return false;
                break;
            case 'c':
                if (!Sub(in, "%x %X", t)) return false;
                break;
            case 'D':
                if (!Sub(in, "%m/%d/%Y", t)) return false;
                break;
            case 'd':
            case 'e':
                if (!ReadDigits(in, 2, v, count) || v > 31) return false;
                t.mday = v;
                optional = true;
                break;
            case 'G':
                if (!IsSpace(*in.p) && StartsWithNoCase(in.p, in.end, "GMT")) in.p += 3;
                break;
            case 'H':
            case 'k':
                if (!ReadDigits(in, 2, v, count) || v > 23) return false;
                t.hour = v;
                optional = true;
                break;
            case 'I':
            case 'l':
                if (!ReadDigits(in, 2, v, count) || v > 11) return false;
                t.hour = v;
                optional = true;
                break;
            case 'h':
                if (!ReadDigits(in, 2, v, count) || v < 1 || v > 12) return false;
                t.hour = v;
                optional = true;
                break;
            case 'j':
                if (!ReadDigits(in, 3, v, count) || v > 365) return false;
                t.yday = v;
                break;
            case 'M':
            case 'S':
                optional = true;
                if (IsSpace(*in.p)) break;
                if (!ReadDigits(in, 2, v, count) || v > 59) return false;
                (letter == 'M' ? t.min : t.sec) = v;
                break;
            case 'm':
                if (!ReadDigits(in, 2, v, count) || v < 1 || v > 12) return false;
                t.mon = v - 1;
                optional = true;
                break;
            case 'p':
                if (StartsWithNoCase(in.p, in.end, USMap[42])) {
                    if (t.hour > 12) return false;
                    if (t.hour == 12) t.hour = 0;
                } else if (StartsWithNoCase(in.p, in.end, USMap[43])) {
                    if (t.hour > 12) return false;
                    if (t.hour != 12) t.hour += 12;
                } else {
                    return false;
                }
                in.p += 2;
                break;
            case 'Q':
                if (!Sub(in, "%Y-%m-%d", t)) return false;
                break;
            case 'q':
                if (!Sub(in, "%Y%m%d%H%M%S", t)) return false;
                break;
            case 'R':
                if (!Sub(in, "%H:%M", t)) return false;
                break;
            case 'r':
                if (!Sub(in, "%h:%M:%S %p", t)) return false;
                break;
            case 'T':
            case 'X':
                if (!Sub(in, USMap[39], t)) return false;
                break;
            case 'x':
                if (!Sub(in, USMap[38], t)) return false;
                break;
            case 'Y':
            case 'y':
                optional = true;
                if (IsSpace(*in.p)) break;
                if (!ReadDigits(in, letter == 'Y' ? 4 : 2, v, count)) return false;
                if (count <= 2) v += v < 40 ? 2000 : 1900;
                t.year = v - 1900;
                break;
            case 'Z':
                if (offset) {
                    ZoneWithOffset(in, offset);
                    while (f < fEnd && !IsSpace(*f)) ++f;
                } else {
                    while (in.p < in.end && !IsSpace(*in.p)) ++in.p;
                }
                break;
            case 'z':
                if (offset) NumericOffset(in, offset);
                break;
            default:
                break;
        }
        if (optional && in.p < in.end && IsSpace(*in.p)) {
            while (f < fEnd && !IsSpace(*f)) ++f;
            if (f >= fEnd) return true;
        }
    }
    return true;
}

bool Contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

}  // namespace

char const* OP_strptime(std::string_view input, std::string_view format, DateTM& t, int* offset) {
    Input in{input.data(), input.data(), input.data() + input.size()};
    return Walk(in, format, t, offset) ? in.p : nullptr;
}

namespace {

int Digit2(char const* p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

int Digit4(char const* p) {
    return Digit2(p) * 100 + Digit2(p + 2);
}

// The shape of a text of up to 31 characters: each digit as "0", each ASCII letter as "a", each sign
// ("+" or "-") as "+", every other character as it is.
struct Shape {
    char c[32];
    std::size_t n;
};
struct ShapeTable {
    char of[256];
    constexpr ShapeTable() : of() {
        for (int c = 0; c < 256; ++c) {
            int const lower = c | 0x20;
            of[c] = c >= '0' && c <= '9'           ? '0'
                    : lower >= 'a' && lower <= 'z' ? 'a'
                    : c == '-'                     ? '+'
                                                   : static_cast<char>(c);
        }
    }
};
constexpr ShapeTable kShapeTable;
Shape ShapeOf(std::string_view text) {
    Shape shape;
    shape.n = text.size() < sizeof shape.c ? text.size() : 0;
    for (std::size_t i = 0; i < shape.n; ++i)
        shape.c[i] = kShapeTable.of[static_cast<unsigned char>(text[i])];
    return shape;
}
bool Is(Shape const& shape, std::string_view form) {
    return shape.n == form.size() && std::memcmp(shape.c, form.data(), form.size()) == 0;
}

// Three letters without case as one number, for comparing names at once.
constexpr std::uint32_t Key(char const* p) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(p[0]) | 0x20) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1]) | 0x20) << 8) |
           (static_cast<unsigned char>(p[2]) | 0x20);
}
constexpr std::uint32_t kMonthKeys[12] = {Key("jan"), Key("feb"), Key("mar"), Key("apr"),
                                          Key("may"), Key("jun"), Key("jul"), Key("aug"),
                                          Key("sep"), Key("oct"), Key("nov"), Key("dec")};
constexpr std::uint32_t kWeekdayKeys[7] = {Key("sun"), Key("mon"), Key("tue"), Key("wed"),
                                           Key("thu"), Key("fri"), Key("sat")};

// The index of the three letters at `p` (known to be letters) among the keys, or -1. Where the
// letters are followed by a separator, MatchName answers the same: no full name fits there.
template <std::size_t N>
int Abbreviation(char const* p, std::uint32_t const (&keys)[N]) {
    std::uint32_t const key = Key(p);
    for (std::size_t i = 0; i < N; ++i)
        if (keys[i] == key) return static_cast<int>(i);
    return -1;
}

// The fields of a date and time at fixed places, each in the range its conversion accepts (the day
// of month 0-31 as %d reads it); false when one is not.
bool SetFields(DateTM& t, int year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
    t.year = year - 1900;
    t.mon = month - 1;
    t.mday = day;
    t.hour = hour;
    t.min = minute;
    t.sec = second;
    return true;
}

// "HH:MM:SS" at `p`.
bool SetDateAndTime(DateTM& t, int year, int month, int day, char const* p) {
    return SetFields(t, year, month, day, Digit2(p), Digit2(p + 3), Digit2(p + 6));
}

// "+hhmm" or "-hhmm" at `p`, as %z reads it.
int NumericZone(char const* p) {
    int const magnitude = (Digit2(p + 1) * 60 + Digit2(p + 3)) * 60;
    return p[0] == '-' ? -magnitude : magnitude;
}

// A text in one of the standard forms' own shapes, every field of fixed width: read at once, with
// the fields and the zone offset the forms give. Each shape was checked against the forms tried
// before its own: they fail on it, or give the same fields (a 24-hour time that the 12-hour form
// reads without its AM/PM). False leaves `t` and `offset` untouched for the forms.
bool ReadCommonShape(std::string_view text, DateTM& t, int& offset) {
    constexpr std::uint32_t kLengths = 1u << 14 | 1u << 19 | 1u << 22 | 1u << 26 | 1u << 28 | 1u << 31;
    if (text.size() > 31 || !(kLengths >> text.size() & 1)) return false;
    char const* const p = text.data();
    Shape const shape = ShapeOf(text);
    DateTM r = t;
    int zone = kNoZoneOffset;
    switch (text.size()) {
        case 14:  // 20051225223000
            if (!Is(shape, "00000000000000") || !SetFields(r, Digit4(p), Digit2(p + 4), Digit2(p + 6),
                                                           Digit2(p + 8), Digit2(p + 10), Digit2(p + 12)))
                return false;
            break;
        case 19:  // 2005-12-25 22:30:00 (a database's DATETIME text), 12/25/2005 22:30:00
            if (Is(shape, "0000+00+00 00:00:00") && p[4] == '-' && p[7] == '-') {
                if (!SetDateAndTime(r, Digit4(p), Digit2(p + 5), Digit2(p + 8), p + 11)) return false;
            } else if (!Is(shape, "00/00/0000 00:00:00") ||
                       !SetDateAndTime(r, Digit4(p + 6), Digit2(p), Digit2(p + 3), p + 11)) {
                return false;
            }
            break;
        case 22:  // 12/25/2005 10:30:00 PM, 20051225T22:30:00+0100
            if (Is(shape, "00/00/0000 00:00:00 aa")) {
                char const half = Lower(p[20]);
                int const hour = Digit2(p + 11);
                if ((half != 'a' && half != 'p') || Lower(p[21]) != 'm' || hour < 1 || hour > 12 ||
                    !SetFields(r, Digit4(p + 6), Digit2(p), Digit2(p + 3), hour, Digit2(p + 14),
                               Digit2(p + 17)))
                    return false;
                if (half == 'a' && hour == 12) r.hour = 0;
                if (half == 'p' && hour != 12) r.hour = hour + 12;
            } else if (!Is(shape, "00000000a00:00:00+0000") || p[8] != 'T' ||
                       !SetDateAndTime(r, Digit4(p), Digit2(p + 4), Digit2(p + 6), p + 9)) {
                return false;
            } else {
                zone = NumericZone(p + 17);
            }
            break;
        case 26: {  // 25 Dec 2005 22:30:00 -0500
            int const month = Is(shape, "00 aaa 0000 00:00:00 +0000") ? Abbreviation(p + 3, kMonthKeys) : -1;
            if (month < 0 || !SetDateAndTime(r, Digit4(p + 7), month + 1, Digit2(p), p + 12)) return false;
            zone = NumericZone(p + 21);
            break;
        }
        case 28: {  // Sun Dec 25 22:30:00 EST 2005
            if (!Is(shape, "aaa aaa 00 00:00:00 aaa 0000")) return false;
            int const weekday = Abbreviation(p, kWeekdayKeys), month = Abbreviation(p + 4, kMonthKeys);
            if (weekday < 0 || month < 0) return false;
            std::uint32_t const name = Key(p + 20);
            if (name == Key("gmt")) {
                zone = 0;
            } else {
                for (ZoneName const& z : kZoneNames)
                    if (name == Key(z.name.data())) zone = z.offset;
                if (zone == kNoZoneOffset) return false;
            }
            if (!SetDateAndTime(r, Digit4(p + 24), month + 1, Digit2(p + 8), p + 11)) return false;
            r.wday = weekday;
            break;
        }
        case 31: {  // Sun, 25 Dec 2005 22:30:00 +0100
            if (!Is(shape, "aaa, 00 aaa 0000 00:00:00 +0000")) return false;
            int const weekday = Abbreviation(p, kWeekdayKeys), month = Abbreviation(p + 8, kMonthKeys);
            if (weekday < 0 || month < 0 ||
                !SetDateAndTime(r, Digit4(p + 12), month + 1, Digit2(p + 5), p + 17))
                return false;
            r.wday = weekday;
            zone = NumericZone(p + 26);
            break;
        }
        default:
            return false;
    }
    t = r;
    offset = zone;
    return true;
}

// Tries the standard forms in order; on failure `t` is back to the caller's fields.
bool ReadStandardForms(std::string_view text, DateTM& t, int& offset) {
    // Every form starts from the caller's fields, so a form that fails halfway leaves nothing behind.
    DateTM const start = t;
    // The two forms that begin with a weekday's name cannot match a text that begins with a digit,
    // and the others (their first field is a number, read at once) none that begins with a letter.
    char const first = Lower(text[0]);
    bool const digit = IsDigit(first), letter = first >= 'a' && first <= 'z';
    // A form whose first number (at most two digits for a month or day, four for the year of
    // "%Q") must be followed by a separator cannot match more leading digits than that.
    std::size_t leading = 0;
    while (leading < text.size() && IsDigit(text[leading])) ++leading;
    for (char const* mask : kDateParseMasks) {
        bool const named = mask[1] == 'a';
        if ((digit && named) || (letter && !named)) continue;
        std::size_t const widest = mask[1] == 'D' || mask[1] == 'e' ? 2 : mask[1] == 'Q' ? 4 : text.size();
        if (leading > widest) continue;
        t = start;
        offset = kNoZoneOffset;
        if (OP_strptime(text, mask, t, &offset)) return true;
    }
    t = start;
    return false;
}

bool Parse(std::string_view text, std::string_view const* format, DateTM& t, bool* gmt, bool shortcut) {
    t.isdst = -1;
    t.yday = -1;
    t.wday = -1;
    t.year = -1900;
    int offset = kNoZoneOffset;
    bool isGMT = false;
    if (format) {
        isGMT = Contains(text, "GMT");
        if (!OP_strptime(text, *format, t, &offset)) return false;
    } else if (text.empty() || text == "0000-00-00 00:00:00") {  // no letters: case plays no part
        t.mon = -1;
        return true;
    } else if (shortcut && ReadCommonShape(text, t, offset)) {
        // Only a zone name can spell "GMT" in a shape, and that zone is an offset, made GMT below.
    } else {
        isGMT = Contains(text, "GMT");
        if (!ReadStandardForms(text, t, offset)) return false;
    }
    t.isdst = -1;
    if (offset != kNoZoneOffset) isGMT = true;
    // One reading of the zone serves both conversions.
    ZoneNow const& zone = CurrentZone();
    if (gmt) *gmt = isGMT;
    if (!isGMT) return NormaliseLocalTM(t, &zone);
    std::int64_t seconds = TMToLongSecs(t, isGMT, &zone);
    if (offset != kNoZoneOffset) seconds -= offset;
    return LongSecsToTM(seconds, t, isGMT, &zone);
}

}  // namespace

bool ParseDate(std::string_view text, std::string_view const* format, DateTM& t, bool* gmt) {
    return Parse(text, format, t, gmt, true);
}

bool ParseDateByForms(std::string_view text, DateTM& t, bool* gmt) {
    return Parse(text, nullptr, t, gmt, false);
}

std::int64_t ParseTime(std::string_view text, DateTM* t) {
    char const* p = text.data();
    char const* const end = p + text.size();
    std::int64_t fields[3] = {0, 0, 0};
    int read = 0;
    while (read < 3) {
        if (read > 0) {
            if (p >= end || IsSpace(*p)) break;
            if (*p != ':') return 0;
            ++p;
            if (p >= end || IsSpace(*p)) break;
        }
        if (p >= end || !IsDigit(*p)) return 0;
        std::int64_t v = 0;
        std::int64_t const limit = read == 0 ? INT_MAX : 59;
        for (; p < end && IsDigit(*p); ++p) {
            v = v * 10 + (*p - '0');
            if (v > limit) return 0;
        }
        fields[read++] = v;
    }
    if (t) {
        t->hour = static_cast<std::int32_t>(fields[0]);
        if (read > 1) t->min = static_cast<std::int32_t>(fields[1]);
        if (read > 2) t->sec = static_cast<std::int32_t>(fields[2]);
    }
    return fields[0] * 3600 + fields[1] * 60 + fields[2];
}

}  // namespace orvik
