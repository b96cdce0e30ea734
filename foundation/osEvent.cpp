/*
 * Blocks threads on a condition variable until another thread signals them or a time of day
 * passes. A timed wait is first turned into an absolute deadline and handed to the deadline form;
 * the unlimited wait goes straight to the condition. Each wait locks the mutex itself, and a scope
 * object gives it back.
 */
#include "foundation/osEvent.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

namespace orvik {

namespace {

// Unlocks on every way out of a wait, including a thread cancelled inside it (the cancelled
// wait returns holding the mutex and unwinds).
class MutexUnlocker {
public:
    explicit MutexUnlocker(pthread_mutex_t* mutex) : fMutex(mutex) {}
    ~MutexUnlocker() { pthread_mutex_unlock(fMutex); }

private:
    pthread_mutex_t* fMutex;
};

constexpr std::int64_t kNanosPerSecond = 1000000000;

}  // namespace

osEvent::osEvent() {
    pthread_cond_init(&fCondition, nullptr);
    pthread_mutex_init(&fMutex, nullptr);
}

osEvent::~osEvent() {
    pthread_cond_destroy(&fCondition);
    pthread_mutex_destroy(&fMutex);
}

std::int64_t osEvent::DeadlineAfter(std::int64_t millis) {
    timeval now;
    gettimeofday(&now, nullptr);
    // The time of day is the clock pthread_cond_timedwait uses for a condition with default
    // attributes; a 1500 ms wait adds 1500000000 ns.
    return std::int64_t{now.tv_sec} * kNanosPerSecond + std::int64_t{now.tv_usec} * 1000 + millis * 1000000;
}

int osEvent::Wait(int timeoutMillis) {
    if (timeoutMillis == -1) {
        if (pthread_mutex_lock(&fMutex) != 0) return kFailed;
        MutexUnlocker unlock(&fMutex);
        return pthread_cond_wait(&fCondition, &fMutex) == 0 ? kSignalled : kFailed;
    }
    return WaitUntil(DeadlineAfter(timeoutMillis));
}

int osEvent::WaitUntil(std::int64_t deadlineNanos) {
    timespec deadline;
    // A negative value would give a tv_nsec outside 0 to 999999999, which the wait rejects as
    // invalid; from 0 it simply times out.
    if (deadlineNanos < 0) deadlineNanos = 0;
    deadline.tv_sec = static_cast<time_t>(deadlineNanos / kNanosPerSecond);
    deadline.tv_nsec = static_cast<long>(deadlineNanos % kNanosPerSecond);
    if (pthread_mutex_lock(&fMutex) != 0) return kFailed;
    MutexUnlocker unlock(&fMutex);
    int const rc = pthread_cond_timedwait(&fCondition, &fMutex, &deadline);
    if (rc == 0) return kSignalled;
    return rc == ETIMEDOUT ? kTimedOut : kFailed;
}

void osEvent::Signal() {
    pthread_mutex_lock(&fMutex);
    pthread_cond_signal(&fCondition);
    pthread_mutex_unlock(&fMutex);
}

void osEvent::SignalAll() {
    pthread_mutex_lock(&fMutex);
    pthread_cond_broadcast(&fCondition);
    pthread_mutex_unlock(&fMutex);
}

}  // namespace orvik
