/*
 * Keeps a failure count and an earliest next start per key and hands out turns from them. A caller
 * asks Reserve first; a granted turn that waits must be ended with one EndWait, and the outcome
 * goes to Failed or Succeeded. Find and MakeRoom expect fLock to be held by their caller. fCount
 * mirrors the table size, so Reserve can return without the lock while the table is empty.
 */
#include "data/LoginThrottle.h"

#include <algorithm>
#include <climits>

namespace orvik {

LoginThrottle::Duration LoginThrottle::Delay(int failures) const {
    if (failures <= 0) return Duration::zero();
    Duration delay = fBounds.first;
    // Doubling stops at the bound, so a huge count cannot overflow. With the default bounds 4
    // failures give 2 s, and 6 or more give 8 s.
    for (int i = 1; i < failures && delay < fBounds.most; ++i) delay *= 2;
    return std::min(delay, fBounds.most);
}

LoginThrottle::Entry* LoginThrottle::Find(std::uint64_t key, Clock::time_point now) {
    auto const found = fEntries.find(key);
    if (found == fEntries.end()) return nullptr;
    // An entry whose next start still lies ahead is kept, so turns already handed out stay in the
    // queue.
    if (now - found->second.last >= fBounds.forget && found->second.next <= now) {
        fEntries.erase(found);
        fCount.store(fEntries.size(), std::memory_order_relaxed);
        return nullptr;
    }
    return &found->second;
}

LoginThrottle::Turn LoginThrottle::Reserve(std::uint64_t key, Clock::time_point now) {
    Turn turn;
    turn.at = now;
    // A failure recorded meanwhile counts from the next check on, as if it had come a moment later.
    if (fCount.load(std::memory_order_relaxed) == 0) return turn;
    std::lock_guard<std::mutex> hold(fLock);
    Entry* entry = Find(key, now);
    turn.known = entry != nullptr;
    if (!entry || entry->next <= now) {
        // A check that need not wait still keeps the next one a delay behind it.
        if (entry) entry->next = now + Delay(entry->failures);
        return turn;
    }
    if (entry->next - now > fBounds.most || fWaiting >= fBounds.waiters) {
        turn.granted = false;
        return turn;
    }
    turn.at = entry->next;
    turn.waits = true;
    // Moves the next caller one delay back: after one failure at 0 ms, two checks arriving at 100
    // ms get 250 and 500 ms.
    entry->next += Delay(entry->failures);
    ++fWaiting;
    return turn;
}

void LoginThrottle::EndWait() {
    std::lock_guard<std::mutex> hold(fLock);
    if (fWaiting > 0) --fWaiting;
}

void LoginThrottle::MakeRoom(Clock::time_point now) {
    for (auto at = fEntries.begin(); at != fEntries.end();)
        at = now - at->second.last >= fBounds.forget && at->second.next <= now ? fEntries.erase(at) : ++at;
    if (fEntries.size() < fBounds.entries) return;
    auto fewest = fEntries.begin();
    for (auto at = fEntries.begin(); at != fEntries.end(); ++at)
        if (at->second.failures < fewest->second.failures ||
            (at->second.failures == fewest->second.failures && at->second.last < fewest->second.last))
            fewest = at;
    fEntries.erase(fewest);
}

int LoginThrottle::Failed(std::uint64_t key, Clock::time_point now) {
    std::lock_guard<std::mutex> hold(fLock);
    Entry* entry = Find(key, now);
    if (!entry) {
        if (fBounds.entries == 0) return 1;
        if (fEntries.size() >= fBounds.entries) MakeRoom(now);
        entry = &fEntries[key];
        entry->next = now;
    }
    if (entry->failures < INT_MAX) ++entry->failures;
    entry->last = now;
    // max never moves the start forward in the queue, past turns already reserved.
    entry->next = std::max(entry->next, now + Delay(entry->failures));
    fCount.store(fEntries.size(), std::memory_order_relaxed);
    return entry->failures;
}

void LoginThrottle::Succeeded(std::uint64_t key) {
    std::lock_guard<std::mutex> hold(fLock);
    fEntries.erase(key);
    fCount.store(fEntries.size(), std::memory_order_relaxed);
}

std::size_t LoginThrottle::Size() {
    std::lock_guard<std::mutex> hold(fLock);
    return fEntries.size();
}

LoginThrottle& LoginThrottle::Shared() {
    static LoginThrottle throttle;
    return throttle;
}

}  // namespace orvik
