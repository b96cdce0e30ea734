// A fast-changing tick number.
#pragma once

#include <cstdint>

namespace orvik {

// The process clock (times()) x 1,000,000 / 60, in 32-bit arithmetic: the product wraps every few
// seconds of clock ticks, so this is a changing number to mix into ids, not a clock. The bits are
// those of the signed 32-bit quotient.
std::uint32_t osGetTicks();

// The same computation for a given clock value (the low 32 bits of it count).
std::uint32_t osTicksFromClock(unsigned long clockTicks);

}  // namespace orvik
