#include "value/SharedMap.h"

#include "foundation/osError.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantAssign.h"

namespace orvik {

namespace {

bool OwnedByServer(Variant const* value) {
    return value && (value->flags.load(std::memory_order_relaxed) & (kVarFrozenType | kVarFrozenValue));
}

int Refuse(icu::UnicodeString const& key, char const* operation) {
    icu::UnicodeString message(u"Attempt to modify a frozen value. The site variable \"");
    message += key;
    message += u"\" belongs to the server. (";
    message += icu::UnicodeString(operation, -1, US_INV);
    message += u")";
    ReportValueError(kErrFrozen, message);
    return kErrFrozen;
}

}  // namespace

void RefuseSharedMapChange(char const* operation) {
    icu::UnicodeString message(
        u"Attempt to modify a frozen value. The site's shared variables change only entry by entry. (");
    message += icu::UnicodeString(operation, -1, US_INV);
    message += u")";
    ReportValueError(kErrFrozen, message);
}

var_hash_map_t_* SharedMapOf(Variant const* value) {
    if (!value || value->type != kMapType || !value->value.payload) return nullptr;
    auto* map = static_cast<var_hash_map_t_*>(value->value.payload);
    return map->SharedGuard() ? map : nullptr;
}

std::size_t SharedMapSize(var_hash_map_t_ const& map) {
    SharedMapRead hold(map);
    return map.size();
}

bool SharedMapFind(var_hash_map_t_ const& map, icu::UnicodeString const& key, var_ref_t_& value) {
    SharedMapRead hold(map);
    auto it = map.find(key);
    if (it == map.end()) return false;
    value = it->second;
    return true;
}

bool SharedMapEntryAt(var_hash_map_t_ const& map, std::size_t n, SharedMapEntry& entry) {
    SharedMapRead hold(map);
    if (n >= map.size()) return false;
    auto it = map.begin();
    for (std::size_t i = 0; i < n; ++i) ++it;
    entry.first = it->first;
    entry.second = it->second;
    return true;
}

std::vector<SharedMapEntry> SharedMapEntries(var_hash_map_t_ const& map) {
    std::vector<SharedMapEntry> entries;
    SharedMapRead hold(map);
    entries.reserve(map.size());
    for (auto const& entry : map) entries.emplace_back(entry.first, entry.second);
    return entries;
}

int SharedMapStore(OPExecState* state, var_hash_map_t_& map, icu::UnicodeString const& key,
                   Variant const* value) {
    // The copy is made before the guard is taken: assignment may run a custom type's hook.
    var_ref_t_ fresh(NewVariant(state));
    if (value) {
        fresh->OpAssign(state, *value);
        // A value that asks to be referred to (a call's result, a reference) is copied all the
        // same: the entry owns its content before another thread can see it.
        if (fresh->type == kReferenceType) {
            var_ref_t_ copy(NewVariant(state));
            copy->OpAssign(state, *fresh->GetReferenceDeep());
            fresh = copy;
        }
        // Other threads read the entry's value in place: none of its lists may share a block.
        PinContainers(*fresh);
    }
    var_ref_t_ old;
    {
        SharedMapWrite hold(map);
        var_ref_t_& entry = map[key];
        if (!OwnedByServer(entry.Get())) {
            old = entry;
            entry = fresh;
            return 0;  // `old` is released after the guard, and freed once no reader holds it
        }
    }
    return Refuse(key, "map->insert");
}

int SharedMapRemove(OPExecState*, var_hash_map_t_& map, icu::UnicodeString const& key) {
    var_ref_t_ old;
    {
        SharedMapWrite hold(map);
        auto it = map.find(key);
        if (it == map.end()) return 0;
        if (!OwnedByServer(it->second.Get())) {
            old = it->second;
            map.erase(it);
            return 0;
        }
    }
    return Refuse(key, "map->remove");
}

}  // namespace orvik
