#include "tags/date/DateEngine.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace orvik {

namespace {

// Days of a common year before each month.
constexpr std::int64_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Days before the March that starts March-based year `y` (plus 59): the sum of whole years with
// quotients truncated toward zero, so years -1 and 0 are both common.
std::int64_t YearDays(std::int64_t y) {
    return 365 * y + y / 4 - y / 100 + y / 400;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
    return a - FloorDiv(a, b) * b;
}

// Folds the month into the year: month -1 (the zero date) reads as January.
void NormaliseMonth(std::int64_t& year, std::int64_t& month) {
    if (month == -1) month = 0;
    year += FloorDiv(month, 12);
    month = FloorMod(month, 12);
}

bool FitsInt32(std::int64_t v) {
    return v >= INT_MIN && v <= INT_MAX;
}

std::int32_t ClampInt32(std::int64_t v) {
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<std::int32_t>(v);
}

// Year, month 0-11 and day of the day number `n`: the inverse of DayNumber.
void CivilFromDays(std::int64_t n, std::int64_t& year, int& month, int& day) {
    // March-based year y spans [YearDays(y) + 59, YearDays(y + 1) + 59); the estimate is within a year.
    // |n| stays below 2^47 for any 64-bit seconds count, so the product cannot overflow.
    std::int64_t y = FloorDiv((n - 59) * 400, 146097);
    while (YearDays(y) + 59 > n) --y;
    while (YearDays(y + 1) + 59 <= n) ++y;
    std::int64_t o = n - (YearDays(y) + 59);  // 0 = March 1
    static constexpr int kFromMarch[12] = {0, 31, 61, 92, 122, 153, 184, 214, 245, 275, 306, 337};
    int m = 11;
    while (m > 0 && kFromMarch[m] > o) --m;
    day = static_cast<int>(o - kFromMarch[m]) + 1;
    if (m >= 10) {  // January and February belong to the next calendar year
        month = m - 10;
        year = y + 1;
    } else {
        month = m + 2;
        year = y;
    }
}

struct ZoneCache {
    ZoneNow zone;
    std::time_t second = -1;
    bool hasTZ = false;
    char tz[128];
    // Counts the zone's changes: a daylight answer holds while the count stays. A reading a second
    // later that finds the same set TZ text and the same zone now keeps the count.
    std::uint64_t reading = 0;
    // Where the environment held TZ when it was last looked up (see TZText).
    char** environment = nullptr;
    std::size_t entries = 0;    // the environment's entries then
    char* lastEntry = nullptr;  // its last entry then
    std::size_t tzAt = 0;       // TZ's entry, when tzEntry is set
    char* tzEntry = nullptr;
};

thread_local ZoneCache tZone;

// The TZ text as getenv answers it, without walking the environment while it is as it was: setenv,
// putenv and unsetenv put a new string into a slot, move the later slots down, or add one after the
// last, and each of those changes a slot or the terminator this checks. The text itself is compared
// by the caller, so a string changed in place is seen too.
char const* TZText(ZoneCache& c) {
    char** const env = environ;
    if (env && env == c.environment && env[c.entries] == nullptr &&
        (c.entries == 0 || env[c.entries - 1] == c.lastEntry) && (!c.tzEntry || env[c.tzAt] == c.tzEntry))
        return c.tzEntry ? c.tzEntry + 3 : nullptr;
    c.environment = env;
    c.entries = 0;
    c.lastEntry = nullptr;
    c.tzEntry = nullptr;
    if (!env) return nullptr;
    for (; env[c.entries]; ++c.entries) {
        char* entry = env[c.entries];
        if (!c.tzEntry && entry[0] == 'T' && entry[1] == 'Z' && entry[2] == '=') {
            c.tzEntry = entry;
            c.tzAt = c.entries;
        }
        c.lastEntry = entry;
    }
    return c.tzEntry ? c.tzEntry + 3 : nullptr;
}

// The daylight answers of the zone's current reading, by seconds count: the C library's conversion
// of the same count under the same zone gives the same answer. Two ways a set, so a page's hundreds of
// distinct dates keep theirs; made on a thread's first daylight test.
struct DaylightAnswer {
    std::int64_t seconds = 0;
    std::uint64_t reading = 0;  // 0: none
    int flag = 0;
    int hourLater = -2;  // the flag an hour on, asked of a summer count (-2: not asked yet)
};
struct DaylightSet {
    DaylightAnswer way[2];
    unsigned char next = 0;  // the way the next new answer replaces
};
constexpr std::size_t kDaylightSets = 512;
thread_local std::unique_ptr<DaylightSet[]> tDaylight;

DaylightSet& DaylightSetOf(std::int64_t seconds) {
    if (!tDaylight) tDaylight = std::make_unique<DaylightSet[]>(kDaylightSets);
    return tDaylight[(static_cast<std::uint64_t>(seconds) * 0x9E3779B97F4A7C15ull) >> 55];
}

bool SameTZ(ZoneCache const& c, char const* tz) {
    if (!tz) return !c.hasTZ;
    return c.hasTZ && std::strcmp(c.tz, tz) == 0;
}

// localtime_r need not read the zone setting itself. The per-thread note calls tzset when the second
// or the TZ text changed since its last reading, so a new TZ is seen at once and a changed zone file
// (read again by the C library when TZ is unset) from the next second on.
void ReadZoneSetting() {
    CurrentZone();
}

}  // namespace

std::int64_t DayNumber(std::int64_t year, std::int64_t month, std::int64_t day) {
    NormaliseMonth(year, month);
    std::int64_t a = month < 2 ? 1 : 0;
    std::int64_t yp = year - a;
    return YearDays(yp) + (a ? 365 : 0) + kDaysBefore[month] + day - 1;
}

bool IsLeapYear(std::int64_t year) {
    return YearDays(year) - YearDays(year - 1) == 366;
}

int DaysInYear(std::int64_t year) {
    return IsLeapYear(year) ? 366 : 365;
}

int DaysInMonth(std::int64_t year, std::int64_t month) {
    NormaliseMonth(year, month);
    return month == 1 && IsLeapYear(year) ? 29 : kMonthDayCount[month];
}

int GetDayOfWeek(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Day 0 (0000-01-01) is a Sunday in this calendar.
    return static_cast<int>(FloorMod(DayNumber(year, month - 1, day), 7));
}

int GetDayOfYear(std::int64_t year, std::int64_t month, std::int64_t day) {
    std::int64_t m = month - 1;
    std::int64_t y = year;
    NormaliseMonth(y, m);
    return ClampInt32(DayNumber(y, m, day) - DayNumber(y, 0, 1));
}

void SetWeekdayAndYearDay(DateTM& t) {
    // GetDayOfWeek and GetDayOfYear of the fields, with the day's number counted once for both.
    std::int64_t year = t.year + 1900LL, month = t.mon;
    NormaliseMonth(year, month);
    std::int64_t const n = DayNumber(year, month, t.mday);
    t.wday = static_cast<int>(FloorMod(n, 7));
    t.yday = ClampInt32(n - DayNumber(year, 0, 1));
}

ZoneNow const& CurrentZone() {
    ZoneCache& c = tZone;
    std::time_t now = std::time(nullptr);
    char const* tz = TZText(c);
    if (now == c.second && SameTZ(c, tz)) return c.zone;
    // Without TZ the C library reads the system's zone file again whenever the file changed, and
    // a new file may keep today's offset and name but move the rules: the answers go.
    bool const sameTZ = tz && c.second != -1 && SameTZ(c, tz);
    tzset();
    ZoneNow const before = c.zone;
    struct tm r;
    if (localtime_r(&now, &r)) {
        c.zone.isdst = r.tm_isdst > 0 ? 1 : 0;
        c.zone.gmtoff = r.tm_gmtoff;
        std::snprintf(c.zone.abbrev, sizeof c.zone.abbrev, "%s", r.tm_zone ? r.tm_zone : "");
    } else {
        c.zone.isdst = 0;
        c.zone.gmtoff = 0;
        c.zone.abbrev[0] = 0;
    }
    if (!sameTZ || c.zone.isdst != before.isdst || c.zone.gmtoff != before.gmtoff ||
        std::strcmp(c.zone.abbrev, before.abbrev) != 0)
        ++c.reading;
    // A TZ text too long for the note is converted afresh every time.
    if (tz && std::strlen(tz) >= sizeof c.tz) {
        c.second = -1;
    } else {
        c.second = now;
        c.hasTZ = tz != nullptr;
        if (tz) std::strcpy(c.tz, tz);
    }
    return c.zone;
}

namespace {

std::int64_t StandardOffsetOf(ZoneNow const& zone) {
    return (zone.isdst ? 3600 : 0) - static_cast<std::int64_t>(zone.gmtoff);
}

}  // namespace

std::int64_t StandardOffset() {
    return StandardOffsetOf(CurrentZone());
}

namespace {

// The C library's daylight flag of a count since the epoch.
int LibraryDaylight(std::int64_t u) {
    std::time_t tt = static_cast<std::time_t>(u);
    struct tm r;
    if (!localtime_r(&tt, &r)) {
        std::printf("localtime returned NULL. errno=%d\n", errno);
        return 0;
    }
    return r.tm_isdst > 0 ? 1 : 0;
}

// The stored answer of a count since the epoch under the zone's current reading, asked of the C
// library when there is none.
DaylightAnswer& DaylightAnswerOf(std::int64_t u) {
    DaylightSet& set = DaylightSetOf(u);
    for (DaylightAnswer& answer : set.way)
        if (answer.reading == tZone.reading && answer.seconds == u) return answer;
    DaylightAnswer& answer = set.way[set.next];
    set.next ^= 1;
    answer = {u, tZone.reading, LibraryDaylight(u)};
    return answer;
}

// The count since the epoch whose daylight answer a date's seconds count asks for; false outside
// the window.
bool DaylightCount(std::int64_t seconds, bool gmt, ZoneNow const*& zone, std::int64_t& u) {
    if (seconds < kUnixEpochSeconds || seconds > kUnixEpochSeconds + kDateWindowMax) return false;
    u = seconds - kUnixEpochSeconds;
    // Reads the zone again (tzset) when the second or the TZ text changed since the last reading.
    if (!zone) zone = &CurrentZone();
    if (!gmt) u += StandardOffsetOf(*zone);
    return true;
}

// date_isdst with the zone read at most once per conversion: `zone` is the reading already made, or
// null; it is set when this call reads the zone.
int Daylight(std::int64_t seconds, bool gmt, ZoneNow const*& zone) {
    std::int64_t u;
    return DaylightCount(seconds, gmt, zone, u) ? DaylightAnswerOf(u).flag : -1;
}

// Whether a local count in daylight time is an hour or less before the clocks go back: its flag and
// that of the count an hour on, which is kept with the count's own answer.
bool SummerBeforeFallBack(std::int64_t seconds, ZoneNow const*& zone, int& flag) {
    std::int64_t u;
    if (!DaylightCount(seconds, false, zone, u)) {
        flag = -1;
        return false;
    }
    DaylightAnswer& answer = DaylightAnswerOf(u);
    flag = answer.flag;
    if (flag != 1) return false;
    if (answer.hourLater == -2) {
        // Counts past the window's end have no answer (-1), as Daylight gives them.
        answer.hourLater =
            seconds + 3600 > kUnixEpochSeconds + kDateWindowMax ? -1 : LibraryDaylight(u + 3600);
    }
    return answer.hourLater != 1;
}

// The fields a broken-down local time takes from its day number and daylight flag.
void SetDayAndZoneFields(DateTM& t, std::int64_t days, std::int64_t year, int daylight) {
    t.wday = static_cast<int>(FloorMod(days, 7));
    t.yday = static_cast<std::int32_t>(days - DayNumber(year, 0, 1));
    t.isdst = daylight;
    t.gmtoff = 0;
    std::memset(t.zone, 0, sizeof t.zone);
}

}  // namespace

int date_isdst(std::int64_t seconds, bool gmt) {
    ZoneNow const* zone = nullptr;
    return Daylight(seconds, gmt, zone);
}

std::int64_t TMToLongSecs(DateTM& t, bool gmt, ZoneNow const* zone) {
    std::int64_t s =
        DayNumber(t.year + 1900LL, t.mon, t.mday) * 86400 + t.hour * 3600LL + t.min * 60LL + t.sec;
    if (t.isdst == -1) t.isdst = Daylight(s, gmt, zone);
    if (t.isdst == 1) s += 3600;
    if (gmt) s -= StandardOffsetOf(zone ? *zone : CurrentZone());
    return s;
}

bool LongSecsToTM(std::int64_t seconds, DateTM& t, bool gmt, ZoneNow const* zone) {
    std::int64_t s = seconds;
    if (gmt) {
        if (!zone) zone = &CurrentZone();
        if (__builtin_add_overflow(s, StandardOffsetOf(*zone), &s)) return false;
    }
    int f = Daylight(s, gmt, zone);
    if (f == 1) s -= 3600;
    std::int64_t days = FloorDiv(s, 86400);
    std::int64_t rest = s - days * 86400;
    std::int64_t year;
    int month, day;
    CivilFromDays(days, year, month, day);
    if (!FitsInt32(year - 1900)) return false;
    t.sec = static_cast<std::int32_t>(rest % 60);
    t.min = static_cast<std::int32_t>(rest / 60 % 60);
    t.hour = static_cast<std::int32_t>(rest / 3600);
    t.mday = day;
    t.mon = month;
    t.year = static_cast<std::int32_t>(year - 1900);
    SetDayAndZoneFields(t, days, year, f);
    return true;
}

bool NormaliseLocalTM(DateTM& t, ZoneNow const* zone) {
    std::int64_t const year = t.year + 1900LL;
    bool const inRange = t.mon >= 0 && t.mon <= 11 && t.mday >= 1 && t.mday <= DaysInMonth(year, t.mon) &&
                         t.hour >= 0 && t.hour <= 23 && t.min >= 0 && t.min <= 59 && t.sec >= 0 &&
                         t.sec <= 59;
    if (!inRange || t.isdst != -1) {
        std::int64_t const s = TMToLongSecs(t, false, zone);
        return LongSecsToTM(s, t, false, zone);
    }
    // Fields in their ranges come back from the seconds count as they are, unless the hour the
    // daylight flag adds reaches past the clocks going back (the count then lands an hour on).
    std::int64_t const n = DayNumber(year, t.mon, t.mday);
    std::int64_t const s = n * 86400 + t.hour * 3600LL + t.min * 60LL + t.sec;
    int f;
    if (SummerBeforeFallBack(s, zone, f)) return LongSecsToTM(s + 3600, t, false, zone);
    SetDayAndZoneFields(t, n, year, f);
    return true;
}

bool adjust_months(DateTM& t, std::int64_t months) {
    std::int64_t month = t.mon == -1 ? 0 : t.mon;
    std::int64_t total;
    if (__builtin_add_overflow(month, months, &total)) return false;
    std::int64_t year = t.year + FloorDiv(total, 12);
    if (!FitsInt32(year)) return false;
    t.year = static_cast<std::int32_t>(year);
    t.mon = static_cast<std::int32_t>(FloorMod(total, 12));
    SetWeekdayAndYearDay(t);
    return true;
}

int WeekOfYear(DateTM const& t, int threshold) {
    std::int64_t n = DayNumber(t.year + 1900LL, t.mon, t.mday);
    // Year and weekday follow the day the fields land on (day 40 of a month counts on).
    std::int64_t y;
    int m, d;
    CivilFromDays(n, y, m, d);
    auto weekOneStart = [threshold](std::int64_t yr) {
        std::int64_t jan1 = DayNumber(yr, 0, 1);
        std::int64_t w = FloorMod(jan1, 7);
        std::int64_t start = jan1 - w;
        return w < threshold ? start : start + 7;
    };
    if (n >= weekOneStart(y + 1)) return 1;
    std::int64_t start = weekOneStart(y);
    if (n < start) start = weekOneStart(y - 1);
    return static_cast<int>((n - start) / 7 + 1);
}

std::int64_t DivRoundHalfEven(std::int64_t num, std::int64_t den) {
    std::int64_t q = num / den;
    std::int64_t r = num % den;
    if (r == 0) return q;
    std::int64_t sign = num < 0 ? -1 : 1;
    // Compare 2|r| with den without overflow.
    std::int64_t ar = r < 0 ? -r : r;
    std::int64_t other = den - ar;
    if (ar > other || (ar == other && (q & 1))) q += sign;
    return q;
}

bool LocalTimeOf(std::int64_t unixSeconds, DateTM& out) {
    ReadZoneSetting();
    std::time_t tt = static_cast<std::time_t>(unixSeconds);
    struct tm r;
    if (!localtime_r(&tt, &r) || !FitsInt32(r.tm_year)) return false;
    FromTM(r, out);
    return true;
}

bool GMTTimeOf(std::int64_t unixSeconds, DateTM& out) {
    std::time_t tt = static_cast<std::time_t>(unixSeconds);
    struct tm r;
    if (!gmtime_r(&tt, &r)) return false;
    FromTM(r, out);
    return true;
}

Moment CurrentMoment() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace orvik
