// Many thread roots making, sharing and releasing values at once. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/osCriticalSection.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"

using namespace orvik;

namespace {

// Hands counted values from one thread to another.
class Mailbox {
public:
    // The pointer is handed over with whatever count it carries: the mailbox neither retains nor
    // releases. Once posted, the value belongs to the taker, which may free it before this call
    // returns.
    void Post(Variant* v) {
        std::lock_guard<std::mutex> lock(fMutex);
        fItems.push_back(v);
        fReady.notify_one();
    }
    Variant* Take() {
        // Blocks until something is posted. The predicate is checked before sleeping and after
        // each wake-up, so a Post that came first is not missed and a spurious wake-up does not
        // pop an empty queue.
        std::unique_lock<std::mutex> lock(fMutex);
        fReady.wait(lock, [this] { return !fItems.empty(); });
        Variant* v = fItems.front();
        fItems.pop_front();
        return v;
    }

private:
    std::mutex fMutex;
    std::condition_variable fReady;
    std::deque<Variant*> fItems;
};

TEST(ValueThreads, ThreadRootsMakeShareAndReleaseValues) {
    // Counts are compared with this baseline rather than with zero, since other values may be
    // alive in the process.
    int const start = Variant::sVarCount.load();
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;

    Variant* shared = Variant::_NewInt(1234);
    // This is the test's own hold. It keeps the value alive while the workers' counts rise and
    // fall, and it is the one count expected after the joins.
    shared->Retain();
    // Sized once, because the workers keep references to the elements and a Mailbox, with its
    // mutex, cannot be moved.
    std::vector<Mailbox> boxes(kThreads);
    std::atomic<long long> sum{0};

    auto worker = [&](int id) {
        TExecState root(nullptr);
        Mailbox& inbox = boxes[id];
        // The threads form a ring: thread 0 posts to box 1, and thread 7 to box (7 + 1) % 8 = 0.
        Mailbox& outbox = boxes[(id + 1) % kThreads];
        for (int round = 0; round < kRounds; ++round) {
            // Share the one value: count it, refer to it, read it, let go.
            shared->Retain();
            {
                // The inner scope ends the reference before the count below is dropped, so the
                // target is still held when its referrer goes.
                Variant ref(shared);
                sum += ref.GetReferenceDeep()->GetInt64();
            }
            shared->Release(&root);

            // Make a container of fresh values from this thread's pools and hand it to a neighbour.
            Variant* array = NewParamArray(&root);
            // This count travels with the array through the mailbox; the neighbour's Release drops
            // it, so the values end on another thread than the one that made them.
            array->Retain();
            var_list_t_* list = array->GetArray();
            for (int i = 0; i < 5; ++i) {
                var_ref_t_ element(NewVariant(&root));
                element->SetInt64(i);
                list->push_back(&root, element);
            }
            Variant* map = NewVariant(&root);
            // Stored as "Key" and looked up as "KEY" by the receiver, so the read also depends on
            // the map ignoring case.
            map->SetType(kMapType, &root);
            (*map->GetMap())[icu::UnicodeString(u"Key")].AssureVar(&root)->SetString(u"v", -1);
            list->push_back(&root, var_ref_t_(map));
            // Posting comes before taking: if every thread took first, the whole ring would wait
            // on empty boxes. The array must not be touched here after this line.
            outbox.Post(array);

            // Take the neighbour's container, read it and release it into this thread's pools.
            Variant* received = inbox.Take();
            var_list_t_* got = received->GetArray();
            // Five integers and the map. The integers 0 to 4 add 10 to the sum.
            EXPECT_EQ(got->size(), 6u);
            for (unsigned int i = 0; i < 5; ++i) sum += (*got)[i]->GetInt64();
            EXPECT_NE((*got)[5]->GetMap()->find(icu::UnicodeString(u"KEY")), (*got)[5]->GetMap()->end());
            received->Release(&root);
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    for (std::thread& t : threads) t.join();

    // The workers have been joined, so each of their retains has met its release and only the hold
    // from the start is left.
    EXPECT_EQ(shared->GetRefCount(), 1);
    EXPECT_FALSE(shared->HasReferrers());
    shared->Release(nullptr);
    // Each round adds 1234 from the shared value and 10 from a received array: 8 * 200 * 1244 =
    // 1990400.
    EXPECT_EQ(sum.load(), static_cast<long long>(kThreads) * kRounds * (1234 + 0 + 1 + 2 + 3 + 4));
    EXPECT_EQ(Variant::sVarCount.load(), start);
}

TEST(ValueThreads, ReferencesFromManyThreadsRegisterSafely) {
    int const start = Variant::sVarCount.load();
    Variant target(u"target", -1);
    constexpr int kThreads = 8;
    // Each thread reports ready and then spins on go, so that the loops start together and really
    // contend for the target's list of referrers.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            TExecState root(nullptr);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 500; ++i) {
                Variant* ref = Variant::_NewRef(&target);
                Variant::_Delete(ref);
            }
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(target.HasReferrers());
    // The one extra value is target itself, still alive on this stack.
    EXPECT_EQ(Variant::sVarCount.load(), start + 1);
}

}  // namespace

namespace {

TEST(ValueThreads, SharedFrozenConstantAnswersTypeQueriesFromManyThreads) {
    int const start = Variant::sVarCount.load();
    {
        Variant constant(u"const", -1);
        // Freezing type and value does not stop the type queries from giving the value its parent,
        // which happens here with eight threads asking at once.
        constant.flags |= kVarFrozenType | kVarFrozenValue | kVarConstant;
        std::vector<std::thread> threads;
        std::atomic<int> hits{0};
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                TExecState root(nullptr);
                for (int i = 0; i < 200; ++i) {
                    // Each pass can score two hits, one here and one for the const GetArray
                    // answering null on a string, hence 8 * 200 * 2 = 3200.
                    if (constant.IsA(u"string") && !constant.IsA(u"array")) hits.fetch_add(1);
                    if (static_cast<Variant const&>(constant).GetArray() == nullptr) hits.fetch_add(1);
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(hits.load(), 8 * 200 * 2);
        ASSERT_NE(constant.parent, nullptr);
        EXPECT_EQ(constant.parent->parent, nullptr) << "one parent, made once";
    }
    EXPECT_EQ(Variant::sVarCount.load(), start);
}

}  // namespace

namespace {

// A value's lock is made on first need; threads that need it at the same moment must all get one and
// the same lock, or two of them would render or register referrers at once.
TEST(ValueThreads, LockMadeOnFirstNeedIsTheSameForEveryThread) {
    constexpr int kThreads = 8;
    // A value makes its lock only once, so each round needs a fresh value to repeat the race.
    for (int round = 0; round < 20; ++round) {
        Variant shared(u"shared", -1);
        shared.flags |= kVarFrozenType | kVarFrozenValue | kVarConstant;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        // Each thread writes only its own slot and the slots are read after the joins, so the
        // vector needs no lock.
        std::vector<osCriticalSection*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                seen[t] = &shared.GetLock();
                osCriticalSectionGuard hold(*seen[t]);
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go.store(true);
        for (std::thread& t : threads) t.join();
        for (osCriticalSection* lock : seen) EXPECT_EQ(lock, &shared.GetLock());
    }
}

// Values made on one thread and freed on another, by threads that have ended, still add up.
TEST(ValueThreads, LiveValueCountAddsUpAcrossThreadsThatEnded) {
    int const start = Variant::sVarCount.load();
    Mailbox box;
    std::thread maker([&] {
        for (int i = 0; i < 100; ++i) box.Post(Variant::_NewInt(i));
    });
    maker.join();
    EXPECT_EQ(Variant::sVarCount.load(), start + 100);
    // All 100 values are already in the box, so no Take has to wait.
    std::thread freer([&] {
        for (int i = 0; i < 100; ++i) Variant::_Delete(box.Take());
    });
    freer.join();
    EXPECT_EQ(Variant::sVarCount.load(), start);
}

}  // namespace
