// The `date` type: a custom value built through the module interface whose state is one date record
// (the data member `private`) plus its display format (`format`, `timeopt`). The initializer reads the
// current moment, a date, seconds, date text, a whole record or fields; the member tags read parts and
// week numbers, format, move the date, take differences, convert and compare, and `+` and `-` move it
// by durations or join it with text.
#pragma once

#include <cstdint>
#include <string_view>

#include "tags/date/DateRecord.h"

namespace orvik::dates {

// A unit of date differences: seconds per unit, 0 for milliseconds.
struct DifferenceUnit {
    char const* name;
    std::int64_t seconds;
};
// The unit named by `text` ("-day", "-weeksbetween", ...), compared without case; `dashOptional` also
// accepts the name without its "-". Null for none.
DifferenceUnit const* FindDifferenceUnit(std::string_view text, bool dashOptional);
// `later` minus `earlier` (each counted under its own GMT flag) as the tag's result: in the unit,
// rounded half to even, in milliseconds, or as a new duration when `unit` is null.
int DifferenceResult(void* token, DateTM later, bool laterGMT, std::uint16_t laterMs, DateTM earlier,
                     bool earlierGMT, std::uint16_t earlierMs, DifferenceUnit const* unit);
// An integer as the tag's result.
int Integer(void* token, std::int64_t value);

// The initializer, registered as the type's tag.
int DateTypeInit(void* token, int action);

}  // namespace orvik::dates
