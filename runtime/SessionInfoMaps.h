// Map access of the request context's containers (variables, tag maps), for runtime/ and for the tag
// registry (data/TagRegistry.cpp), which writes the site's tag map.
#pragma once

#include <unicode/unistr.h>

#include <vector>

#include "foundation/SameBytes.h"
#include "value/Variant.h"

namespace orvik {

// The system's own containers are reached through the read-only accessors: a script cannot freeze
// them, and a refusal report from here would recurse into the result code.
inline var_hash_map_t_* MapOf(Variant const* value) {
    if (!value) return nullptr;
    if (value->type == kMapType) return static_cast<var_hash_map_t_*>(value->value.payload);
    // A context that shares its parent's variables holds a reference to their map.
    if (value->type == kReferenceType)
        if (auto const* target = static_cast<Variant const*>(value->value.payload);
            target && target->type == kMapType)
            return static_cast<var_hash_map_t_*>(target->value.payload);
    return const_cast<var_hash_map_t_*>(value->GetMap());
}

// `Key`: a text (icu::UnicodeString) or a prehashed key (var_hash_key_t_).
template <class Key>
var_ref_t_* MapFind(Variant const* value, Key const& name) {
    var_hash_map_t_* map = MapOf(value);
    if (!map) return nullptr;
    auto it = map->find(name);
    return it == map->end() ? nullptr : &it->second;
}

template <class Key>
var_ref_t_* MapFindOrInsert(Variant const* value, Key const& name) {
    var_hash_map_t_* map = MapOf(value);
    return map ? &map->insert(name).first->second : nullptr;
}

// The standard variables a request asks after again and again, in a request root's own map.
enum class StandardEntry : unsigned {
    kHTTPHeader,
    kHTMLReply,
    kResultCode,
    kResultMessage,
    kAtEnd,
    kOutputEncoding,
    kEmailResponse,
    kCount
};

// The entry of a standard variable in a map only this thread uses (never a site session's), as
// MapFind (or, with `insert`, MapFindOrInsert) finds it. What the thread found last for the name is
// answered again while the map keeps its version: no step frees or moves an entry without moving it,
// and a new key never takes the place of one that folds alike. A name found missing is answered
// missing again while the map also keeps its count: between two versions only insertions change it.
var_ref_t_* FindStandardEntry(var_hash_map_t_* map, StandardEntry which, bool insert);

// Erases an entry but keeps its value counted in `keep`, so that the value is released (and any
// destroy hook runs) only after the caller has let go of the container lock.
template <class Key>
void MapEraseKeeping(Variant const* value, Key const& name, std::vector<var_ref_t_>& keep) {
    var_hash_map_t_* map = MapOf(value);
    if (!map) return;
    auto it = map->find(name);
    if (it == map->end()) return;
    keep.push_back(it->second);
    map->erase(it);
}

inline void MapClearKeeping(Variant const* value, std::vector<var_ref_t_>& keep) {
    var_hash_map_t_* map = MapOf(value);
    if (!map) return;
    keep.reserve(keep.size() + map->size());
    for (auto it = map->begin(); it != map->end(); ++it) keep.push_back(it->second);
    map->clear();
}

// Whether two texts are spelt the same, unit for unit, without a call for short ones.
inline bool SameSpelling(icu::UnicodeString const& a, icu::UnicodeString const& b) {
    int32_t const n = a.length();
    return n == b.length() &&
           SameBytes(a.getBuffer(), b.getBuffer(), static_cast<std::size_t>(n) * sizeof(UChar));
}

// The text storage of a value, written in place without converting (page output, header text).
inline icu::UnicodeString& TextOf(Variant* value) {
    if (!value->text) value->text = NewTextObject();
    return *value->text;
}

}  // namespace orvik
