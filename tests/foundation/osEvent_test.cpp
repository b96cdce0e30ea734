/*
 * Exercises osEvent with real threads and a steady clock. Where a wake-up is expected, waiters run
 * in their own threads and raise an atomic counter on return, while the main thread goes on
 * signalling until the counter is full and then joins them. The timeout tests wait on the main
 * thread with nobody signalling.
 */
#include "foundation/osEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace orvik;
using Clock = std::chrono::steady_clock;

namespace {

long MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An event keeps no state, so a signaller cannot know when the waiter has started waiting:
// it signals again and again until the waiters report back.
void SignalUntil(osEvent& event, std::atomic<int> const& done, int expected, bool all) {
    while (done.load() < expected) {
        if (all)
            event.SignalAll();
        else
            event.Signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

TEST(osEvent, WaitWithNobodySignallingTimesOut) {
    struct Case {
        int timeout;
        long minMillis;
    } const cases[] = {{50, 50}, {0, 0}, {-5, 0}, {-1000, 0}};
    osEvent event;
    for (auto const& c : cases) {
        auto const start = Clock::now();
        EXPECT_EQ(event.Wait(c.timeout), osEvent::kTimedOut) << c.timeout;
        // MillisSince cuts off fractions, so a wait of 50 ms may measure as 49; the slack of 1
        // allows that.
        EXPECT_GE(MillisSince(start), c.minMillis - 1) << c.timeout;
    }
}

TEST(osEvent, WaitReturnsZeroWhenSignalled) {
    // Wait treats -1 as no time limit, unlike -5 and -1000 above, which time out at once.
    for (int timeout : {-1, 60000}) {
        osEvent event;
        std::atomic<int> done{0};
        int result = -1;
        std::thread waiter([&] {
            // The plain int is written before done and read after join, so the two threads do not
            // race on it.
            result = event.Wait(timeout);
            done = 1;
        });
        SignalUntil(event, done, 1, false);
        waiter.join();
        EXPECT_EQ(result, osEvent::kSignalled) << timeout;
    }
}

TEST(osEvent, SignalAllWakesEveryWaiter) {
    osEvent event;
    constexpr int kWaiters = 4;
    std::atomic<int> done{0};
    std::atomic<int> signalled{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            // Counted apart from done, so a waiter that returned for another reason still lets
            // SignalUntil finish.
            if (event.Wait(-1) == osEvent::kSignalled) signalled.fetch_add(1);
            done.fetch_add(1);
        });
    }
    SignalUntil(event, done, kWaiters, true);
    for (auto& w : waiters) w.join();
    EXPECT_EQ(signalled.load(), kWaiters);
}

TEST(osEvent, SignalWithoutWaiterIsLost) {
    osEvent event;
    event.Signal();
    event.SignalAll();
    EXPECT_EQ(event.Wait(20), osEvent::kTimedOut);
}

TEST(osEvent, DeadlineInThePastTimesOutAtOnce) {
    osEvent event;
    EXPECT_EQ(event.WaitUntil(osEvent::DeadlineAfter(-1000)), osEvent::kTimedOut);
    // For a deadline, a negative value is simply a time already past.
    EXPECT_EQ(event.WaitUntil(-5), osEvent::kTimedOut);
}
