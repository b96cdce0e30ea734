// The throttle's decisions, driven with chosen times: delays that grow and stop growing, checks that
// queue one delay apart, refusals that hold no thread, an end to every delay, and a bounded table.
#include "data/LoginThrottle.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// The throttle knows users only as numbers. The loops below start at 10 or 1000 to stay clear of
// these two.
constexpr std::uint64_t kAlice = 1;
constexpr std::uint64_t kBob = 2;

// The delay is 250 ms doubled for each failure after the first: the sixth gives 250 ms * 32 = 8 s,
// and the seventh would give 16 s but is held at 8 s. The huge count checks that the doubling does
// not overflow.
TEST(LoginThrottle, DelaysDoubleUpToTheBound) {
    LoginThrottle throttle;
    EXPECT_EQ(throttle.Delay(0), 0ms);
    EXPECT_EQ(throttle.Delay(1), 250ms);
    EXPECT_EQ(throttle.Delay(2), 500ms);
    EXPECT_EQ(throttle.Delay(6), 8s);
    EXPECT_EQ(throttle.Delay(7), 8s);
    EXPECT_EQ(throttle.Delay(1 << 30), 8s);
}

TEST(LoginThrottle, AGuesserWaitsLongerAfterEachFailureAndASuccessEndsIt) {
    LoginThrottle throttle;
    // Time is a plain value handed to each call, so the test moves it forward without sleeping.
    Clock::time_point now{};
    LoginThrottle::Turn turn = throttle.Reserve(kAlice, now);
    EXPECT_TRUE(turn.granted && !turn.waits) << "the first check waits for nothing";
    for (int failure = 1; failure <= 8; ++failure) {
        EXPECT_EQ(throttle.Failed(kAlice, now), failure);
        turn = throttle.Reserve(kAlice, now);
        ASSERT_TRUE(turn.granted && turn.waits) << failure;
        EXPECT_EQ(turn.at - now, throttle.Delay(failure)) << failure;
        // A turn that waits holds one of the limited places until EndWait gives it back.
        throttle.EndWait();
        // Moves to the moment the check may run, so the next failure is counted from there and no
        // older wait is left in the difference above.
        now = turn.at;
    }
    // Two reservations at the same moment: without failures the second does not queue behind the
    // first either.
    EXPECT_TRUE(throttle.Reserve(kBob, now).granted && !throttle.Reserve(kBob, now).waits)
        << "another user's checks never wait for alice's";
    throttle.Succeeded(kAlice);
    turn = throttle.Reserve(kAlice, now);
    EXPECT_TRUE(turn.granted && !turn.waits) << "the right password ends the delay";
    EXPECT_EQ(throttle.Failed(kAlice, now), 1) << "and the count starts again";
}

TEST(LoginThrottle, ChecksArrivingTogetherQueueAndTheFarOnesAreRefused) {
    LoginThrottle throttle;
    Clock::time_point const now{};
    // Five failures give 250 ms * 16 = 4 s.
    for (int i = 0; i < 5; ++i) throttle.Failed(kAlice, now);  // 4 s to wait now
    LoginThrottle::Turn const first = throttle.Reserve(kAlice, now);
    LoginThrottle::Turn const second = throttle.Reserve(kAlice, now);
    // It would come at 12 s, one more delay after the second, which is past the 8 s bound.
    LoginThrottle::Turn const third = throttle.Reserve(kAlice, now);
    EXPECT_TRUE(first.granted && first.waits);
    EXPECT_EQ(first.at - now, 4s);
    EXPECT_TRUE(second.granted && second.waits);
    EXPECT_EQ(second.at - now, 8s) << "a delay behind the first";
    EXPECT_FALSE(third.granted) << "a turn beyond the bound is refused at once";
}

// The limit on waiting turns is shared by all users, so many names with one failure each cannot
// hold more than that many threads.
TEST(LoginThrottle, FewChecksWaitAtOnceWhateverTheUsers) {
    LoginThrottle::Bounds bounds;
    bounds.waiters = 3;
    LoginThrottle throttle(bounds);
    Clock::time_point const now{};
    // One failure each is enough to make every one of the ten users wait.
    for (std::uint64_t user = 10; user < 20; ++user) throttle.Failed(user, now);
    int waiting = 0;
    for (std::uint64_t user = 10; user < 20; ++user) {
        LoginThrottle::Turn const turn = throttle.Reserve(user, now);
        if (turn.granted) {
            EXPECT_TRUE(turn.waits);
            ++waiting;
        }
    }
    // No place is given back inside the loop, so users 10 to 12 take all three and the other seven
    // are refused.
    EXPECT_EQ(waiting, 3);
    throttle.EndWait();
    // User 19 was refused in the loop and now takes the freed place, which fills all three again.
    // The next check shows that a user who need not wait is granted even then.
    EXPECT_TRUE(throttle.Reserve(19, now).granted) << "a place given back is taken again";
    EXPECT_TRUE(throttle.Reserve(kBob, now).granted && !throttle.Reserve(kBob, now).waits)
        << "a user without failures never queues";
}

TEST(LoginThrottle, FailuresAreForgottenAfterAWhile) {
    LoginThrottle throttle;
    Clock::time_point now{};
    for (int i = 0; i < 10; ++i) throttle.Failed(kAlice, now);
    now += 15min;
    LoginThrottle::Turn const turn = throttle.Reserve(kAlice, now);
    EXPECT_TRUE(turn.granted && !turn.waits) << "nobody is locked out for good";
    // The 8 s delay would have run out long before, so only the count of 1 proves that the ten
    // failures were forgotten.
    EXPECT_EQ(throttle.Failed(kAlice, now), 1);
}

TEST(LoginThrottle, CyclingThroughNamesNeitherGrowsTheTableNorFreesAUserUnderAttack) {
    LoginThrottle::Bounds bounds;
    bounds.entries = 100;
    LoginThrottle throttle(bounds);
    Clock::time_point now{};
    // Three failures mean a delay of 1 s, more than any of the other names collects.
    for (int i = 0; i < 3; ++i) throttle.Failed(kAlice, now);
    for (std::uint64_t user = 1000; user < 101000; ++user) {
        throttle.Failed(user, now);
        // The 100000 names take 0.1 s in all, so alice's delay is still running when she is
        // checked below.
        now += 1us;
    }
    // Exactly full: new names replace others instead of adding to the table.
    EXPECT_EQ(throttle.Size(), 100u);
    LoginThrottle::Turn const turn = throttle.Reserve(kAlice, now);
    EXPECT_TRUE(turn.waits) << "the entry with most failures stays";
}

// Requests of many threads at once, as the server makes them (the thread checker watches).
TEST(LoginThrottle, ThreadsCheckingAtOnceKeepTheBounds) {
    LoginThrottle::Bounds bounds;
    // Fewer entries than the 40 users below, so entries are replaced while other threads use them.
    bounds.entries = 16;
    LoginThrottle throttle(bounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&throttle, t] {
            for (int i = 0; i < 2000; ++i) {
                // The factor 7 starts each thread at a different user, yet all of them pass
                // through the same 40 and meet on shared entries.
                std::uint64_t const user = static_cast<std::uint64_t>((t * 7 + i) % 40);
                LoginThrottle::Turn const turn = throttle.Reserve(user, Clock::now());
                // Gives the place back at once instead of sleeping, which keeps the test short and
                // the places in motion.
                if (turn.waits) throttle.EndWait();
                if (!turn.granted) continue;
                if (i % 5 == 0)
                    throttle.Succeeded(user);
                else
                    throttle.Failed(user, Clock::now());
            }
        });
    for (std::thread& thread : threads) thread.join();
    // An upper bound only, since the final number depends on how the threads interleave.
    EXPECT_LE(throttle.Size(), 16u);
}

}  // namespace
}  // namespace orvik
