/*
 * Sends real signals to forked children and judges them by what they report and how they end. A
 * child installs the handlers, writes R to a pipe once it is ready, and later writes T when the
 * termination hook runs after the earlier steps, X when it runs too soon, or U when the log is
 * reopened. The parent waits for each letter before its next move, which keeps the tests free of
 * timing guesses. Memory faults run as death tests instead, since those processes must end by
 * SIGABRT, and the broken pipe case runs in the test process itself.
 */
#include "foundation/osSignals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/osLogHook.h"
#include "foundation/osThread.h"

using namespace orvik;

namespace {

// State of the forked child; the parent reads its reports through a pipe.
int gReportFd = -1;
// Atomic because the hook may run on another thread than the loop in ChildMain that waits for it.
std::atomic<int> gTerminations{0};
// Filled in before the fork, so parent and child hold the same path.
char gPidPath[256];

// Uses a bare write, which POSIX allows inside a signal handler, and does without stdio buffers
// that _exit would drop.
void Report(char c) {
    ssize_t const n = write(gReportFd, &c, 1);
    (void)n;
}

// Stands for the application object's shutdown: it checks the order of the steps before it.
void Terminate() {
    // Counted first, so that a second run shows in the child's exit code whatever happens next.
    gTerminations.fetch_add(1);
    bool const flagCleared = gProcessIsRunning.load() == 0;
    bool const pidFileGone = access(gPidPath, F_OK) != 0;
    Report(flagCleared && pidFileGone ? 'T' : 'X');
    // The caller has to swallow this. If it escaped, the child would not end with status 0.
    throw std::runtime_error("shutdown trouble is dropped");
}

void Worker(void*) {
    while (gProcessIsRunning.load() != 0) osThread::SleepMillis(5);
}

bool SignalPending(int signal) {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, signal);
}

// The child: a small server that runs until a termination signal, then reports and ends.
[[noreturn]] void ChildMain(bool withHook, int repeatFd) {
    // The file must exist first, or its absence in Terminate would prove nothing.
    int fd = open(gPidPath, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) close(fd);
    osSetPidFilePath(gPidPath);
    // Without a hook gTerminations stays 0, so the wait loop below never ends by itself and the
    // signal handling has to end the process.
    if (withHook) osSetTerminationHook(Terminate);
    // Comes before any thread is started, because a new thread inherits the signal mask of its
    // creator.
    osThread::SetSignalHandlers();
    if (osThread::Run(Worker, nullptr) == 0) _exit(90);
    std::thread plain([] { Worker(nullptr); });  // a thread not started through osThread::Run
    plain.detach();
    // From here on the parent may send signals; an earlier one could meet the default action.
    Report('R');
    while (gTerminations.load() == 0) osThread::SleepMillis(2);
    // The parent now sends the same signal again: it must be consumed without a second run.
    char go;
    // Blocks until the parent has read the hook's report and sent the second signal, so that
    // signal is already on its way when the byte arrives.
    if (read(repeatFd, &go, 1) != 1) _exit(91);
    for (int i = 0; i < 2000 && (SignalPending(SIGTERM) || SignalPending(SIGHUP) || SignalPending(SIGINT) ||
                                 SignalPending(SIGTSTP));
         ++i)
        osThread::SleepMillis(1);
    // A signal that is no longer pending has been taken but perhaps not yet acted on. The pause
    // lets a wrong second run reach the counter before it is read.
    osThread::SleepMillis(20);
    // The exit codes tell the failures apart: 90 for no worker thread, 91 for a closed pipe, 92
    // for a repeated run. _exit skips the exit handlers copied from the parent.
    _exit(gTerminations.load() == 1 ? 0 : 92);
}

struct Child {
    pid_t pid = -1;
    int reports = -1;  // read end
    int repeat = -1;   // write end
};

Child StartChild(bool withHook) {
    std::snprintf(gPidPath, sizeof gPidPath, "/tmp/orvik-pid-test-%d.pid", static_cast<int>(getpid()));
    int reports[2], repeat[2];
    EXPECT_EQ(pipe(reports), 0);
    EXPECT_EQ(pipe(repeat), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        close(reports[0]);
        close(repeat[1]);
        gReportFd = reports[1];
        ChildMain(withHook, repeat[0]);
    }
    // Each side closes the ends it does not use. If the parent kept this one, reading from a dead
    // child would block forever instead of meeting the end of the pipe.
    close(reports[1]);
    close(repeat[0]);
    child.reports = reports[0];
    child.repeat = repeat[1];
    return child;
}

// Answers '?' on end of file or error, so a child that died early shows up as a wrong letter.
char ReadReport(int fd) {
    char c = 0;
    return read(fd, &c, 1) == 1 ? c : '?';
}

// Waits for the child to end; a child that hangs is killed so the test fails instead of hanging.
int WaitChild(pid_t pid) {
    int status = 0;
    // Waits for about ten seconds at most, 2000 polls of 5 ms.
    for (int i = 0; i < 2000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    // Collects the killed child; its status then says SIGKILL, which fails the WIFEXITED checks.
    waitpid(pid, &status, 0);
    return status;
}

}  // namespace

TEST(osSignals, EachTerminationSignalRunsTheStepsOnceAndTheChildEndsCleanly) {
    // SIGTSTP would stop a process by default. WNOHANG alone does not report a stopped child, so
    // without a handler WaitChild would run out of polls and kill it.
    for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGTSTP}) {
        SCOPED_TRACE(strsignal(signal));
        Child child = StartChild(true);
        ASSERT_GT(child.pid, 0);
        ASSERT_EQ(ReadReport(child.reports), 'R');
        ASSERT_EQ(kill(child.pid, signal), 0);
        EXPECT_EQ(ReadReport(child.reports), 'T');  // flag cleared and pid file gone before the hook
        kill(child.pid, signal);
        char const go = 'g';
        EXPECT_EQ(write(child.repeat, &go, 1), 1);
        int const status = WaitChild(child.pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(access(gPidPath, F_OK), 0);
        close(child.reports);
        close(child.repeat);
    }
}

TEST(osSignals, WithoutTerminationHookTheProcessEndsAfterRemovingThePidFile) {
    Child child = StartChild(false);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(ReadReport(child.reports), 'R');
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    int const status = WaitChild(child.pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(gPidPath, F_OK), 0);
    close(child.reports);
    close(child.repeat);
}

// SIGUSR1 has the log open its files again, each time it comes, and ends nothing.
TEST(osSignals, UserSignalOneReopensTheLogEachTime) {
    int reports[2];
    ASSERT_EQ(pipe(reports), 0);
    pid_t const pid = fork();
    if (pid == 0) {
        close(reports[0]);
        gReportFd = reports[1];
        osSetLogReopener([] { Report('U'); });
        // This hook ends the process itself, as the loop below has no exit.
        osSetTerminationHook([] {
            Report('T');
            _exit(0);
        });
        osThread::SetSignalHandlers();
        Report('R');
        for (;;) osThread::SleepMillis(5);
    }
    close(reports[1]);
    ASSERT_EQ(ReadReport(reports[0]), 'R');
    // The second signal goes out only after the first was reported, because pending signals of the
    // same number merge into one.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(kill(pid, SIGUSR1), 0);
        EXPECT_EQ(ReadReport(reports[0]), 'U');
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(ReadReport(reports[0]), 'T');
    int const status = WaitChild(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(reports[0]);
}

TEST(osSignals, BrokenPipeIsIgnored) {
    osThread::SetSignalHandlers();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader left, the write raises SIGPIPE, which by default would end the test process.
    close(fds[0]);
    char const byte = 'x';
    EXPECT_EQ(write(fds[1], &byte, 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

class osSignalsDeathTest : public ::testing::TestWithParam<int> {};

TEST_P(osSignalsDeathTest, MemoryFaultWritesMessageAndAborts) {
    // This style runs the test program afresh for the child, so it does not inherit a copy of a
    // process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int const signal = GetParam();
    EXPECT_EXIT(
        {
            osThread::SetSignalHandlers();
            raise(signal);
            std::_Exit(0);  // not reached: faulting code must not go on
        },
        ::testing::KilledBySignal(SIGABRT), "Bad UNIX signal caught\\.");
}

INSTANTIATE_TEST_SUITE_P(Faults, osSignalsDeathTest, ::testing::Values(SIGSEGV, SIGBUS));

TEST(osSignalsFault, TheLogIsFlushedBeforeTheCrashReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            osSetLogFlusher([](bool crashing) {
                char const text[] = "flushed for a crash\n";
                // Writes straight to standard error, where the pattern below expects this text
                // directly before the crash message.
                if (crashing) (void)!write(STDERR_FILENO, text, sizeof text - 1);
            });
            osThread::SetSignalHandlers();
            raise(SIGSEGV);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "flushed for a crash\nBad UNIX signal caught\\.");
}

// Faults through an actual store to address 64, in a page that is normally unmapped. The volatile
// qualifiers keep the compiler from dropping the store.
TEST(osSignalsFault, RealInvalidAccessIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            osThread::SetSignalHandlers();
            auto* volatile bad = reinterpret_cast<int volatile*>(std::uintptr_t{64});
            *bad = 1;
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "Bad UNIX signal caught\\.");
}
