// A condition variable with its mutex, for timed waits.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace orvik {

// An event keeps no signalled state: a signal given while nobody waits is lost, and a waiter
// that must not miss one checks its own condition under its own lock first. Any thread may wait
// or signal. A copy is a new event with no waiters.
class osEvent {
public:
    enum : int { kSignalled = 0, kTimedOut = 1, kFailed = 2 };

    osEvent();
    ~osEvent();
    osEvent(osEvent const&) : osEvent() {}
    osEvent& operator=(osEvent const&) { return *this; }

    // Waits without limit for -1, otherwise until now + timeoutMillis (so 0 or a negative value
    // gives up at once). 0 when signalled, 1 when the time ran out, 2 when the wait failed. As with
    // any condition variable a 0 may also be a spurious wake-up.
    int Wait(int timeoutMillis);

    // Waits until the absolute time of day `deadlineNanos` (nanoseconds since the epoch).
    int WaitUntil(std::int64_t deadlineNanos);

    // Wakes one waiter / every current waiter. Taking the mutex first means a thread already
    // inside Wait cannot miss the signal.
    void Signal();
    void SignalAll();

    // Nanoseconds since the epoch, from the time of day, plus `millis`.
    static std::int64_t DeadlineAfter(std::int64_t millis);

private:
    pthread_cond_t fCondition;
    pthread_mutex_t fMutex;
};

}  // namespace orvik
