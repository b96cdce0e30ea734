// The bound on connections served at once. The accept loop takes a place before it accepts, so a
// connection beyond the bound waits in the listen queue rather than on a thread of its own; the thread
// that serves a connection gives the place back when the connection ends.
//
// Threads: any thread. One lock guards the count; the waits end on a place given back or on Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvik {

class ConnectionGate {
public:
    explicit ConnectionGate(unsigned limit) : fLimit(limit ? limit : 1) {}

    // At least 1.
    void SetLimit(unsigned limit);
    unsigned Limit() const;
    // Waits for a place and takes it; false without one once Stop was called.
    bool Enter();
    // Gives a place back.
    void Leave();
    // Ends every Enter that waits, now and later, until Reopen.
    void Stop();
    void Reopen();
    // The places taken.
    unsigned Active() const;
    // Waits until no place is taken, at most `millis`; false when some still are.
    bool WaitIdle(std::chrono::milliseconds millis);

private:
    mutable std::mutex fLock;
    std::condition_variable fChanged;
    unsigned fLimit;        // guarded by fLock
    unsigned fActive = 0;   // guarded by fLock
    bool fStopped = false;  // guarded by fLock
};

}  // namespace orvik
