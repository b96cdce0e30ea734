// Arrays, maps and pairs by handle. Each function finds its container on the value (after references)
// or up its parent links, so a script-defined type that inherits from a container is one; elements are
// shared, except that the pair setters copy into the elements the pair already has. A site's shared
// map (value/SharedMap.h, a page may hand `globals` to a module) is used under its lock, and gives and
// takes copies.
#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "value/SharedMap.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

using capi::FindTyped;
using capi::Guard;
using capi::StateOf;
using capi::Target;

namespace {

// Gives null both when the value is no array and when the array has no list behind it; a caller
// that must tell the two apart asks FindTyped again, as orvik_arrayGetSize does.
var_list_t_* ListOf(Variant* value) {
    Variant* array = FindTyped(value, kArrayType);
    return array ? static_cast<var_list_t_*>(array->value.payload) : nullptr;
}

var_hash_map_t_* MapOf(Variant* value) {
    Variant* map = FindTyped(value, kMapType);
    return map ? static_cast<var_hash_map_t_*>(map->value.payload) : nullptr;
}

// The map calls below branch on this: a non-null answer sends them through the SharedMap
// functions, null means the entries may be touched directly.
var_hash_map_t_* SharedOf(Variant* value) {
    return SharedMapOf(FindTyped(value, kMapType));
}

// A kept copy of a shared map's value for the module.
Variant* KeptCopy(void* token, var_ref_t_ const& value) {
    Variant* copy = capi::NewKept(token);
    // An empty reference has nothing to assign from, so the module then gets the new value just as
    // NewKept made it.
    if (value.Get()) copy->OpAssign(StateOf(token), *value);
    return copy;
}

var_pair_t_* PairOf(Variant* value) {
    Variant* pair = FindTyped(value, kPairType);
    return pair ? static_cast<var_pair_t_*>(pair->value.payload) : nullptr;
}

// A container that refuses changes (frozen) is left alone; the value model reports it.
bool Writable(Variant* value, unsigned int code) {
    // Also false when no such container is found. Callers look the container up first, so for them
    // false can only mean frozen, and they answer kErrFrozen.
    Variant* container = FindTyped(value, code);
    if (!container) return false;
    if (!(container->flags.load() & kVarFrozenValue)) return true;
    // The accessors are called for their report alone and their results dropped. Any code other
    // than array or map is taken for a pair, so a further container type needs its own branch
    // here.
    if (code == kArrayType)
        container->GetArray();
    else if (code == kMapType)
        container->GetMap();
    else
        container->GetPair();
    return false;
}

// The text a key value stands for.
icu::UnicodeString KeyOf(OPExecState* state, Variant* key) {
    // Entries are matched by this text alone, so two key values of different types but equal text
    // name the same entry.
    return *Target(key)->GetStringT(state);
}

// Writes through the element instead of swapping the reference, so a pointer obtained earlier from
// a pair getter still names the pair's element and sees the new value. The array and map setters
// replace the reference.
int SetPairPart(void* token, Variant* pair, Variant* value, bool second) {
    var_pair_t_* parts = PairOf(pair);
    if (!parts) return kErrInvalidParam;
    if (!Writable(pair, kPairType)) return kErrFrozen;
    OPExecState* state = StateOf(token);
    (second ? parts->second : parts->first).AssureVar(state)->OpAssign(state, *value);
    return 0;
}

// The module receives the pair's own element, not a copy: what it writes there changes the pair.
// No frozen check is made on this path.
int GetPairPart(void* token, Variant* pair, Variant** out, bool second) {
    var_pair_t_* parts = PairOf(pair);
    if (!parts) return kErrInvalidParam;
    *out = (second ? parts->second : parts->first).AssureVar(StateOf(token));
    return 0;
}

}  // namespace

extern "C" {

int orvik_arrayGetSize(void*, Variant* array, int* size) {
    if (!array || !size) return kErrInvalidParam;
    var_list_t_* list = ListOf(array);
    // Separates an array without a list, which counts as size 0, from a value that is no array,
    // which is an error and leaves the size untouched.
    if (!FindTyped(array, kArrayType)) return kErrInvalidParam;
    *size = list ? static_cast<int>(list->size()) : 0;
    return 0;
}

int orvik_arrayGetElement(void* token, Variant* array, int index, Variant** out) {
    if (!array || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_list_t_* list = ListOf(array);
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one. With three elements, 0 to 2 pass and 3 is refused.
        if (!list || index < 0 || static_cast<unsigned int>(index) >= list->size()) return kErrInvalidParam;
        *out = (*list)[static_cast<unsigned int>(index)].AssureVar(StateOf(token));
        return 0;
    });
}

int orvik_arraySetElement(void* token, Variant* array, int index, Variant* value) {
    if (!array || !value || index < 0) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_list_t_* list = ListOf(array);
        if (!list) return kErrInvalidParam;
        if (!Writable(array, kArrayType)) return kErrFrozen;
        OPExecState* state = StateOf(token);
        var_ref_t_ const shared(value);
        // An index at or past the end appends one element and fills no gap: with three elements,
        // index 3 and index 10 both put the value at position 3.
        if (static_cast<unsigned int>(index) < list->size())
            (*list)[static_cast<unsigned int>(index)].Assign(shared, state);
        else
            list->push_back(state, shared);
        return 0;
    });
}

int orvik_arrayRemoveElement(void* token, Variant* array, int index) {
    if (!array || index < 0) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_list_t_* list = ListOf(array);
        if (!list) return kErrInvalidParam;
        // Nothing to remove counts as success. This comes before the frozen test, so an index past
        // the end answers 0 even for a frozen array.
        if (static_cast<unsigned int>(index) >= list->size()) return 0;
        if (!Writable(array, kArrayType)) return kErrFrozen;
        list->erase(StateOf(token), static_cast<unsigned int>(index));
        return 0;
    });
}

int orvik_mapGetSize(void*, Variant* map, int* size) {
    if (!map || !size) return kErrInvalidParam;
    var_hash_map_t_* entries = MapOf(map);
    // As with arrays, a map without entries behind it reports 0, while a value that is no map is
    // an error.
    if (!FindTyped(map, kMapType)) return kErrInvalidParam;
    *size = !entries ? 0 : static_cast<int>(SharedOf(map) ? SharedMapSize(*entries) : entries->size());
    return 0;
}

int orvik_mapFindElement(void* token, Variant* map, Variant* key, Variant** out) {
    if (!map || !key || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_hash_map_t_* entries = MapOf(map);
        if (!entries) return kErrInvalidParam;
        if (var_hash_map_t_* shared = SharedOf(map)) {
            var_ref_t_ found;
            // The value is first taken out into a local reference, then copied for the module, so
            // the module's changes to it do not reach the shared map. A missing key gives the same
            // code as a bad argument and leaves the out pointer alone.
            if (!SharedMapFind(*shared, KeyOf(StateOf(token), key), found)) return kErrInvalidParam;
            *out = KeptCopy(token, found);
            return 0;
        }
        auto it = entries->find(KeyOf(StateOf(token), key));
        if (it == entries->end()) return kErrInvalidParam;
        *out = it->second.AssureVar(StateOf(token));
        return 0;
    });
}

// Positions follow the map's iteration order, so they hold only while the map is unchanged. For a
// shared map, a count from orvik_mapGetSize may be out of date by the time of this call.
int orvik_mapGetNthElement(void* token, Variant* map, int n, Variant** out) {
    if (!map || !out || n < 0) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_hash_map_t_* entries = MapOf(map);
        if (!entries) return kErrInvalidParam;
        OPExecState* state = StateOf(token);
        Variant* pair = nullptr;
        var_ref_t_ key(NewVariant(state));
        if (var_hash_map_t_* shared = SharedOf(map)) {
            SharedMapEntry entry;
            if (!SharedMapEntryAt(*shared, static_cast<std::size_t>(n), entry)) return kErrInvalidParam;
            // Made only after the position is known to exist, so a failed call leaves no kept pair
            // on the token.
            pair = capi::NewKept(token);
            key->SetString(entry.first.getBuffer(), entry.first.length());
            var_ref_t_ copy(KeptCopy(token, entry.second));
            pair->SetPair(state, key.Get(), copy.Get());
        } else {
            if (static_cast<std::size_t>(n) >= entries->size()) return kErrInvalidParam;
            auto it = entries->begin();
            // Each call walks from the start: reading 100 entries one by one takes 0 + 1 + ... +
            // 99 = 4950 steps.
            for (int i = 0; i < n; ++i) ++it;
            pair = capi::NewKept(token);
            // The key is a fresh string, so changing it through the pair does not rename the
            // entry. The second part is the map's own element here, where the shared branch passes
            // a copy.
            key->SetString(it->first.getBuffer(), it->first.length());
            pair->SetPair(state, key.Get(), it->second.AssureVar(state));
        }
        *out = pair;
        return 0;
    });
}

int orvik_mapSetElement(void* token, Variant* map, Variant* key, Variant* value) {
    if (!map || !key || !value) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_hash_map_t_* entries = MapOf(map);
        if (!entries) return kErrInvalidParam;
        if (!Writable(map, kMapType)) return kErrFrozen;
        if (var_hash_map_t_* shared = SharedOf(map))
            return SharedMapStore(StateOf(token), *shared, KeyOf(StateOf(token), key), value);
        // Indexing creates a missing entry, so adding and replacing take the same path.
        var_ref_t_& entry = (*entries)[KeyOf(StateOf(token), key)];
        // Must run before Set, while the entry still refers to the value being replaced.
        NoteVariableReplaced(entry, value);
        entry.Set(value, StateOf(token));
        return 0;
    });
}

// The same steps as orvik_mapSetElement with the key given as UTF-16 text; no length is passed, so
// the text has to mark its own end. A change to one of the two setters belongs in the other.
int orvik_mapSetElementW(void* token, Variant* map, unsigned short const* key, Variant* value) {
    if (!map || !key || !value) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_hash_map_t_* entries = MapOf(map);
        if (!entries) return kErrInvalidParam;
        if (!Writable(map, kMapType)) return kErrFrozen;
        if (var_hash_map_t_* shared = SharedOf(map))
            return SharedMapStore(StateOf(token), *shared, capi::FromUTF16(key), value);
        var_ref_t_& entry = (*entries)[capi::FromUTF16(key)];
        NoteVariableReplaced(entry, value);
        entry.Set(value, StateOf(token));
        return 0;
    });
}

int orvik_mapRemoveElement(void* token, Variant* map, Variant* key) {
    if (!map || !key) return kErrInvalidParam;
    return Guard([&]() -> int {
        var_hash_map_t_* entries = MapOf(map);
        if (!entries) return kErrInvalidParam;
        icu::UnicodeString const name = KeyOf(StateOf(token), key);
        var_hash_map_t_* shared = SharedOf(map);
        var_ref_t_ held;
        // An absent key is success, even on a frozen map, because this test precedes the frozen
        // one. The held reference serves only to receive what SharedMapFind hands out.
        if (shared ? !SharedMapFind(*shared, name, held) : entries->find(name) == entries->end()) return 0;
        if (!Writable(map, kMapType)) return kErrFrozen;
        if (shared) return SharedMapRemove(StateOf(token), *shared, name);
        entries->erase(name, StateOf(token));
        return 0;
    });
}

int orvik_pairGetFirst(void* token, Variant* pair, Variant** out) {
    if (!pair || !out) return kErrInvalidParam;
    return Guard([&]() -> int { return GetPairPart(token, pair, out, false); });
}

int orvik_pairGetSecond(void* token, Variant* pair, Variant** out) {
    if (!pair || !out) return kErrInvalidParam;
    return Guard([&]() -> int { return GetPairPart(token, pair, out, true); });
}

// A value that is no pair gives kErrInvalidParam, a frozen pair kErrFrozen, and in both cases
// nothing is written.
int orvik_pairSetFirst(void* token, Variant* pair, Variant* value) {
    if (!pair || !value) return kErrInvalidParam;
    return Guard([&]() -> int { return SetPairPart(token, pair, value, false); });
}

int orvik_pairSetSecond(void* token, Variant* pair, Variant* value) {
    if (!pair || !value) return kErrInvalidParam;
    return Guard([&]() -> int { return SetPairPart(token, pair, value, true); });
}

}  // extern "C"

}  // namespace orvik
