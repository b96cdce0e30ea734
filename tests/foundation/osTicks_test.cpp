#include "foundation/osTicks.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace orvik;

TEST(osGetTicks, ClockTimesMillionOverSixtyIn32Bits) {
    struct Case {
        unsigned long clock;
        std::uint32_t ticks;
    } const cases[] = {
        {0, 0},
        {1, 16666},
        {59, 983333},
        {60, 1000000},
        {2147, 35783333},          // last product below 2^31
        {2148, 4259184508u},       // product wraps negative: -35782788, truncated toward zero
        {4294, 4294951175u},       // -16121
        {4295, 545},               // product wrapped past 2^32 back to a small positive
        {4294967297ul, 16666},     // only the low 32 bits of the clock count
        {123456789, 4260868571u},  // -34098725
    };
    for (auto const& c : cases) EXPECT_EQ(osTicksFromClock(c.clock), c.ticks) << c.clock;
}

TEST(osGetTicks, ValueIsASigned32BitQuotient) {
    auto const ticks = static_cast<std::int32_t>(osGetTicks());
    EXPECT_LE(ticks, INT32_MAX / 60);
    EXPECT_GE(ticks, INT32_MIN / 60);
}
