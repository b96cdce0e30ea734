#include "foundation/osCriticalSection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace orvik;
using Clock = std::chrono::steady_clock;

namespace {

long MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs Enter(timeout) on another thread (so recursion cannot make it succeed) and reports the
// result and how long it took.
struct Attempt {
    bool taken;
    long millis;
};

Attempt EnterFromOtherThread(osCriticalSection const& section, long timeout) {
    Attempt result{};
    std::thread([&] {
        auto const start = Clock::now();
        result.taken = section.Enter(timeout, timeout != -1);
        result.millis = MillisSince(start);
        if (result.taken) section.Leave();
    }).join();
    return result;
}

}  // namespace

TEST(osCriticalSection, HolderReentersAndMustLeaveAsOftenAsItEntered) {
    osCriticalSection section;
    section.Init();
    ASSERT_TRUE(section.Enter(-1, false));
    ASSERT_TRUE(section.Enter(-1, false));  // at once: the thread already holds it
    ASSERT_TRUE(section.Enter(0, false));   // a timed try by the holder succeeds too
    section.Leave();
    section.Leave();
    EXPECT_FALSE(EnterFromOtherThread(section, 0).taken);
    section.Leave();
    EXPECT_TRUE(EnterFromOtherThread(section, 0).taken);
}

TEST(osCriticalSection, TimedEnterOnHeldSectionTriesTimeoutOverTenPlusOneTimes) {
    osCriticalSection section;
    section.Enter();
    struct Case {
        long timeout;
        long minMillis;  // tries x 10 ms of waiting
    } const cases[] = {
        {0, 10},             // one try
        {-5, 10},            // -5 / 10 is 0: still one try
        {9, 10},  {25, 30},  // three tries
        {40, 50},
    };
    for (auto const& c : cases) {
        Attempt const a = EnterFromOtherThread(section, c.timeout);
        EXPECT_FALSE(a.taken) << c.timeout;
        EXPECT_GE(a.millis, c.minMillis - 1) << c.timeout;
    }
    section.Leave();
}

TEST(osCriticalSection, TimeoutBelowOneTryFailsWithoutTryingEvenWhenFree) {
    osCriticalSection section;  // free: any try would succeed, so false proves none was made
    for (long timeout : {-20L, -10L, -1000L}) EXPECT_FALSE(section.Enter(timeout, true)) << timeout;
    EXPECT_TRUE(section.Enter(-5, true));
    section.Leave();
}

TEST(osCriticalSection, TimedEnterSucceedsOnceHolderLeaves) {
    osCriticalSection section;
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        section.Enter();
        held = true;
        while (!release) std::this_thread::yield();
        section.Leave();
    });
    while (!held) std::this_thread::yield();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        release = true;
    });
    EXPECT_TRUE(section.Enter(5000, true));
    section.Leave();
    releaser.join();
    holder.join();
}

TEST(osCriticalSection, LeaveByAThreadThatDoesNotHoldItChangesNothing) {
    osCriticalSection section;
    section.Enter();
    std::thread([&] { section.Leave(); }).join();
    EXPECT_FALSE(EnterFromOtherThread(section, 0).taken);
    section.Leave();
    section.Leave();  // one Leave too many by the former holder: harmless
    EXPECT_TRUE(EnterFromOtherThread(section, 0).taken);
}

TEST(osCriticalSection, CopyIsANewUnlockedSection) {
    osCriticalSection original;
    original.Enter();
    osCriticalSection copy(original);
    EXPECT_TRUE(EnterFromOtherThread(copy, 0).taken);
    EXPECT_FALSE(EnterFromOtherThread(original, 0).taken);
    original.Leave();
}

TEST(osCriticalSection, GuardLeavesWhenScopeEndsByException) {
    osCriticalSection section;
    try {
        osCriticalSectionGuard guard(section);
        throw std::runtime_error("out");
    } catch (std::runtime_error const&) {
    }
    EXPECT_TRUE(EnterFromOtherThread(section, 0).taken);
}

// Many threads update plain data under one section, entering it recursively and by timed tries;
// every update must survive (and ThreadSanitizer must see no race).
TEST(osCriticalSection, StressOfNestedAndTimedEntries) {
    osCriticalSection section;
    long counter = 0;
    long timedMisses = 0;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    std::atomic<long> misses{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if ((i + t) % 4 == 0) {
                    if (!section.Enter(1000, true)) {
                        misses.fetch_add(1);
                        continue;
                    }
                } else {
                    section.Enter();
                }
                section.Enter();  // nested
                ++counter;
                section.Leave();
                section.Leave();
            }
        });
    }
    for (auto& t : threads) t.join();
    timedMisses = misses.load();
    EXPECT_EQ(counter + timedMisses, long{kThreads} * kRounds);
}

namespace orvik {
namespace {

// The watchdog reads this count to avoid cancelling a thread inside a lock.
TEST(osCriticalSectionGuard, CountsAsAHeldServerLockForItsScope) {
    osCriticalSection a, b;
    int before = osServerLockCounter()->load();
    {
        osCriticalSectionGuard g1(a);
        EXPECT_EQ(osServerLockCounter()->load(), before + 1);
        {
            osCriticalSectionGuard g2(b);
            EXPECT_EQ(osServerLockCounter()->load(), before + 2);
        }
        EXPECT_EQ(osServerLockCounter()->load(), before + 1);
    }
    EXPECT_EQ(osServerLockCounter()->load(), before);
}

}  // namespace
}  // namespace orvik
