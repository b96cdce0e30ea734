// The date formatter: a strftime-style writer with the system's own conversion letters (ISO date %Q,
// compact stamp %q, GMT marker %G), US English names and fixed-width numbers whatever the process
// locale, and the helpers around it. Pure functions of their input apart from the current zone,
// which %z and OP_gmtoffset read; nothing is allocated.
#pragma once

#include <cstddef>
#include <string_view>

#include "tags/date/DateRecord.h"

namespace orvik {

inline constexpr char const* kDateFormatMask = "%m/%d/%Y %H:%M:%S";
// Every caller formats into this many bytes: a formatted text has at most 63 characters.
inline constexpr std::size_t kDateTextSize = 64;

extern char const* const kMonthNamesLong[12];
extern char const* const kMonthNamesShort[12];
extern char const* const kWeekDayNamesLong[7];
extern char const* const kWeekDayNamesShort[7];
// The name of a month 0-11 or a weekday 0-6; the empty text for any other value.
char const* MonthName(int month, bool abbreviated);
char const* WeekdayName(int weekday, bool abbreviated);

// Writes `format` with `t` into `buffer` and answers the length; 0, with the buffer empty, when the text
// would need more than size - 1 characters. Unknown letters are copied unchanged.
// Numbers too wide for their field, or negative, are shown whole ("-" and digits).
std::size_t OP_strftime(char* buffer, std::size_t size, std::string_view format, DateTM const& t, bool gmt);

// Minutes east of GMT for `t`: the zone's offset now, moved by an hour when `t`'s daylight flag differs
// from the zone's now (an unknown flag counts as no daylight saving).
int OP_gmtoffset(DateTM const& t);
// `t`'s zone letters into `buffer` (at least 5 bytes), NUL-terminated; empty when it carries none.
void OP_tz_name(char* buffer, DateTM const& t);

// Drops the time of day from a format in place: each "%" followed by one of T I H M S p r Z X G goes
// with that letter and the run of blanks and ":" after it. Answers the new length.
std::size_t RemoveTimeFormat(char* format, std::size_t length);

}  // namespace orvik
