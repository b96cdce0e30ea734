// The calendar engine every date operation goes through: a broken-down time against a signed 64-bit
// count of seconds since 0000-01-01 00:00:00, the daylight-saving test, weekday and day-of-year
// rules, month shifting and week numbers.
//
// The calendar: year 0 is a common year of 365 days; from year 1 on the Gregorian leap rule applies.
// Local counts are wall-clock time plus 3600 while daylight saving is in effect; GMT counts are taken
// back by the standard offset E (StandardOffset). The engine works on the process's zone as the C
// library reports it and never sets it. Only reentrant C library calls are made; nothing here is
// shared between threads except a per-thread note of the zone, and of its daylight answers, for the
// current second.
//
// Fields may hold any value (records come from outside). Months outside 0-11 count on into the
// neighbouring years, and month -1, the zero date's marker, counts as January. Results that would not
// fit the record's 32-bit fields are refused (false) and leave the record unchanged.
#pragma once

#include <cstdint>

#include "tags/date/DateRecord.h"

namespace orvik {

inline constexpr std::int64_t kUnixEpochSeconds = 62167132800;  // 1970-01-01 00:00:00
inline constexpr std::int64_t kMaxDateSeconds = 315569433599;   // 9999-12-31 23:59:59
inline constexpr std::int64_t kDateWindowMax = 2147483647;      // the 32-bit time range after 1970
inline constexpr std::int32_t kMonthDayCount[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days since 0000-01-01 of a full year, a month (0-11, see above) and a day of month (any value:
// day 31 of February counts on into March).
std::int64_t DayNumber(std::int64_t year, std::int64_t month, std::int64_t day);
bool IsLeapYear(std::int64_t year);
int DaysInYear(std::int64_t year);
// Days of a month 0-11 (others are normalised into their year first).
int DaysInMonth(std::int64_t year, std::int64_t month);

// 0 = Sunday .. 6; month 1-12.
int GetDayOfWeek(std::int64_t year, std::int64_t month, std::int64_t day);
// 0-based day of the year; month 1-12. Clamped to the 32-bit range for absurd fields.
int GetDayOfYear(std::int64_t year, std::int64_t month, std::int64_t day);
// Sets weekday and day of year from the record's year, month and day.
void SetWeekdayAndYearDay(DateTM& t);

// The zone now, noted per thread for the current second and TZ text.
struct ZoneNow {
    int isdst;        // 0 or 1
    long gmtoff;      // seconds east of GMT, daylight saving included
    char abbrev[16];  // the zone's abbreviation now, NUL-terminated
};
ZoneNow const& CurrentZone();
// E: (3600 while daylight saving is in effect now, else 0) minus the current offset east of GMT.
std::int64_t StandardOffset();

// 1, 0, or -1 when the count lies outside the 32-bit time range after 1970.
int date_isdst(std::int64_t seconds, bool gmt);
// The seconds count of `t`; a daylight flag of -1 is replaced by the answer of date_isdst. `zone` is a
// reading of CurrentZone already made for this conversion, or null (each reads the zone itself).
std::int64_t TMToLongSecs(DateTM& t, bool gmt, ZoneNow const* zone = nullptr);
// Fills every field from a seconds count (offset east 0, no zone letters); false, `t` unchanged, when
// the year would not fit.
bool LongSecsToTM(std::int64_t seconds, DateTM& t, bool gmt, ZoneNow const* zone = nullptr);
// The same as LongSecsToTM(TMToLongSecs(t, false, zone), t, false, zone): a local time normalised,
// its daylight flag (-1 on entry) answered; fields already in their ranges are kept without
// the count's breakdown.
bool NormaliseLocalTM(DateTM& t, ZoneNow const* zone = nullptr);
// Shifts month and year by `months` keeping the day of month; weekday and day of year follow the date
// the day lands on. False, `t` unchanged, when the year would not fit.
bool adjust_months(DateTM& t, std::int64_t months);

// Week number, weeks running Sunday to Saturday: week 1 holds January 1 when that falls on a weekday
// below `threshold` (3, or 4 for the Monday rule), otherwise it is the following week.
int WeekOfYear(DateTM const& t, int threshold);

// num / den rounded to the nearest integer, halves to the even one; den > 0.
std::int64_t DivRoundHalfEven(std::int64_t num, std::int64_t den);

// The C library's breakdown of seconds since 1970 (local with the zone's letters and offset, or GMT);
// false when it cannot convert.
bool LocalTimeOf(std::int64_t unixSeconds, DateTM& out);
bool GMTTimeOf(std::int64_t unixSeconds, DateTM& out);

// The current moment: seconds since 1970 and milliseconds.
struct Moment {
    std::int64_t seconds;
    int msec;
};
Moment CurrentMoment();

}  // namespace orvik
