// The per-thread memory account: what counted blocks charge comes back when they go, a limit trips
// once and refuses past its ceiling, and ICU's text blocks and char buffers are counted like the rest.
#include "foundation/osMemoryAccount.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <thread>

#include "foundation/CharBuffer.h"

namespace orvik {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

std::atomic<int> gTrips{0};
void CountTrip() {
    ++gTrips;
}

// Runs `body` on a thread of its own, so that its account starts fresh and the test's hook is the
// one that runs.
template <class Body>
void OnFreshThread(Body body) {
    void (*previous)() = osSetMemoryTripHook(&CountTrip);
    gTrips = 0;
    std::thread(body).join();
    osSetMemoryTripHook(previous);
}

TEST(osMemoryAccount, ALimitTripsOnceAndRefusesPastItsCeiling) {
    OnFreshThread([] {
        osMemoryOpen(kMiB);
        void* half = osCountedAlloc(kMiB / 2, false);
        EXPECT_EQ(gTrips, 0);
        void* more = osCountedAlloc(kMiB * 3 / 4, true);
        EXPECT_EQ(gTrips, 1) << "past the limit: tripped, yet the block is given";
        EXPECT_TRUE(osMemoryTripped());
        EXPECT_FALSE(osMemoryFailed());
        void* small = osCountedAlloc(1000, false);
        EXPECT_EQ(gTrips, 1) << "a limit trips once";
        std::int64_t const before = tMemoryAccount.used;
        EXPECT_THROW(osCountedAlloc(kMiB, false), std::bad_alloc) << "past twice the limit";
        EXPECT_EQ(tMemoryAccount.used, before) << "a refused block stays uncounted";
        osCountedFree(small, 1000);
        osCountedFree(more, kMiB * 3 / 4);
        osCountedFree(half, kMiB / 2);
        EXPECT_EQ(tMemoryAccount.used, 0);
        std::int64_t const peak = osMemoryClose();
        EXPECT_GE(peak, kMiB * 5 / 4);
        EXPECT_LT(peak, kMiB * 5 / 4 + (1 << 20) + 1000);
        EXPECT_FALSE(osMemoryTripped()) << "closed: the next request starts untripped";
        void* big = osCountedAlloc(4 * kMiB, false);  // no limit after the close
        osCountedFree(big, 4 * kMiB);
    });
}

TEST(osMemoryAccount, TextAndCharBuffersGiveBackWhatTheyTook) {
    OnFreshThread([] {
        osMemoryOpen(0);
        {
            icu::UnicodeString text;
            for (int i = 0; i < 200000; ++i) text.append(u'x');
            EXPECT_GE(tMemoryAccount.used, 400000) << "ICU's blocks are counted";
            text = icu::UnicodeString(u"short");
            EXPECT_LT(tMemoryAccount.used, 1000) << "a text that shrinks gives its block back";
            auto* object = new icu::UnicodeString(u"an object of its own");
            EXPECT_GE(tMemoryAccount.used, static_cast<std::int64_t>(sizeof(icu::UnicodeString)));
            delete object;
        }
        EXPECT_EQ(tMemoryAccount.used, 0);
        {
            CharBuffer buffer;
            for (int i = 0; i < 100000; ++i) buffer += 'y';
            EXPECT_GE(tMemoryAccount.used, 100000);
            // A block handed out leaves the count; a block taken in joins it.
            char* block = buffer.ReleaseBuffer();
            EXPECT_EQ(tMemoryAccount.used, 0);
            std::int64_t const before = tMemoryAccount.used;
            CharBuffer other;
            other.ClaimBuffer(block, 100000);
            EXPECT_EQ(tMemoryAccount.used, before + 100001);
            CharBuffer stolen;
            stolen.StealBuffer(other);
        }
        EXPECT_EQ(tMemoryAccount.used, 0);
        osMemoryClose();
    });
}

TEST(osMemoryAccount, ICUGetsNoBlockPastTheCeiling) {
    OnFreshThread([] {
        osMemoryOpen(kMiB);
        icu::UnicodeString text;
        for (int i = 0; i < 4 * 1024 * 1024 && !text.isBogus(); ++i) text.append(u'x');
        EXPECT_TRUE(text.isBogus()) << "the string could not grow past the ceiling";
        EXPECT_EQ(gTrips, 1);
        EXPECT_LE(tMemoryAccount.used, 2 * kMiB);
        text = icu::UnicodeString();
        EXPECT_LE(tMemoryAccount.used, 0);
        osMemoryClose();
    });
}

// A block freed on another thread than its maker's is credited there: the freeing thread gains the
// room, the maker's count stays high until its request ends.
TEST(osMemoryAccount, ABlockIsCreditedToTheThreadThatFreesIt) {
    void* block = nullptr;
    std::int64_t makerAfter = 0;
    std::int64_t freerAfter = 0;
    std::thread maker([&] {
        osMemoryOpen(0);
        block = osCountedAlloc(kMiB, false);
        std::thread freer([&] {
            osMemoryOpen(0);
            osCountedFree(block, kMiB);
            freerAfter = tMemoryAccount.used;
        });
        freer.join();
        makerAfter = tMemoryAccount.used;
    });
    maker.join();
    EXPECT_EQ(makerAfter, kMiB);
    EXPECT_EQ(freerAfter, -kMiB);
}

TEST(osMemoryAccount, FailAfterRefusesFromTheNthChargeOn) {
    OnFreshThread([] {
        osMemoryOpen(0);
        osMemoryFailAfter(2);
        void* a = osCountedAlloc(10, false);
        void* b = osCountedAlloc(10, false);
        EXPECT_THROW(osCountedAlloc(10, false), std::bad_alloc);
        EXPECT_THROW(osCountedAlloc(10, false), std::bad_alloc);
        EXPECT_TRUE(osMemoryFailed()) << "a refusal is a shortage of the heap";
        EXPECT_EQ(gTrips, 1);
        osMemoryFailAfter(-1);
        void* c = osCountedAlloc(10, false);
        for (void* p : {a, b, c}) osCountedFree(p, 10);
        EXPECT_EQ(tMemoryAccount.used, 0);
        osMemoryClose();
    });
}

}  // namespace
}  // namespace orvik
