/*
 * Checks dates, times and time zones against fixed expected values: field access, month and
 * weekday rules, the daylight-saving period, arithmetic in seconds and the pairing of a local
 * value with its GMT form. Results that pass through the C library depend on the process time
 * zone, so the tests for them first build a ScopedTimeZone and keep it alive until their last
 * check. Small helpers turn a value into one string, so that a single comparison covers its fields
 * and a failure shows them together. Calendar rules that must hold in more than one zone run
 * through a parameterised fixture.
 */
#include "foundation/osDateTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "foundation/support/TestTimeZone.h"

using namespace orvik;
using orvik::test::ScopedTimeZone;

namespace {

// Date and time come in separately, so a caller may pass two objects or one osDateTime for both.
// Six ints take at most 11 characters each, with the five separators 71 in all, so 96 bytes hold
// even the INT_MIN and INT_MAX years used below.
std::string Fields(osDate const& d, osTime const& t) {
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.GetYear(), d.GetMonth(), d.GetDay(),
             t.GetHour(), t.GetMinute(), t.GetSecond());
    return buf;
}

// An osDateTime converts to both parameter types of the overload above. For an osLocalDateTime the
// fields read this way are the local ones.
std::string Fields(osDateTime const& v) {
    return Fields(v, v);
}

// The stored GMT fields of any date-time, also of a local one.
std::string GMTFields(osDateTime const& v) {
    // The copy into a plain osDateTime carries the GMT form over, so a local 10:00 in the plus-two
    // zone reads 08:00:00 here.
    return Fields(osDateTime(v));
}

// The hour is printed without padding or reduction, which keeps results such as 25:0:0 and -1:0:0
// visible.
std::string Clock(osTime const& t) {
    return std::to_string(t.GetHour()) + ":" + std::to_string(t.GetMinute()) + ":" +
           std::to_string(t.GetSecond());
}

}  // namespace

TEST(osTime, ConstructionAndSecondArithmetic) {
    EXPECT_EQ(Clock(osTime(3725UL)), "1:2:5");
    // 90000 seconds are 25 full hours. An osTime is not reduced to one day.
    EXPECT_EQ(Clock(osTime(90000UL)), "25:0:0");
    EXPECT_EQ(osTime(1, 2, 5).TimeToSeconds(), 3725);

    // In the first row 23:59:50 is 86390 seconds; adding 20 gives 86410, which is 24 hours and 10
    // seconds. In the third row 3600 - 7200 is -3600, exactly minus one hour, so minutes and
    // seconds stay zero.
    struct Case {
        int h, m, s;
        long long add;
        char const* expected;
    } const cases[] = {
        {23, 59, 50, 20, "24:0:10"},          // no wrap into a next day
        {0, 0, 0, -90, "0:1:30"},             // the remainder is made positive
        {1, 0, 0, -7200, "-1:0:0"},           // negative hours are possible
        {0, 0, 0, (1LL << 32) + 5, "0:0:5"},  // only the low 32 bits count
        {10, 30, 0, 0, "10:30:0"},
    };
    for (auto const& c : cases) {
        osTime t(c.h, c.m, c.s);
        t.AddSeconds(c.add);
        EXPECT_EQ(Clock(t), c.expected) << c.h << ":" << c.m << ":" << c.s << " + " << c.add;
    }
}

TEST(osTime, TwelveHourClockAndFlags) {
    // Hours 0 and 12 both show as 12, so PM() is what tells midnight from noon.
    struct Case {
        int hour, hour12;
        bool pm;
    } const cases[] = {{0, 12, false}, {1, 1, false}, {11, 11, false},
                       {12, 12, true}, {13, 1, true}, {23, 11, true}};
    for (auto const& c : cases) {
        osTime t(c.hour, 0, 0);
        EXPECT_EQ(t.GetHour12(), c.hour12) << c.hour;
        EXPECT_EQ(t.PM(), c.pm) << c.hour;
    }

    osTime given(1, 2, 3);
    given.SetTimeGiven(true);
    // Passing an osTime by value goes through the same constructor and so loses the flag too.
    EXPECT_FALSE(osTime(given).HasTimeGiven());  // the copy constructor starts it false
    osTime target;
    target.SetTime(given);
    EXPECT_TRUE(target.HasTimeGiven());  // SetTime copies it
}

TEST(osDate, NamesAndComparisons) {
    // A month outside 1 to 12 gives an empty string, not a null pointer, so the result can be
    // printed unchecked.
    EXPECT_STREQ(osDate(0, 1, 2005).GetMonthString(false), "");
    EXPECT_STREQ(osDate(13, 1, 2005).GetMonthString(true), "");
    EXPECT_STREQ(osDate(3, 1, 2005).GetMonthString(false), "March");
    EXPECT_STREQ(osDate(kMarch, 1, 2005).GetMonthString(true), "Mar");
    EXPECT_STREQ(kWeekdayNames[8], "Sunday");
    EXPECT_STREQ(kShortWeekdayNames[0], "");

    // osDate takes month, day, year, while osDateTime takes the year first. The pairs show that
    // the year outweighs the month, and the month the day: 12/31/2004 comes before 1/1/2005, and
    // 2/1 comes after 1/31.
    EXPECT_TRUE(osDate(1, 2, 2005) < osDate(1, 3, 2005));
    EXPECT_TRUE(osDate(12, 31, 2004) < osDate(1, 1, 2005));
    EXPECT_TRUE(osDate(2, 1, 2005) > osDate(1, 31, 2005));
    EXPECT_TRUE(osDate(2, 1, 2005) == osDate(2, 1, 2005));
    EXPECT_TRUE(osDate(2, 1, 2005) <= osDate(2, 1, 2005));
    EXPECT_TRUE(osTime(1, 0, 0) > osTime(0, 59, 59));
    EXPECT_TRUE(osTime(1, 0, 0) >= osTime(1, 0, 0));
}

TEST(Calendar, LeapYearsAndMonthLengths) {
    // Years up to 1580 in this table are leap whenever four divides them, centuries such as 1100
    // and 1500 included. From 1600 on a century must also be divisible by 400, so 1600 and 2000
    // are leap but 1700, 1900 and 2100 are not.
    struct Leap {
        int year;
        bool leap;
    } const leaps[] = {{1500, true}, {1580, true},  {1100, true},  {4, true},
                       {0, true},    {-4, true},    {1582, false}, {1584, true},
                       {1600, true}, {1700, false}, {1900, false}, {2000, true},
                       {2004, true}, {2005, false}, {2100, false}, {-1, false}};
    for (auto const& c : leaps) EXPECT_EQ(osIsLeapYear(c.year), c.leap) << c.year;

    // February follows the leap rule above, hence 29 days in 1500 but 28 in 1900. A month outside
    // 1 to 12 gives 0, and INT_MIN covers a month from which nothing can be subtracted without
    // overflow.
    struct Days {
        int year, month, days;
    } const days[] = {{2004, 2, 29},  {2005, 2, 28},  {1900, 2, 28}, {1500, 2, 29},
                      {2005, 1, 31},  {2005, 4, 30},  {2005, 6, 30}, {2005, 9, 30},
                      {2005, 11, 30}, {2005, 12, 31}, {2005, 7, 31}, {2005, 8, 31},
                      {2005, 0, 0},   {2005, 13, 0},  {2005, -1, 0}, {2005, INT_MIN, 0}};
    for (auto const& c : days) EXPECT_EQ(osDaysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(Calendar, DaylightSavingRule) {
    // The period runs from the first Sunday in April at 2:00 to the last Sunday in October at
    // 2:00. For 2005 that is April 3 to October 30, so Sunday October 23 is still inside; for 2006
    // it is April 2 to October 29. Months 0 and 13 count as outside.
    struct Case {
        int year, month, day, hour;
        bool observing;
    } const cases[] = {
        {2005, 4, 3, 1, false},  {2005, 4, 3, 2, true},    {2005, 4, 2, 23, false},  {2005, 4, 4, 0, true},
        {2005, 4, 8, 0, true},   {2005, 10, 30, 1, true},  {2005, 10, 30, 2, false}, {2005, 10, 29, 23, true},
        {2005, 10, 23, 5, true}, {2005, 10, 31, 0, false}, {2005, 7, 1, 0, true},    {2005, 5, 1, 0, true},
        {2005, 9, 30, 23, true}, {2005, 12, 1, 0, false},  {2005, 0, 1, 0, false},   {2005, 13, 1, 0, false},
        {2006, 4, 2, 2, true},   {2006, 4, 2, 1, false},   {2006, 10, 29, 1, true},  {2006, 10, 29, 2, false},
    };
    // UTC has no daylight saving, so a true result below must come from the calendar rule and not
    // from the machine's zone.
    ScopedTimeZone zone(orvik::test::kZoneUTC);
    for (auto const& c : cases)
        EXPECT_EQ(ObservingDaylightSavings(c.year, c.month, c.day, c.hour), c.observing)
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour;
    for (int month : {3, 11})
        for (int day = 1; day <= 31; ++day) EXPECT_FALSE(ObservingDaylightSavings(2005, month, day, 12));
    // This call takes no date, so the UTC zone is what allows a fixed expectation on whatever day
    // the test runs.
    EXPECT_FALSE(osObservingDaylightSavings());

    osDateTime summer(2005, 7, 1, 12, 0, 0);
    EXPECT_TRUE(summer.WithinDaylightSavingsTime());
    EXPECT_TRUE(summer.ObservingDaylightSavingsTime());  // GMT zone info keeps the shift of 60
    // The same July date as above: passing true to SetTimeZone leaves daylight saving out, and
    // that alone turns the answer to false.
    osLocalDateTime ignoring(2005, 7, 1, 12, 0, 0);
    osTimeZoneInfo noShift;
    noShift.SetTimeZone(kGMTTimeZone, true);
    ignoring.SetTimeZoneInfo(noShift);
    EXPECT_FALSE(ignoring.ObservingDaylightSavingsTime());
}

// Calendar arithmetic must not depend on the machine's zone.
class CalendarInZone : public ::testing::TestWithParam<char const*> {
protected:
    void SetUp() override { fZone = std::make_unique<ScopedTimeZone>(GetParam()); }
    void TearDown() override { fZone.reset(); }
    // Held by pointer because the zone is a constructor argument that SetUp reads from GetParam.
    // Resetting it in TearDown ends one zone before the next parameter sets another.
    std::unique_ptr<ScopedTimeZone> fZone;
};

TEST_P(CalendarInZone, WeekdaysAndWeekRules) {
    // 1900, 2038-01-20 and 2100 lie outside the range of a 32-bit time_t, and 1969-12-31 lies just
    // before the epoch. Month 13 of 2005 counts as January 2006, whose first day is a Sunday.
    struct Day {
        int year, month, day, weekday;
    } const days[] = {{2005, 1, 2, kSunday},     {1994, 11, 6, kSunday},     {2000, 2, 29, kTuesday},
                      {1970, 1, 1, kThursday},   {1969, 12, 31, kWednesday}, {2038, 1, 19, kTuesday},
                      {2038, 1, 20, kWednesday}, {2100, 3, 1, kMonday},      {1900, 1, 1, kMonday},
                      {2005, 4, 3, kSunday},     {2005, 10, 30, kSunday},    {2005, 13, 1, kSunday}};
    for (auto const& c : days) {
        EXPECT_EQ(osDate(c.month, c.day, c.year).GetDayOfWeek(), c.weekday)
            << c.year << "-" << c.month << "-" << c.day;
        // At 23:59 a shift by the Eastern offset would land on the next day, so this fails if the
        // weekday is taken from a converted value and not from the stored date.
        EXPECT_EQ(osDateTime(c.year, c.month, c.day, 23, 59, 0).GetDayOfWeek(), c.weekday);
    }
    EXPECT_STREQ(osDate(1, 2, 2005).GetDayOfWeekString(false), "Sunday");
    EXPECT_STREQ(osDate(1, 3, 2005).GetDayOfWeekString(true), "Mon");

    // The first such weekday lies in 1 to 7, and the last is 21 or 28 days later, depending on the
    // month's length. In April 2005 the Sundays start on 3, and 3 + 28 = 31 does not exist, so the
    // last is 24; in October 2 + 28 = 30 does. February 2004 reaches Sunday 29 because the year is
    // leap.
    struct Rule {
        int year, month;
        osDayOfWeek weekday;
        int first, last;
    } const rules[] = {
        {2005, 4, kSunday, 3, 24},  {2005, 10, kSunday, 2, 30},  {2006, 4, kSunday, 2, 30},
        {2006, 10, kSunday, 1, 29}, {2005, 2, kMonday, 7, 28},   {2004, 2, kSaturday, 7, 28},
        {2004, 2, kSunday, 1, 29},  {2005, 1, kSaturday, 1, 29}, {2005, 12, kSaturday, 3, 31},
    };
    for (auto const& c : rules) {
        EXPECT_EQ(osGetFirstWeekdayInMonth(c.year, c.month, c.weekday), c.first) << c.year << "-" << c.month;
        EXPECT_EQ(osGetLastWeekdayInMonth(c.year, c.month, c.weekday), c.last) << c.year << "-" << c.month;
    }
}

TEST_P(CalendarInZone, LocalValueMovesByExactSeconds) {
    // Read as local time and moved through the C library, a local value moves by exactly n seconds
    // in any zone, across a daylight-saving change too (the Eastern zone changes on 2005-04-03).
    auto instant = [](osDateTime const& v) {
        // Reading the GMT form and feeding it to timegm gives a count of seconds in which the
        // local zone plays no part. A struct tm counts years from 1900 and months from 0.
        osDateTime g(v);
        tm t{};
        t.tm_year = g.GetYear() - 1900;
        t.tm_mon = g.GetMonth() - 1;
        t.tm_mday = g.GetDay();
        t.tm_hour = g.GetHour();
        t.tm_min = g.GetMinute();
        t.tm_sec = g.GetSecond();
        return timegm(&t);
    };
    // In the Eastern zone both moves cross the change. The first ends at 13:00 on April 3, since
    // the clock skips an hour; the second goes back 108000 seconds and ends 21600 before the
    // start, at 06:00 on April 2.
    osLocalDateTime v(2005, 4, 2, 12, 0, 0);
    time_t start = instant(v);
    v.AddSeconds(86400);
    EXPECT_EQ(instant(v) - start, 86400);
    v.AddSeconds(-3600 * 30);
    EXPECT_EQ(instant(v) - start, 86400 - 3600 * 30);
}

// The TEST_P cases above get their zones here; adding a zone to the list runs all of them in it as
// well.
INSTANTIATE_TEST_SUITE_P(Zones, CalendarInZone,
                         ::testing::Values(orvik::test::kZoneUTC, orvik::test::kZoneEastern));

TEST(osDateTime, AddSecondsReadsFieldsAsLocalTime) {
    {
        // AddSeconds reads the fields as local time and writes the result back as GMT. Under UTC
        // the two agree, so just the calendar carry remains visible, such as February 28 plus a
        // day giving March 1 in 2005 but February 29 in 2004.
        ScopedTimeZone zone(orvik::test::kZoneUTC);
        osDateTime v(2005, 2, 28, 12, 0, 0);
        v.AddSeconds(86400);
        EXPECT_EQ(Fields(v), "2005-03-01 12:00:00");
        osDateTime leap(2004, 2, 28, 12, 0, 0);
        EXPECT_EQ(Fields(leap.PlusSeconds(86400)), "2004-02-29 12:00:00");
        EXPECT_EQ(Fields(leap), "2004-02-28 12:00:00");  // PlusSeconds leaves the value alone
        // Adding zero seconds still runs the conversion, which carries month 13 into the next
        // year.
        osDateTime overflowMonth(2005, 13, 1, 0, 0, 0);
        overflowMonth.AddSeconds(0);
        EXPECT_EQ(Fields(overflowMonth), "2006-01-01 00:00:00");
        osDateTime back(2005, 3, 1, 0, 0, 30);
        back.AddSeconds(-60);
        EXPECT_EQ(Fields(back), "2005-02-28 23:59:30");
    }
    {
        // A plain value in a zone five hours west moves by the zone's offset as well.
        ScopedTimeZone zone(orvik::test::kZoneEastern);
        // Noon is read as Eastern winter time and written back as GMT five hours later. In July
        // the distance is four hours, because the C library applies daylight saving.
        osDateTime winter(2005, 1, 15, 12, 0, 0);
        winter.AddSeconds(0);
        EXPECT_EQ(Fields(winter), "2005-01-15 17:00:00");
        osDateTime summer(2005, 7, 15, 12, 0, 0);
        summer.AddSeconds(0);
        EXPECT_EQ(Fields(summer), "2005-07-15 16:00:00");
    }
}

TEST(osDateTime, SecondsBetween) {
    ScopedTimeZone zone(orvik::test::kZoneEastern);
    osDateTime a(2005, 1, 2, 0, 0, 10);
    osDateTime b(2005, 1, 1, 0, 0, 0);
    // The result is the first argument minus the second: one day and ten seconds, with the sign
    // turned round when the arguments are swapped.
    EXPECT_EQ(osSecondsBetween(a, b), 86410);
    EXPECT_EQ(osSecondsBetween(b, a), -86410);
    // Across the spring change the local clock skips an hour.
    osDateTime beforeChange(2005, 4, 3, 1, 0, 0);
    osDateTime afterChange(2005, 4, 3, 3, 0, 0);
    EXPECT_EQ(osSecondsBetween(afterChange, beforeChange), 3600);
    // 1:00:00 is 3600 seconds and 0:30:15 is 1815, so the difference is 1785.
    osTime t1(1, 0, 0), t2(0, 30, 15);
    EXPECT_EQ(osSecondsBetween(t1, t2), 1785);
    EXPECT_EQ(osSecondsBetween(t2, t1), -1785);
}

TEST(osDateTime, ComparisonIgnoresTextAndTemplate) {
    osDateTime a(2005, 1, 2, 3, 4, 5);
    osDateTime b(2005, 1, 2, 3, 4, 5);
    // Different templates, and text formatted in one object alone, make the two differ in all but
    // their date and time. Equality must therefore look at the fields and not at the whole object.
    a.SetDateTimeFormatTemplate("%Y");
    a.GetDateTime(kDateTimeOwnFormat);
    b.SetDateTimeFormatTemplate("%H:%M");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(a <= b && a >= b);
    osDateTime later(2005, 1, 2, 3, 4, 6);
    EXPECT_TRUE(a < later);
    EXPECT_TRUE(later > a);
    osDateTime nextYear(2006, 1, 1, 0, 0, 0);
    EXPECT_TRUE(later < nextYear);
}

TEST(osLocalDateTime, KeepsGMTAndLocalFormsInStep) {
    ScopedTimeZone zone(orvik::test::kZonePlusTwo);
    osLocalDateTime v(2005, 6, 15, 0, 0, 0);
    // The setter changes the local hour, and the GMT form has to follow at once: 10:00 less two
    // hours is 08:00.
    v.SetHour(10);
    EXPECT_EQ(v.GetHour(), 10);
    EXPECT_EQ(GMTFields(v), "2005-06-15 08:00:00");
    EXPECT_TRUE(v == osDateTime(2005, 6, 15, 8, 0, 0));  // comparison uses the GMT forms
    EXPECT_TRUE(v < osDateTime(2005, 6, 15, 9, 0, 0));

    // Setters write the local form; a local midnight lies on the previous GMT day.
    v.SetTime(1, 30, 0);
    EXPECT_EQ(Fields(v), "2005-06-15 01:30:00");
    EXPECT_EQ(GMTFields(v), "2005-06-14 23:30:00");
    // SetDate keeps the local time of 01:30, so two hours less falls on December 30 in GMT.
    v.SetDate(12, 31, 2005);
    EXPECT_EQ(GMTFields(v), "2005-12-30 23:30:00");
    // January 31, 2006 at 01:30 local time is January 30 at 23:30 GMT, while the local field keeps
    // the 13 it was given.
    v.SetMonth(13);  // normalised in the GMT form only
    EXPECT_EQ(GMTFields(v), "2006-01-30 23:30:00");
    EXPECT_EQ(v.GetMonth(), 13);

    // Writing the GMT fields of a linked value recomputes its local form.
    tm g{};
    // tm_year 105 is 2005 and tm_mon 0 is January. SetDateTime takes the fields as GMT, so 23:00
    // on January 2 becomes 01:00 on January 3 in local time.
    g.tm_year = 105;
    g.tm_mon = 0;
    g.tm_mday = 2;
    g.tm_hour = 23;
    v.SetDateTime(&g);
    EXPECT_EQ(Fields(v), "2005-01-03 01:00:00");
    EXPECT_EQ(v.GetDayOfWeek(), kMonday);  // the weekday of the local date
    EXPECT_EQ(Fields(v.GetGMTDateTime()), "2005-01-02 23:00:00");
    EXPECT_EQ(Fields(v.GetDate(), v.GetTime()), "2005-01-03 01:00:00");

    // A plain osDateTime given to the constructor is read as GMT, whereas the constructor with six
    // numbers reads local fields. A copy of a local value carries both forms.
    osLocalDateTime fromGMT(osDateTime(2005, 1, 2, 23, 0, 0));
    EXPECT_EQ(Fields(fromGMT), "2005-01-03 01:00:00");
    EXPECT_EQ(Fields(osDateTime(2005, 1, 2, 23, 0, 0).GetLocalDateTime()), "2005-01-03 01:00:00");
    osLocalDateTime copy(fromGMT);
    EXPECT_EQ(Fields(copy), "2005-01-03 01:00:00");
    EXPECT_EQ(GMTFields(copy), "2005-01-02 23:00:00");

    EXPECT_EQ(v.GetTimeZoneInfo().GetZone(), kLocalTimeZone);
    EXPECT_EQ(v.GetTimeZoneInfo().GetOffset().GetHour(), 2);
    EXPECT_EQ(osDateTime().GetTimeZoneInfo().GetZone(), kGMTTimeZone);
}

TEST(osLocalDateTime, DaylightSavingZone) {
    ScopedTimeZone zone(orvik::test::kZoneEastern);
    // GMT is five hours ahead in winter and four under daylight saving. On April 3 the local times
    // 1:00 and 3:00 are two hours apart on the clock but become 06:00 and 07:00 GMT.
    struct Case {
        int y, m, d, h;
        char const* gmt;
    } const cases[] = {
        {2005, 1, 15, 12, "2005-01-15 17:00:00"},  {2005, 7, 1, 12, "2005-07-01 16:00:00"},
        {2005, 4, 3, 3, "2005-04-03 07:00:00"},  // just after the spring change
        {2005, 4, 3, 1, "2005-04-03 06:00:00"},  // just before it
        {2005, 12, 31, 22, "2006-01-01 03:00:00"},
    };
    for (auto const& c : cases) {
        osLocalDateTime v(c.y, c.m, c.d, c.h, 0, 0);
        EXPECT_EQ(GMTFields(v), c.gmt) << c.y << "-" << c.m << "-" << c.d << " " << c.h;
        // Going back from the GMT form must return the starting hour and day. The braces matter:
        // with round brackets this line would declare a function.
        osLocalDateTime back{osDateTime(v)};
        EXPECT_EQ(back.GetHour(), c.h);
        EXPECT_EQ(back.GetDay(), c.d);
    }
    // A GMT Sunday evening is still Sunday in the afternoon local time; early Sunday GMT is Saturday.
    EXPECT_EQ(osLocalDateTime(osDateTime(2005, 1, 2, 3, 0, 0)).GetDayOfWeek(), kSaturday);
    EXPECT_EQ(osLocalDateTime(osDateTime(2005, 1, 2, 20, 0, 0)).GetDayOfWeek(), kSunday);

    // Moving a local value across the spring change: 1:30 plus one hour is 3:30 local time.
    osLocalDateTime spring(2005, 4, 3, 1, 30, 0);
    // 1:30 is 06:30 GMT; an hour later it is 07:30 GMT, which daylight saving shows as 3:30.
    spring.AddSeconds(3600);
    EXPECT_EQ(Fields(spring), "2005-04-03 03:30:00");
    EXPECT_EQ(GMTFields(spring), "2005-04-03 07:30:00");
}

TEST(osTimeZoneInfo, OffsetsOfTheMachineZone) {
    // Hours and minutes of a negative offset both carry the sign: three and a half hours west is
    // -3 and -30, not -4 and 30.
    struct Case {
        char const* zone;
        int hours, minutes;
    } const cases[] = {{orvik::test::kZoneUTC, 0, 0},
                       {orvik::test::kZonePlusTwo, 2, 0},
                       {orvik::test::kZoneMinusHalf, -3, -30}};
    for (auto const& c : cases) {
        ScopedTimeZone zone(c.zone);
        osTimeZoneInfo info = osGetCurrentTimeZoneInfo(false);
        EXPECT_EQ(info.GetZone(), kLocalTimeZone);
        EXPECT_EQ(info.GetOffset().GetHour(), c.hours) << c.zone;
        EXPECT_EQ(info.GetOffset().GetMinute(), c.minutes) << c.zone;
        // The shift is 60 in all three zones, UTC included, so it follows the argument and not the
        // zone; true makes it 0.
        EXPECT_EQ(info.GetDaylightShift(), 60);
        EXPECT_EQ(osGetCurrentTimeZoneInfo(true).GetDaylightShift(), 0);
    }
    osTimeZoneInfo gmt;
    EXPECT_EQ(gmt.GetZone(), kGMTTimeZone);
    EXPECT_EQ(gmt.GetDaylightShift(), 60);
    EXPECT_EQ(kGMTTimeZoneInfo.GetOffset().GetHour(), 0);
    gmt.SetTimeZone(static_cast<osTimeZone>(7), false);  // unknown codes change only the code
    EXPECT_EQ(gmt.GetZone(), 7);
    EXPECT_EQ(gmt.GetDaylightShift(), 60);
}

TEST(osDateTime, ClockReadsAgreeWithTheCLibrary) {
    ScopedTimeZone zone(orvik::test::kZonePlusTwo);
    // The clock is read before and after, and the year is checked against that range, because a
    // new year could begin between the calls.
    time_t before = time(nullptr);
    osDateTime gmt = osGetCurrentGMTDateTime();
    osLocalDateTime local = osGetCurrentLocalDateTime();
    time_t after = time(nullptr);
    tm lo, hi;
    gmtime_r(&before, &lo);
    gmtime_r(&after, &hi);
    EXPECT_GE(gmt.GetYear(), lo.tm_year + 1900);
    EXPECT_LE(gmt.GetYear(), hi.tm_year + 1900);
    // The local form is two hours ahead of its own GMT form.
    int diff = (local.GetHour() - osDateTime(local).GetHour() + 24) % 24;
    // Adding 24 before the remainder covers a day change: at 01:00 local and 23:00 GMT, 1 - 23 +
    // 24 = 2.
    EXPECT_EQ(diff, 2);
    osLocalDateTime filled;
    // The GMT reading is stored in a local value here, so its local form must be recomputed as
    // part of the call.
    osGetCurrentGMTDateTime(filled);
    EXPECT_EQ((filled.GetHour() - osDateTime(filled).GetHour() + 24) % 24, 2);
}

TEST(osDateTime, DatesTheCLibraryCannotConvertStayUnchanged) {
    ScopedTimeZone zone(orvik::test::kZoneUTC);
    osDateTime top(INT_MAX, 12, 31, 12, 0, 0);
    // One more day would fall in the year INT_MAX + 1, which an int cannot hold, so the fields
    // must stay as they were.
    top.AddSeconds(86400);
    EXPECT_EQ(top.GetYear(), INT_MAX);
    EXPECT_EQ(top.GetMonth(), 12);
    EXPECT_EQ(top.GetDay(), 31);

    // Subtracting 1900 from this year, or 1 from this month, leaves the range of an int, so no
    // struct tm can hold the date. Its weekday is then 0, with an empty name.
    osDateTime bottom(INT_MIN, INT_MIN, 1, 0, 0, 0);
    bottom.AddSeconds(5);
    EXPECT_EQ(bottom.GetYear(), INT_MIN);
    EXPECT_EQ(bottom.GetDayOfWeek(), 0);
    EXPECT_STREQ(bottom.GetDayOfWeekString(false), "");
    osDateTime normal(2005, 1, 1, 0, 0, 0);
    // Zero also stands for a difference that could not be computed, so the result alone does not
    // prove two equal times.
    EXPECT_EQ(osSecondsBetween(bottom, normal), 0);
    // Unlike AddSeconds, which leaves its object alone on failure, PlusSeconds returns a value
    // with all fields zero.
    EXPECT_EQ(Fields(bottom.PlusSeconds(1)), "0000-00-00 00:00:00");

    osLocalDateTime local(INT_MIN, 1, 1, 0, 0, 0);  // GMT form cannot be computed: stays zero
    EXPECT_EQ(GMTFields(local), "0000-00-00 00:00:00");
    EXPECT_EQ(local.GetYear(), INT_MIN);
    osLocalDateTime fromHuge{osDateTime(INT_MAX, 12, 31, 23, 0, 0)};
    EXPECT_EQ(osDateTime(fromHuge).GetYear(), INT_MAX);
}
