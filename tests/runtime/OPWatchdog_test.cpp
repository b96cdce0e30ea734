#include "runtime/OPWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/osLogHook.h"
#include "runtime/OPExecState.h"
#include "runtime/support/RunPage.h"

namespace orvik {
namespace {

std::atomic<std::time_t> gFakeNow{1700000000};
std::atomic<int> gWakes{0};
std::mutex gLogMutex;
std::vector<std::string> gLog;
// What the passes asked, in order: "stop <thread> limit|gone" and "wake <thread>".
std::vector<std::string> gAsked;

std::time_t FakeNow() {
    return gFakeNow.load();
}
bool FakeWake(unsigned long thread) {
    ++gWakes;
    std::lock_guard<std::mutex> lock(gLogMutex);
    gAsked.push_back("wake " + std::to_string(thread));
    return true;
}
void FakeStop(unsigned long thread, bool overTheLimit) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gAsked.push_back("stop " + std::to_string(thread) + (overTheLimit ? " limit" : " gone"));
}
void Collect(int level, char const* text) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.push_back(std::to_string(level) + " " + text);
}

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetWatchDogHooks({&FakeNow, &FakeWake});
        SetStopStatementsHook(&FakeStop);
        osSetLogWriter(&Collect);
        gWakes = 0;
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLog.clear();
        gAsked.clear();
    }
    void TearDown() override {
        OrvikExecutorWatchDogStop();
        SetWatchDogPeriod(5000);
        SetWatchDogHooks({});
        SetStopStatementsHook(nullptr);
        osSetLogWriter(nullptr);
    }
    static void Advance(std::time_t seconds) { gFakeNow += seconds; }
    // One watchdog pass, run on a thread of its own as the real watchdog does: the locks the pass
    // takes must not count as locks held by the request thread it judges.
    static void Pass() { std::thread(OrvikExecutorWatchDogPass).join(); }
    static std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(gLogMutex);
        return gLog;
    }
    static std::vector<std::string> Asked() {
        std::lock_guard<std::mutex> lock(gLogMutex);
        return gAsked;
    }
};

std::string Line(char const* what, char const* name, pthread_t thread) {
    return std::string("0 Script execution time limit exceeded while executing '") + name + "'. " + what +
           " thread " + std::to_string(static_cast<unsigned long>(thread));
}

TEST_F(WatchdogTest, OverTheLimitAbortsTheLineAndAsksAgainUntilItStops) {
    TExecState root(nullptr);
    root.name = u"root's own name is not used";
    TExecState page(&root);
    TExecState call(&page);
    call.name = u"mytag";
    root.SetExecutionTimeLimit(60);
    root.SetExecutionStartTime();
    ASSERT_TRUE(IsWatchedExecState(&root));
    std::string const thread = std::to_string(static_cast<unsigned long>(root.thread));

    Advance(59);
    Pass();
    EXPECT_EQ(page.flags.load() & kExecAborted, 0u);
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(Asked().empty());

    Advance(1);
    Pass();
    EXPECT_EQ(root.flags.load() & kExecAborted, 0u) << "the root itself is not flagged";
    EXPECT_NE(page.flags.load() & kExecAborted, 0u);
    EXPECT_NE(call.flags.load() & kExecAborted, 0u);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0], Line("Aborting", "mytag", root.thread));
    // The statement the thread runs is stopped first, so that the wake-up finds it on its way out.
    EXPECT_EQ(Asked(), (std::vector<std::string>{"stop " + thread + " limit", "wake " + thread}));
    {
        TExecState late(&call);  // a call begun after the abort
        EXPECT_TRUE(late.WasHalted());
    }

    // A line that does not stop is asked and woken again at every pass, logged once after the
    // grace, and never cancelled: it stays listed until its thread leaves.
    Advance(5);
    Pass();
    EXPECT_EQ(gWakes.load(), 2);
    EXPECT_EQ(Log().size(), 1u);
    Advance(1);
    Pass();
    Advance(5);
    Pass();
    EXPECT_EQ(gWakes.load(), 4);
    EXPECT_EQ(Asked().size(), 8u);
    EXPECT_TRUE(IsWatchedExecState(&root));
    ASSERT_EQ(Log().size(), 2u);
    EXPECT_EQ(Log()[1], "0 Script execution time limit exceeded while executing 'mytag'. Thread " + thread +
                            " has not stopped yet");
    root.SetExecutionStopTime();
    Pass();
    EXPECT_EQ(gWakes.load(), 4) << "a root that left is not woken";
}

// A root whose peer has gone is aborted at the next pass, with a time limit or without; a root whose
// peer still waits, or that has none, runs on.
TEST_F(WatchdogTest, RootWhosePeerHasGoneIsAbortedWithOrWithoutALimit) {
    SetPeerGoneCheck([](int peer) { return peer == 7; });
    TExecState root(nullptr);
    TExecState page(&root);
    page.name = u"loop.orvik";
    root.peer.store(7);
    root.SetExecutionStartTime();  // no limit
    std::thread other([] {
        TExecState otherRoot(nullptr);
        TExecState otherPage(&otherRoot);
        otherRoot.peer.store(8);
        otherRoot.SetExecutionStartTime();
        Pass();
        EXPECT_EQ(otherPage.flags.load() & kExecAborted, 0u) << "a peer that waits";
        otherRoot.SetExecutionStopTime();
    });
    other.join();
    EXPECT_NE(page.flags.load() & kExecAborted, 0u);
    ASSERT_FALSE(Log().empty());
    EXPECT_EQ(Log()[0], "0 The client has gone while executing 'loop.orvik'. Aborting thread " +
                            std::to_string(static_cast<unsigned long>(root.thread)));
    EXPECT_EQ(Asked()[0], "stop " + std::to_string(static_cast<unsigned long>(root.thread)) + " gone");
    Advance(6);
    Pass();
    EXPECT_EQ(Log().back(), "0 The client has gone while executing 'loop.orvik'. Thread " +
                                std::to_string(static_cast<unsigned long>(root.thread)) +
                                " has not stopped yet");
    EXPECT_TRUE(IsWatchedExecState(&root));
    root.SetExecutionStopTime();
    root.peer.store(-1);
    SetPeerGoneCheck(nullptr);
}

// An abort that finds the root alone (the request still decoding or compiling its page) is not lost:
// the page's state linked after it is aborted, the error reply's page linked after that one runs, and
// an abort no state took does not reach the root's next request.
TEST_F(WatchdogTest, RootWithoutChildrenIsAbortedUnnamedAndItsFirstStateTakesTheAbort) {
    TExecState root(nullptr);
    root.name = u"page";
    root.SetExecutionTimeLimit(60);
    root.SetExecutionStartTime();
    Advance(61);
    Pass();
    EXPECT_EQ(root.flags.load() & kExecAborted, 0u) << "the root itself is not flagged";
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0], Line("Aborting", "UN-NAMED", root.thread));
    Advance(1);
    Pass();  // asked again, the root is still alone
    {
        TExecState page(&root);
        EXPECT_TRUE(page.WasHalted());
        TExecState call(&page);
        EXPECT_TRUE(call.WasHalted());
    }
    {
        TExecState errorPage(&root);
        EXPECT_FALSE(errorPage.WasHalted());
    }
    root.SetExecutionStopTime();

    root.SetExecutionTimeLimit(60);
    root.SetExecutionStartTime();
    Advance(61);
    Pass();
    root.SetExecutionStopTime();  // the request ended before any code ran
    root.SetExecutionTimeLimit(60);
    root.SetExecutionStartTime();
    {
        TExecState page(&root);
        EXPECT_FALSE(page.WasHalted()) << "the earlier request's abort does not carry over";
    }
    root.SetExecutionStopTime();
}

TEST_F(WatchdogTest, ListKeepsOneNodePerStateAndSkipsUnlimitedRoots) {
    TExecState root(nullptr);
    TExecState page(&root);
    AddWatchedExecState(&root);
    AddWatchedExecState(&root);
    AddWatchedExecState(nullptr);
    RemoveWatchedExecState(&root);
    EXPECT_FALSE(IsWatchedExecState(&root)) << "adding twice left one node";

    // Without a limit the root stays listed and is never examined.
    root.SetExecutionStartTime();
    Advance(100000);
    Pass();
    EXPECT_EQ(page.flags.load(), 0u);
    EXPECT_TRUE(IsWatchedExecState(&root));
}

TEST_F(WatchdogTest, StatesLeaveTheListInAnyOrderAndThePassStillSeesTheRest) {
    TExecState root(nullptr);
    TExecState middle(&root);
    TExecState last(&middle);
    for (TExecState* s : {&root, &middle, &last}) {
        s->SetExecutionTimeLimit(60);
        s->SetExecutionStartTime();
    }
    RemoveWatchedExecState(&middle);
    EXPECT_TRUE(IsWatchedExecState(&root));
    EXPECT_FALSE(IsWatchedExecState(&middle));
    EXPECT_TRUE(IsWatchedExecState(&last));

    Advance(61);
    Pass();
    EXPECT_EQ(Log().size(), 2u) << "both states still listed were examined";
    RemoveWatchedExecState(&root);
    RemoveWatchedExecState(&last);
    EXPECT_FALSE(IsWatchedExecState(&root));
    EXPECT_FALSE(IsWatchedExecState(&last));

    // Emptied, the list takes states again, newest first, and gives them back from either end.
    AddWatchedExecState(&root);
    AddWatchedExecState(&middle);
    AddWatchedExecState(&last);
    RemoveWatchedExecState(&last);
    RemoveWatchedExecState(&root);
    EXPECT_TRUE(IsWatchedExecState(&middle));
    RemoveWatchedExecState(&middle);
    EXPECT_FALSE(IsWatchedExecState(&middle));
}

TEST_F(WatchdogTest, AbortedRootThatStopsInTimeLeavesTheList) {
    TExecState root(nullptr);
    TExecState page(&root);
    root.SetExecutionTimeLimit(60);
    root.SetExecutionStartTime();
    Advance(60);
    Pass();
    ASSERT_NE(page.flags.load() & kExecAborted, 0u);
    root.SetExecutionStopTime();
    EXPECT_FALSE(IsWatchedExecState(&root));
    Advance(60);
    Pass();
    EXPECT_EQ(gWakes.load(), 1);
    EXPECT_EQ(Log().size(), 1u);
}

// A connection thread's root serves one request after another: an abort of one request, and the
// grace counted from it, do not carry over to the next.
TEST_F(WatchdogTest, ARootsNextRequestIsWatchedAfresh) {
    TExecState root(nullptr);
    {
        TExecState page(&root);
        root.SetExecutionTimeLimit(60);
        root.SetExecutionStartTime();
        Advance(61);
        Pass();
        ASSERT_NE(page.flags.load() & kExecAborted, 0u);
        root.SetExecutionStopTime();
    }
    TExecState page(&root);
    root.SetExecutionTimeLimit(60);
    root.SetExecutionStartTime();
    EXPECT_TRUE(IsWatchedExecState(&root));
    Advance(30);
    Pass();
    Advance(20);
    Pass();
    EXPECT_EQ(page.flags.load() & kExecAborted, 0u);
    EXPECT_EQ(gWakes.load(), 1);
    EXPECT_EQ(Log().size(), 1u) << "the grace of the earlier request's abort does not carry over";
    Advance(10);
    Pass();
    EXPECT_NE(page.flags.load() & kExecAborted, 0u) << "over its own limit, it is aborted again";
    EXPECT_EQ(gWakes.load(), 2);
    root.SetExecutionStopTime();
}

// A fake long-running request: a loop that makes and drops named child states all the time and
// stops cooperatively when its page state is aborted. The watchdog walks its line meanwhile.
void BusyRequest(long limit, std::atomic<bool> const& release, std::atomic<bool>& stopped,
                 std::atomic<long>& rounds) {
    TExecState root(nullptr);
    TExecState page(&root);
    page.name = u"page";
    root.SetExecutionTimeLimit(limit);
    root.SetExecutionStartTime();
    while (!release.load()) {
        TExecState call(&page);
        call.name = (rounds.load() & 1) ? u"even" : u"odd";
        {
            TExecState inner(&call);
            inner.name = u"inner";
        }
        ++rounds;
        if (page.flags.load() & kExecAborted) {
            stopped = true;
            break;
        }
    }
    root.SetExecutionStopTime();
}

TEST_F(WatchdogTest, WatchdogThreadStopsABusyLoopAndLeavesOthersRunning) {
    SetWatchDogPeriod(2);
    OrvikExecutorWatchDogStart();
    OrvikExecutorWatchDogStart();  // once only

    std::atomic<bool> release{false};
    std::atomic<bool> limitedStopped{false}, freeStopped{false};
    std::atomic<long> limitedRounds{0}, freeRounds{0};
    std::thread limited(BusyRequest, 60, std::cref(release), std::ref(limitedStopped),
                        std::ref(limitedRounds));
    std::thread unlimited(BusyRequest, -1, std::cref(release), std::ref(freeStopped), std::ref(freeRounds));
    while (limitedRounds.load() < 1000 || freeRounds.load() < 1000) std::this_thread::yield();
    Advance(61);
    limited.join();
    EXPECT_TRUE(limitedStopped.load());

    long const before = freeRounds.load();
    while (freeRounds.load() < before + 1000) std::this_thread::yield();
    EXPECT_FALSE(freeStopped.load()) << "a root without limit keeps running";
    release = true;
    unlimited.join();
    OrvikExecutorWatchDogStop();
    std::vector<std::string> const log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("'. Aborting thread "), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("executing 'page'"), std::string::npos) << log[0];
}

std::atomic<long> gTicks{0};
std::atomic<bool> gStopTicking{false};
// Counts its calls; once told to, aborts the page that calls it.
int Tick(void* token, int) {
    ++gTicks;
    if (gStopTicking.load()) static_cast<OPExecState*>(token)->flags.fetch_or(kExecAborted);
    return 0;
}

std::atomic<bool> gEntered{false};
int Enter(void* token, int) {
    static_cast<OPExecState*>(token)->name = u"enter";
    gEntered = true;
    return 0;
}

TEST_F(WatchdogTest, EndlessLoopPageStopsAtItsLimitAndOtherPagesGoOn) {
    SetWatchDogPeriod(2);
    OrvikExecutorWatchDogStart();
    gTicks = 0;
    gStopTicking = false;
    gEntered = false;

    test::PageResult endless;
    std::thread limited([&] {
        test::PageRunner run;
        run.AddNative(u"enter", &Enter);
        run.Root().SetExecutionTimeLimit(60);
        run.Root().SetExecutionStartTime();
        // No call inside the loop: only the check on the backward jump can stop it.
        endless = run.Run("[enter][while: true][/while]");
        run.Root().SetExecutionStopTime();
    });
    test::PageResult ticking;
    std::thread unlimited([&] {
        test::PageRunner run;
        run.AddNative(u"tick", &Tick);
        run.Root().SetExecutionStartTime();
        ticking = run.Run("[while: true][tick][/while]");
        run.Root().SetExecutionStopTime();
    });

    // The page runs once it has called [enter]; the other page has ticked by then too.
    while (!gEntered.load() || gTicks.load() < 100) std::this_thread::yield();
    Advance(61);
    limited.join();
    EXPECT_NE(endless.flags & kExecAborted, 0u);
    EXPECT_FALSE(endless.threw) << endless.thrown;

    long const before = gTicks.load();
    while (gTicks.load() < before + 1000) std::this_thread::yield();
    gStopTicking = true;
    unlimited.join();
    EXPECT_NE(ticking.flags & kExecAborted, 0u);
    std::vector<std::string> const log = Log();
    ASSERT_EQ(log.size(), 1u) << "only the limited page was aborted";
    EXPECT_NE(log[0].find("'. Aborting thread "), std::string::npos) << log[0];
}

}  // namespace
}  // namespace orvik
