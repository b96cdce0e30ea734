#include "foundation/osMemoryAccount.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unicode/uclean.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace orvik {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// How much growth passes between two looks at the peak.
constexpr std::int64_t kPeakStep = 1 << 20;

std::atomic<void (*)()> gTripHook{nullptr};

// The reserve: its size, and the block while it is kept.
std::atomic<std::size_t> gReserveBytes{0};
std::atomic<void*> gReserve{nullptr};

// Mapped of its own rather than taken from the heap, which would hand out the free room of the
// request that just ended and keep it resident.
void MakeReserve() {
    std::size_t const bytes = gReserveBytes.load(std::memory_order_relaxed);
    if (bytes == 0 || gReserve.load(std::memory_order_acquire)) return;
    void* block = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return;
    void* none = nullptr;
    if (!gReserve.compare_exchange_strong(none, block, std::memory_order_acq_rel)) ::munmap(block, bytes);
}

void FreeReserve() {
    if (void* block = gReserve.exchange(nullptr, std::memory_order_acq_rel))
        ::munmap(block, gReserveBytes.load(std::memory_order_relaxed));
}

void Trip(osMemoryAccount& account) {
    if (account.tripped) return;
    account.tripped = true;
    if (void (*hook)() = gTripHook.load(std::memory_order_acquire)) hook();
}

// The ceiling past which blocks are refused: twice the limit.
std::int64_t Ceiling(std::int64_t limit) {
    return limit > kNever / 2 ? kNever : 2 * limit;
}

void SetMark(osMemoryAccount& account) {
    if (account.failIn >= 0) {
        account.mark = std::numeric_limits<std::int64_t>::min();
        return;
    }
    std::int64_t mark = account.used > kNever - kPeakStep ? kNever : account.used + kPeakStep;
    if (account.limit > 0) {
        std::int64_t const bound = account.tripped ? Ceiling(account.limit) : account.limit;
        if (bound < mark) mark = bound;
    }
    account.mark = mark;
}

// ICU's blocks: every string's text and every ICU object. They are charged what was asked before the
// heap is asked, then corrected to what the heap gave, and credited what the heap says they hold.
void* IcuAlloc(void const*, std::size_t bytes) {
    if (!osMemoryCharge(bytes)) return nullptr;
    void* block = std::malloc(bytes);
    if (!block) {
        osMemoryCredit(bytes);
        osMemoryShortage();
        return nullptr;
    }
    tMemoryAccount.used +=
        static_cast<std::int64_t>(malloc_usable_size(block)) - static_cast<std::int64_t>(bytes);
    return block;
}

void* IcuRealloc(void const*, void* block, std::size_t bytes) {
    if (!block) return IcuAlloc(nullptr, bytes);
    std::size_t const held = malloc_usable_size(block);
    std::size_t const more = bytes > held ? bytes - held : 0;
    if (more && !osMemoryCharge(more)) return nullptr;
    void* moved = std::realloc(block, bytes);
    if (!moved) {
        osMemoryCredit(more);
        osMemoryShortage();
        return nullptr;
    }
    tMemoryAccount.used += static_cast<std::int64_t>(malloc_usable_size(moved)) -
                           static_cast<std::int64_t>(held) - static_cast<std::int64_t>(more);
    return moved;
}

void IcuFree(void const*, void* block) {
    if (!block) return;
    osMemoryCredit(malloc_usable_size(block));
    std::free(block);
}

// Before main, so before any thread: ICU reads its allocator without a lock. Blocks ICU made before
// this came from malloc as well, so the functions free them alike.
[[maybe_unused]] bool const gIcuCounted = [] {
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, &IcuAlloc, &IcuRealloc, &IcuFree, &status);
    return U_SUCCESS(status);
}();

}  // namespace

thread_local constinit osMemoryAccount tMemoryAccount{0, kPeakStep, 0, 0, -1, false, false};

bool osMemoryPassMark(std::size_t bytes) {
    osMemoryAccount& account = tMemoryAccount;
    if (account.failIn >= 0) {
        if (account.failIn > 0) {
            --account.failIn;
            return true;
        }
        account.used -= static_cast<std::int64_t>(bytes);
        osMemoryShortage();
        return false;
    }
    bool refused = false;
    if (account.limit > 0 && account.used > account.limit) {
        Trip(account);
        if (account.used > Ceiling(account.limit)) {
            account.used -= static_cast<std::int64_t>(bytes);
            refused = true;
        }
    }
    if (account.used > account.peak) account.peak = account.used;
    SetMark(account);
    return !refused;
}

void osMemoryOpen(std::int64_t limit) {
    osMemoryAccount& account = tMemoryAccount;
    account.used = 0;
    account.peak = 0;
    account.limit = limit > 0 ? limit : 0;
    account.tripped = false;
    account.failed = false;
    SetMark(account);
}

std::int64_t osMemoryClose() {
    osMemoryAccount& account = tMemoryAccount;
    // A shortage on any thread gave the reserve back; the next request to end takes it again.
    MakeReserve();
    std::int64_t const peak = account.used > account.peak ? account.used : account.peak;
    account.limit = 0;
    account.tripped = false;
    account.failed = false;
    SetMark(account);
    return peak;
}

void osMemoryShortage() {
    osMemoryAccount& account = tMemoryAccount;
    account.failed = true;
    FreeReserve();
    Trip(account);
}

void osMemoryKeepReserve(std::size_t bytes) {
    FreeReserve();
    gReserveBytes.store(bytes, std::memory_order_relaxed);
    MakeReserve();
}

void (*osSetMemoryTripHook(void (*hook)()))() {
    return gTripHook.exchange(hook, std::memory_order_acq_rel);
}

void* osCountedAlloc(std::size_t bytes, bool zeroed) {
    if (!osMemoryCharge(bytes)) throw std::bad_alloc();
    void* block = zeroed ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
    if (!block) {
        osMemoryCredit(bytes);
        osMemoryShortage();
        throw std::bad_alloc();
    }
    return block;
}

void osCountedFree(void* block, std::size_t bytes) {
    if (!block) return;
    osMemoryCredit(bytes);
    std::free(block);
}

void osMemoryFailAfter(long n) {
    osMemoryAccount& account = tMemoryAccount;
    account.failIn = n < 0 ? -1 : n;
    SetMark(account);
}

}  // namespace orvik
