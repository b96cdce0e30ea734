#include "foundation/osThread.h"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <new>

#include "foundation/osEvent.h"
#include "foundation/osSignals.h"

namespace orvik {

namespace {

std::atomic<osThreadHook> gThreadInit{nullptr};
std::atomic<osThreadHook> gThreadEnd{nullptr};

struct StartRecord {
    void (*function)(void*);
    void* argument;
};

// The cancellation unwind carries no C++ object, so binding the handler's reference trips the
// null-reference check; the handler only rethrows.
__attribute__((no_sanitize("null"))) void* os_entry(void* record) {
    osBlockTerminationSignals();
    osThreadRegistration registration;  // its end hook runs on every way out, cancellation included
    auto* start = static_cast<StartRecord*>(record);
    void (*function)(void*) = start->function;
    void* argument = start->argument;
    delete start;
    try {
        function(argument);
    } catch (abi::__forced_unwind const&) {
        throw;  // cancellation unwinds the thread and must not be swallowed
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

osThreadRegistration::osThreadRegistration() {
    if (osThreadHook init = gThreadInit.load()) init();
}

osThreadRegistration::~osThreadRegistration() {
    if (osThreadHook end = gThreadEnd.load()) end();
}

void osSetThreadHooks(osThreadHook threadInit, osThreadHook threadEnd) {
    gThreadInit.store(threadInit);
    gThreadEnd.store(threadEnd);
}

unsigned long osThread::Run(void (*function)(void*), void* argument) {
    if (function == nullptr) return 0;
    auto* record = new (std::nothrow) StartRecord{function, argument};
    if (record == nullptr) return 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete record;
        return 0;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int const rc = pthread_create(&thread, &attr, os_entry, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete record;
        return 0;
    }
    return static_cast<unsigned long>(thread);
}

bool osThread::SleepMillis(unsigned int millis) {
    osEvent pause;  // private and never signalled
    return pause.WaitUntil(osEvent::DeadlineAfter(millis)) == osEvent::kTimedOut;
}

// 0 is what Run answers when no thread was made; the C library would dereference it.
bool osThread::WakeThread(unsigned long thread) {
    if (thread == 0) return false;
    return pthread_kill(static_cast<pthread_t>(thread), SIGALRM) == 0;
}

bool osThread::KillThread(unsigned long thread) {
    if (thread == 0) return false;
    return pthread_cancel(static_cast<pthread_t>(thread)) == 0;
}

}  // namespace orvik
