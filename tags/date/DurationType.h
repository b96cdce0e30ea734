// The `duration` type's initializer and its text form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik::dates {

// The initializer, registered as the type's tag: a whole number of seconds or time text first, then
// the keyword offsets -week -day -hour -minute -second -millisecond.
int DurationTypeInit(void* token, int action);

// "-" when negative, then hours (at least two digits), minutes and seconds: 5400 is 01:30:00.
void FormatDurationText(std::int64_t seconds, char* out, std::size_t size);

}  // namespace orvik::dates
