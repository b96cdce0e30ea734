// The system's one lock type: a recursive mutex.
#pragma once

#include <pthread.h>

#include <atomic>

#include "foundation/osServerLock.h"

namespace orvik {

// Recursive: the thread that holds the section may enter again and must leave as often as it
// entered. Owners embed it by value. The mutex is ready from construction; Init() is kept for
// owners that prepare it explicitly and never resets a section that is in use. A copy is a new,
// unlocked section (a lock is never shared by copying).
class osCriticalSection {
public:
    osCriticalSection();
    osCriticalSection(osCriticalSection const&);
    osCriticalSection& operator=(osCriticalSection const&) { return *this; }
    ~osCriticalSection();

    void Init() {}

    // True when the calling thread holds the section. -1 blocks until it is free. Any other
    // time-out makes timeout/10 + 1 tries, 10 ms apart, and gives false when every try failed
    // (a time-out that gives fewer than one try fails at once). The flag is not used.
    bool Enter(long timeoutMillis = -1, bool flag = false) const;

    // Leaving a section the calling thread does not hold has no effect.
    void Leave() const;

private:
    void Entered() const;

    mutable pthread_mutex_t fMutex;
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
