// The bound on connections served at once. The accept loop takes a place before it accepts, so a
// connection beyond the bound waits in the listen queue rather than on a thread of its own; the thread
// that serves a connection gives the place back when the connection ends.
//
// A connection that holds a place but has sent nothing yet (its first block has not begun) gives way:
// while every place is taken and a connection waits in the listen queue, the one that has waited
// longest for its first block is shut down, so its thread takes the queued one. Idle peers then
// cannot hold the places that working connectors need.
//
// Threads: any thread. One lock guards the count and the silent connections; the waits end on a place
// given back or on Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvik {

class ConnectionGate {
public:
    explicit ConnectionGate(unsigned limit) : fLimit(limit ? limit : 1) {}

    // At least 1.
    void SetLimit(unsigned limit);
    unsigned Limit() const;
    // Waits for a place and takes it; false without one once Stop was called. With a `listener`, while
    // every place is taken and a connection is queued on it, shuts down the connection that has waited
    // longest for its first block (half a second at least), one at a time, to make room.
    bool Enter(int listener = -1);
    // Gives a place back.
    void Leave();
    // Ends every Enter that waits, now and later, until Reopen.
    void Stop();
    void Reopen();
    // The places taken.
    unsigned Active() const;
    // The same read without the lock, for a choice that any answer leaves correct: it may be a moment
    // old.
    unsigned ActiveHint() const { return fActive.load(std::memory_order_relaxed); }
    // Waits until no place is taken, at most `millis`; false when some still are.
    bool WaitIdle(std::chrono::milliseconds millis);

    // The connection on `socket`, which holds a place, has waited for its first block since `since`;
    // the answer names the wait for Heard, which must come before the socket is closed.
    std::uint64_t Silent(int socket,
                         std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
    // Its first block has begun (or the wait ended): the connection is no longer one to shut down.
    void Heard(std::uint64_t silent);

private:
    struct SilentConnection {
        std::uint64_t id;
        int socket;
        bool shut;  // shut down to make room; its thread has not said Heard yet
        std::chrono::steady_clock::time_point since;
    };
    // Shuts down the connection silent longest when none is being shut down already; true when one was.
    bool MakeRoom(int listener);

    mutable std::mutex fLock;
    std::condition_variable fChanged;
    unsigned fLimit;                        // guarded by fLock
    std::atomic<unsigned> fActive{0};       // written under fLock
    bool fStopped = false;                  // guarded by fLock
    std::vector<SilentConnection> fSilent;  // guarded by fLock; oldest first
    std::uint64_t fNextSilent = 1;          // guarded by fLock
};

}  // namespace orvik
