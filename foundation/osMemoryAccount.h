// What a thread has taken from the heap for its request, counted where values grow: value objects,
// every block ICU allocates (all text: strings, renderings, the page output), array slots, map nodes
// and buckets, and char buffers (bytes values, replies). Counting is one add and one compare on the
// allocating thread; a slow path runs only when the count passes its mark (every MiB of growth, the
// limit, the ceiling).
//
// Every counted block is credited with what it was charged (its own size record, or the allocator's
// usable size for ICU's blocks), so a value that shrinks or goes gives its bytes back. A block is
// credited to the thread that frees it, which need not be the one that made it (a site's shared value
// replaced by another request): an account is opened at zero for each request, so such a block gives
// the freeing request the room it freed, the process total stays what the limits allow, and the
// maker's count errs high, never low, until its request ends.
//
// The limit: an account opened with one trips once when its count passes it. The hook the runtime
// installs (osSetMemoryTripHook) then marks the thread's running code aborted, and it stops at its
// next halt check; allocations still succeed meanwhile, so the page unwinds and its error reply is
// made. Past the ceiling (twice the limit) counted blocks are refused as if the heap were empty: ICU
// gets no block (its string becomes bogus), the other counted blocks throw std::bad_alloc. A block
// the heap itself refuses trips the account the same way (osMemoryAccount::failed).
//
// Threads: an account belongs to its thread and is touched by no other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvik {

struct osMemoryAccount {
    std::int64_t used;   // bytes counted since the account was opened; below 0 after freeing older blocks
    std::int64_t mark;   // the count at which the slow path runs next
    std::int64_t limit;  // 0: none
    std::int64_t peak;   // the highest count seen since the opening (to within the mark step)
    long failIn;         // tests: charges until they are refused (0: refused now), -1: never
    bool tripped;        // the limit was passed (the trip hook ran)
    bool failed;         // the heap refused a counted block
};

// The calling thread's account.
extern thread_local constinit osMemoryAccount tMemoryAccount;

// The slow path of osMemoryCharge: records the peak, trips or refuses. False when refused (the charge
// is then taken back).
bool osMemoryPassMark(std::size_t bytes);

// Counts bytes about to be taken; false when they are refused (nothing stays counted then).
[[gnu::always_inline]] inline bool osMemoryCharge(std::size_t bytes) {
    osMemoryAccount& account = tMemoryAccount;
    account.used += static_cast<std::int64_t>(bytes);
    if (account.used > account.mark) [[unlikely]]
        return osMemoryPassMark(bytes);
    return true;
}

// Gives back bytes charged before (on this thread or another).
[[gnu::always_inline]] inline void osMemoryCredit(std::size_t bytes) {
    tMemoryAccount.used -= static_cast<std::int64_t>(bytes);
}

// Opens the calling thread's account for a request: count and peak 0, the limit in bytes (0: none).
void osMemoryOpen(std::int64_t limit);
// Ends the request's account and answers its peak; the thread goes on counting without a limit.
std::int64_t osMemoryClose();
// Whether the calling thread's request was tripped by its limit, or by a block the heap refused.
inline bool osMemoryTripped() {
    return tMemoryAccount.tripped;
}
inline bool osMemoryFailed() {
    return tMemoryAccount.failed;
}
inline std::int64_t osMemoryLimit() {
    return tMemoryAccount.limit;
}

// Records a block the heap refused: trips the account (failed) as its limit would, and frees the
// reserve.
void osMemoryShortage();

// Keeps `bytes` of address space in reserve for a heap that runs out (a process under an
// address-space cap): the first shortage gives it back, so that the request that met it can still
// unwind, make its error reply and free its values; the first request to end while it is gone
// (osMemoryClose) takes it again. A mapping that is never touched: it costs no resident memory.
// Called once at start-up, before requests run; 0 keeps none.
void osMemoryKeepReserve(std::size_t bytes);

// Called on the thread whose account trips (its limit passed, or a block refused), from inside the
// allocation: it must not allocate, lock anything another thread may hold, or throw. Installed once
// before requests run; answers the hook it replaces.
void (*osSetMemoryTripHook(void (*hook)()))();

// A counted block of `bytes` from malloc (zero-filled with `zeroed`); throws std::bad_alloc when the
// account or the heap refuses it. Free it with osCountedFree and the same size.
void* osCountedAlloc(std::size_t bytes, bool zeroed);
void osCountedFree(void* block, std::size_t bytes);

// A standard allocator of counted blocks, for containers whose storage grows with a value.
template <class T>
struct osCountedAllocator {
    using value_type = T;
    osCountedAllocator() = default;
    template <class U>
    osCountedAllocator(osCountedAllocator<U> const&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(osCountedAlloc(n * sizeof(T), false)); }
    void deallocate(T* p, std::size_t n) { osCountedFree(p, n * sizeof(T)); }
    friend bool operator==(osCountedAllocator const&, osCountedAllocator const&) { return true; }
};

// Tests: from the n-th counted charge of the calling thread on (0: the next), every one is refused as
// a heap without room would refuse it; -1 ends that.
void osMemoryFailAfter(long n);

}  // namespace orvik
