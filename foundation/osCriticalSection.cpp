#include "foundation/osCriticalSection.h"

#include "foundation/osEvent.h"

namespace orvik {

namespace {

void InitRecursive(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

}  // namespace

osCriticalSection::osCriticalSection() { InitRecursive(&fMutex); }

osCriticalSection::osCriticalSection(osCriticalSection const&) { InitRecursive(&fMutex); }

osCriticalSection::~osCriticalSection() { pthread_mutex_destroy(&fMutex); }

bool osCriticalSection::Enter(long timeoutMillis, bool) const {
    if (timeoutMillis == -1) return pthread_mutex_lock(&fMutex) == 0;
    long const tries = timeoutMillis / 10 + 1;
    for (long i = 0; i < tries; ++i) {
        if (pthread_mutex_trylock(&fMutex) == 0) return true;
        osEvent pause;  // never signalled: the wait always runs out
        pause.Wait(10);
    }
    return false;
}

void osCriticalSection::Leave() const {
    // A recursive mutex refuses (EPERM) an unlock by a thread that does not hold it.
    pthread_mutex_unlock(&fMutex);
}

}  // namespace orvik
