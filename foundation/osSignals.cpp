#include "foundation/osSignals.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <string>

#include "foundation/osLogHook.h"
#include "foundation/osThread.h"

namespace orvik {

std::atomic<int> gProcessIsRunning{1};

namespace {

std::atomic<osTerminationHook> gTerminationHook{nullptr};

std::mutex gPidFileLock;
std::string& PidFilePath() {
    static std::string path = kPidFilePath;  // guarded by gPidFileLock
    return path;
}

// The signals the signal thread takes: the termination signals, and SIGUSR1, which opens the log
// files again (after a rotation moved them).
sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGUSR1);
    return set;
}

// The termination steps, in their fixed order. They take locks and allocate, so they run on the
// signal thread, never inside a signal handler.
void sighupcatch(int) {
    gProcessIsRunning.store(0);
    {
        std::lock_guard<std::mutex> lock(gPidFileLock);
        unlink(PidFilePath().c_str());  // a missing file is not an error
    }
    osTerminationHook terminate = gTerminationHook.load();
    if (terminate == nullptr) {
        osFlushLog(false);
        _exit(0);
    }
    osThreadRegistration registration;
    try {
        terminate();
    } catch (...) {
    }
}

void* TerminationThread(void*) {
    sigset_t const set = TerminationSignals();
    bool terminated = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGUSR1) {
            osThreadRegistration registration;
            osReopenLog();
            continue;
        }
        if (terminated) continue;  // the steps run once; repeats are consumed
        terminated = true;
        sighupcatch(signal);
    }
    return nullptr;
}

void sigalarmcatch(int) {}

// Async-signal-safe only: the log's crash flush, write(2) and abort(3).
void sigcatch(int) {
    osFlushLog(true);
    static char const kMessage[] = "Bad UNIX signal caught.\n";
    ssize_t const written = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    (void)written;
    abort();
}

void Install(int signal, void (*handler)(int), bool fullMask) {
    struct sigaction action {};
    action.sa_handler = handler;
    if (fullMask)
        sigfillset(&action.sa_mask);
    else
        sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: SIGALRM must interrupt blocking calls
    sigaction(signal, &action, nullptr);
}

void StartTerminationThread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int const rc = pthread_create(&thread, &attr, TerminationThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Nobody would take the signals: give them their default effect back.
        sigset_t const set = TerminationSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

}  // namespace

void osSetTerminationHook(osTerminationHook terminate) {
    gTerminationHook.store(terminate);
}

void osSetPidFilePath(char const* path) {
    std::lock_guard<std::mutex> lock(gPidFileLock);
    PidFilePath() = path ? path : kPidFilePath;
}

void osBlockTerminationSignals() {
    sigset_t const set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void osThread::SetSignalHandlers() {
    Install(SIGPIPE, SIG_IGN, true);
    // Blocked before the signal thread starts, so it and every later thread inherit the mask.
    osBlockTerminationSignals();
    static std::once_flag started;
    std::call_once(started, StartTerminationThread);
    Install(SIGALRM, sigalarmcatch, false);
    Install(SIGSEGV, sigcatch, true);
    Install(SIGBUS, sigcatch, true);
}

}  // namespace orvik
