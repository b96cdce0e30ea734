// The thread tools across request threads: each thread runs its pages in a request of its own, and
// values travel between them only through pipes, as copies.
#include "tags/io/ThreadTags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/orvik_semaphores.h"
#include "compiler/support/PageSite.h"
#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osThread.h"
#include "runtime/OPWatchdog.h"
#include "tags/io/ThreadRecords.h"

using namespace orvik;

namespace {

std::string RunPage(std::string const& page) {
    test::PageRequest request(test::TagSite());
    test::EvalResult const r = request.EvaluateText(page);
    EXPECT_EQ(r.rc, 0) << page << ": " << r.message;
    return r.output;
}

// Whether another thread can take the named semaphore at once.
bool FreeElsewhere(char const* name) {
    bool taken = false;
    std::thread([&] {
        auto lock = GetCAPICritical(CharBuffer(name, static_cast<int>(std::strlen(name))));
        taken = lock->Enter(0);
        if (taken) lock->Leave();
    }).join();
    return taken;
}

}  // namespace

TEST(ThreadRecords, EventsKeepNoStateAndWakeCurrentWaiters) {
    ThreadEventRecord event;
    EXPECT_FALSE(event.Wait(0));
    event.Signal();  // nobody waits: lost
    EXPECT_FALSE(event.Wait(0));
    EXPECT_FALSE(event.Wait(-5));

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(-1)) ++woken;
        });
    while (event.Waiters() < 3) std::this_thread::yield();
    event.SignalAll();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);

    // One signal wakes one of two waiters; the other goes on waiting for the next.
    std::atomic<int> signalled{0};
    std::vector<std::thread> two;
    for (int i = 0; i < 2; ++i) two.emplace_back([&] { signalled += event.Wait(-1) ? 1 : 0; });
    while (event.Waiters() < 2) std::this_thread::yield();
    event.Signal();
    while (signalled.load() < 1) std::this_thread::yield();
    EXPECT_EQ(event.Waiters(), 1);
    event.Signal();
    for (auto& t : two) t.join();
    EXPECT_EQ(signalled.load(), 2);
    EXPECT_EQ(event.Waiters(), 0);
}

TEST(ThreadRecords, PipesKeepOrderAndNamesHaveNoCase) {
    auto pipe = FindThreadPipe("Order-Pipe");
    EXPECT_EQ(pipe, FindThreadPipe("order-PIPE"));
    EXPECT_NE(pipe, FindThreadPipe("other-pipe"));
    EXPECT_EQ(pipe->Take(0), nullptr);
    pipe->Put(nullptr);  // a wake-up without a value queues nothing
    EXPECT_EQ(pipe->Size(), 0u);
    // A reader waiting without limit gets a value put later.
    Variant* got = nullptr;
    std::thread reader([&] { got = pipe->Take(-1); });
    Variant* const marker = reinterpret_cast<Variant*>(&got);
    pipe->Put(marker);
    reader.join();
    EXPECT_EQ(got, marker);
}

// A wait without limit gives up when its request is stopped: the watchdog never cancels the thread
// out of it. The wait is released by hand when it does not give up, so the test ends either way.
TEST(ThreadRecords, WaitsWithoutLimitGiveUpWhenHalted) {
    std::atomic<bool> halted{false};
    auto const asked = [&] { return halted.load(); };
    ThreadEventRecord event;
    auto pipe = FindThreadPipe("halted-pipe");
    for (int which = 0; which < 2; ++which) {
        halted = false;
        std::atomic<bool> ended{false};
        bool got = true;
        std::thread waiter([&] {
            got = which == 0 ? event.Wait(-1, asked) : pipe->Take(-1, asked) != nullptr;
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(ended.load()) << which;
        halted = true;
        for (int i = 0; i < 300 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(ended.load()) << which << ": the halted wait gave up";
        while (!ended) {
            event.SignalAll();
            pipe->Put(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        waiter.join();
        EXPECT_FALSE(got) << which;
    }
}

// The same through a page: a pipe wait without limit ends when the watchdog aborts the request, in its
// wait or before the page began to run (the request still compiling it).
TEST(ThreadTags, APipeWaitWithoutLimitEndsWithItsRequest) {
    struct sigaction wake = {};
    wake.sa_handler = [](int) {};
    sigaction(SIGALRM, &wake, nullptr);
    static std::atomic<std::time_t> now{1700000000};
    SetWatchDogHooks({[] { return now.load(); }, nullptr});
    test::PageSiteRoot root;
    test::TagSite();
    for (bool const beforeThePage : {false, true}) {
        std::atomic<bool> ended{false};
        std::string output;
        std::thread page([&] {
            osThreadRegistration registered;
            test::PageRequest request(test::TagSite());
            request.State().SetExecutionTimeLimit(60);
            request.State().SetExecutionStartTime();
            if (beforeThePage) {
                now += 61;
                std::thread(OrvikExecutorWatchDogPass).join();
            }
            output = request.EvaluateText("before[pipe_wait('never-filled-pipe')]after").output;
            request.State().SetExecutionStopTime();
            ended = true;
        });
        // The page may not have started its clock yet on a loaded machine: each pass moves the clock
        // past the limit again, so one of them finds the page in its wait.
        for (int i = 0; i < 300 && !ended; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now += 61;
            OrvikExecutorWatchDogPass();
        }
        EXPECT_TRUE(ended.load()) << beforeThePage << ": the aborted page left its wait";
        while (!ended) {
            FindThreadPipe("never-filled-pipe")->Put(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        page.join();
        EXPECT_EQ(output.find("after"), std::string::npos) << beforeThePage << ": " << output;
    }
    SetWatchDogHooks({});
}

TEST(ThreadTags, MembersAndTagsOnOneThread) {
    test::PageSiteRoot root;
    EXPECT_EQ(RunPage("[var: 'l' = thread_lock][$l->lock][$l->lock(0)][$l->unlock][$l->unlock] "
                      "[var: 'e' = thread_event][$e->wait(0)][$e->signal][$e->wait(0)][$e->signalall]"
                      "[$e->wait(1)]"),
              "truetrue falsefalsefalse");
    // Values come out in the order they were set, from a pipe found without case; a copy queued is
    // not changed by the variable it came from.
    EXPECT_EQ(RunPage("[var: 'v' = array(1)][pipe_set('Page-Pipe', 'a')][pipe_set('page-pipe', $v)]"
                      "[$v->insert(2)][pipe_set('PAGE-PIPE', 'c')][pipe_set('page-pipe')]"
                      "[pipe_wait('page-pipe')]|[pipe_wait('page-pipe', 0)]|[pipe_wait('page-pipe', 10)]|"
                      "[pipe_wait('page-pipe', 50)]|[pipe_wait('', 0)]|[$v]"),
              "a|array: (1)|c|||array: (1), (2)");
    for (char const* page :
         {"[sem_lock]", "[sem_unlock]", "[pipe_set]", "[pipe_wait]", "[semaphore][/semaphore]"}) {
        test::PageRequest request(test::TagSite());
        test::EvalResult const r = request.EvaluateText(page);
        EXPECT_EQ(r.code, -9956) << page;
    }
}

TEST(ThreadTags, SemaphoresAreLeftOnEveryWayOut) {
    test::PageSiteRoot root;
    EXPECT_EQ(RunPage("[semaphore: 'Body-Sem']inside[/semaphore]"), "inside");
    EXPECT_TRUE(FreeElsewhere("body-sem"));
    {
        test::PageRequest request(test::TagSite());
        test::EvalResult const r =
            request.EvaluateText("[semaphore: 'Body-Sem']x[fail: -7, 'broken'][/semaphore]after");
        EXPECT_NE(r.code, 0);
        EXPECT_EQ(r.output.find("after"), std::string::npos);
    }
    EXPECT_TRUE(FreeElsewhere("BODY-SEM"));
    // A failure of the body that a [protect] around the call handles: the page goes on, no code left.
    {
        test::PageRequest request(test::TagSite());
        test::EvalResult const r = request.EvaluateText(
            "[protect][semaphore: 'Body-Sem']x[fail: -7, 'broken'][/semaphore][/protect]after");
        EXPECT_EQ(r.code, 0) << r.message;
        EXPECT_EQ(r.output, "xafter");
    }
    EXPECT_TRUE(FreeElsewhere("body-sem"));
    // Locked and unlocked without case, recursively; left open by a request, released when it ends.
    EXPECT_EQ(
        RunPage(
            "[sem_lock('Named-Sem')][sem_lock('named-sem')][sem_unlock('NAMED-SEM')][sem_unlock('named-sem')]"
            "done"),
        "done");
    EXPECT_TRUE(FreeElsewhere("named-sem"));
    {
        test::PageRequest request(test::TagSite());
        request.EvaluateText("[sem_lock('left-sem')]");
        EXPECT_FALSE(FreeElsewhere("left-sem"));
    }
    EXPECT_TRUE(FreeElsewhere("left-sem"));
}

// A lock handed to another request thread through a pipe is the same lock: the other thread cannot
// take it while the first holds it twice, and takes it once the first left it twice.
TEST(ThreadTags, LockSharedThroughAPipe) {
    test::PageSiteRoot root;
    test::TagSite();
    std::string holder;
    std::thread first([&] {
        osThreadRegistration registered;
        holder = RunPage(
            "[var: 'l' = thread_lock][$l->lock][$l->lock][pipe_set('lock-pipe', $l)]"
            "[pipe_wait('lock-done')->type][$l->unlock]one[$l->unlock]two");
    });
    std::string const other = RunPage(
        "[var: 'm' = pipe_wait('lock-pipe')][$m->lock(100)] [pipe_set('lock-done', 1)]"
        "[$m->lock] [$m->unlock]");
    first.join();
    EXPECT_EQ(holder, "truetrueintegeronetwo");
    EXPECT_EQ(other, "false true ");
}

// An event handed to three request threads through a pipe wakes all three.
TEST(ThreadTags, EventSharedThroughPipesWakesThreeRequests) {
    test::PageSiteRoot root;
    test::TagSite();
    std::vector<std::string> answers(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            osThreadRegistration registered;
            // A reader woken for a value another reader took first gets none and waits again.
            answers[i] = RunPage(
                "[var: 'e' = pipe_wait('event-pipe')][while: $e->type == 'null'][$e = "
                "pipe_wait('event-pipe')][/while][pipe_set('event-ready', 1)][$e->wait]");
        });
    // Signals until every thread has answered: a signal given before a thread waits is lost.
    std::string const page =
        "[var: 'e' = thread_event][loop: 3][pipe_set('event-pipe', $e)][/loop]"
        "[loop: 3][pipe_wait('event-ready')->type][/loop]"
        "[var: 'n' = 0][while: $n < 3][$e->signalall][if: pipe_wait('event-woke', 20)][$n += "
        "1][/if][/while]ok";
    std::thread signaller([&] {
        osThreadRegistration registered;
        EXPECT_EQ(RunPage(page), "integerintegerintegerok");
    });
    for (auto& t : threads) {
        t.join();
        RunPage("[pipe_set('event-woke', 1)]");
    }
    signaller.join();
    for (auto const& a : answers) EXPECT_EQ(a, "true");
}
