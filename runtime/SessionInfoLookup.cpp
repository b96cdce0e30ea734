// Lookups up the parent chain, the request's results in the thread root, private objects and
// output filters of a request context.

#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "compiler/CompilerServices.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/CallSiteLookup.h"
#include "runtime/CounterLookup.h"
#include "runtime/DataOutputFilter.h"
#include "runtime/PrivateVar.h"
#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "value/SharedMap.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr std::size_t kCommandTagBuckets = 193;

// Storing a result can itself be refused (a frozen value), and a refusal stores a result again:
// the nested store is dropped instead of recursing.
thread_local int tSettingCode = 0;
thread_local int tSettingMessage = 0;

class ReentryGuard {
public:
    explicit ReentryGuard(int& depth) : fDepth(depth) { ++fDepth; }
    ~ReentryGuard() { --fDepth; }
    bool Nested() const { return fDepth > 1; }

private:
    int& fDepth;
};

UChar const kEmptyText[] = {0};

// Whether a private object's name is "_at_end" in any letter case, as the map compares its names:
// asked twice a request, without a call.
bool IsAtEndName(CharBuffer const& name) {
    static constexpr char kName[] = "_at_end";
    if (name.Length() != static_cast<int>(sizeof kName - 1)) return false;
    char const* const units = name.Data();
    for (std::size_t i = 0; i + 1 < sizeof kName; ++i) {
        char c = units[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

// What a lasting name (var_hash_key_t_::Lasting) found in one of a site session's maps, with the
// shared maps' count read under the map's guard: while the count stays, no entry came or went and no
// value was replaced in any shared map (each takes the guard exclusively), so the name is still
// missing, or its entry still holds the value found, without the guard taken again. The value is
// counted, and read anew at each use: a value changed in place is seen.
struct SiteLookup {
    SessionInfo const* site = nullptr;
    void const* map = nullptr;  // the session's handle of the map
    void const* name = nullptr;
    std::uint64_t generation = 0;  // the count starts at 1: an empty slot answers nothing
    var_ref_t_ value;              // none: the name was missing
};
// In pairs: two names a request asks after whose slots meet (which depends on where the linker put
// them) take both places of the pair instead of pushing each other out on every request.
constexpr std::size_t kSiteLookupsByName = 16;
thread_local SiteLookup tSiteLookupsByName[kSiteLookupsByName];
thread_local unsigned char tSiteLookupTaken[kSiteLookupsByName / 2];  // per pair: the place a new name takes

// The slot that holds this lookup, or the one it is to be remembered in.
SiteLookup& SiteLookupOf(SessionInfo const* site, void const* map, void const* name) {
    std::uintptr_t const h =
        reinterpret_cast<std::uintptr_t>(name) ^ (reinterpret_cast<std::uintptr_t>(map) >> 4);
    std::size_t const pair = (h ^ (h >> 5) ^ (h >> 11)) % (kSiteLookupsByName / 2);
    SiteLookup* const slots = &tSiteLookupsByName[2 * pair];
    for (unsigned way = 0; way < 2; ++way) {
        if (slots[way].name == name && slots[way].map == map && slots[way].site == site) {
            tSiteLookupTaken[pair] = static_cast<unsigned char>(1 - way);
            return slots[way];
        }
    }
    unsigned const way = tSiteLookupTaken[pair];
    tSiteLookupTaken[pair] = static_cast<unsigned char>(1 - way);
    return slots[way];
}

// Under the map's read guard: the slot takes what was found (null: missing). What it held before is
// handed to `previous`, to be released after the guard is let go (releasing may run code).
void RememberSiteLookup(SiteLookup& slot, SessionInfo const* site, void const* map, void const* name,
                        Variant* value, var_ref_t_& previous) {
    previous.Adopt(slot.value.Take());
    if (value) slot.value.Set(value, nullptr);
    slot.site = site;
    slot.map = map;
    slot.name = name;
    slot.generation = SharedMapGeneration();
}

// What FindStandardEntry found last on this thread, per name.
struct StandardFound {
    void const* map = nullptr;
    std::uint64_t version = 0;    // never 0 once stored
    var_ref_t_* entry = nullptr;  // null: missing
    std::size_t count = 0;        // the map's entries when found missing
};
thread_local StandardFound tStandardFound[static_cast<unsigned>(StandardEntry::kCount)];

var_hash_key_t_ const& StandardName(StandardEntry which) {
    static var_hash_key_t_ const* const kNames[] = {
        &kHTTPHeaderName, &kHTMLReplyName,      &kResultCodeName,   &kResultMessageName,
        &kAtEndName,      &kOutputEncodingName, &kEmailResponseName};
    static_assert(std::size(kNames) == static_cast<unsigned>(StandardEntry::kCount));
    return *kNames[static_cast<unsigned>(which)];
}

}  // namespace

var_ref_t_* FindStandardEntry(var_hash_map_t_* map, StandardEntry which, bool insert) {
    if (!map) return nullptr;
    StandardFound& last = tStandardFound[static_cast<unsigned>(which)];
    if (last.map == map && last.version == map->Version() &&
        (last.entry || (!insert && last.count == map->size())))
        return last.entry;
    var_hash_key_t_ const& name = StandardName(which);
    var_ref_t_* entry = nullptr;
    if (insert) {
        entry = &map->insert(name).first->second;
    } else {
        auto const it = map->find(name);
        if (it == map->end()) {
            last = StandardFound{map, map->Versioned(), nullptr, map->size()};
            return nullptr;
        }
        entry = &it->second;
    }
    // The version after the insertion: one that grew the map moved it.
    last = StandardFound{map, map->Versioned(), entry, 0};
    return entry;
}

// ---------------------------------------------------------------------------------------------
// Entries of one session's maps

template <class Key>
Variant* SessionInfo::FindKey(var_ref_t_ const& mapRef, Key const& name, bool create, bool& found) const {
    {
        StSessionReadLock hold(this);
        var_ref_t_* entry = MapFind(mapRef.Get(), name);
        found = entry != nullptr;
        if (!entry) return nullptr;
        if (entry->Get() || !create) return entry->Get();
    }
    StSessionWriteLock hold(this);
    var_ref_t_* entry = MapFind(mapRef.Get(), name);
    found = entry != nullptr;
    return entry ? entry->AssureVar(nullptr) : nullptr;
}

template <class Key>
FoundVar SessionInfo::HoldKey(var_ref_t_ const& mapRef, Key const& name, bool create, bool& found) const {
    SiteLookup* last = nullptr;
    if constexpr (std::is_same_v<Key, var_hash_key_t_>) {
        if (name.IsLasting() && IsSiteSession()) {
            last = &SiteLookupOf(this, &mapRef, &name);
            if (last->name == &name && last->map == &mapRef && last->site == this &&
                last->generation == SharedMapGeneration()) {
                found = last->value.Get() != nullptr;
                return found ? FoundVar(last->value) : FoundVar();
            }
        }
    }
    // Let go of after the guard (declared before it).
    var_ref_t_ previous;
    {
        StSessionReadLock hold(this);
        var_ref_t_* entry = MapFind(mapRef.Get(), name);
        found = entry != nullptr;
        // No writer holds the guard: the count read here stands for the entries read here. An entry
        // without a value is not remembered.
        if (!entry) {
            if (last) RememberSiteLookup(*last, this, &mapRef, &name, nullptr, previous);
            return FoundVar();
        }
        if (entry->Get() || !create) {
            if (last && entry->Get()) RememberSiteLookup(*last, this, &mapRef, &name, entry->Get(), previous);
            return FoundVar(*entry);
        }
    }
    StSessionWriteLock hold(this);
    var_ref_t_* entry = MapFind(mapRef.Get(), name);
    found = entry != nullptr;
    if (!entry) return FoundVar();
    entry->AssureVar(nullptr);
    return FoundVar(*entry);
}

template <class Key>
Variant* SessionInfo::EnsureKey(var_ref_t_ const& mapRef, Key const& name) {
    bool found = false;
    if (Variant* value = FindKey(mapRef, name, true, found)) return value;
    StSessionWriteLock hold(this);
    var_ref_t_* entry = MapFindOrInsert(mapRef.Get(), name);
    return entry ? entry->AssureVar(nullptr) : nullptr;
}

Variant* SessionInfo::FindIn(var_ref_t_ const& mapRef, icu::UnicodeString const& name, bool create,
                             bool& found) const {
    return FindKey(mapRef, name, create, found);
}

Variant* SessionInfo::FindIn(var_ref_t_ const& mapRef, var_hash_key_t_ const& name, bool create,
                             bool& found) const {
    return FindKey(mapRef, name, create, found);
}

Variant* SessionInfo::EnsureIn(var_ref_t_ const& mapRef, icu::UnicodeString const& name) {
    return EnsureKey(mapRef, name);
}

Variant* SessionInfo::EnsureIn(var_ref_t_ const& mapRef, var_hash_key_t_ const& name) {
    return EnsureKey(mapRef, name);
}

// ---------------------------------------------------------------------------------------------
// Variables and tags

// A site session's variables are held counted: other requests replace them meanwhile.
template <class Key>
FoundVar SessionInfo::FindVarDeepKey(Key const& name) {
    for (SessionInfo* session = this; session; session = session->fParent) {
        bool found = false;
        if (session->IsSiteSession()) {
            FoundVar held = session->HoldKey(session->Vars(), name, true, found);
            if (found) return held;
            continue;
        }
        Variant* value = session->FindKey(session->Vars(), name, true, found);
        if (found) return FoundVar(value);
    }
    return FoundVar();
}

// The session's own entry without a value answers none; the ancestors' are made as above.
template <class Key>
FoundVar SessionInfo::FindVarDeepKey(Key const& name) const {
    bool found = false;
    if (IsSiteSession()) {
        FoundVar held = HoldKey(Vars(), name, false, found);
        if (found) return held;
    } else {
        Variant* value = FindKey(Vars(), name, false, found);
        if (found) return FoundVar(value);
    }
    return fParent ? fParent->FindVarDeepKey(name) : FoundVar();
}

FoundVar SessionInfo::FindOwnVar(var_hash_key_t_ const& name, bool& found) const {
    if (IsSiteSession()) return HoldKey(Vars(), name, false, found);
    return FoundVar(FindKey(Vars(), name, false, found));
}

FoundVar SessionInfo::FindVarDeep(icu::UnicodeString const& name) {
    return FindVarDeepKey(name);
}

FoundVar SessionInfo::FindVarDeep(icu::UnicodeString const& name) const {
    return FindVarDeepKey(name);
}

FoundVar SessionInfo::FindVarDeep(var_hash_key_t_ const& name) {
    return FindVarDeepKey(name);
}

FoundVar SessionInfo::FindVarDeep(var_hash_key_t_ const& name) const {
    return FindVarDeepKey(name);
}

FoundVar SessionInfo::FindStandardDeep(StandardEntry which) {
    var_hash_map_t_* const map = IsSiteSession() ? nullptr : MapOf(Vars().Get());
    // Missing here: the walk goes on from the parent, as FindVarDeepKey's would.
    if (map && !map->SharedGuard() && !FindStandardEntry(map, which, false))
        return fParent ? fParent->FindVarDeep(StandardName(which)) : FoundVar();
    return FindVarDeep(StandardName(which));
}

SessionInfo const* SessionInfo::TagStart() const {
    // A site session's map is read under its lock only; it always has one.
    if (IsSiteSession() || fTagMap.Get()) return this;
    std::uint64_t const epoch = sTagChainEpoch.load(std::memory_order_relaxed);
    if (fTagStartEpoch == epoch) return fTagStart;
    SessionInfo const* start = fParent;
    while (start && !start->IsSiteSession() && !start->fTagMap.Get()) {
        if (start->fTagStartEpoch == epoch) {
            start = start->fTagStart;
            break;
        }
        start = start->fParent;
    }
    fTagStart = start;
    fTagStartEpoch = epoch;
    return start;
}

template <class Read>
auto SessionInfo::ReadTagDeep(icu::UnicodeString const& name, Read&& read) const {
    // Sessions without a tag map are passed over.
    for (SessionInfo const* session = TagStart(); session;
         session = session->fParent ? session->fParent->TagStart() : nullptr) {
        // The other maps belong to this thread.
        if (!session->IsSiteSession()) {
            var_hash_map_t_ const* map = MapOf(session->fTagMap.Get());
            if (!map || map->empty()) continue;
        }
        StSessionReadLock hold(session);
        if (var_ref_t_ const* entry = MapFind(session->fTagMap.Get(), name)) return read(entry);
    }
    return read(nullptr);
}

var_ref_t_ SessionInfo::FindSubstitutionTagDeep(icu::UnicodeString const& name) const {
    // Counted before the lock goes: another thread may replace or remove a site's tag.
    return ReadTagDeep(name, [](var_ref_t_ const* entry) { return entry ? *entry : var_ref_t_(); });
}

namespace {

// What a call site found last on this thread in a site session's tag map. The tag is counted: one
// that another thread replaces or removes meanwhile stays valid until the site looks again.
struct SiteTagLookup {
    void const* site = nullptr;
    SessionInfo const* owner = nullptr;
    std::uint64_t generation = 0;  // 0: nothing remembered
    var_ref_t_ tag;
    icu::UnicodeString name;
};
constexpr std::size_t kSiteTagLookups = 64;
thread_local SiteTagLookup tSiteTagLookups[kSiteTagLookups];

}  // namespace

Variant* SessionInfo::FindSiteTagAt(icu::UnicodeString const& name, Variant* site,
                                    std::uint64_t* read) const {
    SiteTagLookup& last = tSiteTagLookups[CallSiteSlot(site, kSiteTagLookups)];
    if (read) *read = 0;
    if (last.site == site && last.owner == this && last.generation == SharedMapGeneration() &&
        SameSpelling(last.name, name)) {
        if (read) *read = last.generation;
        return last.tag.Get();
    }
    var_ref_t_ found;
    std::uint64_t generation = 0;
    bool here = false;
    {
        StSessionReadLock hold(this);
        // No writer holds the guard: the count read here stands for the entries read here.
        generation = SharedMapGeneration();
        if (var_ref_t_* entry = MapFind(fTagMap.Get(), name)) {
            here = true;
            found.Set(entry->Get(), nullptr);
        }
    }
    // Not here: the maps above (a site session has none), looked at with this lock let go.
    if (!here) return fParent ? fParent->FindSubstitutionTagAt(name, site) : nullptr;
    // What the slot held goes after the slot holds the new answer: releasing may run code that
    // looks tags up again.
    var_ref_t_ previous;
    previous.Adopt(last.tag.Take());
    last.tag.Adopt(found.Take());
    last.site = site;
    last.owner = this;
    last.generation = generation;
    last.name = name;
    Variant* tag = last.tag.Get();
    previous.Remove(nullptr);
    if (read) *read = generation;
    return tag;
}

void SessionInfo::ForgetSiteTags() {
    for (SiteLookup& last : tSiteLookupsByName) {
        var_ref_t_ held;
        held.Adopt(last.value.Take());
        last.site = nullptr;
        last.map = nullptr;
        last.name = nullptr;
        last.generation = 0;
        held.Remove(nullptr);
    }
    for (SiteTagLookup& last : tSiteTagLookups) {
        last.site = nullptr;
        last.owner = nullptr;
        last.generation = 0;
        last.tag.Remove(nullptr);
    }
    for (CallSiteLookup& last : tSiteLookups) {
        Variant* const site = last.site;
        last = CallSiteLookup{};
        if (site) site->Release(nullptr);
    }
    for (AboveLookup& last : tAboveLookups) {
        AboveLookup const held = last;
        last = AboveLookup{};
        if (held.tag) held.tag->Release(nullptr);
        if (held.site) held.site->Release(nullptr);
    }
}

Variant* SessionInfo::FindSubstitutionTagAt(icu::UnicodeString const& name, Variant* site) const {
    SessionInfo const* owner = TagStart();
    if (!owner) return nullptr;
    if (owner->IsSiteSession()) return owner->FindSiteTagAt(name, site);
    // The tag maps above, as FindSubstitutionTagDeep walks them, up to a site session's.
    auto above = [&name, site, owner]() -> Variant* {
        for (SessionInfo const* up = owner->fParent ? owner->fParent->TagStart() : nullptr; up;
             up = up->fParent ? up->fParent->TagStart() : nullptr) {
            if (up->IsSiteSession()) return up->FindSiteTagAt(name, site);
            if (var_ref_t_* entry = MapFind(up->fTagMap.Get(), name)) return entry->Get();
        }
        return nullptr;
    };
    var_hash_map_t_* map = MapOf(owner->fTagMap.Get());
    if (!map) return above();
    CallSiteLookup& last = tSiteLookups[CallSiteSlot(site, kSiteLookups)];
    if (SiteHolds(last, site, owner, map)) return last.handle->Get();
    std::uint64_t const version = map->Version();
    std::uint64_t const epoch = sTagChainEpoch.load(std::memory_order_relaxed);
    AboveLookup& remembered = tAboveLookups[CallSiteSlot(site, kAboveLookups)];
    if (AboveHolds(remembered, site, owner, map, epoch)) return remembered.tag;
    auto it = map->find(name);
    if (it == map->end()) {
        // The first map above, when it is a site session's, answers for a name that cannot change.
        SessionInfo const* up = owner->fParent ? owner->fParent->TagStart() : nullptr;
        if (!up || !up->IsSiteSession() || !(site->flags.load(std::memory_order_relaxed) & kVarFrozenValue))
            return above();
        std::uint64_t generation = 0;
        Variant* const tag = up->FindSiteTagAt(name, site, &generation);
        // A map without versions that holds keys could lose one unseen: AboveHolds never takes that.
        if (!tag || generation == 0 || (version == 0 && map->size() != 0)) return tag;
        // What the slot held goes after the slot holds the new answer: releasing may run code.
        AboveLookup const previous = remembered;
        site->Retain();
        tag->Retain();
        remembered = AboveLookup{site, owner, map, version, map->size(), epoch, generation, tag};
        if (previous.tag) previous.tag->Release(nullptr);
        if (previous.site) previous.site->Release(nullptr);
        return tag;
    }
    // Only a key spelt as asked (another spelling may find another entry once the map changes), and
    // only for a name that cannot change.
    if (version != 0 && SameSpelling(it->first, name) &&
        (site->flags.load(std::memory_order_relaxed) & kVarFrozenValue)) {
        // What the slot held goes after the slot holds the new answer: nothing may find it half made.
        Variant* const previous = last.site;
        if (previous != site) site->Retain();
        last = CallSiteLookup{site, owner, map, version, &it->second};
        if (previous && previous != site) previous->Release(nullptr);
    }
    return it->second.Get();
}

unsigned int RegisteredTagFlags(SessionInfo* session, icu::UnicodeString const& name) {
    return session ? session->SubstitutionTagFlagsDeep(name) : 0;
}

unsigned int SessionInfo::SubstitutionTagFlagsDeep(icu::UnicodeString const& name) const {
    // Read before the map's lock is let go: another thread may remove the tag right after.
    return ReadTagDeep(name, [](var_ref_t_ const* entry) -> unsigned int {
        Variant const* tag = entry ? entry->Get() : nullptr;
        var_code_t_ const* code = tag ? tag->GetCode() : nullptr;
        return code ? code->flags : 0;
    });
}

CommandTagMap* SessionInfo::GetCommandTagRegistry() const {
    {
        StSessionReadLock hold(this);
        if (fCommandTags) return fCommandTags;
    }
    StSessionWriteLock hold(this);
    if (!fCommandTags) fCommandTags = new CommandTagMap(kCommandTagBuckets);
    return fCommandTags;
}

CommandTagMap* SessionInfo::GetCommandTagRegistry() {
    return static_cast<SessionInfo const*>(this)->GetCommandTagRegistry();
}

CommandTag* SessionInfo::FindCommandTagDeep(CharBuffer const& name) const {
    SessionInfo const* top = this;
    while (top->fParent) top = top->fParent;
    CommandTagMap* map = top->GetCommandTagRegistry();
    StSessionReadLock hold(top);
    auto it = map->find(name);
    return it == map->end() ? nullptr : it->second;
}

int SessionInfo::GetLooperCount(icu::UnicodeString const& name) const {
    FoundVar const stack = FindVarDeep(name);
    return InnermostCount(stack.Get());
}

int SessionInfo::LooperCountFound(var_hash_map_t_* map, UChar const* constant) const {
    icu::UnicodeString const name(true, constant, -1);
    if (!map) return GetLooperCount(name);
    auto it = map->find(name);
    // Not among the session's own variables: the parents' may hold it.
    if (it == map->end()) return GetLooperCount(name);
    CounterLookup(constant).Remember(constant, this, map, &it->second);
    return InnermostCount(it->second.Get());
}

// ---------------------------------------------------------------------------------------------
// The request's output and results

SessionInfo* SessionInfo::ResultSession() const {
    SessionInfo* self = const_cast<SessionInfo*>(this);
    SessionInfo* root = GetRootSession(self);
    return root ? root : self;
}

icu::UnicodeString* SessionInfo::GetHTMLReply() {
    Variant* value = GetHTMLReplyValue();
    if (!value) return nullptr;
    // A plain string without a parent is no bytes value: asking would only make it the empty parent
    // that asking after a type makes.
    if (!(value->type == kStringType && !value->ParentLink()) && value->IsA(kBytesTypeName)) {
        value->SetType(kStringType, nullptr);
        TextOf(value).remove();
    }
    return &TextOf(value);
}

Variant* SessionInfo::GetHTMLReplyValue() {
    return ResultSession()->EnsureStandard(kHTMLReplyName, StandardEntry::kHTMLReply);
}

icu::UnicodeString* SessionInfo::GetHTTPHeader() {
    Variant* value = ResultSession()->EnsureStandard(kHTTPHeaderName, StandardEntry::kHTTPHeader);
    return value ? &TextOf(value) : nullptr;
}

Variant* SessionInfo::EnsureStandard(var_hash_key_t_ const& name, StandardEntry which) {
    if (IsSiteSession()) return EnsureIn(Vars(), name);
    var_ref_t_* entry = FindStandardEntry(MapOf(Vars().Get()), which, true);
    return entry ? entry->AssureVar(nullptr) : nullptr;
}

Variant* SessionInfo::FindStandard(var_hash_key_t_ const& name, StandardEntry which) const {
    if (IsSiteSession()) {
        bool found = false;
        return FindIn(Vars(), name, false, found);
    }
    var_ref_t_ const* entry = FindStandardEntry(MapOf(Vars().Get()), which, false);
    return entry ? entry->Get() : nullptr;
}

int SessionInfo::GetResultCode() const {
    Variant const* value = ResultSession()->FindStandard(kResultCodeName, StandardEntry::kResultCode);
    if (!value) return 0;
    return static_cast<int>(static_cast<std::uint32_t>(value->GetInt64()));
}

// Both setters are called on failure paths, out of memory among them: without room for the entry
// or its text the result stays as it was, and nothing is thrown.
void SessionInfo::SetResultCode(int code) {
    ReentryGuard guard(tSettingCode);
    if (guard.Nested()) return;
    try {
        if (Variant* value = ResultSession()->EnsureStandard(kResultCodeName, StandardEntry::kResultCode))
            value->SetInt64(code);
    } catch (std::bad_alloc const&) {
    }
}

UChar const* SessionInfo::GetResultMessage() const {
    Variant* value = ResultSession()->FindStandard(kResultMessageName, StandardEntry::kResultMessage);
    if (!value) return kEmptyText;
    icu::UnicodeString& text = TextOf(value);
    if (text.isEmpty()) return osGetErrorMessage(GetResultCode());
    return text.getTerminatedBuffer();
}

void SessionInfo::SetResultMessage(UChar const* text) {
    ReentryGuard guard(tSettingMessage);
    if (guard.Nested()) return;
    try {
        if (Variant* value =
                ResultSession()->EnsureStandard(kResultMessageName, StandardEntry::kResultMessage))
            value->SetString(text ? text : kEmptyText, -1);
    } catch (std::bad_alloc const&) {
    }
}

// ---------------------------------------------------------------------------------------------
// Private objects and output filters

PrivateVar* SessionInfo::GetPrivateVar(char const* name, bool deep) {
    if (fPrivateVars) {
        auto it = fPrivateVars->find(name ? name : "");
        if (it != fPrivateVars->end()) return it->second;
    }
    return deep && fParent ? fParent->GetPrivateVar(name, true) : nullptr;
}

void SessionInfo::AddPrivateVar(char const* name, PrivateVar* object) {
    if (!fPrivateVars) fPrivateVars = new PrivateVarMap;
    char const* const text = name ? name : "";
    auto it = fPrivateVars->lower_bound(text);
    if (it == fPrivateVars->end() || fPrivateVars->key_comp()(text, it->first)) {
        fPrivateVars->emplace_hint(it, CharBuffer(text, -1), object);
        return;
    }
    // Stored before the old object goes: its destructor may run script code that looks here.
    PrivateVar* old = it->second;
    it->second = object;
    if (old != object) delete old;
}

// The session's own "_at_end" runner under its name, when destroying it now would run nothing.
bool SessionInfo::IsIdleRunner(PrivateVarMap::value_type const& entry) const {
    // The class is final: its exact type is the test, without a search of the class tree.
    PrivateVar const* const object = entry.second;
    auto const* runner =
        object && typeid(*object) == typeid(AtEnd) ? static_cast<AtEnd const*>(object) : nullptr;
    return runner && runner->Session() == this && IsAtEndName(entry.first) && runner->HasNothingToRun();
}

void SessionInfo::ResetPrivateVars() {
    if (!fPrivateVars) return;
    // A root's usual only object is its "_at_end" runner with nothing listed: destroying it would run
    // nothing, and it would be made again at once.
    if (IsThreadRoot() && fPrivateVars->size() == 1 && IsIdleRunner(*fPrivateVars->begin())) return;
    // Destructors may run script code that adds, replaces or looks up private objects, so the
    // objects are taken from a snapshot, each unlinked just before it is destroyed; one replaced
    // or removed meanwhile was destroyed by whoever did that. The names are looked up by their
    // text, as the map compares them.
    using Entry = std::pair<std::string, PrivateVar*>;
    // A root holds a few as a rule: their snapshot takes no room of its own.
    constexpr std::size_t kFew = 4;
    Entry few[kFew];
    std::vector<Entry> many;
    std::span<Entry> objects(few, fPrivateVars->size() <= kFew ? fPrivateVars->size() : 0);
    if (fPrivateVars->size() > kFew) {
        many.resize(fPrivateVars->size());
        objects = many;
    }
    std::size_t n = 0;
    for (auto const& [name, object] : *fPrivateVars) objects[n++] = {name.Data() ? name.Data() : "", object};
    // A root's runner that has nothing to run at its turn is unlinked as the others are, but kept
    // to be linked again in place of a new one.
    PrivateVarMap::node_type idle;
    for (auto& [name, object] : objects) {
        auto it = fPrivateVars->find(name.c_str());
        if (it == fPrivateVars->end() || it->second != object) continue;
        if (!idle && IsThreadRoot() && IsIdleRunner(*it)) {
            idle = fPrivateVars->extract(it);
            continue;
        }
        fPrivateVars->erase(it);
        delete object;
    }
    if (!IsThreadRoot()) {
        // Let go as it would have been at its turn, when it had nothing to run.
        if (idle) AtEnd::Discard(static_cast<AtEnd*>(idle.mapped()));
        return;
    }
    if (!idle) {
        AddPrivateVar("_at_end", new AtEnd(this));
        return;
    }
    // A destructor may have added one of the name meanwhile: it is replaced, as by a new runner.
    auto const inserted = fPrivateVars->insert(std::move(idle));
    if (!inserted.inserted) AddPrivateVar("_at_end", inserted.node.mapped());
}

OutputFilterList& SessionInfo::GetOutputFilters() {
    if (!fOutputFilters) fOutputFilters = new OutputFilterList;
    return *fOutputFilters;
}

}  // namespace orvik
