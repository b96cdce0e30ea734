/*
 * Checks the reading of dates and times from text: ParseDate with its standard forms or a given
 * format, OP_strptime beneath a single format, and ParseTime for durations. Parse runs ParseDate
 * and flattens the answer to one string, so tables can list text against result. ParseDate changes
 * the record it is handed, which is why starting values matter: fields the text does not name come
 * through from the caller. A further test holds ParseDate against ParseDateByForms on a large set
 * of correct and damaged texts and expects the same record, flag and verdict from both.
 */
#include "tags/date/DateParser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tags/date/DateEngine.h"
#include "tests/tags/date/DateTestSupport.h"

using namespace orvik;
using orvik::test::Fields;
using orvik::test::MakeTM;

namespace {

// "fields" or "fields GMT" of a parse from the fresh record; "no" when it fails.
std::string Parse(std::string_view text, char const* format = nullptr, DateTM start = NewDate().tm) {
    bool gmt = false;
    // The view is built only when a format is given, since a string_view must not be made from a
    // null pointer. It is a named local because ParseDate receives its address.
    std::string_view f = format ? std::string_view(format) : std::string_view();
    // A null format pointer selects the standard forms. The record came in by value, so the parse
    // writes to this copy and the caller's stays as it was.
    if (!ParseDate(text, format ? &f : nullptr, start, &gmt)) return "no";
    return Fields(start) + (gmt ? " GMT" : "");
}

}  // namespace

// Short years are widened: 05 and 5 mean 2005 and 45 means 1945, but three digits are taken
// literally, so 105 is the year 105. A day of 29 to 31 that the month lacks rolls over, so
// 02/29/2005 is 1 March, while day 32 or month 13 fails. An offset is subtracted to reach GMT:
// 22:30 at -05:00 is 03:30 the next day, and 22:30 at GMT+2 is 20:30.
TEST(DateParser, StandardForms) {
    struct Case {
        char const* text;
        char const* result;
    } const cases[] = {
        // Month/day/year, with the time of the caller kept when the text has none.
        {"12/25/2005", "2005-12-25 00:00:00"},
        {"12/25/05", "2005-12-25 00:00:00"},
        {"12/25/45", "1945-12-25 00:00:00"},
        {"12/25/105", "0105-12-25 00:00:00"},
        {"12/25/5", "2005-12-25 00:00:00"},
        {"02/29/2005", "2005-03-01 00:00:00"},
        {"12/25/2005 10:30:00 PM", "2005-12-25 22:30:00"},
        {"12/25/2005 12:30:00 AM", "2005-12-25 00:30:00"},
        {"12/25/2005 12:30:00 pm", "2005-12-25 12:30:00"},
        {"12/25/2005 22:30:00", "2005-12-25 22:30:00"},  // not 12-hour: the second form
        {"12/25/2005 22:30", "2005-12-25 22:30:00"},
        {"12/25/2005 10:00:00 GMT", "2005-12-25 10:00:00 GMT"},   // GMT fields as written
        {"12/25/2005 22:30:00 and more", "2005-12-25 22:30:00"},  // leftover text is ignored
        {"2005-12-25 22:30:00", "2005-12-25 22:30:00"},           // month 20 fails the first two forms
        {"2005-12-25", "2005-12-25 00:00:00"},
        // Zone offsets and names give the GMT instant.
        {"Sun, 25 Dec 2005 22:30:00 +0100", "2005-12-25 21:30:00 GMT"},
        {"Sun, 25 Dec 2005 22:30:00 -05:00", "2005-12-26 03:30:00 GMT"},
        {"sun, 25 DEC 2005 22:30:00 +0100", "2005-12-25 21:30:00 GMT"},
        {"Fri, 01 Jul 2005 12:00:00 +0200", "2005-07-01 10:00:00 GMT"},
        {"25 Dec 2005 22:30:00 -0500", "2005-12-26 03:30:00 GMT"},
        {"Sun Dec 25 22:30:00 EST 2005", "2005-12-26 03:30:00 GMT"},
        {"Sun Dec 25 22:30:00 pst 2005", "2005-12-26 06:30:00 GMT"},
        {"Sun Dec 25 22:30:00 GMT+2 2005", "2005-12-25 20:30:00 GMT"},
        {"Sun Dec 25 22:30:00 GMT 2005", "2005-12-25 22:30:00 GMT"},
        {"Sun Dec 25 22:30:00 2005", "2005-12-25 22:30:00"},  // no zone: the step back lets the year match
        {"Sun Dec 25 22:30:00 CET 2005", "no"},               // an unknown zone is not consumed
        {"20051225T22:30:00+0100", "2005-12-25 21:30:00 GMT"},
        {"20051225223000", "2005-12-25 22:30:00"},
        // Not dates.
        {"Dec 25, 2005", "no"},
        {"not a date", "no"},
        {"13/25/2005", "no"},
        {"12/32/2005", "no"},
        {"12/25/2005 24:00:00", "no"},
    };
    for (auto const& c : cases) EXPECT_EQ(Parse(c.text), c.result) << '"' << c.text << '"';
}

TEST(DateParser, ZeroDateAndTheCallersFields) {
    for (char const* text : {"", "0000-00-00 00:00:00"}) {
        // Starts with ordinary values in the fields, so the checks below show that the zero date
        // overwrites them.
        DateTM t = MakeTM(2001, 5, 17, 8, 9, 10, 0);
        // Starts true and is still true afterwards: the zero date leaves the flag untouched, so a
        // caller has to set it before the call.
        bool gmt = true;
        ASSERT_TRUE(ParseDate(text, nullptr, t, &gmt));
        EXPECT_EQ(t.mon, -1);
        // Years count from 1900, so -1900 is the year 0. Together with month -1 this marks the
        // zero date, as opposed to 1 January of year 0.
        EXPECT_EQ(t.year, -1900);
        EXPECT_EQ(t.isdst, -1);
        EXPECT_TRUE(gmt) << "the zero date reports no GMT flag";
    }
    // Fields the text does not name keep the caller's values.
    EXPECT_EQ(Parse("2005-12", nullptr, MakeTM(1999, 1, 17, 8, 9, 10)), "2005-12-17 08:09:10");
    // A date without a time keeps the caller's 07:00:00, and does not fall back to midnight.
    EXPECT_EQ(Parse("12/25/2005", nullptr, MakeTM(1999, 1, 1, 7, 0, 0)), "2005-12-25 07:00:00");
}

// Every field of the record and the answers, so the two readers are compared on all of them.
std::string Whole(bool parsed, DateTM const& t, bool gmt) {
    char buf[160];
    // The zone is printed with a limit of four characters because the field may be full and have
    // no terminator.
    std::snprintf(buf, sizeof buf, "%d %s wday=%d yday=%d isdst=%d gmtoff=%d zone=%.4s%s", parsed,
                  Fields(t).c_str(), t.wday, t.yday, t.isdst, t.gmtoff, t.zone, gmt ? " GMT" : "");
    return buf;
}

TEST(DateParser, CommonShapesReadAsTheStandardFormsReadThem) {
    // Texts of the forms' own fixed-width shapes and their near misses: ranges, leap days, the zero
    // date, 12-hour times, two-digit years, zone offsets and names, other separators, trailing text,
    // and each position of a text of every shape changed to other characters.
    std::vector<std::string> texts = {
        "2005-12-25 22:30:00",
        "2004-02-29 12:00:00",
        "2005-02-29 12:00:00",
        "1900-02-29 00:00:00",
        "2000-02-29 23:59:59",
        "2005-02-31 00:00:00",
        "2005-04-31 08:00:00",
        "2005-12-00 10:00:00",
        "2005-00-10 10:00:00",
        "2005-13-10 10:00:00",
        "2005-12-32 10:00:00",
        "2005-12-25 24:00:00",
        "2005-12-25 23:60:00",
        "2005-12-25 23:59:60",
        "0000-00-00 00:00:00",
        "0000-01-01 00:00:00",
        "0001-01-01 00:00:00",
        "9999-12-31 23:59:59",
        "1969-12-31 23:59:59",
        "2038-01-19 03:14:08",
        "2005-03-27 02:30:00",
        "2005-10-30 01:30:00",
        "2005-12-25 22:30:00 GMT",
        "2005-12-25 22:30:00x",
        "2005-12-25 22:30:00 ",
        "2005-12-25 22:30:0",
        "2005-12-25  22:30:00",
        "2005-12-25\t22:30:00",
        "2005-12-25T22:30:00",
        "2005/12/25 22:30:00",
        "+005-12-25 22:30:00",
        "20051225 22:30:00:00",
        // Month, day and year, 24 and 12 hours.
        "12/25/2005 22:30:00",
        "12/25/2005 10:30:00",
        "12/25/2005 00:30:00",
        "12/25/2005 12:30:00",
        "02/29/2005 12:00:00",
        "12/00/2005 10:00:00",
        "00/25/2005 10:00:00",
        "13/25/2005 10:00:00",
        "12/25/05 10:30:00",
        "12/25/2005 10:30:00 PM",
        "12/25/2005 12:30:00 AM",
        "12/25/2005 12:30:00 pm",
        "12/25/2005 00:30:00 PM",
        "12/25/2005 13:30:00 PM",
        "12/25/2005 10:30:00 XM",
        "12/25/2005 10:30:00 PX",
        "12/25/2005 10:30:00 GMT",
        "12/25/05 10:30:00 PM",
        "03/13/2005 02:30:00 AM",
        "11/06/2005 01:30:00 AM",
        // Zone offsets and names.
        "Sun, 25 Dec 2005 22:30:00 +0100",
        "sun, 25 DEC 2005 22:30:00 -0500",
        "Xyz, 25 Dec 2005 22:30:00 +0100",
        "Sun, 25 Dex 2005 22:30:00 +0100",
        "Sun, 25 Dec 2005 22:30:00 +9999",
        "Sun, 32 Dec 2005 22:30:00 +0100",
        "Sun, 00 Dec 2005 24:30:00 +0100",
        "Sun, 25 Dec 2005 22:30:00 GMT",
        "Mon, 01 Jan 0000 00:00:00 +0100",
        "25 Dec 2005 22:30:00 -0500",
        "05 Dec 2005 22:30:00 +0000",
        "5 Dec 2005 22:30:00 -0500",
        "25 May 2005 22:30:00 -0500",
        "25 Dec 2005 22:30:00 -05:00",
        "12 Dec 2005 22:30:00 -0500",
        "Sun Dec 25 22:30:00 EST 2005",
        "Sun Dec 25 22:30:00 pdt 2005",
        "Sun Dec 25 22:30:00 GMT 2005",
        "Sun Dec 25 22:30:00 gmt 2005",
        "Sun Dec 25 22:30:00 CET 2005",
        "Sun Dec 25 22:30:00 ESX 2005",
        "Sun Jul 04 12:00:00 MST 1999",
        "Sun Dec 25 22:30:00 2005",
        "Sun, Dec 25 22:30:00 EST 2005",
        "20051225T22:30:00+0100",
        "20051225T22:30:00-0000",
        "20051325T22:30:00+0100",
        "20051225T22:30:00 0100",
        "20051225t22:30:00+0100",
        "20051225T22:30:00Z",
        // Fourteen digits.
        "20051225223000",
        "00000000000000",
        "20051300000000",
        "20050229240000",
        "19991231235959",
        "2005122522300",
        "200512252230000",
    };
    // One base text for each shape: dashes, slashes with 24 hours and with 12, compact with an
    // offset, day first, zone name before the year, weekday first, and fourteen digits.
    for (char const* base :
         {"2005-12-25 22:30:00", "12/25/2005 22:30:00", "12/25/2005 10:30:00 PM", "20051225T22:30:00+0100",
          "25 Dec 2005 22:30:00 -0500", "Sun Dec 25 22:30:00 EST 2005", "Sun, 25 Dec 2005 22:30:00 +0100",
          "20051225223000"}) {
        std::string const text = base;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Digits at the edges of ranges, the separators of the various forms, and letters that
            // occur in zones, month names and AM or PM. The 19 characters of the first base text
            // give 19 times 17, or 323 variants. A replacement may equal the original character,
            // which only repeats the base text.
            for (char c : std::string_view("0139-: x/+\tTaPmG,")) {
                std::string changed = text;
                // Replaces one character and keeps the length, so the text still has the width of
                // its shape and the difference has to be noticed at that position.
                changed[i] = c;
                texts.push_back(changed);
            }
        }
    }
    // Runs the whole set twice, from the fresh record and from one whose date and time are already
    // filled in. A field that one reader leaves alone and the other resets can look equal from the
    // fresh record but differs from the second.
    for (DateTM const start : {NewDate().tm, MakeTM(1999, 7, 17, 8, 9, 10, 1)}) {
        for (std::string const& text : texts) {
            DateTM fast = start, forms = start;
            // Both flags start true, so a reader that clears its flag differs from one that never
            // writes it.
            bool fastGMT = true, formsGMT = true;
            bool const a = ParseDate(text, nullptr, fast, &fastGMT);
            bool const b = ParseDateByForms(text, forms, &formsGMT);
            // Compared after failures too, so both readers must leave the same fields behind when
            // they refuse a text.
            EXPECT_EQ(Whole(a, fast, fastGMT), Whole(b, forms, formsGMT)) << '"' << text << '"';
        }
    }
    // Agreement alone would not notice a mistake both readers share, so a few answers are also
    // pinned to fixed values.
    EXPECT_EQ(Parse("2004-02-29 12:00:00"), "2004-02-29 12:00:00");
    EXPECT_EQ(Parse("2005-02-29 12:00:00"), "2005-03-01 12:00:00");
    EXPECT_EQ(Parse("2005-13-10 10:00:00"), "no");
    EXPECT_EQ(Parse("12/25/2005 00:30:00 PM"), "2005-12-25 00:30:00");  // the 24-hour form, "PM" left over
    EXPECT_EQ(Parse("Sun Dec 25 22:30:00 EST 2005"), "2005-12-26 03:30:00 GMT");
}

// Fields that the format does not name keep the fresh record's values, so a time alone lands on
// 0000-01-01. With %z the result moves to GMT: midnight on 25 December at +0100 becomes 23:00 on
// the 24th. %p adds twelve hours to the 09 of "09:00 PM" and gives 21, but refuses an hour of 13.
TEST(DateParser, GivenFormats) {
    struct Case {
        char const* text;
        char const* format;
        char const* result;
    } const cases[] = {
        {"25.12.2005", "%d.%m.%Y", "2005-12-25 00:00:00"},
        {"2005/12/25", "%d.%m.%Y", "no"},
        {"10:30 PM", "%H:%M:%S", "0000-01-01 10:30:00"},  // stops before " PM"
        {"2005-12-25 +0100", "%Q %z", "2005-12-24 23:00:00 GMT"},
        {"Sunday, December, 25, 2005", "%C", "2005-12-25 00:00:00"},
        {"12/25/05 22:30:00", "%c", "2005-12-25 22:30:00"},
        {"20051225223000", "%q", "2005-12-25 22:30:00"},
        {"22:30", "%R", "0000-01-01 22:30:00"},
        {"2005 359", "%Y %j", "2005-01-01 00:00:00"},  // the day of year is read but not used
        {"5%", "%d%", "0000-01-05 00:00:00"},
        {"5x", "%d%", "no"},
        {"5%", "%d%%", "0000-01-05 00:00:00"},
        {"Sun 25", "%a,%e",
         "0000-01-25 00:00:00"},  // white space in the input stands for any format character
        {"  7", "%_d", "0000-01-07 00:00:00"},
        {"7", "%E%d", "0000-01-07 00:00:00"},  // an unknown letter consumes nothing
        {"13:00 PM", "%H:%M %p", "no"},
        {"09:00 PM", "%I:%M %p", "0000-01-01 21:00:00"},
        {"12:00", "%I:%M", "no"},  // %I stops at 11
        {"05", "%y", "2005-01-01 00:00:00"},
        {"", "%d", "0000-01-01 00:00:00"},  // an exhausted input succeeds
    };
    for (auto const& c : cases)
        EXPECT_EQ(Parse(c.text, c.format), c.result) << '"' << c.text << "\" with \"" << c.format << '"';
}

TEST(DateParser, StrptimePositionsAndOffsets) {
    DateTM t = MakeTM(2000, 1, 1, 1, 2, 3);
    // Preset to the marker for no zone, which is still there afterwards because this format has no
    // zone letter.
    int offset = kNoZoneOffset;
    std::string_view in = "10:30 PM";
    char const* end = OP_strptime(in, "%H:%M:%S", t, &offset);
    // Ends the test on null, because the pointer is used in a subtraction next.
    ASSERT_NE(end, nullptr);
    // The result points into the input at the first character not consumed: offset 5 is the space
    // after "10:30".
    EXPECT_EQ(end - in.data(), 5);
    // Hour and minute come from the text, while the 3 seconds are the ones the record started
    // with.
    EXPECT_EQ(Fields(t), "2000-01-01 10:30:03");
    EXPECT_EQ(offset, kNoZoneOffset);

    // Offsets are seconds east of GMT: +0130 is 3600 + 1800 = 5400, and EDT is four hours west,
    // -14400. An offset without minutes and an unknown name leave the marker in place, yet the
    // call still succeeds, so a caller has to look at the offset and not only at the pointer.
    struct Case {
        char const* text;
        char const* format;
        int offset;
    } const offsets[] = {
        {"+0130", "%z", 5400},      {"-05:00", "%z", -18000}, {"+01", "%z", kNoZoneOffset},
        {"x", "%z", kNoZoneOffset}, {"GMT", "%Z", 0},         {"gmt-5", "%Z", -18000},
        {"EDT", "%Z", -14400},      {"MST", "%Z", -25200},    {"XYZ", "%Z", kNoZoneOffset},
    };
    for (auto const& c : offsets) {
        // Reset for each case, so an offset from the case before cannot pass for this one's
        // answer.
        offset = kNoZoneOffset;
        DateTM u = NewDate().tm;
        EXPECT_NE(OP_strptime(c.text, c.format, u, &offset), nullptr) << c.text;
        EXPECT_EQ(offset, c.offset) << c.text;
    }
    // Without the offset out-value %Z skips a word and %z consumes nothing.
    DateTM u = NewDate().tm;
    EXPECT_NE(OP_strptime("EST 2005", "%Z %Y", u, nullptr), nullptr);
    // 105 years after 1900 is 2005, which shows that the year was read from behind the skipped
    // word.
    EXPECT_EQ(u.year, 105);
    std::string_view plus = "+0100";
    // Returning the start of the input, not null, means success with nothing consumed.
    EXPECT_EQ(OP_strptime(plus, "%z", u, nullptr), plus.data());
}

// Hours may pass 24, up to 2147483647, but minutes and seconds must stay below 60. A text that
// does not read gives 0, the same as a true zero length, so the result alone cannot tell them
// apart. Text after complete seconds is ignored, as in "1:30:15xyz", and a space ends the reading,
// so "1 30" is one hour. Leading zeros do not count towards a limit: the long minute text is 30,
// giving 3600 + 1800 = 5400.
TEST(DateParser, TimeTexts) {
    struct Case {
        char const* text;
        std::int64_t seconds;
    } const cases[] = {
        {"100:00:00", 360000},
        {"1:75", 0},
        {"-1:00:00", 0},
        {"1 30", 3600},
        {"5", 18000},
        {"1:30", 5400},
        {"1:30:15", 5415},
        {"1:30:15xyz", 5415},
        {"", 0},
        {"abc", 0},
        {"5x", 0},
        {"1:", 3600},
        {"1:x", 0},
        {"0:0:59", 59},
        {"0:0:60", 0},
        {"99999999999:00", 0},
        {"2147483647", 2147483647LL * 3600},
        {"2147483648", 0},
        {"1:00000000000000000000030", 5400},
    };
    for (auto const& c : cases) EXPECT_EQ(ParseTime(c.text, nullptr), c.seconds) << '"' << c.text << '"';

    DateTM t = MakeTM(2000, 1, 1, 9, 9, 9);
    // 100 hours and 20 minutes are 360000 + 1200. The 9 seconds already in the record are not part
    // of the sum.
    EXPECT_EQ(ParseTime("100:20", &t), 361200);
    // The hour is stored as read and is not carried over into days.
    EXPECT_EQ(t.hour, 100);
    EXPECT_EQ(t.min, 20);
    EXPECT_EQ(t.sec, 9);
    EXPECT_EQ(ParseTime("1:75", &t), 0);
    EXPECT_EQ(t.hour, 100) << "a time that does not read leaves the fields alone";
}
