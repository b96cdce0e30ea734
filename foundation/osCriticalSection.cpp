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

osCriticalSection::osCriticalSection() {
    InitRecursive(&fMutex);
}

osCriticalSection::osCriticalSection(osCriticalSection const&) {
    InitRecursive(&fMutex);
}

osCriticalSection::~osCriticalSection() {
    pthread_mutex_destroy(&fMutex);
}

void osCriticalSection::Entered() const {
    if (fDepth++ == 0) fOwner.store(pthread_self(), std::memory_order_relaxed);
}

bool osCriticalSection::Enter(long timeoutMillis, bool) const {
    if (timeoutMillis == -1) {
        if (pthread_mutex_lock(&fMutex) != 0) return false;
        Entered();
        return true;
    }
    long const tries = timeoutMillis / 10 + 1;
    for (long i = 0; i < tries; ++i) {
        if (pthread_mutex_trylock(&fMutex) == 0) {
            Entered();
            return true;
        }
        osEvent pause;  // never signalled: the wait always runs out
        pause.Wait(10);
    }
    return false;
}

void osCriticalSection::Leave() const {
    // Only the holder ever stores its own id here, so any other thread sees a different value.
    if (!pthread_equal(fOwner.load(std::memory_order_relaxed), pthread_self())) return;
    if (--fDepth == 0) fOwner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&fMutex);
}

}  // namespace orvik
