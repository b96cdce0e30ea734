// What the call sites of this thread found last in the first tag map of their chains and in the site
// session above it (SessionInfo::FindSubstitutionTagAt), and the inline test of it that a call makes
// first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "value/SharedMap.h"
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

// The remembered entry answers for this site in the first tag map `map`, which `owner` holds.
inline bool SiteHolds(CallSiteLookup const& last, Variant const* site, SessionInfo const* owner,
                      var_hash_map_t_ const* map) {
    std::uint64_t const version = map->Version();
    return last.site == site && last.owner == owner && last.map == map && version != 0 &&
           last.version == version;
}

// What a call site whose name its first tag map lacks found last on this thread in the site session
// right above that map's session: a built-in or site tag, counted. It answers again while the first
// map keeps its key set (its version, which every removal changes, and its size, which a new key
// changes; an empty map without versions stays empty while its size is 0), no session of the chain
// gained a tag map or a parent (the chain's epoch), and the shared maps keep their count. Plain
// pointers, as CallSiteLookup.
struct AboveLookup {
    Variant* site;  // counted
    SessionInfo const* owner;
    var_hash_map_t_ const* map;
    std::uint64_t version;
    std::size_t size;
    std::uint64_t epoch;
    std::uint64_t generation;
    Variant* tag;  // counted
};
inline constexpr std::size_t kAboveLookups = 64;
inline thread_local AboveLookup tAboveLookups[kAboveLookups];

inline bool AboveHolds(AboveLookup const& last, Variant const* site, SessionInfo const* owner,
                       var_hash_map_t_ const* map, std::uint64_t epoch) {
    return last.site == site && last.owner == owner && last.map == map && last.version == map->Version() &&
           last.size == map->size() && (last.version != 0 || last.size == 0) && last.epoch == epoch &&
           last.generation == SharedMapGeneration();
}

inline Variant* SessionInfo::KnownTagAt(Variant const* site) const {
    // As FindSubstitutionTagAt's first answer: this session is the chain's first with a tag map.
    if (IsSiteSession()) return nullptr;
    var_hash_map_t_ const* map = MapOf(fTagMap.Get());
    if (!map) return nullptr;
    CallSiteLookup const& last = tSiteLookups[CallSiteSlot(site, kSiteLookups)];
    return SiteHolds(last, site, this, map) ? last.handle->Get() : nullptr;
}

inline Variant* SessionInfo::KnownTagInChainAt(Variant const* site) const {
    // As FindSubstitutionTagAt's first two answers, for the chain's first session with a tag map: this
    // one, or the one a context without a map of its own (a container's body, an inline's) remembers.
    if (IsSiteSession()) return nullptr;
    SessionInfo const* owner = this;
    if (!fTagMap.Get()) {
        if (fTagStartEpoch != sTagChainEpoch.load(std::memory_order_relaxed) || !fTagStart ||
            fTagStart->IsSiteSession())
            return nullptr;
        owner = fTagStart;
    }
    var_hash_map_t_ const* map = MapOf(owner->fTagMap.Get());
    if (!map) return nullptr;
    CallSiteLookup const& last = tSiteLookups[CallSiteSlot(site, kSiteLookups)];
    if (SiteHolds(last, site, owner, map)) return last.handle->Get();
    AboveLookup const& above = tAboveLookups[CallSiteSlot(site, kAboveLookups)];
    if (AboveHolds(above, site, owner, map, sTagChainEpoch.load(std::memory_order_relaxed))) return above.tag;
    return nullptr;
}

}  // namespace orvik
