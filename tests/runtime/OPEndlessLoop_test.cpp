// A page that loops without making a call stops when its root is aborted: the interpreter looks at
// the abort flag on every backward jump, so the watchdog never has to cancel the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
#include "runtime/support/RunPage.h"

namespace orvik::test {
namespace {

std::atomic<std::time_t> gNow{1700000000};
std::time_t Now() {
    return gNow.load();
}
bool Wake(unsigned long) {
    return true;
}

// Runs the page on a thread of its own with a time limit, moves the clock past it and lets the
// watchdog pass: the page must end aborted. `prepare` registers what the page calls.
PageResult ExpectAbortedByTheWatchdog(char const* page, void (*prepare)(PageRunner&) = nullptr) {
    std::atomic<bool> running{false};
    std::atomic<bool> ended{false};
    PageResult result;
    std::thread worker([&] {
        PageRunner run;
        if (prepare) prepare(run);
        run.Root().SetExecutionTimeLimit(60);
        run.Root().SetExecutionStartTime();
        running = true;
        result = run.Run(page);
        run.Root().SetExecutionStopTime();
        ended = true;
    });
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended) << page;
    gNow += 61;
    OrvikExecutorWatchDogPass();
    for (int i = 0; i < 5000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(ended) << page;
    if (!ended) {
        // Let the loop end so that the thread can be joined.
        gNow += 10;
        OrvikExecutorWatchDogPass();
    }
    worker.join();
    EXPECT_TRUE(result.flags & kExecAborted) << page;
    EXPECT_FALSE(result.threw) << result.thrown;
    return result;
}

TEST(EndlessLoop, AbortedByTheWatchdogWithoutACancel) {
    SetWatchDogHooks({&Now, &Wake});
    for (char const* page : {"[while: true][/while]", "[var: 'i' = 0][loop: 2000000000][$i += 1][/loop]",
                             "[loop: 2000000000][protect][/protect][/loop]"})
        ExpectAbortedByTheWatchdog(page);
    SetWatchDogHooks({});
}

// A handler the time limit runs ends at a read of a missing variable, and the others still run:
// the code after the failed read had nothing to work on.
TEST(EndlessLoop, AHandlerOnTheTimeLimitEndsAtAMissingVariable) {
    SetWatchDogHooks({&Now, &Wake});
    PageResult const result = ExpectAbortedByTheWatchdog(
        "start[protect][handle]<[$nosuch]>[/handle][handle]second[/handle][while: "
        "true][/while][/protect]never");
    EXPECT_EQ(result.output, "start<second");
    EXPECT_NE(result.code, -1) << result.message;
    SetWatchDogHooks({});
}

// Calls that run without scopes of their own (they read nothing by name) see the abort after every
// call, the deepest first, and each gets the scope the abort's handling asks for on its way out.
TEST(EndlessLoop, RecursionWithoutScopesAbortedByTheWatchdog) {
    SetWatchDogHooks({&Now, &Wake});
    ExpectAbortedByTheWatchdog("[f: 90]", [](PageRunner& run) {
        run.AddCompiled(u"f", "[if: #n < 2][return: #n][/if][return: f(#n - 1) + f(#n - 2)]", 0,
                        "n -required");
    });
    SetWatchDogHooks({});
}

// A request shut down from another thread (its connector gone) stops a loop as well; the loop
// looks at its request less often than at its own flags, but within a few passes.
TEST(EndlessLoop, StoppedWhenTheRequestShutsDown) {
    std::atomic<SessionInfo*> session{nullptr};
    PageResult result;
    std::thread worker([&] {
        PageRunner run;
        session = run.Session();
        result = run.Run("[var: 'i' = 0][loop: 2000000000][$i += 1][/loop]");
    });
    while (!session) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session.load()->SetShutdown();
    worker.join();
    EXPECT_TRUE(result.flags & kExecAborted);
    EXPECT_FALSE(result.threw) << result.thrown;
}

}  // namespace
}  // namespace orvik::test
