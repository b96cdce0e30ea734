/*
 * Checks the lifetime rule of an object that carries its own reference count: it starts with one
 * reference, held by its creator, and the RemoveRef that drops the last one deletes it. Tests hand
 * Tracked a death counter from their own stack and compare it with the releases made so far. The
 * threaded tests join their threads before reading the final count, so no release is still under
 * way by then.
 */
#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace orvik;

namespace {

// Counts destructor runs so a test can see exactly when the object went away.
class Tracked : public RefCounted {
public:
    explicit Tracked(std::atomic<int>& deaths) : fDeaths(deaths) {}
    ~Tracked() override { fDeaths.fetch_add(1); }

private:
    // Held by reference, so the counter must outlive the object: the destructor still writes to
    // it.
    std::atomic<int>& fDeaths;
};

}  // namespace

TEST(RefCounted, CreatorsSingleReleaseDeletesAndRunsSubclassDestructor) {
    std::atomic<int> deaths{0};
    // Held through the base type, so the count reaches 1 only if deletion runs the subclass
    // destructor.
    RefCounted* object = new Tracked(deaths);
    object->RemoveRef();
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCounted, OnlyTheFinalReleaseDeletes) {
    std::atomic<int> deaths{0};
    auto* object = new Tracked(deaths);
    object->AddRef();
    object->AddRef();
    object->RemoveRef();
    EXPECT_EQ(deaths.load(), 0);
    object->RemoveRef();
    EXPECT_EQ(deaths.load(), 0);
    object->RemoveRef();
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCounted, ConcurrentAddAndRemoveLeaveCreatorsReference) {
    std::atomic<int> deaths{0};
    auto* object = new Tracked(deaths);
    constexpr int kRounds = 1000000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread pairs its calls, so the count stays between 1 and 3 and cannot reach
                // zero here.
                object->AddRef();
                object->RemoveRef();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(deaths.load(), 0);
    object->RemoveRef();  // the creator's reference is the last one
    EXPECT_EQ(deaths.load(), 1);
}

TEST(RefCounted, ConcurrentFinalReleasesDeleteExactlyOnce) {
    // Many holders drop their references at the same moment; one of them must delete, once.
    constexpr int kHolders = 8;
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> deaths{0};
        auto* object = new Tracked(deaths);
        // Starts at 1 because the creator's reference serves the first holder: 1 + 7 makes one for
        // each of the 8 threads.
        for (int i = 1; i < kHolders; ++i) object->AddRef();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kHolders; ++i) {
            threads.emplace_back([&] {
                // Threads spin here until all have been created, so that their releases overlap.
                while (!go.load()) {
                }
                object->RemoveRef();
            });
        }
        go.store(true);
        for (auto& t : threads) t.join();
        ASSERT_EQ(deaths.load(), 1) << round;
    }
}
