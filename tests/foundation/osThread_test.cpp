/*
 * Runs real threads through osThread and watches them from outside through atomic counters, since
 * a detached thread can't be joined. Hooks installed by the fixture count thread starts and ends,
 * the bodies record what they saw, and the test thread polls with WaitFor before it checks.
 * Waiting for the end hook matters most: the bodies use objects on the test's stack.
 */
#include "foundation/osThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "foundation/osEvent.h"

using namespace orvik;
using Clock = std::chrono::steady_clock;

namespace {

// What the hooks and thread bodies saw; one test process at a time uses it.
std::atomic<int> gInits{0};
std::atomic<int> gEnds{0};
std::atomic<int> gBodies{0};
std::atomic<bool> gInitBeforeBody{false};

void CountInit() {
    gInits.fetch_add(1);
}
void CountEnd() {
    gEnds.fetch_add(1);
}

// Gives up silently after 20 seconds, so a hung thread shows as a failed expectation after the
// call and not as a test that never ends.
void WaitFor(std::atomic<int> const& counter, int value) {
    auto const limit = Clock::now() + std::chrono::seconds(20);
    while (counter.load() < value && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class osThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Counters are cleared before the hooks go in, so each test can expect exact counts.
        gInits = 0;
        gEnds = 0;
        gBodies = 0;
        osSetThreadHooks(CountInit, CountEnd);
    }
    void TearDown() override { osSetThreadHooks(nullptr, nullptr); }
};

struct RunProbe {
    std::atomic<unsigned long> self{0};
    std::atomic<bool> terminationBlocked{false};
    std::atomic<int> done{0};
};

// Stores done last: once the test sees done == 1, the other results are in place.
void Probe(void* argument) {
    auto* probe = static_cast<RunProbe*>(argument);
    gInitBeforeBody = gInits.load() > 0;
    sigset_t mask;
    // With a null new set this changes nothing and only reads the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    probe->terminationBlocked = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGINT) &&
                                sigismember(&mask, SIGHUP) && sigismember(&mask, SIGTSTP);
    probe->self = static_cast<unsigned long>(pthread_self());
    probe->done = 1;
}

void Throws(void*) {
    gBodies.fetch_add(1);
    throw std::runtime_error("thread body failed");
}

void ThrowsInt(void*) {
    gBodies.fetch_add(1);
    throw 42;
}

}  // namespace

TEST_F(osThreadTest, RunStartsFunctionWithArgumentOnADetachedThreadInsideTheHooks) {
    RunProbe probe;
    unsigned long const id = osThread::Run(Probe, &probe);
    ASSERT_NE(id, 0ul);
    WaitFor(probe.done, 1);
    // The end hook runs after the body, so done alone would be too early to check gEnds.
    WaitFor(gEnds, 1);
    EXPECT_EQ(probe.self.load(), id);
    EXPECT_TRUE(probe.terminationBlocked.load());
    EXPECT_TRUE(gInitBeforeBody.load());
    EXPECT_EQ(gInits.load(), 1);
    EXPECT_EQ(gEnds.load(), 1);
    EXPECT_NE(id, static_cast<unsigned long>(pthread_self()));
}

// One body throws a standard exception and the other a plain int, so catching std::exception alone
// would not be enough.
TEST_F(osThreadTest, ThrowingFunctionEndsOnlyItsThreadAndStillRunsTheEndHook) {
    ASSERT_NE(osThread::Run(Throws, nullptr), 0ul);
    ASSERT_NE(osThread::Run(ThrowsInt, nullptr), 0ul);
    WaitFor(gEnds, 2);
    EXPECT_EQ(gBodies.load(), 2);
    EXPECT_EQ(gInits.load(), 2);
    EXPECT_EQ(gEnds.load(), 2);
}

TEST_F(osThreadTest, RunWithoutFunctionStartsNothing) {
    EXPECT_EQ(osThread::Run(nullptr, nullptr), 0ul);
    EXPECT_EQ(gInits.load(), 0);
}

TEST_F(osThreadTest, WakeAndKillOfTheIdOfAFailedRunAnswerFalseInsteadOfCrashing) {
    // Run answers 0 when no thread could be made; a caller that keeps that id must not crash.
    EXPECT_FALSE(osThread::WakeThread(0));
    EXPECT_FALSE(osThread::KillThread(0));
}

namespace {
struct Blocked {
    osEvent never;
    std::atomic<unsigned long> id{0};
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
};

void WaitForever(void* argument) {
    auto* b = static_cast<Blocked*>(argument);
    b->started = 1;
    // Waits again after each signal, so started tells the test that the thread is at or just
    // before the wait, and returned stays 0 unless the wait ends in another way.
    while (b->never.Wait(-1) == osEvent::kSignalled) {
    }
    b->returned = 1;
}
}  // namespace

TEST_F(osThreadTest, KillThreadCancelsABlockedThreadAndRunsTheEndHook) {
    Blocked blocked;
    unsigned long const id = osThread::Run(WaitForever, &blocked);
    ASSERT_NE(id, 0ul);
    WaitFor(blocked.started, 1);
    EXPECT_TRUE(osThread::KillThread(id));
    WaitFor(gEnds, 1);
    EXPECT_EQ(gEnds.load(), 1);
    EXPECT_EQ(blocked.returned.load(), 0);  // unwound, not returned
}

namespace {
struct Reader {
    int fd = -1;
    std::atomic<int> started{0};
    std::atomic<int> interrupted{0};
    std::atomic<unsigned long> id{0};
};

void ReadPipe(void* argument) {
    auto* r = static_cast<Reader*>(argument);
    r->id = static_cast<unsigned long>(pthread_self());
    r->started = 1;
    char byte;
    // Only EINTR sets interrupted. A byte or the end of the pipe leaves the loop without it, and
    // other errors retry.
    while (read(r->fd, &byte, 1) < 0) {
        if (errno == EINTR) {
            r->interrupted = 1;
            return;
        }
    }
}
}  // namespace

TEST_F(osThreadTest, WakeThreadInterruptsABlockingCall) {
    // Installed before the thread starts, so the wake-up signal finds its handler in place.
    osThread::SetSignalHandlers();
    // Nothing is written and the write end stays open until the end, so read has neither data nor
    // end-of-file and must block.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Reader reader;
    reader.fd = fds[0];
    unsigned long const id = osThread::Run(ReadPipe, &reader);
    ASSERT_NE(id, 0ul);
    WaitFor(reader.started, 1);
    // A wake-up sent before the read starts is lost: send until the reader reports.
    auto const limit = Clock::now() + std::chrono::seconds(20);
    while (reader.interrupted.load() == 0 && Clock::now() < limit) {
        EXPECT_TRUE(osThread::WakeThread(id));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(reader.interrupted.load(), 1);
    // The reader must be gone before its descriptor is closed and the stack object goes away.
    WaitFor(gEnds, 1);
    close(fds[0]);
    close(fds[1]);
}

TEST(osThreadSleep, SleepMillisRunsOutAndAnswersTrue) {
    for (unsigned int millis : {0u, 1u, 100u}) {
        auto const start = Clock::now();
        EXPECT_TRUE(osThread::SleepMillis(millis)) << millis;
        auto const elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Allows one millisecond for truncation: 99.9 ms counts as 99 and passes for 100. The cast
        // to long comes before the subtraction, as 0u - 1 would wrap to a huge value.
        EXPECT_GE(elapsed, static_cast<long>(millis) - 1) << millis;
    }
}
