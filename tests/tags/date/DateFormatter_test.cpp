/*
 * Checks how OP_strftime turns a date into text, and how RemoveTimeFormat cuts the time out of a
 * format string. The local Date helper sends plain numbers through the engine and back, so weekday
 * and day of year agree with the date before Format prints it. Tests that need broken fields build
 * the record with MakeTM or edit it afterwards, because the round trip would normalise them.
 * Expected offsets depend on the zone the tests run in, while the other expectations are fixed
 * text.
 */
#include "tags/date/DateFormatter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tags/date/DateEngine.h"
#include "tests/tags/date/DateTestSupport.h"

using namespace orvik;
using orvik::test::MakeTM;
using orvik::test::TestZone;
using orvik::test::Zone;

namespace {

// The fields normalised through the engine, so weekday and day of year are right.
DateTM Date(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    DateTM t = MakeTM(year, month, day, hour, minute, second);
    DateTM out{};
    EXPECT_TRUE(LongSecsToTM(TMToLongSecs(t, false), out, false));
    return out;
}

// Suits only formats whose text fits the buffer. An overflow returns 0 characters, so the tests
// for that case call OP_strftime directly.
std::string Format(DateTM const& t, std::string_view format, bool gmt = false) {
    char buf[kDateTextSize];
    std::size_t n = OP_strftime(buf, sizeof buf, format, t, gmt);
    EXPECT_EQ(n, std::strlen(buf));
    return std::string(buf, n);
}

}  // namespace

// Some letters differ from the C library's. %w gives Sunday as 1, not 0, and %U still reads 00 on
// Sunday 1 January 2006 and turns to 01 on the 8th, where C would already read 01 on the 1st.
TEST(DateFormatter, Letters) {
    DateTM const xmas = Date(2005, 12, 25, 22, 30, 5);
    // A one-digit month, day and hour, so the three paddings can be told apart: 05 plain, 5 with
    // the minus flag, and a space before the 5 with the underscore flag.
    DateTM const march = Date(2005, 3, 5, 5, 0, 0);
    DateTM const midnight = Date(2005, 3, 5);
    struct Case {
        DateTM date;
        char const* format;
        bool gmt;
        char const* out;
    } const cases[] = {
        {xmas, kDateFormatMask, false, "12/25/2005 22:30:05"},
        {xmas, "%A %a %B %b", false, "Sunday Sun December Dec"},
        {xmas, "%c", false, "Sun Dec 25 22:30:05 2005"},
        {march, "%c", false, "Sat Mar 05 05:00:00 2005"},
        {xmas, "%x", false, "Sun Dec 25 2005"},
        {march, "%D %-D %_D", false, "03/05/2005 3/5/2005  3/ 5/2005"},
        {march, "%-m/%-d/%Y", false, "3/5/2005"},
        {march, "%_H|%-H|%H", false, " 5|5|05"},
        {midnight, "%_H|%-H|%H", false, " 0|0|00"},
        {xmas, "%Q %T %G", true, "2005-12-25 22:30:05 GMT"},
        {xmas, "%Q %T %G", false, "2005-12-25 22:30:05 "},
        {xmas, "%q", false, "20051225223005"},
        {xmas, "%r|%I|%h|%p", false, "10:30:05 PM|10|10|PM"},
        {Date(2005, 1, 1, 0, 30), "%I %p", false, "12 AM"},
        {Date(2005, 1, 1, 12, 0), "%I %p", false, "12 PM"},
        {xmas, "%w %j", false, "1 359"},
        {Date(2005, 1, 1), "%j", false, "001"},
        {Date(2006, 1, 1), "%U %W", false, "00 00"},  // 2006 starts on a Sunday
        {Date(2006, 1, 2), "%U %W", false, "00 01"},
        {Date(2006, 1, 8), "%U %W", false, "01 01"},
        {xmas, "%y", false, "05"},
        {Date(1899, 6, 1), "%y", false, "99"},
        {Date(5, 6, 1), "%Y %-Y", false, "0005 0005"},
        {xmas, "%k %e %R %-k", false, "%k %e %R %-k"},  // not formatter letters: copied
        {xmas, "100%% %", false, "100% %"},
        {xmas, "%", false, "%"},
    };
    for (auto const& c : cases) EXPECT_EQ(Format(c.date, c.format, c.gmt), c.out) << '"' << c.format << '"';
}

TEST(DateFormatter, FieldsOutsideTheirRanges) {
    DateTM zero = NewDate().tm;
    zero.mon = -1;  // the zero date
    EXPECT_EQ(Format(zero, "%m|%B|%b|%Y"), "00|||0000");
    // Names with no entry for the index print as nothing, while numbers print as they stand: month
    // 14 gives "14" for %m and an empty %B.
    DateTM odd = MakeTM(2005, 14, 140, 7, -5, 0);
    odd.wday = 9;
    EXPECT_EQ(Format(odd, "%m|%B|%d|%M|%A|%a"), "14||140|-5||");
    DateTM big = MakeTM(12345, 1, 1);
    EXPECT_EQ(Format(big, "%Y|%y"), "12345|45");
    // The two-digit year stays in 0 to 99 below zero too: -5 gives 95, as 12345 gives 45.
    DateTM negative = MakeTM(-5, 1, 1);
    EXPECT_EQ(Format(negative, "%Y|%y"), "-5|95");
}

TEST(DateFormatter, SixtyThreeCharactersAtMost) {
    DateTM const t = Date(2005, 12, 25);
    std::string const fits(63, 'x');
    EXPECT_EQ(Format(t, fits), fits);
    char buf[kDateTextSize];
    // Filled with a non-zero byte, so a terminator found later must have been written by the call.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(OP_strftime(buf, sizeof buf, std::string(64, 'x'), t, false), 0u);
    EXPECT_LT(std::strlen(buf), sizeof buf) << "the buffer is terminated inside its size";
    EXPECT_EQ(OP_strftime(buf, sizeof buf, std::string(70, 'x'), t, false), 0u);
    std::string years;
    for (int i = 0; i < 16; ++i) years += "%Y";
    EXPECT_EQ(OP_strftime(buf, sizeof buf, years, t, false), 0u);  // 64 characters
    // Dropping one "%Y" leaves fifteen years, 60 characters, so three are left and the 24 of %c
    // cannot fit.
    EXPECT_EQ(OP_strftime(buf, sizeof buf, years.substr(2) + "%c", t, false), 0u);
    std::string sixtyThree;
    for (int i = 0; i < 15; ++i) sixtyThree += "2005";
    // 60 characters, one percent sign and the two digits of the day make exactly 63.
    EXPECT_EQ(Format(t, years.substr(2) + "%%%d"), sixtyThree + "%25");
    EXPECT_EQ(OP_strftime(buf, sizeof buf, years.substr(2) + "%%x%d", t, false), 0u)
        << "a day one past the room";
    // Here the literals alone fill all 63 places, so the day starts with no room at all.
    EXPECT_EQ(OP_strftime(buf, sizeof buf, years.substr(2) + "%%xy%d", t, false), 0u);
    // Conversions that write nothing let a long format through.
    std::string gs;
    for (int i = 0; i < 100; ++i) gs += "%G";
    EXPECT_EQ(Format(t, gs + "ok"), "ok");
}

TEST(DateFormatter, ZoneLettersAndOffsets) {
    DateTM est = Date(2005, 12, 25);
    std::memcpy(est.zone, "EST", 3);
    EXPECT_EQ(Format(est, "[%Z]"), "[EST]");
    EXPECT_EQ(Format(Date(2005, 12, 25), "[%Z]"), "[]");
    // Four letters go in without a terminator, so %Z has to stop by the field's width.
    std::memcpy(est.zone, "ABCD", 4);
    EXPECT_EQ(Format(est, "[%Z]"), "[ABCD]");

    DateTM const winter = Date(2005, 1, 15, 12);
    DateTM const summer = Date(2005, 7, 15, 12);
    DateTM unknown = Date(1960, 7, 15, 12);
    // Daylight saving is unknown for this date, which is what makes the third offset below the
    // standard one, even in July.
    ASSERT_EQ(unknown.isdst, -1);
    std::string const offsets = Format(winter, "%z") + " " + Format(summer, "%z") + " " +
                                Format(unknown, "%z") + " " + Format(summer, "%z", true);
    switch (TestZone()) {
        case Zone::kNewYork:
            EXPECT_EQ(offsets, "-0500 -0400 -0500 -0400");  // a GMT date shows the local zone's offset
            break;
        case Zone::kUTC:
            EXPECT_EQ(offsets, "+0000 +0000 +0000 +0000");
            break;
        case Zone::kWest330:
            EXPECT_EQ(offsets, "-0330 -0330 -0330 -0330");
            break;
        case Zone::kOther:
            GTEST_SKIP();
    }
}

TEST(DateFormatter, RemoveTimeFormat) {
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"%m/%d/%Y %H:%M:%S", "%m/%d/%Y "},
        {"%%H", "%"},
        {"%Q %T %G", "%Q "},
        {"%I:%M %p", ""},
        {"%r, %d", ", %d"},
        {"%X%Z%d", "%d"},
        {"%Y%", "%Y%"},
        {"no letters", "no letters"},
    };
    for (auto const& c : cases) {
        std::string s = c.in;
        // The format is shortened in place and the new length returned, so the string must be cut
        // to it. Text between two time letters goes with them, as in "%I:%M %p", but text after
        // the last one stays.
        s.resize(RemoveTimeFormat(s.data(), s.size()));
        EXPECT_EQ(s, c.out) << '"' << c.in << '"';
    }
}
