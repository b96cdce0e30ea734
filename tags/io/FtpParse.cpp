/*
 * Turns one line of an FTP listing into a record by choosing a parser from the line's first byte
 * or a semicolon in it, then walking the columns by byte position. ftpparse takes the clock and
 * hands over to ftpparse_at, which clears the record and calls the parser. Dates become seconds
 * through DayCount, and the base offset is added before a time is stored. A parser may have filled
 * some fields before it answers 0, so the record counts only when the answer is 1. The only state
 * shared between calls is that base offset.
 */
#include "tags/io/FtpParse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

namespace orvik {

namespace {

using Wide = __int128;

// The first call of ftpparse_base fills gBase under this flag. Read gBase through that function,
// since before that call it only holds its initial 0.
std::once_flag gBaseOnce;
std::int64_t gBase = 0;

constexpr Wide kLeast = std::numeric_limits<std::int64_t>::min();
constexpr Wide kMost = std::numeric_limits<std::int64_t>::max();

// Digits as the listing writes them; other characters are not checked (each counts as its code less
// '0'). A number beyond the 64-bit range stays at the end it passed, so that a size or date too large
// to be real never comes out as another, small or negative one.
std::int64_t GetLong(char const* text, int length) {
    // An empty field gives 0. Clamping after each character keeps the value within 64 bits, so the
    // next multiplication by ten fits in 128 bits however long the field is.
    Wide value = 0;
    for (int i = 0; i < length; ++i)
        value = std::clamp(value * 10 + (static_cast<unsigned char>(text[i]) - '0'), kLeast, kMost);
    return static_cast<std::int64_t>(value);
}

// Compares without regard to ASCII case, so "MAR" and "Mar" both give 2, the zero-based month
// DayCount expects. The -1 for anything else is also how Unix tells a size column from the month.
int GetMonth(char const* text, int length) {
    static char const kMonths[12][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
    if (length != 3) return -1;
    for (int m = 0; m < 12; ++m) {
        bool same = true;
        for (int i = 0; i < 3 && same; ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == kMonths[m][i];
        }
        if (same) return m;
    }
    return -1;
}

// Days from 1970-01-01, counting March as the first month so the leap day ends the counted year.
Wide DayCount(Wide year, Wide month, Wide mday) {
    // January and February become months 10 and 11 of the year before. 1970-01-01 is thus in month
    // 10 of 1969: day 306 of that year, day 135080 of era 4, and 4 * 146097 + 135080 - 719468 is
    // 0.
    if (month >= 2) {
        month -= 2;
    } else {
        month += 10;
        --year;
    }
    // Days before the month plus the day counted from 0: 1 March gives 5 / 10 = 0, 1 April 311 /
    // 10 = 31, 1 May 617 / 10 = 61.
    Wide const dayOfYear = (306 * month + 10 * mday - 5) / 10;
    // An era is 400 years, or 146097 days. Division truncates toward zero, so negative years are
    // shifted by 399 first: year -1 falls in era -1 with yearOfEra 399, not a negative one.
    Wide const era = (year >= 0 ? year : year - 399) / 400;
    Wide const yearOfEra = year - era * 400;
    Wide const dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// A time beyond what a time value holds is its first or last second.
std::time_t Clamp(Wide seconds) {
    return static_cast<std::time_t>(static_cast<std::int64_t>(std::clamp(seconds, kLeast, kMost)));
}

// The date is already in seconds, not days. The sum is made in 128 bits, so extreme column values
// reach Clamp without overflowing.
std::time_t AtMinute(Wide date, Wide hour, Wide minute) {
    return Clamp(Wide(ftpparse_base()) + date + hour * 3600 + minute * 60);
}

// The year of a time (seconds since 1970), by the same calendar.
std::int64_t YearOf(std::int64_t now) {
    // An estimate from the mean Gregorian year (146097 days / 400, in seconds); it can miss near a
    // year's end, and the two loops move it to the exact year.
    std::int64_t year = 1970 + now / 31556952;
    while (DayCount(year, 0, 1) * 86400 > now) --year;
    while (DayCount(year + 1, 0, 1) * 86400 <= now) ++year;
    return year;
}

// The first year, counting up from the year before now's, that puts the date at most 350 days before
// now; 0 when none does within 100 years.
Wide GuessDate(std::int64_t now, int month, std::int64_t mday) {
    std::int64_t const current = YearOf(now);
    // With now at 2024-03-10, 25 December fits 2023, 76 days back. 5 March 2023 would be 371 days
    // back, so 2024 is taken. A date slightly ahead of now is accepted too, because a negative
    // difference also passes the test.
    for (std::int64_t year = current - 1; year < current + 100; ++year) {
        Wide const t = DayCount(year, month, mday) * 86400;
        if (Wide(now) - t < Wide(350) * 86400) return t;
    }
    return 0;
}

// Facts are separated by commas and the name follows the first tab. In "+s280,r,", a tab and
// "x.txt", i marks the start of a fact and j its comma: "280" becomes the size, then "r" sets
// flagtryretr. A fact counts once its comma is met, and a line without a tab answers 0.
int Eplf(struct ftpparse* fp, char const* buf, int len) {
    int i = 1;
    for (int j = 1; j < len; ++j) {
        if (buf[j] == '\t') {
            fp->name = buf + j + 1;
            fp->namelen = len - j - 1;
            return 1;
        }
        if (buf[j] != ',') continue;
        switch (buf[i]) {
            case '/':
                fp->flagtrycwd = 1;
                break;
            case 'r':
                fp->flagtryretr = 1;
                break;
            case 's':
                fp->sizetype = FTPPARSE_SIZE_BINARY;
                fp->size = GetLong(buf + i + 1, j - i - 1);
                break;
            case 'm':
                fp->mtimetype = FTPPARSE_MTIME_LOCAL;
                fp->mtime = Clamp(Wide(ftpparse_base()) + GetLong(buf + i + 1, j - i - 1));
                break;
            case 'i':
                fp->idtype = FTPPARSE_ID_FULL;
                fp->id = buf + i + 1;
                fp->idlen = j - i - 1;
                break;
            default:
                break;
        }
        i = j + 1;
    }
    return 0;
}

// Runs a state per column, stepping when a column ends. In "-rw-r--r-- 1 ann staff 280 Mar 5 10:30
// a.txt", state 4 first takes "staff" as the size, state 5 finds that "280" is no month and
// overwrites it, and "Mar" moves on. Without the group column, state 4 reads 280 directly and
// state 5 meets the month at once.
int Unix(struct ftpparse* fp, char const* buf, int len, std::int64_t now) {
    if (buf[0] == 'd') fp->flagtrycwd = 1;
    if (buf[0] == '-') fp->flagtryretr = 1;
    if (buf[0] == 'l') fp->flagtrycwd = fp->flagtryretr = 1;
    int state = 1;
    int i = 0;
    std::int64_t size = 0;
    int month = 0;
    std::int64_t mday = 0;
    for (int j = 1; j < len; ++j) {
        // Only the first blank after a non-blank ends a column, so padding between columns does
        // not advance the state.
        if (buf[j] != ' ' || buf[j - 1] == ' ') continue;
        switch (state) {
            case 1:
                state = 2;
                break;  // permissions
            case 2:     // link count, or a "folder" column in its place
                // A "folder" column is followed directly by the size, so the owner state is
                // skipped.
                state = (j - i == 6 && buf[i] == 'f') ? 4 : 3;
                break;
            case 3:
                state = 4;
                break;  // owner
            case 4:
                size = GetLong(buf + i, j - i);
                state = 5;
                break;
            case 5:  // the month, or the size after a group column
                month = GetMonth(buf + i, j - i);
                if (month >= 0)
                    state = 6;
                else
                    size = GetLong(buf + i, j - i);
                break;
            case 6:
                mday = GetLong(buf + i, j - i);
                state = 7;
                break;
            case 7:
                // The column's shape decides: "5:30" and "10:30" are times without a year, four or
                // more other characters are a year, and anything shorter rejects the line.
                if (j - i == 4 && buf[i + 1] == ':') {
                    fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
                    fp->mtime =
                        AtMinute(GuessDate(now, month, mday), GetLong(buf + i, 1), GetLong(buf + i + 2, 2));
                } else if (j - i == 5 && buf[i + 2] == ':') {
                    fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
                    fp->mtime =
                        AtMinute(GuessDate(now, month, mday), GetLong(buf + i, 2), GetLong(buf + i + 3, 2));
                } else if (j - i >= 4) {
                    fp->mtimetype = FTPPARSE_MTIME_REMOTEDAY;
                    fp->mtime = AtMinute(DayCount(GetLong(buf + i, j - i), month, mday) * 86400, 0, 0);
                } else {
                    return 0;
                }
                // The name starts right after the single blank that ended the date. State 8 then
                // ignores further blanks, so names may contain them.
                fp->name = buf + j + 1;
                fp->namelen = len - j - 1;
                state = 8;
                break;
            default:
                break;
        }
        i = j + 1;
        while (i < len && buf[i] == ' ') ++i;
    }
    if (state != 8) return 0;
    fp->size = static_cast<long>(size);
    fp->sizetype = FTPPARSE_SIZE_BINARY;
    if (buf[0] == 'l') {
        // A link shows its target after the name: "a -> b" is cut to "a", with namelen 1.
        for (int k = 0; k + 3 < fp->namelen; ++k) {
            if (std::memcmp(fp->name + k, " -> ", 4) == 0) {
                fp->namelen = k;
                break;
            }
        }
    }
    // Listings with a bracketed rights field pad the name with three blanks.
    if ((buf[1] == ' ' || buf[1] == '[') && fp->namelen > 3 && std::memcmp(fp->name, "   ", 3) == 0) {
        fp->namelen -= 3;
        fp->name += 3;
    }
    return 1;
}

// Moves j while the character at it is (or is not) `c`; false when the line ends first.
bool SkipWhile(char const* buf, int len, int& j, char c) {
    // Needs j < len on entry, because the byte is read before the bound is tested. On true, j is
    // again inside the line, so calls can be chained.
    while (buf[j] == c)
        if (++j == len) return false;
    return true;
}
bool SkipUntil(char const* buf, int len, int& j, char c) {
    while (buf[j] != c)
        if (++j == len) return false;
    return true;
}

// Here i is the index of the semicolon that ends the name. The version and the next column are
// skipped, then a date such as "5-MAR-2024 10:30" is read, and a blank or colon must follow the
// minutes.
int Vms(struct ftpparse* fp, char const* buf, int len, int i) {
    fp->name = buf;
    fp->namelen = i;
    // The test i > 4 keeps a bare ".DIR" from becoming an empty name.
    if (i > 4 && std::memcmp(buf + i - 4, ".DIR", 4) == 0) {
        fp->namelen -= 4;
        fp->flagtrycwd = 1;
    }
    if (!fp->flagtrycwd) fp->flagtryretr = 1;
    if (!SkipUntil(buf, len, i, ' ') || !SkipWhile(buf, len, i, ' ') || !SkipUntil(buf, len, i, ' ') ||
        !SkipWhile(buf, len, i, ' '))
        return 0;
    int j = i;
    if (!SkipUntil(buf, len, j, '-')) return 0;
    std::int64_t const mday = GetLong(buf + i, j - i);
    if (!SkipWhile(buf, len, j, '-')) return 0;
    i = j;
    if (!SkipUntil(buf, len, j, '-')) return 0;
    int const month = GetMonth(buf + i, j - i);
    if (month < 0) return 0;
    if (!SkipWhile(buf, len, j, '-')) return 0;
    i = j;
    if (!SkipUntil(buf, len, j, ' ')) return 0;
    std::int64_t const year = GetLong(buf + i, j - i);
    if (!SkipWhile(buf, len, j, ' ')) return 0;
    i = j;
    if (!SkipUntil(buf, len, j, ':')) return 0;
    std::int64_t const hour = GetLong(buf + i, j - i);
    if (!SkipWhile(buf, len, j, ':')) return 0;
    i = j;
    while (buf[j] != ':' && buf[j] != ' ')
        if (++j == len) return 0;
    std::int64_t const minute = GetLong(buf + i, j - i);
    fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
    fp->mtime = AtMinute(DayCount(year, month, mday) * 86400, hour, minute);
    return 1;
}

int MsDos(struct ftpparse* fp, char const* buf, int len) {
    int i = 0;
    int j = 0;
    if (!SkipUntil(buf, len, j, '-')) return 0;
    // Widened before subtracting, since GetLong may answer the lowest 64-bit value.
    Wide const month = Wide(GetLong(buf + i, j - i)) - 1;
    if (!SkipWhile(buf, len, j, '-')) return 0;
    i = j;
    if (!SkipUntil(buf, len, j, '-')) return 0;
    std::int64_t const mday = GetLong(buf + i, j - i);
    if (!SkipWhile(buf, len, j, '-')) return 0;
    i = j;
    if (!SkipUntil(buf, len, j, ' ')) return 0;
    std::int64_t year = GetLong(buf + i, j - i);
    // Two-digit years split at 50: 24 becomes 2024 and 99 becomes 1999. A year counted from 1900
    // works as well: 124 becomes 2024.
    if (year < 50) year += 2000;
    if (year < 1000) year += 1900;
    if (!SkipWhile(buf, len, j, ' ')) return 0;
    i = j;
    if (!SkipUntil(buf, len, j, ':')) return 0;
    Wide hour = GetLong(buf + i, j - i);
    if (!SkipWhile(buf, len, j, ':')) return 0;
    i = j;
    while (buf[j] != 'A' && buf[j] != 'P')
        if (++j == len) return 0;
    std::int64_t const minute = GetLong(buf + i, j - i);
    // Twelve counts as 0 before the PM shift, so 12 AM is hour 0, 12 PM is 12 and 10 PM is 22.
    if (hour == 12) hour = 0;
    if (buf[j] == 'A' && ++j == len) return 0;
    if (buf[j] == 'P') {
        hour += 12;
        if (++j == len) return 0;
    }
    if (buf[j] == 'M' && ++j == len) return 0;
    if (!SkipWhile(buf, len, j, ' ')) return 0;
    // A "<DIR>" column marks a folder and leaves the size unknown; otherwise the column is the
    // file's size.
    if (buf[j] == '<') {
        fp->flagtrycwd = 1;
        if (!SkipUntil(buf, len, j, ' ')) return 0;
    } else {
        i = j;
        if (!SkipUntil(buf, len, j, ' ')) return 0;
        fp->size = static_cast<long>(GetLong(buf + i, j - i));
        fp->sizetype = FTPPARSE_SIZE_BINARY;
        fp->flagtryretr = 1;
    }
    if (!SkipWhile(buf, len, j, ' ')) return 0;
    fp->name = buf + j;
    fp->namelen = len - j;
    fp->mtimetype = FTPPARSE_MTIME_REMOTEMINUTE;
    fp->mtime = AtMinute(DayCount(year, month, mday) * 86400, hour, minute);
    return 1;
}

}  // namespace

std::int64_t ftpparse_base() {
    std::call_once(gBaseOnce, [] {
        std::time_t zero = 0;
        std::tm t{};
        if (!gmtime_r(&zero, &t)) return;
        // Reads system time 0 as a calendar date. Where that is 1970-01-01 00:00:00 the offset is
        // 0; it also stays 0 if gmtime_r fails.
        Wide const reading = DayCount(t.tm_year + 1900, t.tm_mon, t.tm_mday) * 86400 + t.tm_hour * 3600 +
                             t.tm_min * 60 + t.tm_sec;
        gBase = -static_cast<std::int64_t>(reading);
    });
    return gBase;
}

std::int64_t totai(std::int64_t year, std::int64_t month, std::int64_t mday) {
    return static_cast<std::int64_t>(DayCount(year, month, mday) * 86400);
}

// Subtracting the offset puts now on the scale of DayCount * 86400, which GuessDate compares it
// with; AtMinute adds the offset back.
std::int64_t initnow() {
    return static_cast<std::int64_t>(std::time(nullptr)) - ftpparse_base();
}

// Clearing also sets the size, time and id types to their UNKNOWN values, which are 0. At least
// two bytes are required because Unix looks at buf[1].
int ftpparse_at(struct ftpparse* fp, char const* buf, int len, std::int64_t now) {
    std::memset(fp, 0, sizeof(struct ftpparse));
    if (!buf || len < 2) return 0;
    switch (buf[0]) {
        case '+':
            return Eplf(fp, buf, len);
        case 'b':
        case 'c':
        case 'd':
        case 'l':
        case 'p':
        case 's':
        case '-':
            return Unix(fp, buf, len, now);
        default:
            break;
    }
    // The semicolon is looked for before the digit test, so a VMS name that starts with a digit,
    // such as "1A.TXT;1", is not taken for an MS-DOS date.
    for (int i = 0; i < len; ++i) {
        if (buf[i] == ';') return Vms(fp, buf, len, i);
    }
    if (buf[0] >= '0' && buf[0] <= '9') return MsDos(fp, buf, len);
    return 0;
}

int ftpparse(struct ftpparse* fp, char const* buf, int len) {
    return ftpparse_at(fp, buf, len, initnow());
}

}  // namespace orvik
