/*
 * Checks how dates and times are turned into text and back: template parsing and formatting, the
 * RFC 1123 forms for HTTP and cookies, and the strict month/day/year parser with its helper steps.
 * Most tests are tables of input and expected result, run in a loop. Results can depend on the
 * machine's time zone, so tests that need one set it first through ScopedTimeZone. Parsed values
 * are read back through Fields, which uses the plain getters, so a formatting fault cannot hide a
 * parsing one.
 */
#include "foundation/osDateText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "foundation/support/TestTimeZone.h"

using namespace orvik;
using orvik::test::ScopedTimeZone;

namespace {

// Parts that were not set show as zeros, which lets the tables tell "left alone" from "parsed".
std::string Fields(osDateTime const& v) {
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", v.GetYear(), v.GetMonth(), v.GetDay(),
             v.GetHour(), v.GetMinute(), v.GetSecond());
    return buf;
}

// The buffer is filled with 'X' first, so a missing terminator would show up in the result. The
// size passed on may be smaller than the buffer but must not exceed its 128 bytes.
std::string Format(osDateTime const& v, char const* tmpl, int size = 128) {
    char buf[128];
    std::memset(buf, 'X', sizeof buf);
    v.GetDateTime(buf, size, tmpl);
    return buf;
}

// Matches `text` against a shape: 'A' an upper-case letter, 'a' a lower-case one, '9' a digit, any
// other character itself.
bool HasShape(char const* text, char const* shape) {
    for (; *shape; ++shape, ++text) {
        char c = *text;
        // The terminating NUL of a text that is too short matches no shape character, so the loop
        // returns before it could run past the end.
        bool ok = *shape == 'A'   ? (c >= 'A' && c <= 'Z')
                  : *shape == 'a' ? (c >= 'a' && c <= 'z')
                  : *shape == '9' ? (c >= '0' && c <= '9')
                                  : c == *shape;
        if (!ok) return false;
    }
    // The text must end where the shape ends, so extra characters fail too.
    return *text == 0;
}

}  // namespace

TEST(DateTextParse, TemplateDirectives) {
    ScopedTimeZone zone(orvik::test::kZoneUTC);
    // Codes consume text from left to right, so each row also shows how much a code takes: in
    // "%Y%w%m" on "200531", %Y takes 2005, %w takes the 3 and %m gets the 1. The century split
    // differs by code: %y puts 39 in 2039 and 40 in 1940, while %D still puts 69 in 2069 and
    // starts the 1900s at 70. PM adds 12 only to hours below 12, so 9 becomes 21 but 12 and 13
    // stay, and 12 AM becomes 0.
    struct Case {
        char const* tmpl;
        char const* text;
        char const* fields;
        // Set by clock and zone codes even when the time itself stays zero, as with "%Y %z".
        bool timeGiven;
    } const cases[] = {
        {"%-m/%-d/%Y", "5/6/2005", "2005-05-06 00:00:00", false},
        {"%m/%d/%Y", "05/06/2005", "2005-05-06 00:00:00", false},
        {"%d%m", "5/06", "0000-06-05 00:00:00", false},  // a one-digit field takes the slash too
        {"%y", "39", "2039-00-00 00:00:00", false},
        {"%y", "40", "1940-00-00 00:00:00", false},
        {"%D", "1/2/69", "2069-01-02 00:00:00", false},
        {"%D", "12/25/70", "1970-12-25 00:00:00", false},
        {"%D", "7/04", "2004-07-00 00:00:00", false},    // no second slash: the day is left alone
        {"%D", "99", "1999-00-00 00:00:00", false},      // no slash: only the year
        {"%I%Y", "2005", "2005-00-00 00:00:00", false},  // unknown codes consume nothing
        {"%%%Y", "%2005", "2005-00-00 00:00:00", false},
        {"%m/%d/%Y", "05", "0000-05-00 00:00:00", false},  // the text ends first
        {"%Y-%m", "20", "0020-00-00 00:00:00", false},
        {"%B %d, %Y", "March 04, 2005", "2005-03-04 00:00:00", false},
        {"%A %B", "Sunday June", "0000-06-00 00:00:00", false},
        {"%b %Y", "Foo 2005", "2005-00-00 00:00:00", false},  // unknown name: three characters skipped
        {"%a, %d %b %Y %T GMT", "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06 08:49:37", true},
        {"%h:%M %p", "12:30 AM", "0000-00-00 00:30:00", true},
        {"%h:%M %p", "12:30 PM", "0000-00-00 12:30:00", true},
        {"%H:%M %p", "09:15 pm", "0000-00-00 09:15:00", true},  // only "PM" in capitals counts
        {"%H:%M %p", "09:15 PM", "0000-00-00 21:15:00", true},
        {"%H:%M %p", "13:15 PM", "0000-00-00 13:15:00", true},
        {"%T", "9:05:07", "0000-00-00 09:05:07", true},
        {"%T%Y", "19:05:07 2005", "2005-00-00 19:05:07", true},  // %T takes the separator after it
        {"%r", "12:05:07 PM", "0000-00-00 12:05:07", true},
        {"%r", "12:05:07 AM", "0000-00-00 00:05:07", true},
        {"%r", "01:05:07 PM", "0000-00-00 13:05:07", true},
        {"%_d/%m", " 7/11", "0000-11-07 00:00:00", false},
        {"%-H:%-M", "7:5", "0000-00-00 07:05:00", true},
        {"%Y%w%m", "200531", "2005-01-00 00:00:00", false},
        {"%Y %z", "2005 +0200", "2005-00-00 00:00:00", true},  // no zone on a GMT value
        {"", "2005", "0000-00-00 00:00:00", false},
        {"%Y", "", "0000-00-00 00:00:00", false},
        {"%", "2005", "0000-00-00 00:00:00", false},
        {"%-", "2005", "0000-00-00 00:00:00", false},
    };
    for (auto const& c : cases) {
        osDateTime v(c.text, c.tmpl);
        EXPECT_EQ(Fields(v), c.fields) << c.tmpl << " <- '" << c.text << "'";
        EXPECT_EQ(v.HasTimeGiven(), c.timeGiven) << c.tmpl << " <- '" << c.text << "'";
    }
    // The constructor also takes a named format in place of a template; the short one reads the
    // month first.
    osDateTime fromFormat("01/02/05 03:04:05", kDateTimeShort);
    EXPECT_EQ(Fields(fromFormat), "2005-01-02 03:04:05");
    osDateTime fromNull(nullptr, "%Y");
    EXPECT_EQ(Fields(fromNull), "0000-00-00 00:00:00");
}

TEST(DateTextParse, ZoneOnALocalValue) {
    ScopedTimeZone zone(orvik::test::kZonePlusOne);
    // A minus sign applies to both parts, so "-0330" gives -3 hours and -30 minutes. Missing
    // minutes count as 0, and a zero offset selects the GMT code instead of the local one.
    struct Case {
        char const* text;
        int code, hours, minutes;
    } const cases[] = {
        {"+0200", kLocalTimeZone, 2, 0}, {"-0330", kLocalTimeZone, -3, -30},
        {"+0000", kGMTTimeZone, 0, 0},   {"x0100", kLocalTimeZone, 1, 0},  // any sign but '-' counts as east
        {"-05", kLocalTimeZone, -5, 0},
    };
    for (auto const& c : cases) {
        osLocalDateTime v;
        v.SetDateTimeFromString(c.text, "%z");
        EXPECT_EQ(v.GetTimeZoneInfo().GetZone(), c.code) << c.text;
        EXPECT_EQ(v.GetTimeZoneInfo().GetOffset().GetHour(), c.hours) << c.text;
        EXPECT_EQ(v.GetTimeZoneInfo().GetOffset().GetMinute(), c.minutes) << c.text;
        // The text says nothing about daylight saving, and the shift is 60 in each row, "+0000"
        // included.
        EXPECT_EQ(v.GetTimeZoneInfo().GetDaylightShift(), 60) << c.text;
        EXPECT_TRUE(v.HasTimeGiven());
    }
    // Date parts of a local value are set in local time.
    osLocalDateTime local;
    local.SetDateTimeFromString("2005-01-02 00:30", "%Y-%m-%d %H:%M");
    EXPECT_EQ(Fields(local), "2005-01-02 00:30:00");
    // The zone is one hour east, so 00:30 local time is 23:30 GMT on the day before.
    EXPECT_EQ(Fields(osDateTime(local)), "2005-01-01 23:30:00");
}

TEST(DateTextParse, TimeOfDayKnowsOnlyClockCodes) {
    // Codes an osTime does not know are skipped without consuming text. In "%Y%H" on "200510" the
    // hour is therefore 20, from the first two digits, not 10.
    struct Case {
        char const* tmpl;
        char const* text;
        int h, m, s;
    } const cases[] = {
        {"%H:%M:%S", "10:20:30", 10, 20, 30},
        {"%Y%H", "200510", 20, 0, 0},  // %Y is not a time code: nothing consumed
        {"%h %p", "12 PM", 12, 0, 0},
        {"%r", "11:59:58 PM", 23, 59, 58},
        {"%T", "1:02:03", 1, 2, 3},
        {"%X%t%H", "07", 7, 0, 0},
    };
    for (auto const& c : cases) {
        osTime t;
        t.SetTimeFromString(c.text, c.tmpl);
        EXPECT_EQ(t.GetHour(), c.h) << c.tmpl;
        EXPECT_EQ(t.GetMinute(), c.m) << c.tmpl;
        EXPECT_EQ(t.GetSecond(), c.s) << c.tmpl;
        // An osTime never raises this flag here, even after a successful clock code, unlike the
        // date types above.
        EXPECT_FALSE(t.HasTimeGiven());
    }
    char const* text = "2005";
    osTime t;
    // The cursor is passed by reference and moves only if the code is handled; a refused date code
    // must leave it at the start.
    EXPECT_FALSE(t.DecodeDateString(text, 'Y', kPadZero));
    EXPECT_STREQ(text, "2005");
}

TEST(DateTextFormat, Directives) {
    ScopedTimeZone zone(orvik::test::kZoneUTC);
    osDateTime v(2005, 1, 2, 3, 4, 5);
    // A '-' after the percent sign drops the padding and '_' pads with spaces. In the combined
    // codes this does not reach every part: %_D still prints the year as 05, and %_T pads just the
    // hour. %w counts from 1 for Sunday.
    struct Case {
        char const* tmpl;
        char const* out;
    } const cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2005-01-02 03:04:05"},
        {"%-m/%-d/%y", "1/2/05"},
        {"%_d", " 2"},
        {"%w %a %A", "1 Sun Sunday"},
        {"%b %B", "Jan January"},
        {"%D", "01/02/05"},
        {"%_D", " 1/ 2/05"},
        {"%T", "03:04:05"},
        {"%_T", " 3:04:05"},
        {"%r", "03:04:05 AM"},
        {"%h %p", "03 AM"},
        {"%X", "03:04:05 AM"},
        {"%x", "01/02/05"},
        {"%c", "01/02/05 03:04:05 AM"},
        {"%t", "03:04 AM"},
        {"%%", "%"},
        {"[%I]", "[]"},  // unknown directives are dropped
        {"abc%", "abc"},
        {"%-", ""},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(Format(v, c.tmpl), c.out) << c.tmpl;

    // Values outside the usual ranges: a five-digit year keeps its last four digits, minute -5
    // prints as "-05", and month 13 has no name, so nothing is printed for it. Hour 0 shows as 12
    // AM on the 12-hour clock, and Saturday is day 7.
    struct Value {
        osDateTime value;
        char const* tmpl;
        char const* out;
    } const values[] = {
        {osDateTime(12345, 1, 1, 0, 0, 0), "%Y", "2345"},
        {osDateTime(5, 1, 1, 0, 0, 0), "%Y|%-Y|%_Y", "0005|5|   5"},
        {osDateTime(2005, 1, 1, 0, -5, 0), "%M", "-05"},
        {osDateTime(2005, 1, 1, 0, 0, 0), "%h %r", "12 12:00:00 AM"},
        {osDateTime(2005, 1, 1, 13, 0, 0), "%h %r %X", "01 01:00:00 PM 01:00:00 PM"},
        {osDateTime(2005, 12, 31, 12, 0, 0), "%p %w %a", "PM 7 Sat"},
        {osDateTime(2005, 13, 1, 0, 0, 0), "[%B]", "[]"},
    };
    for (auto const& c : values) EXPECT_EQ(Format(c.value, c.tmpl), c.out) << c.tmpl;
}

TEST(DateTextFormat, OutputNeverExceedsItsRoom) {
    osDateTime v(2005, 9, 2, 3, 4, 5);
    struct Case {
        char const* tmpl;
        // The size includes the terminator, so 8 leaves room for seven characters, just enough for
        // "2005-09". Plain text is cut character by character, but a directive is written whole or
        // not at all.
        int size;
        char const* out;
    } const cases[] = {
        {"%Y-%m-%d", 8, "2005-09"},  // "-" has no room, "%d" does not fit whole
        {"%Y %B", 10, "2005 "},      // "September" does not fit whole
        {"%Y %B", 15, "2005 September"},
        {"abcdef", 4, "abc"},
        {"%Y", 1, ""},
        {"%B|%d", 4, "|02"},  // a directive left out does not stop later ones that fit
    };
    for (auto const& c : cases) EXPECT_EQ(Format(v, c.tmpl, c.size), c.out) << c.tmpl << " in " << c.size;
    char untouched[4] = "abc";
    // With size 0 not even a terminator may be written.
    v.GetDateTime(untouched, 0, "%Y");
    EXPECT_STREQ(untouched, "abc");

    // The internal text keeps only the directives that fit in 60 characters.
    osDateTime month(2005, 9, 1, 0, 0, 0);
    char const* text = month.GetDateTime("%B %B %B %B %B %B %B %B");
    EXPECT_STREQ(text, "September September September September September September");
    // Six names of 9 letters and five spaces make 59, and the terminator takes the last of the 60
    // places.
    EXPECT_EQ(std::strlen(text), 59u);
}

TEST(DateTextFormat, MachineZoneOffset) {
    struct Case {
        char const* zone;
        char const* out;
    } const cases[] = {{orvik::test::kZoneUTC, "+0000"},
                       {orvik::test::kZonePlusOne, "+0100"},
                       {orvik::test::kZonePlusTwo, "+0200"},
                       {orvik::test::kZoneMinusHalf, "-0330"}};
    // One value is printed under four zones: %z follows the machine's zone, since nothing in the
    // value changes.
    osDateTime v(2005, 1, 2, 3, 4, 5);
    for (auto const& c : cases) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Format(v, "%z"), c.out) << c.zone;
    }
}

TEST(DateTextFormat, CachedTextAndFixedFormats) {
    ScopedTimeZone zone(orvik::test::kZoneUTC);
    osDateTime v(2005, 1, 2, 3, 4, 5);
    struct Case {
        DateTimeFormat format;
        char const* out;
    } const cases[] = {
        {kDateTimeShort, "01/02/05 03:04:05"},
        {kDateTimeShortZone, "01/02/05 03:04:05 +0000"},
        {kDateTimeHTTP, "Sun, 02 Jan 2005 03:04:05 GMT"},
        {static_cast<DateTimeFormat>(99), ""},
    };
    for (auto const& c : cases) {
        // Works on a copy, so the text cached for one format cannot carry over to the next row.
        osDateTime copy(v);
        EXPECT_STREQ(copy.GetDateTime(c.format), c.out) << c.format;
        // Formatting with the template that belongs to the format must give the same text as the
        // cached call.
        EXPECT_EQ(Format(v, copy.GetDateTimeFormatString(c.format)), c.out);
    }

    // The own format keeps the template; a change of value rebuilds the text.
    v.SetDateTimeFormatTemplate("%H:%M");
    EXPECT_STREQ(v.GetDateTime(kDateTimeOwnFormat), "03:04");
    v.SetHour(5);
    EXPECT_STREQ(v.GetDateTime(kDateTimeOwnFormat), "05:04");
    v.SetDay(9);
    char buf[60];
    v.SetDateTimeFormatTemplate("%d");
    // Without a template argument the value's own template is used.
    v.GetDateTime(buf, sizeof buf);
    EXPECT_STREQ(buf, "09");
    osDateTime copied(v);
    char again[60];
    copied.GetDateTime(again, sizeof again);
    EXPECT_STREQ(again, "09");  // the copy carries template and text

    char small[4];
    v.SetDateTimeFormatTemplate("%Y-%m-%d");
    // The finished text is cut to size here: three of the year's four digits remain. The call that
    // takes a template would have left out the whole %Y.
    v.GetDateTime(small, sizeof small);
    EXPECT_STREQ(small, "200");  // cut, and still terminated

    std::string longTemplate(100, 'a');
    v.SetDateTimeFormatTemplate(longTemplate.c_str());
    // The internal text has 60 places including the terminator, so 59 of the 100 letters remain.
    EXPECT_EQ(std::string(v.GetDateTime(kDateTimeOwnFormat)), std::string(59, 'a'));

    osTime t(1, 2, 3);
    char notice[8];
    t.FormatDateTimeString(notice, sizeof notice, "%H");
    // An osTime does not expand %H here: two digits would be the hour, but the text fills all
    // seven usable places.
    EXPECT_EQ(std::strlen(notice), 7u);
    EXPECT_STREQ(t.GetTime("%H"), FormatString("%H"));
}

TEST(DateTextFormat, SameOutputWhateverTheLocale) {
    ScopedTimeZone zone(orvik::test::kZoneUTC);
    osDateTime v(2005, 11, 6, 20, 4, 5);
    std::string before = Format(v, "%a %A %b %B %c %x %X %t %p %r");
    // The server asks for en_US, which a new machine lacks; either way the text is the same.
    std::setlocale(LC_ALL, "en_US");
    std::string after = Format(v, "%a %A %b %B %c %x %X %t %p %r");
    std::setlocale(LC_ALL, "C.UTF-8");
    std::string utf8 = Format(v, "%a %A %b %B %c %x %X %t %p %r");
    // The locale belongs to the whole process, so it is put back before the checks and before
    // later tests run.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(before,
              "Sun Sunday Nov November 11/06/05 08:04:05 PM 11/06/05 08:04:05 PM 08:04 PM PM 08:04:05 PM");
    EXPECT_EQ(after, before);
    EXPECT_EQ(utf8, before);
}

TEST(DateTextRFC1123, HttpAndCookieForms) {
    ScopedTimeZone zone(orvik::test::kZonePlusOne);
    struct Case {
        // The cookie form puts dashes between day, month and year. The second flag changes just
        // the ending for this value: the hour stays 08 with both "GMT" and "+0100".
        bool cookie, gmt;
        char const* out;
    } const cases[] = {
        {false, true, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {true, true, "Sun, 06-Nov-1994 08:49:37 GMT"},
        {false, false, "Sun, 06 Nov 1994 08:49:37 +0100"},
        {true, false, "Sun, 06-Nov-1994 08:49:37 +0100"},
    };
    for (auto const& c : cases) {
        osDateTime v(1994, 11, 6, 8, 49, 37);
        // Set to something else first, so the check below can show that the call replaced it.
        v.SetDateTimeFormatTemplate("%Y");
        char out[64];
        EXPECT_EQ(osGetRFC1123Date(out, sizeof out, c.cookie, &v, c.gmt), out);
        EXPECT_STREQ(out, c.out);
        EXPECT_STREQ(v.GetDateTime(kDateTimeOwnFormat), c.out);  // the value's template was replaced
    }
    // A local value prints its local time.
    osLocalDateTime local{osDateTime(1994, 11, 6, 8, 49, 37)};
    char out[64];
    EXPECT_STREQ(osGetRFC1123Date(out, sizeof out, false, &local, false), "Sun, 06 Nov 1994 09:49:37 +0100");

    char tiny[10];
    osDateTime v(1994, 11, 6, 8, 49, 37);
    // Ten bytes hold nine characters and the terminator, so the date is cut in the middle of the
    // month.
    osGetRFC1123Date(tiny, sizeof tiny, false, &v, true);
    EXPECT_STREQ(tiny, "Sun, 06 N");

    // Without a value the function supplies a date the test cannot know beforehand, so just the
    // shape is compared.
    EXPECT_TRUE(
        HasShape(osGetRFC1123Date(out, sizeof out, false, nullptr, true), "Aaa, 99 Aaa 9999 99:99:99 GMT"))
        << out;
    EXPECT_TRUE(
        HasShape(osGetRFC1123Date(out, sizeof out, true, nullptr, false), "Aaa, 99-Aaa-9999 99:99:99 +0100"))
        << out;
    // A null buffer gives null back, whatever size is passed.
    EXPECT_EQ(osGetRFC1123Date(nullptr, 10, false, nullptr, true), nullptr);
}

TEST(OrvikDateText, AcceptedAndRefusedDates) {
    ScopedTimeZone zone(orvik::test::kZoneUTC);
    // The order is month, day, year, with a year of at most four digits; then exactly one space
    // may introduce a time, GMT, or a time followed by GMT. An empty year reads as 0 and becomes
    // 2000. February 29 exists in 1500, as in the Julian calendar, but not in 1900.
    struct Case {
        char const* text;
        char const* fields;  // null: refused
        // Checked for refused texts as well. The flag becomes true once a space is followed by
        // anything but GMT, even an empty rest, although a refused text leaves the date fields
        // alone.
        bool timeGiven;
    } const cases[] = {
        {"1/5/2005", "2005-01-05 00:00:00", false},
        {"01/05/05", "2005-01-05 00:00:00", false},
        {"1/5/2005 GMT", "2005-01-05 00:00:00", false},
        {"1/5/2005 9:03", "2005-01-05 09:03:00", true},
        {"1/5/2005 09:03:07 gmt", "2005-01-05 09:03:07", true},
        {"1/5/2005 23:59:59 GmT", "2005-01-05 23:59:59", true},
        {"1/5/", "2000-01-05 00:00:00", false},
        {"12/31/39", "2039-12-31 00:00:00", false},
        {"12/31/40", "1940-12-31 00:00:00", false},
        {"2/29/2004", "2004-02-29 00:00:00", false},
        {"2/29/1500", "1500-02-29 00:00:00", false},
        {"1/5/2005 9:3", "2005-01-05 09:03:00", true},
        {"2/30/2005", nullptr, false},
        {"2/29/2005", nullptr, false},
        {"2/29/1900", nullptr, false},
        {"13/1/2005", nullptr, false},
        {"0/1/2005", nullptr, false},
        {"1/0/2005", nullptr, false},
        {"1/32/2005", nullptr, false},
        {"1/5/2005 ", nullptr, true},
        {"1/5/2005 25:00", nullptr, true},
        {"1/5/2005 9:60", nullptr, true},
        {"1/5/2005 9:03:60", nullptr, true},
        {"1/5/2005 9:03 EST", nullptr, true},
        {"1/5/2005 GMT 9:03", nullptr, false},
        {"1/5/20055", nullptr, false},
        {"1/5/2005x", nullptr, false},
        {"123/5/2005", nullptr, false},
        {"1-5-2005", nullptr, false},
        {"1/5", nullptr, false},
        {"", nullptr, false},
        {"1/5/2005  9:03", nullptr, true},
    };
    for (auto const& c : cases) {
        // Starts from a recognisable date, so the check below can tell that a refused text stored
        // no fields.
        osDateTime v(1999, 9, 9, 9, 9, 9);
        bool ok = ParseOrvikDate(c.text, v);
        EXPECT_EQ(ok, c.fields != nullptr) << "'" << c.text << "'";
        EXPECT_EQ(Fields(v), c.fields ? c.fields : "1999-09-09 09:09:09") << "'" << c.text << "'";
        EXPECT_EQ(v.HasTimeGiven(), c.timeGiven) << "'" << c.text << "'";
    }
    osDateTime v;
    EXPECT_FALSE(ParseOrvikDate(nullptr, v));
}

TEST(OrvikDateText, AcceptedAndRefusedTimes) {
    struct Case {
        char const* text;
        // "GMT" alone means midnight. Minutes are required and seconds are optional, so "9:03"
        // passes and "9" does not; hour 24 and minute 60 are out of range.
        int h, m, s;  // h < 0: refused
    } const cases[] = {
        {"GMT", 0, 0, 0},         {"gmt", 0, 0, 0},          {"23:59:59", 23, 59, 59}, {"9:03", 9, 3, 0},
        {"9:03 GMT", 9, 3, 0},    {"09:03:07 gmt", 9, 3, 7}, {"24:00", -1, 0, 0},      {"9:03 pm", -1, 0, 0},
        {"9:60", -1, 0, 0},       {"9", -1, 0, 0},           {"GMT ", -1, 0, 0},       {"", -1, 0, 0},
        {"9:03:07:01", -1, 0, 0},
    };
    for (auto const& c : cases) {
        // One hour, one minute and one second make 3600 + 60 + 1 = 3661, the value a refused text
        // must leave in place.
        osTime t(1, 1, 1);
        bool ok = ParseOrvikTime(c.text, t);
        EXPECT_EQ(ok, c.h >= 0) << "'" << c.text << "'";
        if (c.h >= 0) {
            EXPECT_EQ(t.GetHour(), c.h) << c.text;
            EXPECT_EQ(t.GetMinute(), c.m) << c.text;
            EXPECT_EQ(t.GetSecond(), c.s) << c.text;
        } else {
            EXPECT_EQ(t.TimeToSeconds(), 3661) << "refused texts store nothing: " << c.text;
        }
    }
    osTime t;
    EXPECT_FALSE(ParseOrvikTime(nullptr, t));
}

TEST(OrvikDateText, NumberAndGMTSteps) {
    // Reading ends at the digit limit or at a character from the stop set; any other character is
    // an error, as in "1a". At the limit the next character is not checked, so "123" with two
    // digits gives 12 and leaves "3" for the caller to judge. No digits at all count as 0 and
    // succeed.
    struct Case {
        char const* text;
        int maxDigits;
        char const* stop;
        bool ok;
        int value;
        char const* rest;
    } const cases[] = {
        {"12/", 2, "/", true, 12, "/"}, {"123", 2, "/", true, 12, "3"}, {"/", 2, "/", true, 0, "/"},
        {"", 4, " ", true, 0, ""},      {"1a", 2, "/", false, 0, ""},   {"2005 x", 4, " ", true, 2005, " x"},
        {"9:", 2, ": ", true, 9, ":"},
    };
    for (auto const& c : cases) {
        char const* p = c.text;
        int out = -1;
        EXPECT_EQ(ParseNumber(p, out, c.maxDigits, c.stop), c.ok) << c.text;
        // After a refusal neither the value nor the cursor is checked, so callers should not rely
        // on them.
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.text;
            EXPECT_STREQ(p, c.rest) << c.text;
        }
    }
    // Letter case is ignored. The cursor moves past the three letters on a match and stays put
    // otherwise, so the caller can try something else at the same place.
    char const* g = "gMt+";
    EXPECT_TRUE(HasGMTFlag(g));
    EXPECT_STREQ(g, "+");
    char const* n = "gm";
    EXPECT_FALSE(HasGMTFlag(n));
    EXPECT_STREQ(n, "gm");

    struct Year {
        // Values below 40 get 2000 added and the others 1900, with no range check: 1999 becomes
        // 3899 and -5 becomes 1995. Years that already have four digits must not be passed in.
        int in, out;
    } const years[] = {{0, 2000}, {39, 2039}, {40, 1940}, {99, 1999}, {1999, 3899}, {-5, 1995}};
    for (auto const& c : years) EXPECT_EQ(YearTo4Digits(c.in), c.out) << c.in;
    EXPECT_EQ(YearTo2Digits(2005), 5);
    // A negative year wraps into 0 to 99 instead of giving a negative remainder.
    EXPECT_EQ(YearTo2Digits(-1), 99);
}
