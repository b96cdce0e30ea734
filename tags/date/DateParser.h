// Date and time text readers: a strptime-style parser with the system's own conversion letters, the
// date-text reader that tries one given format or the eight standard forms and turns zone information
// into a GMT date, and the time-text reader of durations. Names match in US English whatever the
// process locale. Pure functions of their input: nothing is allocated, nothing shared.
#pragma once

#include <cstdint>
#include <string_view>

#include "tags/date/DateRecord.h"

namespace orvik {

// Names and fixed formats: months (0-11), their abbreviations (12-23), weekdays (24-30), their
// abbreviations (31-37), the %x, %X, zone-date and %C formats (38-41), "AM" and "PM" (42, 43).
extern char const* const USMap[44];
// The standard forms, tried in order when no format is given.
extern char const* const kDateParseMasks[8];
inline constexpr char const* kDurationFormatMask = "%H:%M:%S";
// The offset out-value when no zone offset was seen.
inline constexpr int kNoZoneOffset = -12345;

// Walks `format` over `input`; answers the position in `input` where parsing stopped, or null on
// failure. Fields not matched keep their values; a failure may leave some fields filled. `offset`
// (may be null) receives a zone offset in seconds east of GMT when the input names one.
char const* OP_strptime(std::string_view input, std::string_view format, DateTM& t, int* offset);

// Reads date text with `format`, or with the standard forms when `format` is null. Text holding a
// zone offset or name gives the GMT instant; text containing "GMT" a GMT date of the fields as
// written. The empty text and "0000-00-00 00:00:00" give the zero date (month -1) without conversion.
// On success the fields are normalised and `gmt` (may be null) says whether they are GMT.
bool ParseDate(std::string_view text, std::string_view const* format, DateTM& t, bool* gmt);
// ParseDate without a format, walking the standard forms for every text: without its direct reading
// of the forms' own fixed-width shapes (among them a database's DATETIME text "YYYY-MM-DD HH:MM:SS"),
// with the same result for every input.
bool ParseDateByForms(std::string_view text, DateTM& t, bool* gmt);

// Seconds of a time text hours[:minutes[:seconds]] (hours unbounded up to the 32-bit range, minutes
// and seconds up to 59); 0 when it does not read. `t` (may be null) receives the fields read.
std::int64_t ParseTime(std::string_view text, DateTM* t);

}  // namespace orvik
