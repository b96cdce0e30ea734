#include "tags/date/DateEngine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/foundation/support/TestTimeZone.h"
#include "tests/tags/date/DateTestSupport.h"

using namespace orvik;
using orvik::test::EngineZone;
using orvik::test::Fields;
using orvik::test::kZoneUTC;
using orvik::test::MakeTM;
using orvik::test::TestZone;
using orvik::test::Zone;

namespace {

DateTM FromSeconds(std::int64_t s, bool gmt = false) {
    DateTM t{};
    EXPECT_TRUE(LongSecsToTM(s, t, gmt)) << s;
    return t;
}

// The weekday rule written out as the formula, with a non-negative remainder.
int WeekdayFormula(long long year, long long month, long long day) {
    long long a = (14 - month) / 12;
    long long y = year - a;
    long long m = month + 12 * a - 2;
    long long w = (day + y + y / 4 - y / 100 + y / 400 + (31 * m) / 12) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

}  // namespace

TEST(DateEngine, FixedPoints) {
    DateTM fresh = NewDate().tm;
    EXPECT_EQ(TMToLongSecs(fresh, false), 0);
    EXPECT_EQ(fresh.isdst, -1);  // outside the 32-bit window: unknown, no adjustment

    DateTM epoch = MakeTM(1970, 1, 1, 0, 0, 0, 0);
    EXPECT_EQ(TMToLongSecs(epoch, false), kUnixEpochSeconds);
    DateTM last = MakeTM(9999, 12, 31, 23, 59, 59);
    EXPECT_EQ(TMToLongSecs(last, false), kMaxDateSeconds);

    DateTM zero = FromSeconds(0);
    EXPECT_EQ(Fields(zero), "0000-01-01 00:00:00");
    EXPECT_EQ(zero.wday, 0);
    EXPECT_EQ(zero.yday, 0);
    EXPECT_EQ(zero.isdst, -1);
    DateTM max = FromSeconds(kMaxDateSeconds);
    EXPECT_EQ(Fields(max), "9999-12-31 23:59:59");
    EXPECT_EQ(max.wday, 5);  // a Friday
    EXPECT_EQ(max.yday, 364);

    EXPECT_EQ(DayNumber(1970, 0, 1), 719527);
    EXPECT_EQ(DayNumber(1, 0, 1), 365);  // year 0 has 365 days
    EXPECT_EQ(DayNumber(0, -1, 1), 0);   // the zero date's month counts as January
}

TEST(DateEngine, LeapRulesAndDaysCountingOn) {
    struct Case {
        int year;
        bool leap;
    } const years[] = {{2000, true},  {1996, true},  {2004, true},  {2400, true}, {4, true},
                       {1900, false}, {2100, false}, {2005, false}, {100, false}, {0, false}};
    for (auto const& c : years) {
        EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
        EXPECT_EQ(DaysInMonth(c.year, 1), c.leap ? 29 : 28) << c.year;
        EXPECT_EQ(DaysInYear(c.year), c.leap ? 366 : 365) << c.year;
    }
    // February 29 of a common year, and day 31 of February, count on into March.
    struct Norm {
        DateTM in;
        char const* out;
    } const norms[] = {
        {MakeTM(2000, 2, 29), "2000-02-29 00:00:00"}, {MakeTM(1996, 2, 29), "1996-02-29 00:00:00"},
        {MakeTM(1900, 2, 29), "1900-03-01 00:00:00"}, {MakeTM(0, 2, 29), "0000-03-01 00:00:00"},
        {MakeTM(2005, 2, 31), "2005-03-03 00:00:00"}, {MakeTM(2005, 14, 1), "2006-02-01 00:00:00"},
        {MakeTM(2005, 1, 0), "2004-12-31 00:00:00"},  {MakeTM(2005, 1, 1, 25, 61, 61), "2005-01-02 02:02:01"},
    };
    for (auto const& n : norms) {
        DateTM t = n.in;
        EXPECT_EQ(Fields(FromSeconds(TMToLongSecs(t, false))), n.out) << Fields(n.in);
    }
}

TEST(DateEngine, WeekdayRuleAgreesWithDayNumbers) {
    EXPECT_EQ(GetDayOfWeek(2005, 12, 25), 0);
    EXPECT_EQ(GetDayOfWeek(1970, 1, 1), 4);
    EXPECT_EQ(GetDayOfWeek(2000, 1, 1), 6);
    for (long long year = -800; year <= 3000; year += 7)
        for (int month = 1; month <= 12; ++month)
            for (int day : {1, 15, 28}) {
                ASSERT_EQ(GetDayOfWeek(year, month, day), WeekdayFormula(year, month, day))
                    << year << "-" << month << "-" << day;
                DateTM t = MakeTM(static_cast<int>(year), month, day);
                DateTM back = FromSeconds(TMToLongSecs(t, false));
                ASSERT_EQ(back.wday, WeekdayFormula(year, month, day)) << Fields(back);
            }
    EXPECT_EQ(GetDayOfYear(2004, 3, 1), 60);
    EXPECT_EQ(GetDayOfYear(2005, 3, 1), 59);
    EXPECT_EQ(GetDayOfYear(2005, 12, 31), 364);
}

TEST(DateEngine, YearEndsRoundTripForEveryYear) {
    for (int year = 1; year <= 9999; ++year) {
        DateTM dec31 = MakeTM(year, 12, 31, 23, 59, 59);
        DateTM jan1 = MakeTM(year, 1, 1);
        std::int64_t s1 = TMToLongSecs(dec31, false);
        std::int64_t s0 = TMToLongSecs(jan1, false);
        DateTM a = FromSeconds(s1);
        DateTM b = FromSeconds(s0);
        ASSERT_EQ(Fields(a), Fields(dec31));
        ASSERT_EQ(Fields(b), Fields(jan1));
        ASSERT_EQ(a.yday, IsLeapYear(year) ? 365 : 364) << year;
        ASSERT_EQ(b.yday, 0) << year;
        ASSERT_EQ(s1 - s0 + 1, DaysInYear(year) * 86400LL) << year;
    }
}

TEST(DateEngine, MonthShifts) {
    struct Case {
        DateTM from;
        std::int64_t months;
        char const* stored;
        char const* normalised;
    } const cases[] = {
        {MakeTM(2005, 3, 15), 1, "2005-04-15 00:00:00", "2005-04-15 00:00:00"},
        {MakeTM(2005, 1, 10), -1, "2004-12-10 00:00:00", "2004-12-10 00:00:00"},
        {MakeTM(2005, 3, 15), 13, "2006-04-15 00:00:00", "2006-04-15 00:00:00"},
        {MakeTM(2005, 3, 15), -13, "2004-02-15 00:00:00", "2004-02-15 00:00:00"},
        {MakeTM(2005, 12, 1), 1, "2006-01-01 00:00:00", "2006-01-01 00:00:00"},
        {MakeTM(2005, 1, 1), -25, "2002-12-01 00:00:00", "2002-12-01 00:00:00"},
        // The day is kept: January 31 plus a month is February 31 until the next conversion.
        {MakeTM(2005, 1, 31), 1, "2005-02-31 00:00:00", "2005-03-03 00:00:00"},
        {MakeTM(0, 0, 1), 1, "0000-02-01 00:00:00", "0000-02-01 00:00:00"},  // the zero date's month -1
    };
    for (auto const& c : cases) {
        DateTM t = c.from;
        ASSERT_TRUE(adjust_months(t, c.months));
        EXPECT_EQ(Fields(t), c.stored) << Fields(c.from) << " + " << c.months;
        DateTM n = FromSeconds(TMToLongSecs(t, false));
        EXPECT_EQ(Fields(n), c.normalised);
        EXPECT_EQ(t.wday, n.wday) << "weekday follows the date the day lands on";
        EXPECT_EQ(t.yday, n.yday);
    }
}

TEST(DateEngine, ResultsThatWouldOverflowAreRefused) {
    DateTM t = MakeTM(2005, 6, 1, 12);
    DateTM const before = t;
    EXPECT_FALSE(LongSecsToTM(INT64_MAX, t, false));
    EXPECT_FALSE(LongSecsToTM(INT64_MAX, t, true));
    EXPECT_FALSE(LongSecsToTM(INT64_MIN, t, false));
    EXPECT_FALSE(adjust_months(t, INT64_MAX));
    EXPECT_FALSE(adjust_months(t, 12LL * INT_MAX));
    EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0);

    // Extreme fields still give a count without overflowing.
    DateTM wild{INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0, 0, 0, {}};
    EXPECT_GT(TMToLongSecs(wild, false), 0);
    DateTM low{INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0, 0, 0, 0, {}};
    EXPECT_LT(TMToLongSecs(low, false), 0);
    DateTM before0 = FromSeconds(-1);
    EXPECT_EQ(Fields(before0), "-001-12-31 23:59:59");
}

TEST(DateEngine, StandardOffsetAndTheDaylightRule) {
    DateTM winter = MakeTM(2005, 1, 1, 12);
    DateTM summer = MakeTM(2005, 7, 1, 12);
    std::int64_t hours = (TMToLongSecs(summer, false) - TMToLongSecs(winter, false)) / 3600;
    DateTM summer0 = MakeTM(2005, 7, 1, 12, 0, 0, 0);
    DateTM summer1 = MakeTM(2005, 7, 1, 12, 0, 0, 1);
    EXPECT_EQ(TMToLongSecs(summer1, false) - TMToLongSecs(summer0, false), 3600);

    // Sixty days after a winter noon, as a seconds count.
    DateTM march = MakeTM(2005, 3, 1, 12);
    DateTM later = FromSeconds(TMToLongSecs(march, false) + 5184000);

    // Local to GMT as date_localtogmt does it.
    DateTM local = MakeTM(2005, 7, 1, 12);
    std::int64_t s = TMToLongSecs(local, false);
    if (local.isdst == 1) s -= 3600;
    DateTM asGMT = FromSeconds(s, true);

    switch (TestZone()) {
        case Zone::kNewYork:
            EXPECT_EQ(StandardOffset(), 18000);
            EXPECT_EQ(hours, 4345);
            EXPECT_EQ(Fields(later), "2005-04-30 11:00:00");
            EXPECT_EQ(later.isdst, 1);
            EXPECT_EQ(Fields(asGMT), "2005-07-01 16:00:00");
            break;
        case Zone::kUTC:
            EXPECT_EQ(StandardOffset(), 0);
            EXPECT_EQ(hours, 4344);
            EXPECT_EQ(Fields(later), "2005-04-30 12:00:00");
            EXPECT_EQ(later.isdst, 0);
            EXPECT_EQ(Fields(asGMT), "2005-07-01 12:00:00");
            break;
        case Zone::kWest330:
            EXPECT_EQ(StandardOffset(), 12600);
            EXPECT_EQ(hours, 4344);
            EXPECT_EQ(Fields(asGMT), "2005-07-01 15:30:00");
            break;
        case Zone::kOther:
            GTEST_SKIP() << "zone not one of the test zones";
    }
}

TEST(DateEngine, DaylightTestOnlyInsideTheWindow) {
    EXPECT_EQ(date_isdst(kUnixEpochSeconds - 1, true), -1);
    EXPECT_EQ(date_isdst(kUnixEpochSeconds + kDateWindowMax + 1, true), -1);
    EXPECT_EQ(date_isdst(kUnixEpochSeconds, true), 0);
    EXPECT_EQ(date_isdst(kUnixEpochSeconds + kDateWindowMax, true), 0);  // 2038-01-19, winter
    // A summer date outside the window converts without an adjustment.
    DateTM old = MakeTM(1960, 7, 1, 12);
    std::int64_t s = TMToLongSecs(old, false);
    EXPECT_EQ(old.isdst, -1);
    EXPECT_EQ(s, DayNumber(1960, 6, 1) * 86400 + 12 * 3600);
    EXPECT_EQ(Fields(FromSeconds(s)), "1960-07-01 12:00:00");
    DateTM summer = MakeTM(2005, 7, 1, 12);
    TMToLongSecs(summer, false);
    EXPECT_EQ(summer.isdst, TestZone() == Zone::kNewYork ? 1 : 0);
}

TEST(DateEngine, AZoneChangedWithinTheSecondIsSeenByTheNextDaylightTest) {
    EngineZone restore(kZoneUTC);
    std::int64_t const summer = kUnixEpochSeconds + 1120219200;  // 2005-07-01 12:00:00 GMT
    setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(date_isdst(summer, true), 1);
    EXPECT_EQ(date_isdst(summer, true), 1) << "asked again";
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(date_isdst(summer, true), 0) << "the answer of the zone before";
    setenv("TZ", "America/New_York", 1);
    EXPECT_EQ(date_isdst(summer, true), 1);
}

namespace {

constexpr int kNoMountNamespace = 10;

// In a child process with a mount namespace of its own: TZ unset, the system's zone file is
// `first`, then `second`; the daylight flag of `moment` (GMT) is asked under each. 0 when the answers
// are `was` and then `is`; 1 or 2 for the answer that was wrong.
int DaylightAcrossZoneFiles(char const* first, char const* second, std::int64_t moment, int was, int is) {
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoMountNamespace;
    // Private before anything is mounted, so no mount reaches the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoMountNamespace;
    unsetenv("TZ");
    // The zone is noted per second: a new file is read at the next. The note of an ask the parent
    // made before the fork, in this second, came with the child.
    auto nextSecond = [] {
        std::time_t const now = std::time(nullptr);
        while (std::time(nullptr) == now) usleep(10000);
    };
    if (mount(first, "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) return kNoMountNamespace;
    nextSecond();
    if (date_isdst(moment, true) != was) return 1;
    if (mount(second, "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) return kNoMountNamespace;
    nextSecond();
    return date_isdst(moment, true) == is ? 0 : 2;
}

}  // namespace

// Without TZ the C library reads the zone file again when it changed, and the daylight answers kept
// for the old file go, also when the new one has the same offset and name now: Paris and Berlin are
// both CET or both CEST today, but in the summer of 1977 only Paris kept summer time.
TEST(DateEngine, ANewZoneFileWithoutTZDropsTheKeptDaylightAnswers) {
    char const* const paris = "/usr/share/zoneinfo/Europe/Paris";
    char const* const berlin = "/usr/share/zoneinfo/Europe/Berlin";
    if (access(paris, R_OK) != 0 || access(berlin, R_OK) != 0 || access("/etc/localtime", F_OK) != 0)
        GTEST_SKIP() << "no zone files for Paris and Berlin, or no /etc/localtime";
    std::int64_t const summer1977 = kUnixEpochSeconds + 236606400;  // 1977-07-01 12:00:00 GMT
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A lock another thread held at the fork would hang the child: end it instead.
        alarm(30);
        _exit(DaylightAcrossZoneFiles(paris, berlin, summer1977, 1, 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == kNoMountNamespace) GTEST_SKIP() << "no mount namespace for the zone file";
    EXPECT_NE(WEXITSTATUS(status), 1) << "Paris's summer of 1977";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the answer kept from Paris's file, asked under Berlin's";
}

TEST(DateEngine, HalfEvenDivision) {
    struct Case {
        std::int64_t num, den, q;
    } const cases[] = {
        {3, 2, 2},
        {1, 2, 0},
        {5, 2, 2},
        {-3, 2, -2},
        {-1, 2, 0},
        {1500, 1000, 2},
        {2500, 1000, 2},
        {499, 1000, 0},
        {-1500, 1000, -2},
        {129600, 86400, 2},
        {4, 3, 1},
        {-5, 3, -2},
        {INT64_MAX, 1, INT64_MAX},
        {INT64_MIN, 2, INT64_MIN / 2},
        {INT64_MAX, INT64_MAX, 1},
        {INT64_MAX / 2, INT64_MAX, 0},
        {INT64_MAX / 2 + 1, INT64_MAX, 1},
    };
    for (auto const& c : cases) EXPECT_EQ(DivRoundHalfEven(c.num, c.den), c.q) << c.num << " / " << c.den;
}

TEST(DateEngine, WeekNumbersAroundYearEnds) {
    struct Case {
        DateTM date;
        int threshold, week;
    } const cases[] = {
        {MakeTM(2005, 1, 1), 3, 52},    // a Saturday: the last week of 2004
        {MakeTM(2006, 1, 1), 3, 1},     // a Sunday
        {MakeTM(2007, 12, 30), 3, 1},   // its week holds 2008-01-01, a Tuesday
        {MakeTM(2008, 12, 31), 3, 53},  // 2009-01-01 is a Thursday
        {MakeTM(2008, 12, 31), 4, 53},
        {MakeTM(2014, 1, 1), 3, 53},  // a Wednesday: week 1 only under the
                                      // Monday rule
        {MakeTM(2014, 1, 1), 4, 1},
        {MakeTM(2013, 12, 31), 4, 1},
        {MakeTM(2013, 12, 31), 3, 53},
        {MakeTM(2005, 6, 15), 3, 24},
        {MakeTM(2005, 2, 31), 3, 9},  // counts as March 3
    };
    for (auto const& c : cases)
        EXPECT_EQ(WeekOfYear(c.date, c.threshold), c.week) << Fields(c.date) << " threshold " << c.threshold;
}

TEST(DateEngine, RecordBytesAreLittleEndianFieldByField) {
    orvik_date_t r = NewDate();
    r.reserved = 0x0102030405060708LL;
    r.tm = MakeTM(2005, 12, 25, 22, 30, 5, 0);
    r.tm.wday = 0;
    r.tm.yday = 358;
    r.tm.gmtoff = -18000;
    std::memcpy(r.tm.zone, "EST", 3);
    r.msec = kNoMilliseconds;
    r.notedOffset = 300;
    r.gmt = 1;
    r.timeOptional = 1;
    unsigned char bytes[kDateRecordSize];
    StoreDateRecord(r, bytes);
    static unsigned char const expected[kDateRecordSize] = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,                            // reserved
        5,    0,    0,    0,    30,   0,    0,    0,    22, 0, 0, 0, 25, 0, 0, 0,  // sec min hour mday
        11,   0,    0,    0,    105,  0,    0,    0,                               // month, year - 1900
        0,    0,    0,    0,    0x66, 1,    0,    0,                               // weekday, day of year
        0,    0,    0,    0,    0xB0, 0xB9, 0xFF, 0xFF,                            // daylight, offset east
        'E',  'S',  'T',  0,    0xFF, 0xFF, 0,    0,                               // zone, ms, pad
        0x2C, 1,    0,    0,    1,    1,    0,    0,                               // noted offset, flags, pad
    };
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);

    orvik_date_t back;
    LoadDateRecord(bytes, back);
    EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);

    // From outside: zone bytes that are not letters are ignored, fields are stored as given.
    unsigned char outside[kDateRecordSize];
    std::memcpy(outside, expected, sizeof outside);
    outside[24] = 13;  // month 13
    std::memcpy(outside + 48, "\x90Z\x7f\x01", 4);
    outside[54] = outside[55] = outside[62] = outside[63] = 0xAA;
    LoadDateRecord(outside, back);
    EXPECT_EQ(back.tm.mon, 13);
    EXPECT_EQ(std::string(back.tm.zone, 4), std::string("Z\0\0\0", 4));
    StoreDateRecord(back, bytes);
    EXPECT_EQ(bytes[54] | bytes[55] | bytes[62] | bytes[63], 0);

    // The record as its bytes read back, made without them: zone letters kept in order, the rest as
    // it is, padding zero.
    for (char const* zone : {"EST", "\x90Z\x7f\x01", "A1B2", "ABCD", "\0\0\0Q"}) {
        orvik_date_t odd = r;
        std::memcpy(odd.tm.zone, zone, 4);
        std::memset(odd.pad1, 0xAA, sizeof odd.pad1);
        std::memset(odd.pad2, 0x55, sizeof odd.pad2);
        StoreDateRecord(odd, bytes);
        LoadDateRecord(bytes, back);
        orvik_date_t const direct = AsStoredRecord(odd);
        EXPECT_EQ(std::memcmp(&direct, &back, sizeof back), 0) << "zone bytes " << zone;
    }
}

TEST(DateEngine, LocalBreakdownCarriesTheZoneLetters) {
    DateTM t{};
    ASSERT_TRUE(LocalTimeOf(0, t));
    switch (TestZone()) {
        case Zone::kNewYork:
            EXPECT_EQ(Fields(t), "1969-12-31 19:00:00");
            EXPECT_STREQ(std::string(t.zone, 4).c_str(), "EST");
            EXPECT_EQ(t.gmtoff, -18000);
            break;
        case Zone::kUTC:
            EXPECT_EQ(Fields(t), "1970-01-01 00:00:00");
            EXPECT_STREQ(std::string(t.zone, 4).c_str(), "UTC");
            break;
        case Zone::kWest330:
            EXPECT_EQ(Fields(t), "1969-12-31 20:30:00");
            EXPECT_EQ(std::string(t.zone, 4), std::string(4, '\0'));  // "-0330" has no letters
            break;
        case Zone::kOther:
            GTEST_SKIP();
    }
    ASSERT_TRUE(GMTTimeOf(0, t));
    EXPECT_EQ(Fields(t), "1970-01-01 00:00:00");
}

namespace {

std::string Normalised(DateTM t, bool generic) {
    if (generic) {
        std::int64_t const s = TMToLongSecs(t, false);
        EXPECT_TRUE(LongSecsToTM(s, t, false));
    } else {
        EXPECT_TRUE(NormaliseLocalTM(t));
    }
    return Fields(t) + " dst " + std::to_string(t.isdst) + " wday " + std::to_string(t.wday) + " yday " +
           std::to_string(t.yday) + " off " + std::to_string(t.gmtoff) + (t.zone[0] ? " letters" : "");
}

}  // namespace

// A local time kept as it is comes out as the seconds count's breakdown would: around the clocks'
// changes (the gap, the repeated hour and the hour before it), days past a month's end, times out
// of range and dates outside the daylight window, in zones with and without daylight saving.
TEST(DateEngine, ALocalTimeNormalisedKeepsWhatTheSecondsRoundTripGives) {
    EngineZone restore(kZoneUTC);
    struct Case {
        int year, month, day, hour, minute, second;
    };
    Case const cases[] = {
        {2024, 3, 10, 1, 59, 59},  {2024, 3, 10, 2, 30, 0},  {2024, 3, 10, 3, 0, 0},
        {2024, 11, 3, 0, 30, 0},   {2024, 11, 3, 0, 59, 59}, {2024, 11, 3, 1, 0, 0},
        {2024, 11, 3, 1, 30, 0},   {2024, 11, 3, 2, 0, 0},   {2024, 4, 7, 1, 45, 0},
        {2024, 4, 7, 2, 15, 0},    {2024, 10, 6, 1, 45, 0},  {2024, 10, 6, 2, 15, 0},
        {2024, 3, 31, 0, 30, 0},   {2024, 3, 31, 1, 30, 0},  {2024, 10, 27, 0, 30, 0},
        {2024, 10, 27, 1, 30, 0},  {2024, 2, 29, 12, 0, 0},  {2023, 2, 29, 12, 0, 0},
        {2024, 2, 31, 23, 59, 59}, {2024, 4, 31, 8, 0, 0},   {2024, 12, 31, 23, 59, 59},
        {2024, 1, 1, 0, 0, 0},     {2024, 6, 1, 24, 0, 0},   {2024, 6, 1, 12, 60, 0},
        {2024, 6, 1, 12, 0, 60},   {2024, 6, 0, 12, 0, 0},   {2024, 13, 1, 0, 0, 0},
        {1969, 7, 1, 12, 0, 0},    {1970, 1, 1, 0, 0, 0},    {2038, 1, 19, 3, 14, 7},
        {2040, 7, 1, 12, 0, 0},    {0, 1, 1, 0, 0, 0},       {9999, 12, 31, 23, 59, 59},
    };
    for (char const* zone :
         {"America/New_York", "Australia/Lord_Howe", "Europe/London", "UTC", "<-0330>3:30"}) {
        setenv("TZ", zone, 1);
        for (Case const& c : cases) {
            DateTM const t = MakeTM(c.year, c.month, c.day, c.hour, c.minute, c.second);
            EXPECT_EQ(Normalised(t, false), Normalised(t, true))
                << zone << " " << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute
                << ":" << c.second;
        }
    }
    // The hour before the clocks go back moves on by one, as the round trip has always done; asked
    // again, from the answers kept the first time.
    setenv("TZ", "America/New_York", 1);
    for (int pass = 0; pass < 2; ++pass) {
        DateTM before = MakeTM(2024, 11, 3, 0, 30);
        ASSERT_TRUE(NormaliseLocalTM(before));
        EXPECT_EQ(Fields(before), "2024-11-03 01:30:00") << pass;
        EXPECT_EQ(before.isdst, 0) << pass;
        DateTM earlier = MakeTM(2024, 11, 2, 23, 59);
        ASSERT_TRUE(NormaliseLocalTM(earlier));
        EXPECT_EQ(Fields(earlier), "2024-11-02 23:59:00") << pass;
        EXPECT_EQ(earlier.isdst, 1) << pass;
    }
    DateTM summer = MakeTM(2024, 7, 4, 9, 15);
    ASSERT_TRUE(NormaliseLocalTM(summer));
    EXPECT_EQ(Fields(summer), "2024-07-04 09:15:00");
    EXPECT_EQ(summer.isdst, 1);
    EXPECT_EQ(summer.wday, 4);
    EXPECT_EQ(summer.yday, 185);
}

// The zone is noted per second, and every way the environment's TZ can change is seen at once:
// a new value, TZ removed, TZ added after other variables came and went, a string of putenv's.
TEST(DateEngine, EveryChangeOfTheZoneSettingIsSeenWithinTheSecond) {
    EngineZone restore(kZoneUTC);
    auto offset = [] { return CurrentZone().gmtoff; };
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(offset(), 0);
    setenv("TZ", "<+05>-5", 1);
    EXPECT_EQ(offset(), 5 * 3600);
    unsetenv("TZ");
    long const unset = offset();
    setenv("ORVIK_ZONE_TEST_A", "1", 1);
    setenv("TZ", "<+07>-7", 1);
    EXPECT_EQ(offset(), 7 * 3600);
    unsetenv("TZ");
    EXPECT_EQ(offset(), unset);
    unsetenv("ORVIK_ZONE_TEST_A");
    setenv("TZ", "<+03>-3", 1);
    EXPECT_EQ(offset(), 3 * 3600);
    static char entry[] = "TZ=<+02>-2";
    putenv(entry);
    EXPECT_EQ(offset(), 2 * 3600);
    entry[6] = '4';  // "<+04>-4"
    entry[9] = '4';
    EXPECT_EQ(offset(), 4 * 3600) << "a putenv string changed in place";
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(offset(), 0);
}
