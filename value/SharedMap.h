// The site's shared maps: the site session's variables and tag map, which every request thread of
// the site reaches. Their entries are found, added, replaced and removed only under the map's guard
// (var_hash_map_t_::SharedGuard, the site session's container lock: shared to read, exclusive to
// change), held for no script code and no release. A request never changes a value in them in place:
// a change replaces the entry's value, and a reader counts what it finds under the guard and works on
// it (or a copy of it) afterwards, so a value another thread replaces meanwhile stays valid. Entries
// whose value is frozen (in value or type) are the server's own: a request can neither replace nor
// remove them.
#pragma once

#include <unicode/unistr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "foundation/osServerLock.h"
#include "value/var_hash_map_t_.h"
#include "value/var_ref_t_.h"

namespace orvik {

class OPExecState;
class Variant;

// The shared map that `value` itself is (no references followed), or null.
var_hash_map_t_* SharedMapOf(Variant const* value);

// Counts the changes of every shared map: each exclusive hold of a guard adds one as it is taken (and a
// change made without one, while the site is set up, adds one too). A look-up that read the count under
// a shared hold may answer the same again while the count stays: no entry changed in between.
inline std::atomic<std::uint64_t> gSharedMapGeneration{1};
inline std::uint64_t SharedMapGeneration() {
    return gSharedMapGeneration.load(std::memory_order_acquire);
}
inline void SharedMapChanging() {
    gSharedMapGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Shared and exclusive holds on a shared map's guard; both count as server locks for the watchdog.
class SharedMapRead {
public:
    explicit SharedMapRead(var_hash_map_t_ const& map) : fLock(*map.SharedGuard()) {}
    SharedMapRead(SharedMapRead const&) = delete;
    SharedMapRead& operator=(SharedMapRead const&) = delete;

private:
    osServerLockHold fHold;
    std::shared_lock<std::shared_mutex> fLock;
};

class SharedMapWrite {
public:
    explicit SharedMapWrite(var_hash_map_t_ const& map) : fLock(*map.SharedGuard()) { SharedMapChanging(); }
    SharedMapWrite(SharedMapWrite const&) = delete;
    SharedMapWrite& operator=(SharedMapWrite const&) = delete;

private:
    osServerLockHold fHold;
    std::unique_lock<std::shared_mutex> fLock;
};

using SharedMapEntry = std::pair<icu::UnicodeString, var_ref_t_>;

std::size_t SharedMapSize(var_hash_map_t_ const& map);
// Counts the value under `key` into `value` (left empty for an entry without one); false when the
// map has no such entry.
bool SharedMapFind(var_hash_map_t_ const& map, icu::UnicodeString const& key, var_ref_t_& value);
// The entry at 0-based position `n` in iteration order, its value counted; false past the end.
bool SharedMapEntryAt(var_hash_map_t_ const& map, std::size_t n, SharedMapEntry& entry);
// Every entry in iteration order, values counted: what a walk over the map goes through.
std::vector<SharedMapEntry> SharedMapEntries(var_hash_map_t_ const& map);
// Stores a copy of `value` (null: a new null value) under `key`, in place of the entry's value. An
// entry the server owns is refused with kErrFrozen and a message on the state's request. Answers 0 or
// kErrFrozen.
int SharedMapStore(OPExecState* state, var_hash_map_t_& map, icu::UnicodeString const& key,
                   Variant const* value);
// Removes the entry; the same refusal. A missing entry is no error.
int SharedMapRemove(OPExecState* state, var_hash_map_t_& map, icu::UnicodeString const& key);

// Reports (kErrFrozen) that `operation` would change a shared map as a whole: only its entries change.
void RefuseSharedMapChange(char const* operation);

// Calls `visit(key, handle)` for every entry of `map` in iteration order: directly, or for a shared
// map over the entries counted under its guard, so the walk may run code and take its time.
template <class Visit>
void ForEachMapEntry(var_hash_map_t_ const& map, Visit&& visit) {
    if (!map.SharedGuard()) {
        for (auto const& entry : map) visit(entry.first, entry.second);
        return;
    }
    for (SharedMapEntry const& entry : SharedMapEntries(map)) visit(entry.first, entry.second);
}

}  // namespace orvik
