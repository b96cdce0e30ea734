// What the call sites of this thread found last in the first tag map of their chains
// (SessionInfo::FindSubstitutionTagAt), and the inline test of it that a call makes first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {

// The slot of a site (a constant's address) in a thread's table of `slots` entries.
inline std::size_t CallSiteSlot(void const* site, std::size_t slots) {
    auto const at = reinterpret_cast<std::uintptr_t>(site);
    return ((at >> 4) ^ (at >> 10)) % slots;
}

// What a call site found last on this thread in the first tag map of its chain: the map's entry,
// which stays while the map keeps its version (a new map, or a map made again at the same address,
// has a version of its own). The site is the call's frozen name constant, held counted while it is
// remembered: its address stands for no other constant meanwhile, and its spelling cannot change.
// Plain pointers: the table needs no set-up on the thread, nor a test of it at each call.
struct CallSiteLookup {
    Variant* site;  // counted
    SessionInfo const* owner;
    var_hash_map_t_ const* map;
    std::uint64_t version;
    var_ref_t_* handle;
};
inline constexpr std::size_t kSiteLookups = 64;
inline thread_local CallSiteLookup tSiteLookups[kSiteLookups];

inline Variant* SessionInfo::KnownTagAt(Variant const* site) const {
    // As FindSubstitutionTagAt's first answer: this session is the chain's first with a tag map.
    if (IsSiteSession()) return nullptr;
    var_hash_map_t_ const* map = MapOf(fTagMap.Get());
    if (!map) return nullptr;
    CallSiteLookup const& last = tSiteLookups[CallSiteSlot(site, kSiteLookups)];
    std::uint64_t const version = map->Version();
    if (last.site == site && last.owner == this && last.map == map && version != 0 && last.version == version)
        return last.handle->Get();
    return nullptr;
}

}  // namespace orvik
