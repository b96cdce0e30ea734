// What the thread tools share between request threads: locks and events held by script values
// (counted, so copies handed to other threads keep them alive), and the process-wide named pipes
// that carry values from one thread to another.
//
// Threads: any. Each record names its lock below; no lock is held while a thread waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/osCriticalSection.h"

namespace orvik {

class OPExecState;
class Variant;

// A recursive lock: the holder may take it again and leaves it as often.
struct ThreadLockRecord {
    osCriticalSection section;
};

// An event keeps no signalled state: a signal given while nobody waits is lost. A signal wakes one
// current waiter, SignalAll every current waiter.
class ThreadEventRecord {
public:
    // -1 waits without limit; any other value at most that many milliseconds from now (0 or less:
    // gives up at once unless a wake-up is already due). True when woken by a signal. `halted`, when
    // given, is asked a few times a second and gives up the wait when it answers true (a stopped
    // request: its thread is never cancelled out of a wait).
    bool Wait(long timeoutMillis, std::function<bool()> const& halted = {});
    void Signal();
    void SignalAll();
    int Waiters() const;

private:
    mutable std::mutex fLock;
    std::condition_variable fWake;
    int fWaiters = 0;  // guarded by fLock: threads inside Wait
    int fWakes = 0;    // guarded by fLock: wake-ups given and not yet taken, never more than fWaiters
};

// A named pipe: values go in at one end and come out in the order they were put in. The pipe owns
// one count of each queued value; pipes live for the process, with what nobody read.
class ThreadPipe {
public:
    // Queues `value` (counted by the caller, handed over; may be null: a wake-up only) and wakes one
    // reader.
    void Put(Variant* value);
    // The oldest value (its count handed to the caller), waiting as ThreadEventRecord::Wait does when
    // the pipe is empty; null on time-out or when another reader took the value first.
    Variant* Take(long timeoutMillis, std::function<bool()> const& halted = {});
    std::size_t Size() const;

private:
    mutable std::mutex fLock;
    std::condition_variable fReady;
    std::deque<Variant*> fQueue;  // guarded by fLock
    std::uint64_t fPuts = 0;      // guarded by fLock: wake-ups given
};

// The pipe of the name (ASCII letters compared without case), made on first use; pipes live for the
// process.
std::shared_ptr<ThreadPipe> FindThreadPipe(std::string const& name);

}  // namespace orvik
