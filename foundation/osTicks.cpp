#include "foundation/osTicks.h"

#include <sys/times.h>

namespace orvik {

std::uint32_t osTicksFromClock(unsigned long clockTicks) {
    // Wrapping multiply in unsigned 32 bits; the conversion to signed is modular, so the signed
    // 32-bit product and its quotient truncated toward zero come without undefined behaviour.
    std::uint32_t const product = static_cast<std::uint32_t>(clockTicks) * 1000000u;
    std::int32_t const quotient = static_cast<std::int32_t>(product) / 60;
    return static_cast<std::uint32_t>(quotient);
}

std::uint32_t osGetTicks() {
    tms usage;
    return osTicksFromClock(static_cast<unsigned long>(times(&usage)));
}

}  // namespace orvik
