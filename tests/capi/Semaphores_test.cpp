// Named locks: names without case, recursion, mutual exclusion between threads, and a lock destroyed
// while it is held or waited for, which is still left and whose waiters go on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capi/orvik.h"
#include "capi/orvik_semaphores.h"
#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"

namespace orvik {
namespace {

// Whether another thread can enter the named lock at once (and leaves it again).
bool FreeForOthers(char const* name) {
    bool entered = false;
    std::thread other([&] {
        std::shared_ptr<osCriticalSection> lock = GetCAPICritical(CharBuffer(name, -1));
        entered = lock->Enter(0);
        if (entered) lock->Leave();
    });
    other.join();
    return entered;
}

TEST(NamedLocks, NamesWithoutCaseAndRecursion) {
    EXPECT_EQ(orvik_acquireSem(nullptr, "case_lock"), 0);
    EXPECT_FALSE(FreeForOthers("CASE_LOCK"));
    EXPECT_EQ(orvik_releaseSem(nullptr, "Case_Lock"), 0);
    EXPECT_TRUE(FreeForOthers("case_lock"));

    orvik_acquireSem(nullptr, "deep");
    orvik_acquireSem(nullptr, "DEEP");
    orvik_releaseSem(nullptr, "deep");
    EXPECT_FALSE(FreeForOthers("deep")) << "held until released as often as entered";
    orvik_releaseSem(nullptr, "deep");
    EXPECT_TRUE(FreeForOthers("deep"));

    std::size_t const before = NamedLockCount();
    EXPECT_EQ(orvik_releaseSem(nullptr, "never used"), 0);
    EXPECT_EQ(NamedLockCount(), before + 1) << "made, and left free";
    EXPECT_TRUE(FreeForOthers("never used"));
    EXPECT_EQ(orvik_destroySem(nullptr, "no such lock"), 0);
    EXPECT_EQ(orvik_destroySem(nullptr, "NEVER USED"), 0);
    EXPECT_EQ(NamedLockCount(), before);
}

TEST(NamedLocks, TwoThreadsTakeTurns) {
    long counter = 0;  // changed only under the lock; the thread sanitizer sees any overlap
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            orvik_acquireSem(nullptr, "turns");
            long const seen = counter;
            counter = seen + 1;
            orvik_releaseSem(nullptr, "TURNS");
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 4000);
}

TEST(NamedLocks, DestroyedWhileHeldOrWaitedForIsStillLeft) {
    orvik_acquireSem(nullptr, "gone");
    std::atomic<bool> through{false};
    std::thread waiter([&] {
        orvik_acquireSem(nullptr, "gone");  // waits for the lock as it was
        through = true;
        orvik_releaseSem(nullptr, "gone");
    });
    {
        // The waiter holds a count of the lock while it waits in it: the map's, this thread's entry and
        // the probe's make three. Destroying before it got there would let it make a new lock.
        std::shared_ptr<osCriticalSection> const probe = GetCAPICritical(CharBuffer("gone", -1));
        while (probe.use_count() < 4) std::this_thread::yield();
    }
    EXPECT_EQ(orvik_destroySem(nullptr, "gone"), 0);
    EXPECT_TRUE(FreeForOthers("gone")) << "the name now makes a new lock";
    EXPECT_EQ(orvik_releaseSem(nullptr, "GONE"), 0) << "leaves the lock this thread entered";
    waiter.join();
    EXPECT_TRUE(through);
    EXPECT_TRUE(FreeForOthers("gone"));
    orvik_destroySem(nullptr, "gone");
}

}  // namespace
}  // namespace orvik
