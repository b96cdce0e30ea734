#include "foundation/osCriticalSection.h"

#include "foundation/osEvent.h"

namespace orvik {

bool osCriticalSection::TryTake() const {
    pthread_t const self = pthread_self();
    if (pthread_equal(fOwner.load(std::memory_order_relaxed), self)) {
        ++fDepth;
        return true;
    }
    std::uint32_t expected = kFree;
    if (!fState.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return false;
    fOwner.store(self, std::memory_order_relaxed);
    fDepth = 1;
    return true;
}

bool osCriticalSection::EnterTimed(long timeoutMillis) const {
    long const tries = timeoutMillis / 10 + 1;
    for (long i = 0; i < tries; ++i) {
        if (TryTake()) return true;
        osEvent pause;  // never signalled: the wait always runs out
        pause.Wait(10);
    }
    return false;
}

void osCriticalSection::Wait() const {
    // Marked contended while anyone sleeps, so that the holder's Leave knows to wake one.
    while (fState.exchange(kContended, std::memory_order_acquire) != kFree)
        fState.wait(kContended, std::memory_order_relaxed);
}

void osCriticalSection::Wake() const {
    fState.notify_one();
}

}  // namespace orvik
