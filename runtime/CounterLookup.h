// What the loop counters' look-ups of this thread found last (SessionInfo::GetLooperCountAt), and the
// count read from it, inline: a listed row's every field asks for the record count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

// What a look-up keyed by a constant's address found last on this thread in a session's map: the
// map's entry, which stays while the map keeps its version (a new map, or a map made again at the
// same address, has a version of its own). A counter's site is its constant name. Plain pointers: the
// table needs no set-up on the thread, nor a test of it at each count.
struct EntryLookup {
    void const* site;
    SessionInfo const* owner;
    var_hash_map_t_ const* map;
    std::uint64_t version;
    var_ref_t_* handle;

    bool Holds(void const* at, SessionInfo const* of, var_hash_map_t_ const* in, std::uint64_t now) const {
        return site == at && owner == of && map == in && now != 0 && version == now;
    }
    // Remembers the entry unless the map keeps no versions.
    bool Remember(void const* at, SessionInfo const* of, var_hash_map_t_ const* in, var_ref_t_* entry) {
        if (in->Version() == 0) return false;
        site = at;
        owner = of;
        map = in;
        version = in->Version();
        handle = entry;
        return true;
    }
};

// The entries of a session's own variables that counters' names found last on this thread.
inline constexpr std::size_t kCounterLookups = 8;
inline thread_local EntryLookup tCounterLookups[kCounterLookups];

inline EntryLookup& CounterLookup(void const* site) {
    auto const at = reinterpret_cast<std::uintptr_t>(site);
    return tCounterLookups[((at >> 1) ^ (at >> 7)) % kCounterLookups];
}

// The innermost count of a counter stack, 0-based: its last element minus one; 0 for no stack. A
// plain array of integers, what the loops push, is read without a call.
[[gnu::always_inline]] inline int InnermostCount(Variant const* value) {
    if (!value) return 0;
    var_list_t_ const* counters =
        value->type == kArrayType ? static_cast<var_list_t_ const*>(value->value.payload) : value->GetArray();
    if (!counters || counters->size() == 0) return 0;
    Variant const* last = counters->back().Get();
    std::int64_t const count = !last                        ? 0
                               : last->type == kIntegerType ? last->value.integer
                                                            : last->GetInt64();
    if (count == 0) return 0;
    // Unsigned arithmetic: the lowest integer minus one wraps instead of overflowing.
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(count) - 1));
}

inline int SessionInfo::GetLooperCountAt(UChar const* constant) const {
    // A site session's map is read under its lock only.
    var_hash_map_t_* map = IsSiteSession() ? nullptr : MapOf(Vars().Get());
    // What the entry holds is read at each use, so a stack pushed, popped or assigned meanwhile is seen.
    if (map) {
        EntryLookup const& last = CounterLookup(constant);
        if (last.Holds(constant, this, map, map->Version())) return InnermostCount(last.handle->Get());
    }
    return LooperCountFound(map, constant);
}

}  // namespace orvik
