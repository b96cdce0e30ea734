// Process signal handling and the orderly end of the process on a termination signal.
//
// osThread::SetSignalHandlers() sets, once, in the main thread before other threads start:
// - SIGPIPE ignored: a write to a closed socket fails instead of ending the process;
// - SIGHUP, SIGINT, SIGTERM and SIGTSTP (so the terminal stop key ends the server) blocked in
//   every thread and taken by one dedicated thread, which runs the termination steps outside
//   any signal handler: clear gProcessIsRunning, remove the pid file, call the termination hook.
//   The steps run once; later termination signals are consumed and ignored;
// - SIGUSR1 blocked and taken by the same thread, which has the log open its files again
//   (osReopenLog), every time it comes;
// - SIGALRM to an empty handler, so osThread::WakeThread interrupts a blocking system call;
// - SIGSEGV and SIGBUS to a handler that writes what the log still holds (osFlushLog), then "Bad
//   UNIX signal caught." to stderr, and aborts: faulting code never continues.
#pragma once

#include <atomic>

namespace orvik {

// 1 from start-up; 0 once a termination signal has arrived. Any thread may read it.
extern std::atomic<int> gProcessIsRunning;

inline constexpr char kPidFilePath[] = "/tmp/OrvikService.pid";

// The application object installs the call that shuts the server down. It runs on the signal
// thread after the pid file is gone; what it throws is dropped. Without a hook nothing would end
// the process, so the signal thread then ends it with status 0 itself.
using osTerminationHook = void (*)();
void osSetTerminationHook(osTerminationHook terminate);

// The pid file the termination steps remove (a missing file is fine). Defaults to kPidFilePath;
// a test moves it so it never touches a real server's file.
void osSetPidFilePath(char const* path);

// Blocks the termination signals and SIGUSR1 in the calling thread (new threads inherit the mask).
void osBlockTerminationSignals();

}  // namespace orvik
