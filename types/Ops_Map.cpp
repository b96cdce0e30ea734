// The map members. Keys are the typed texts of the parameters and compare without case; entries are
// listed in the map's iteration order, which is not the order of insertion.
#include "types/Ops_Map.h"

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "types/MemberCall.h"
#include "value/Prototypes.h"
#include "value/SharedMap.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// Reads the payload directly, without the GetMap call that Insert and Remove make before a change
// and whose null they report as kErrFrozen. Null when the value is no map, which the callers treat
// as a map without entries.
var_hash_map_t_* ReadMap(Variant* map) {
    return map->type == kMapType ? static_cast<var_hash_map_t_*>(map->value.payload) : nullptr;
}

// The site's shared map that a request works on (value/SharedMap.h): its entries under the site's
// lock, copies of its values. The site's own start-up uses it as any map.
var_hash_map_t_* SharedFromRequest(OPExecState* s, Variant* self) {
    var_hash_map_t_* shared = SharedMapOf(self);
    // Null sends the caller down its plain path, for a map that is not shared and for a shared one
    // during start-up alike.
    return shared && !SessionInfo::IsSiteStartup(s->session) ? shared : nullptr;
}

// The result made a copy of a shared map's value (null for an entry without one).
void CopyOut(OPExecState* s, Variant* result, var_ref_t_ const& value) {
    if (!result) return;
    if (value.Get())
        result->OpAssign(s, *value);
    else
        result->Init();
}

// The map keeps its keys as plain texts, so the pair needs a new string value for its first part.
// The value comes in by reference so that AssureVar can fill an empty entry in the caller's own
// slot.
void SetEntryPair(OPExecState* s, Variant* result, icu::UnicodeString const& name, var_ref_t_& value) {
    var_ref_t_ key;
    key.Set(NewVariant(s), s);
    key->SetString(name.getBuffer(), name.length());
    value.AssureVar(s);
    result->Init();
    result->SetPair(s, key, value);
    key.Remove(s);
}

int Get(OPExecState* s, Variant* self) {
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"The tag map->get requires one parameter");
    long long const p = param->GetInt64();
    var_hash_map_t_* map = ReadMap(self);
    var_hash_map_t_* shared = SharedFromRequest(s, self);
    // The test for p >= 1 comes before the cast: 0 would become -1 and then a huge unsigned index.
    // An index without an entry falls through to the failure below.
    if (shared && p >= 1) {
        SharedMapEntry entry;
        if (SharedMapEntryAt(*shared, static_cast<std::size_t>(p - 1), entry)) {
            Variant* result = MemberResult(s);
            if (!result) return 0;
            // The pair is built around a private copy, so the request's result does not refer to a
            // value inside the shared map.
            var_ref_t_ copy(NewVariant(s));
            CopyOut(s, copy.Get(), entry.second);
            SetEntryPair(s, result, entry.first, copy);
            return 0;
        }
    }
    // A shared map counts as empty here. Whatever index was not served above then fails the range
    // test, and the walk below does not touch the shared map.
    long long const size = map && !shared ? static_cast<long long>(map->size()) : 0;
    if (p < 1 || p > size) {
        icu::UnicodeString message(u"Invalid parameter was passed to map->get. The specified index '");
        message.append(param->GetString(s)).append(u"' was greater than the map size or less than 1");
        return MemberFail(s, message);
    }
    // The iterator moves one entry at a time, so the cost grows with the index: get(3) starts at
    // the first entry and steps twice.
    auto it = map->begin();
    for (long long i = 1; i < p && it != map->end(); ++i) ++it;
    Variant* result = MemberResult(s);
    if (!result || it == map->end()) return 0;
    SetEntryPair(s, result, it->first, it->second);
    return 0;
}

int Find(OPExecState* s, Variant* self) {
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"The tag map->find requires one parameter");
    icu::UnicodeString const key(*param->GetStringT(s));
    var_hash_map_t_* map = ReadMap(self);
    if (!map) return 0;
    if (var_hash_map_t_* shared = SharedFromRequest(s, self)) {
        var_ref_t_ found;
        // An unknown key is no failure: the result stays as it was and the member returns 0, as on
        // the plain path below.
        if (SharedMapFind(*shared, key, found)) CopyOut(s, MemberResult(s), found);
        return 0;
    }
    auto it = map->find(key);
    Variant* result = MemberResult(s);
    // The result refers to the entry's own value, so assigning through it changes the map.
    // AssureVar first gives an empty entry a value to refer to.
    if (it != map->end() && result) result->SetReference(it->second.AssureVar(s));
    return 0;
}

int Remove(OPExecState* s, Variant* self) {
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"The tag map->remove requires one parameter");
    icu::UnicodeString const key(*param->GetStringT(s));
    // Asked for before the shared test, so a map that may not be changed is refused with
    // kErrFrozen on both paths.
    var_hash_map_t_* map = self->GetMap();
    if (!map) return kErrFrozen;
    if (var_hash_map_t_* shared = SharedFromRequest(s, self)) return SharedMapRemove(s, *shared, key);
    map->erase(key, s);
    return 0;
}

// A pair stores its second part under the text of its first; any other parameter is itself the key
// and gets a null value. So insert('a') on a map that holds 'a' resets that entry.
int Insert(OPExecState* s, Variant* self) {
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"The tag map->insert requires at least one parameter");
    if (param->type == kPairType && param->value.payload) {
        auto* pair = static_cast<var_pair_t_*>(param->value.payload);
        // Keeps the value alive while the key is converted and the entry is written. Both ways out
        // of this branch call Remove on it.
        var_ref_t_ value(pair->second.AssureVar(s));
        icu::UnicodeString const key(*pair->first.AssureVar(s)->GetStringT(s));
        var_hash_map_t_* map = self->GetMap();
        if (var_hash_map_t_* shared = map ? SharedFromRequest(s, self) : nullptr) {
            int const rc = SharedMapStore(s, *shared, key, value.Get());
            value.Remove(s);
            return rc;
        }
        // Assigns into the value the entry already has, if there is one, so references handed out
        // by find see the new content.
        if (map) (*map)[key].AssureVar(s)->OpAssign(s, *value);
        value.Remove(s);
        return map ? 0 : kErrFrozen;
    }
    icu::UnicodeString const key(*param->GetReferenceDeep()->GetStringT(s));
    var_hash_map_t_* map = self->GetMap();
    if (!map) return kErrFrozen;
    if (var_hash_map_t_* shared = SharedFromRequest(s, self)) return SharedMapStore(s, *shared, key, nullptr);
    var_ref_t_& entry = (*map)[key];
    // Must run while the entry still holds the old value; the next line puts a new variant in its
    // place instead of clearing the old one.
    NoteVariableReplaced(entry, nullptr);
    entry.Set(NewVariant(s), s);
    return 0;
}

// The keys as new strings, or the values themselves (shared with the map).
int List(OPExecState* s, Variant* self, bool keys) {
    var_list_t_* list = MemberResultArray(s);
    var_hash_map_t_* map = ReadMap(self);
    if (!list || !map) return 0;
    if (SharedFromRequest(s, self)) {
        // The loop runs over this separate list of entries and not over the map itself. Unlike on
        // the plain path, the values handed out are copies.
        std::vector<SharedMapEntry> const entries = SharedMapEntries(*map);
        list->reserve(s, static_cast<unsigned int>(entries.size()));
        for (SharedMapEntry const& entry : entries) {
            if (keys)
                AppendNew(s, list)->SetString(entry.first.getBuffer(), entry.first.length());
            else
                CopyOut(s, AppendNew(s, list), entry.second);
        }
        return 0;
    }
    list->reserve(s, static_cast<unsigned int>(map->size()));
    for (auto& entry : *map) {
        if (keys)
            AppendNew(s, list)->SetString(entry.first.getBuffer(), entry.first.length());
        else
            list->push_back(s, var_ref_t_(entry.second.AssureVar(s)));
    }
    return 0;
}

}  // namespace

int Ops_Map::Format(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    Variant* self = MemberSelf(s, kMapType);
    if (MemberCalled(s, u"size")) {
        var_hash_map_t_* map = ReadMap(self);
        // Asks SharedMapOf and not SharedFromRequest, so the size of a shared map is taken through
        // SharedMapSize during start-up too.
        std::size_t const size = !map ? 0 : SharedMapOf(self) ? SharedMapSize(*map) : map->size();
        if (Variant* result = MemberResult(s)) result->SetInt64(static_cast<long long>(size));
        return 0;
    }
    if (MemberCalled(s, u"get")) return Get(s, self);
    if (MemberCalled(s, u"find")) return Find(s, self);
    if (MemberCalled(s, u"remove")) return Remove(s, self);
    if (MemberCalled(s, u"insert")) return Insert(s, self);
    if (MemberCalled(s, u"keys")) return List(s, self, true);
    if (MemberCalled(s, u"values")) return List(s, self, false);
    return 0;
}

void Ops_Map::AddMembers(var_hash_map_t_& table) {
    // All names lead to the same function, which tells them apart by the called name. A name added
    // here also needs a branch in Format, or calling it does nothing.
    for (UChar const* name : {u"size", u"find", u"get", u"remove", u"insert", u"keys", u"values"})
        AddNativeMember(table, icu::UnicodeString(name), &Ops_Map::Format);
}

}  // namespace orvik
