// Date tags and types through real pages where a golden transcript cannot hold the answer: the local
// zone now, and many request threads at once.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "capi/orvik.h"
#include "compiler/support/PageSite.h"
#include "foundation/osThread.h"
#include "runtime/SessionInfo.h"
#include "tags/date/DateValues.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

using namespace orvik;

// Compares the zone tag's forms with what the C library reports for the same moment. In New York
// in winter the page should give -0500, 18000, EST and -0500: the seconds count west of GMT, so
// their sign is opposite to that of the text, and an unknown option gives the plain offset.
TEST(DateTags, LocalTimeZoneForms) {
    test::PageSiteRoot root;
    test::PageRequest request(test::TagSite());
    // Allows a second try, since the zone may change its offset while the page runs.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::time_t const now = std::time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        test::EvalResult const r = request.EvaluateText(
            "[date_getlocaltimezone]|[date_getlocaltimezone: -second]|[date_getlocaltimezone: 'long']|"
            "[date_getlocaltimezone: -other]");
        struct tm after;
        std::time_t const later = std::time(nullptr);
        localtime_r(&later, &after);
        if (after.tm_gmtoff != local.tm_gmtoff) continue;  // a change of daylight saving between the readings
        long const east = local.tm_gmtoff;
        // The sign is printed separately, so hours and minutes are taken from the absolute value:
        // -12600 gives 3 and 30 and prints as -0330. Dividing the negative number would put a
        // minus sign in both parts.
        long const magnitude = east < 0 ? -east : east;
        char offset[24];  // room for any long the compiler cannot bound, not just a zone's four digits
        std::snprintf(offset, sizeof offset, "%c%02ld%02ld", east < 0 ? '-' : '+', magnitude / 3600,
                      magnitude % 3600 / 60);
        EXPECT_EQ(r.output,
                  std::string(offset) + "|" + std::to_string(-east) + "|" + local.tm_zone + "|" + offset);
        break;
    }
}

// Runs the page once alone to get the expected text, then on sixteen threads with a request each,
// and counts the answers that differ.
TEST(DateTags, SixteenRequestThreadsGetTheSerialAnswers) {
    test::PageSiteRoot root;
    test::TagSite();
    // Uses fixed dates throughout and never the current time, so the output can be compared
    // between runs. The page sets 'd' anew at its start, so the months and days added in one round
    // do not pile up in the next.
    std::string const page =
        "[var: 'd' = date('12/25/2005 10:30:00 PM')][$d->add(-day=40, -month=1)][$d] [$d->format('%Q %T "
        "%z')] "
        "[date_localtogmt: $d] [date_gmttolocal: (date: 'Sun, 25 Dec 2005 22:30:00 +0100')] "
        "[(date: '7/1/2005 12:00:00') - (date: '1/1/2005')] [(duration: '1:30') * 3] [date_getdayofweek: $d, "
        "-long] "
        "[date: '20051225T22:30:00+0100'] [date_difference: '3/1/2005', '1/1/2005', -week] [_date_format: "
        "1120233600]";
    std::string serial;
    {
        test::PageRequest request(test::TagSite());
        test::EvalResult const r = request.EvaluateText(page);
        // Stops here on an error, so that a failed page does not become the expected answer.
        ASSERT_EQ(r.rc, 0) << r.message;
        serial = r.output;
    }
    constexpr int kThreads = 16;
    // One counter per thread, so the threads write to different elements and need no lock.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Declared before the request, so it is destroyed after it and the thread stays
            // registered for as long as the request exists.
            osThreadRegistration registered;
            test::PageRequest request(test::TagSite());
            // The request is reused for all 25 rounds, so state left over from an earlier
            // evaluation would show as a difference too.
            for (int round = 0; round < 25; ++round)
                if (request.EvaluateText(page).output != serial) ++mismatches[i];
        });
    // The counters may be read only after the joins, when no thread can still be writing to them.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

namespace {

// A date whose record holds fields far outside their ranges, as a record from outside may.
int WildDate(void* token, int) {
    orvik_date_t r = NewDate();
    // Values at the ends of int, where negating, or adding or subtracting one, can overflow. The
    // initialiser goes by position, so it depends on the order of the fields in DateTM.
    r.tm = DateTM{INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MIN,      INT_MAX,
                  INT_MAX, INT_MIN, 5,       INT_MIN, {'\x01', 'Z'}};
    r.msec = kNoMilliseconds;
    // Neither 0 nor 1, so code that compares the flag with 1 behaves differently from code that
    // tests it for non-zero.
    r.gmt = 7;
    Variant* date = nullptr;
    if (int rc = dates::NewDateType(token, r, true, &date)) return rc;
    return orvik_returnTagValue(token, date);
}

}  // namespace

// Registers WildDate as a tag, keeps its date in a page variable and runs date members, operators
// and tags on it. The values they return are not checked, only that the page completes.
TEST(DateTags, WildRecordsFailCleanly) {
    test::PageSiteRoot root;
    test::PageRequest request(test::TagSite());
    Variant* tag = (*request.Session()->GetTagRegistry()->GetMap())[u"wild_date"].AssureVar(&request.State());
    // Makes the new entry a code value first, since the next lines work on the code object inside
    // it.
    tag->SetType(kCodeType, &request.State());
    tag->GetCode()->SetCode(&WildDate);
    tag->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
    std::string page = "[var: 'w' = wild_date]";
    for (char const* call : {"$w",
                             "$w->year",
                             "$w->year(-days)",
                             "$w->month(-days)",
                             "$w->month(-long)",
                             "$w->dayofweek(-short)",
                             "$w->week",
                             "$w->week(-monday)",
                             "$w->hour('12hour')",
                             "$w->time",
                             "$w->dst",
                             "$w->millisecond",
                             "$w->format('%c %x %D %Q %q %r %U %W %w %j %y %Y %z %Z %G %A %B')",
                             "$w->add(-day=1)",
                             "$w->add(-month=1)",
                             "$w->subtract(-year=2)",
                             "$w->difference(date, -millisecond)",
                             "$w->difference(date)",
                             "$w->onconvert('integer')",
                             "$w + 1",
                             "$w - 1",
                             "$w - $w",
                             "$w == date",
                             "date_localtogmt($w)",
                             "date_gmttolocal($w)",
                             "date_getyear($w)",
                             "date_add($w, -week=1)",
                             "date_difference($w, date, 'year')",
                             "date_format($w, -format='%Y')",
                             "date(-privatedata=$w->private)"}) {
        // Each call has its own protect block, so an error in one does not keep the later ones
        // from running.
        page += std::string("[protect][") + call + "][/protect]|";
    }
    test::EvalResult const r = request.EvaluateText(page);
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_FALSE(r.output.empty());
}

TEST(DateTags, ParameterTextsBecomeTheUtf8OfTheirUnits) {
    // Texts of every length up to past three vector steps, ASCII whole and with a unit beyond ASCII (two
    // and three bytes, a surrogate pair, a lone half) at each position, against ICU's conversion.
    std::vector<std::u16string> texts;
    // Length 0 covers the empty text, and 26 is three times eight with two units left over for the
    // tail. With six replacements at each position this makes 2133 texts.
    for (std::size_t n = 0; n <= 26; ++n) {
        std::u16string const ascii(n, u'7');
        texts.push_back(ascii);
        for (std::size_t at = 0; at < n; ++at)
            for (char16_t const* unit :
                 {u"\u00e9", u"\u20ac", u"\U0001F600", u"\xD800", u"\xDC00", u"\x7f"}) {
                std::u16string text = ascii;
                // One unit is replaced by the whole string, so a surrogate pair makes the text one
                // unit longer than n.
                text.replace(at, 1, unit);
                texts.push_back(text);
            }
    }
    for (std::u16string const& text : texts) {
        dates::ParamUtf8 converted;
        converted.Take(reinterpret_cast<unsigned short const*>(text.data()), text.size());
        std::string expected;
        // The false says that the text need not end in a zero. ICU reads the units in place and
        // writes a lone surrogate half as U+FFFD, three bytes, so the converter has to do the
        // same.
        icu::UnicodeString(false, text.data(), static_cast<int32_t>(text.size())).toUTF8String(expected);
        EXPECT_EQ(converted.View(), expected) << text.size() << " units";
    }
}
