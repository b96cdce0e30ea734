// The system's one lock type: a recursive mutex.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "foundation/osServerLock.h"

namespace orvik {

// Recursive: the thread that holds the section may enter again and must leave as often as it
// entered. Owners embed it by value. The mutex is ready from construction; Init() is kept for
// owners that prepare it explicitly and never resets a section that is in use. A copy is a new,
// unlocked section (a lock is never shared by copying).
//
// Values take their lock on many operations, nearly always uncontended: entering a free section
// and leaving it is one atomic exchange each, and only a thread that finds it held sleeps (on a
// futex through std::atomic::wait).
class osCriticalSection {
public:
    osCriticalSection() = default;
    osCriticalSection(osCriticalSection const&) {}
    osCriticalSection& operator=(osCriticalSection const&) { return *this; }
    ~osCriticalSection() = default;

    void Init() {}

    // True when the calling thread holds the section. -1 blocks until it is free. Any other
    // time-out makes timeout/10 + 1 tries, 10 ms apart, and gives false when every try failed
    // (a time-out that gives fewer than one try fails at once). The flag is not used.
    bool Enter(long timeoutMillis = -1, bool = false) const {
        if (timeoutMillis != -1) return EnterTimed(timeoutMillis);
        pthread_t const self = pthread_self();
        if (pthread_equal(fOwner.load(std::memory_order_relaxed), self)) {
            ++fDepth;
            return true;
        }
        std::uint32_t expected = kFree;
        if (!fState.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            Wait();
        fOwner.store(self, std::memory_order_relaxed);
        fDepth = 1;
        return true;
    }

    // Leaving a section the calling thread does not hold has no effect.
    void Leave() const {
        // Only the holder ever stores its own id here, so any other thread sees a different value.
        if (!pthread_equal(fOwner.load(std::memory_order_relaxed), pthread_self())) return;
        if (--fDepth != 0) return;
        fOwner.store(0, std::memory_order_relaxed);
        if (fState.exchange(kFree, std::memory_order_release) == kContended) Wake();
    }

private:
    enum : std::uint32_t { kFree = 0, kHeld = 1, kContended = 2 };

    bool EnterTimed(long timeoutMillis) const;
    bool TryTake() const;
    void Wait() const;  // until this thread holds the state
    void Wake() const;

    mutable std::atomic<std::uint32_t> fState{kFree};
    // The holder and its entry depth, so a Leave by any other thread is told apart and ignored.
    // fOwner is read by any thread; fDepth is touched only by the holder.
    mutable std::atomic<pthread_t> fOwner{0};
    mutable int fDepth = 0;
};

// Holds a section for the lifetime of a scope, also when the scope ends by an exception.
// Scoped Enter/Leave. The scope also counts as a held server lock, so the watchdog never cancels a
// thread inside it (see osServerLock.h).
class osCriticalSectionGuard {
public:
    explicit osCriticalSectionGuard(osCriticalSection const& section) : fSection(section) {
        fSection.Enter();
    }
    ~osCriticalSectionGuard() { fSection.Leave(); }
    osCriticalSectionGuard(osCriticalSectionGuard const&) = delete;
    osCriticalSectionGuard& operator=(osCriticalSectionGuard const&) = delete;

private:
    osServerLockHold fHold;  // constructed before the lock is entered, destroyed after it is left
    osCriticalSection const& fSection;
};

}  // namespace orvik
