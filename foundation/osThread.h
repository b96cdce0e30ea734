// Threads of the server: every one is started here, through a wrapper that prepares the thread
// for the rest of the system and swallows whatever its function throws.
#pragma once

namespace orvik {

// Per-thread set-up and clean-up of libraries that need it (the embedded database registers
// every thread that may issue queries). The storage layer installs them at start-up, before the
// first thread starts; the Foundation itself links no such library. Null means nothing to do.
using osThreadHook = void (*)();
void osSetThreadHooks(osThreadHook threadInit, osThreadHook threadEnd);

// Runs the thread hooks for a thread that was not started through osThread::Run: the init hook
// now, the end hook when the scope ends.
class osThreadRegistration {
public:
    osThreadRegistration();
    ~osThreadRegistration();
    osThreadRegistration(osThreadRegistration const&) = delete;
    osThreadRegistration& operator=(osThreadRegistration const&) = delete;
};

class osThread {
public:
    // Starts function(argument) on a new detached thread and answers its id; 0 when the system
    // refuses a thread (the function then never runs). The caller never joins the thread. In the
    // new thread the termination signals stay blocked, the thread-init hook runs before the
    // function and the thread-end hook after it, also when it throws or is cancelled.
    static unsigned long Run(void (*function)(void*), void* argument);

    // Installs the process signal handling (osSignals.h). Once, in the main thread, before any
    // other thread starts.
    static void SetSignalHandlers();

    // Waits `millis` milliseconds; true when the time ran out (the normal case).
    static bool SleepMillis(unsigned int millis);

    // Sends SIGALRM to a running thread of this process, interrupting a blocking system call
    // there; true when the signal was sent. The id 0 (no thread was made) answers false.
    static bool WakeThread(unsigned long thread);

    // Asks a running thread to cancel (at its next cancellation point); true when accepted. The id 0
    // answers false.
    static bool KillThread(unsigned long thread);
};

}  // namespace orvik
