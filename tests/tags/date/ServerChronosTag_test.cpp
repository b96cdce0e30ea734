/*
 * Checks the server clock tags first with fixed fields passed straight to the text function and
 * then through pages read against the real clock, and checks the sleep tag both on its own and
 * under the watchdog. The watchdog test swaps the watchdog's clock for a counter that it pushes
 * forward, so a limit of 60 seconds runs out at once. The order there matters: signal handler,
 * clock value, hooks and period are in place before the watchdog starts, and the page thread is
 * joined before it stops.
 */
#include "tags/date/ServerChronosTag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>

#include "compiler/support/PageSite.h"
#include "foundation/osDateTime.h"
#include "foundation/osThread.h"
#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"

using namespace orvik;

namespace {

// The date comes from the process's own zone, and localtime_r fills the local struct, so nothing
// is shared between threads. strftime leaves the buffer unusable when the text does not fit, so a
// longer format needs more than these 64 bytes.
std::string LocalToday(char const* format) {
    std::time_t now = std::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &t);
    return buf;
}

}  // namespace

TEST(ServerChronosTag, StylesOfEachClockTag) {
    using K = ServerChronosTag;
    // The fields are given, not read from a clock, so each text is exact. 5 March 2005 at 9:05:07
    // has one-digit parts: the short date leaves them bare (3/5/05), while the time pads them
    // (09:05:07 AM).
    struct Case {
        K::Kind kind;
        int style;
        osLocalDateTime when;
        char const* text;
    } cases[] = {
        {K::kServerDate, K::kStyleDefault, {2005, 3, 5, 9, 5, 7}, "3/5/05"},
        {K::kServerDate, K::kStyleShort, {2005, 3, 5, 9, 5, 7}, "3/5/05"},
        {K::kServerDate, K::kStyleShortY2K, {2005, 3, 5, 9, 5, 7}, "3/5/2005"},
        {K::kServerDate, K::kStyleExtended, {2005, 3, 5, 9, 5, 7}, "2005-03-05"},
        {K::kServerDate, K::kStyleLong, {2005, 12, 25, 22, 30, 5}, "Sunday, December 25, 2005"},
        {K::kServerDate, K::kStyleAbbrev, {2005, 12, 25, 22, 30, 5}, "Sun, Dec 25, 2005"},
        {K::kServerTime, K::kStyleDefault, {2005, 3, 5, 9, 5, 7}, "09:05:07 AM"},
        {K::kServerTime, K::kStyleShort, {2005, 3, 5, 9, 5, 7}, "09:05 AM"},
        {K::kServerTime, K::kStyleLong, {2005, 12, 25, 22, 30, 5}, "10:30:05 PM"},
        {K::kServerDay, K::kStyleLong, {2005, 12, 28, 12, 0, 0}, "Wednesday"},
        {K::kServerDay, K::kStyleAbbrev, {2005, 12, 28, 12, 0, 0}, "Wed"},
        {K::kServerDay, K::kStyleDefault, {2005, 12, 28, 12, 0, 0}, "Wed"},
    };
    for (auto& c : cases)
        EXPECT_EQ(ServerChronosTag::Text(c.kind, c.style, c.when), c.text) << c.kind << " style " << c.style;
}

TEST(ServerChronosTag, PagesShowTodayAndSleep) {
    test::PageSiteRoot root;
    test::PageRequest request(test::TagSite());
    // Read the clock around the page, so that a run across midnight still compares like with like.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string const before = LocalToday("%Y-%m-%d|%a|%A");
        test::EvalResult const r = request.EvaluateText(
            "[server_date: -extended]|[server_day]|[server_day: -long]|[server_date: 'long']");
        // A different date after the page means midnight passed in between, and the page may show
        // either day.
        if (LocalToday("%Y-%m-%d|%a|%A") != before) continue;
        ASSERT_EQ(r.rc, 0) << r.message;
        // Only the part after the last bar has no counterpart in the text read before.
        // "2005-12-25|Sun|Sunday|12/25/05" splits into "2005-12-25|Sun|Sunday" and "12/25/05".
        std::string const shortDate = r.output.substr(r.output.rfind('|') + 1);
        EXPECT_EQ(r.output.substr(0, r.output.rfind('|')), before);
        EXPECT_EQ(shortDate.find(','), std::string::npos) << "a quoted 'long' is no option: " << shortDate;
        EXPECT_EQ(std::count(shortDate.begin(), shortDate.end(), '/'), 2) << shortDate;
        break;
    }

    auto const start = std::chrono::steady_clock::now();
    // A sleep without a time, or with a negative one, must return and print nothing. Only a lower
    // bound is checked, because a busy machine may take longer.
    test::EvalResult const slept = request.EvaluateText("a[sleep: 250]b[sleep][sleep: -5]c");
    auto const elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(slept.output, "abc");
    EXPECT_GE(elapsed, std::chrono::milliseconds(250));
}

namespace {

std::atomic<std::time_t> gFakeNow{0};
std::time_t FakeNow() {
    return gFakeNow.load();
}
std::atomic<bool> gSleeping{false};
int Entering(void*, int) {
    gSleeping = true;
    return 0;
}

}  // namespace

TEST(ServerChronosTag, SleepEndsWhenTheWatchdogAborts) {
    // The server's own handler: the watchdog's wake-up signal only interrupts waits.
    struct sigaction wake = {};
    // An empty handler is not the same as ignoring the signal: a caught signal interrupts a
    // blocking wait, an ignored one does not, and the default action of SIGALRM would end the
    // process.
    wake.sa_handler = [](int) {};
    sigaction(SIGALRM, &wake, nullptr);
    test::PageSiteRoot root;
    test::TagSite();
    gFakeNow = std::time(nullptr);
    SetWatchDogHooks({&FakeNow, nullptr});
    SetWatchDogPeriod(5);
    OrvikExecutorWatchDogStart();

    test::EvalResult r;
    std::thread page([&] {
        osThreadRegistration registered;
        test::PageRequest request(test::TagSite());
        Variant* tag =
            (*request.Session()->GetTagRegistry()->GetMap())[u"entering"].AssureVar(&request.State());
        tag->SetType(kCodeType, &request.State());
        tag->GetCode()->SetCode(&Entering);
        tag->GetCode()->flags = var_code_t_::kCodeNoExecuteCheck;
        request.State().SetExecutionTimeLimit(60);
        request.State().SetExecutionStartTime();
        r = request.EvaluateText("[entering][sleep: 600000]after");
        request.State().SetExecutionStopTime();
    });
    while (!gSleeping.load()) std::this_thread::yield();
    // One second more than the page's limit of 60.
    gFakeNow += 61;
    page.join();
    OrvikExecutorWatchDogStop();
    SetWatchDogHooks({});
    SetWatchDogPeriod(5000);
    EXPECT_EQ(r.output.find("after"), std::string::npos) << r.output;
}
