// Per-thread count of the server-wide locks a thread holds (storage connections, caches,
// registries, named locks). The execution watchdog cancels a runaway thread only as a last resort,
// and never while this count is above zero: a thread cancelled inside such a lock would leave it
// held for good.
#pragma once

#include <atomic>

namespace orvik {

// The calling thread's counter. It lives as long as the thread; other threads may read it through
// the pointer while the thread runs.
std::atomic<int>* osServerLockCounter();

// Counts one held server lock for its scope. Take it together with the lock it stands for (just
// before entering, released just after leaving).
class osServerLockHold {
public:
    osServerLockHold() { osServerLockCounter()->fetch_add(1, std::memory_order_acq_rel); }
    ~osServerLockHold() { osServerLockCounter()->fetch_sub(1, std::memory_order_acq_rel); }
    osServerLockHold(osServerLockHold const&) = delete;
    osServerLockHold& operator=(osServerLockHold const&) = delete;
};

}  // namespace orvik
