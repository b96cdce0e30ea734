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

TEST(EndlessLoop, AbortedByTheWatchdogWithoutACancel) {
    SetWatchDogHooks({&Now, &Wake});
    for (char const* page : {"[while: true][/while]", "[var: 'i' = 0][loop: 2000000000][$i += 1][/loop]",
                             "[loop: 2000000000][protect][/protect][/loop]"}) {
        std::atomic<bool> running{false};
        std::atomic<bool> ended{false};
        PageResult result;
        std::thread worker([&] {
            PageRunner run;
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
    }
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
