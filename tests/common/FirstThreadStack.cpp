// The embedded database asks for the calling thread's stack bounds at every statement, and for the
// process's first thread, the one the tests run on, the C library finds them by reading /proc/self/maps:
// a test that registers the built-in tags spent most of its time there, longer still under the
// sanitizers. The test programs answer for the first thread with the bounds found at its first call in
// the process; every other call gets the C library's answer.
//
// Built without the sanitizers: their runtimes call this while they set up a new thread, before
// instrumented code may run on it.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace {

using GetAttr = int (*)(pthread_t, pthread_attr_t*);

std::atomic<GetAttr> gLibrary{nullptr};
std::atomic<bool> gFirstKnown{false};
pthread_t gFirstThread;  // set once before gFirstKnown
// Written and read by the first thread only; a forked child finds them again for itself.
pid_t gBoundsOf = 0;
void* gStack = nullptr;
std::size_t gSize = 0;

GetAttr Library() {
    GetAttr found = gLibrary.load(std::memory_order_acquire);
    if (!found) {
        found = reinterpret_cast<GetAttr>(dlsym(RTLD_NEXT, "pthread_getattr_np"));
        gLibrary.store(found, std::memory_order_release);
    }
    return found;
}

__attribute__((constructor)) void KnowTheFirstThread() {
    gFirstThread = pthread_self();
    gFirstKnown.store(true, std::memory_order_release);
    Library();
}

}  // namespace

extern "C" int pthread_getattr_np(pthread_t thread, pthread_attr_t* attr) {
    GetAttr const library = Library();
    if (!library) return ENOSYS;
    if (!gFirstKnown.load(std::memory_order_acquire) || !pthread_equal(thread, gFirstThread) ||
        !pthread_equal(thread, pthread_self()))
        return library(thread, attr);
    pid_t const pid = getpid();
    if (pid != gBoundsOf) {
        int const rc = library(thread, attr);
        if (rc == 0 && pthread_attr_getstack(attr, &gStack, &gSize) == 0) gBoundsOf = pid;
        return rc;
    }
    int rc = pthread_attr_init(attr);
    if (rc == 0) rc = pthread_attr_setstack(attr, gStack, gSize);
    return rc;
}
