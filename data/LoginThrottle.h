// Failed password checks per user, so that guessing one user's password is slow on every road a
// check takes (Basic credentials, an inline's user name, a module's switch of user, admin_changeuser).
//
// After n failures in a row the next check of that user waits its turn: first * 2^(n-1), at most
// `most`. Checks that arrive together queue one delay apart; a check whose turn lies beyond `most`,
// or that finds `waiters` checks waiting already, is refused at once without comparing anything, so
// an attacker holds few threads and never delays users that have no failures. A success, or `forget`
// without a failure, ends the delay: nobody is locked out for good. Only users that exist get an
// entry, and the table holds at most `entries` of them; when it is full the entry with the fewest
// failures goes first, so cycling through names cannot push a user under attack out of it.
//
// Threads: any thread; the table is guarded by its own mutex, never held while a check waits or
// compares. The decisions take the time as an argument (the process's instance is given the steady
// clock), so they can be driven without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace orvik {

class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    struct Bounds {
        Duration first = std::chrono::milliseconds(250);
        Duration most = std::chrono::seconds(8);
        Duration forget = std::chrono::minutes(15);
        std::size_t entries = 4096;
        int waiters = 8;
    };

    // A user: the site and the user's id.
    static std::uint64_t Key(std::uint32_t site, std::uint32_t user) {
        return (static_cast<std::uint64_t>(site) << 32) | user;
    }

    struct Turn {
        bool granted = true;   // false: refused at once, the check must not be made
        bool waits = false;    // true: the caller waits until `at`, then calls EndWait
        bool known = false;    // the user has failures: a success must end them (Succeeded)
        Clock::time_point at;  // when the check may be made
    };

    LoginThrottle() : fBounds() {}
    explicit LoginThrottle(Bounds bounds) : fBounds(bounds) {}

    // The turn of a check of `key` that arrives at `now`. While no user has failures it takes no lock.
    Turn Reserve(std::uint64_t key, Clock::time_point now);
    // A waiting turn has been served (or given up).
    void EndWait();
    // A failed check: the count of failures in a row it makes.
    int Failed(std::uint64_t key, Clock::time_point now);
    // A successful check ends the user's delay.
    void Succeeded(std::uint64_t key);

    // The delay after `failures` failures in a row.
    Duration Delay(int failures) const;
    std::size_t Size();

    // The process's instance.
    static LoginThrottle& Shared();

private:
    struct Entry {
        int failures = 0;
        Clock::time_point last;  // the latest failure
        Clock::time_point next;  // the earliest start of the next check
    };

    // The live entry of `key`, or null (a forgotten one is dropped).
    Entry* Find(std::uint64_t key, Clock::time_point now);
    void MakeRoom(Clock::time_point now);

    Bounds const fBounds;
    std::mutex fLock;
    std::unordered_map<std::uint64_t, Entry> fEntries;  // guarded by fLock
    std::atomic<std::size_t> fCount{0};                 // fEntries.size(), written under fLock
    int fWaiting = 0;                                   // guarded by fLock
};

}  // namespace orvik
