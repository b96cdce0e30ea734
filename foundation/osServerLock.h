// Per-thread count of the server-wide locks a thread holds (storage connections, caches,
// registries, named locks). The execution watchdog cancels a runaway thread only as a last resort,
// and never while this count is above zero: a thread cancelled inside such a lock would leave it
// held for good.
#pragma once

#include <atomic>

namespace orvik {

namespace detail {
// Written only by its own thread; other threads read it through osServerLockCounter's pointer.
inline thread_local std::atomic<int> tServerLocks{0};
}  // namespace detail

// The calling thread's counter. It lives as long as the thread; other threads may read it through
// the pointer while the thread runs.
std::atomic<int>* osServerLockCounter();

// Counts one held server lock for its scope. Take it together with the lock it stands for (just
// before entering, released just after leaving). Only the owning thread writes its count, so a
// plain store publishes the change.
class osServerLockHold {
public:
    osServerLockHold() {
        std::atomic<int>& n = detail::tServerLocks;
        n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    ~osServerLockHold() {
        std::atomic<int>& n = detail::tServerLocks;
        n.store(n.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }
    osServerLockHold(osServerLockHold const&) = delete;
    osServerLockHold& operator=(osServerLockHold const&) = delete;
};

}  // namespace orvik
