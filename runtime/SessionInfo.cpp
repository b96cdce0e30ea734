#include "runtime/SessionInfo.h"

#include <strings.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "foundation/osError.h"
#include "runtime/DataOutputFilter.h"
#include "runtime/OPExecState.h"
#include "runtime/PrivateVar.h"
#include "runtime/SessionInfoMaps.h"
#include "value/Variant.h"

namespace orvik {

var_hash_key_t_ const kHTTPHeaderName(u"__http_header__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kTagsName(u"__tags__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kHTMLReplyName(u"__html_reply__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kResultCodeName(u"__result_code__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kResultMessageName(u"__result_message__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kAtEndName(u"_at_end", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kOutputEncodingName(u"__encoding__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kEmailResponseName(u"__email_response__", var_hash_key_t_::Lasting{});

std::map<pthread_t, SessionInfo*>& SessionInfo::sThreadMap() {
    static auto* map = new std::map<pthread_t, SessionInfo*>;
    return *map;
}
osCriticalSection& SessionInfo::sThreadMapLock() {
    static auto* lock = new osCriticalSection;
    return *lock;
}
std::map<int, SessionInfo*>& SessionInfo::sSiteMap() {
    static auto* map = new std::map<int, SessionInfo*>;
    return *map;
}
osCriticalSection& SessionInfo::sSiteMapLock() {
    static auto* lock = new osCriticalSection;
    return *lock;
}

namespace {

// Page output is appended here; reserving it spares ordinary pages any reallocation.
constexpr int32_t kReplyReserve = 0xF000;
constexpr std::size_t kCommandTagBuckets = 193;

// An emptied map keeps the bucket count it grew to, so its next entries would be ordered unlike a
// new map's: one that grew is replaced by a new one. The map must be empty (nothing is released).
void RenewGrownMap(Variant* value) {
    static std::size_t const kFreshBuckets = var_hash_map_t_().bucket_count();
    var_hash_map_t_* map = value && value->type == kMapType ? MapOf(value) : nullptr;
    if (!map || !map->empty() || map->bucket_count() == kFreshBuckets) return;
    value->Init();
    value->SetType(kMapType, nullptr);
}

// A request root's container that something else counts or refers to keeps what the request left in
// it, as it would when the session goes (its content handed to its referrers); the session takes a
// new one.
// `own` counts the session's references to it.
void ReplaceHeldMap(var_ref_t_& ref, int own) {
    Variant* held = ref.Get();
    if (!held || (held->GetRefCount() <= own && !(held->flags.load() & kVarShared) && !held->HasReferrers()))
        return;
    held = ref.Take();
    ref.Set(NewVariant(nullptr), nullptr);
    ref.Get()->SetType(kMapType, nullptr);
    held->Init();
    held->Release(nullptr);
}

// The standard variables in the order CreateStandardVariables makes them.
var_hash_key_t_ const* const kStandardNames[] = {&kHTTPHeaderName, &kTagsName,          &kHTMLReplyName,
                                                 &kResultCodeName, &kResultMessageName, &kAtEndName};
constexpr std::size_t kStandardCount = std::size(kStandardNames);
// A kept page output that grew past this gives its room back.
constexpr int32_t kReplyKeep = 4 * kReplyReserve;

int StandardIndex(icu::UnicodeString const& name) {
    // Every standard name begins with "_": most other names are told apart by their first unit, and
    // the standard ones by their lengths, but two.
    static std::array<int32_t, kStandardCount> const kLengths = [] {
        std::array<int32_t, kStandardCount> lengths{};
        for (std::size_t i = 0; i < kStandardCount; ++i) lengths[i] = kStandardNames[i]->Text().length();
        return lengths;
    }();
    int32_t const n = name.length();
    if (n == 0 || name[0] != u'_') return -1;
    for (std::size_t i = 0; i < kStandardCount; ++i)
        if (kLengths[i] == n && SameSpelling(name, kStandardNames[i]->Text())) return static_cast<int>(i);
    return -1;
}

// The order a new map iterates the standard variables in (by their buckets).
std::array<int, kStandardCount> const& FreshStandardOrder() {
    static std::array<int, kStandardCount> const order = [] {
        std::array<int, kStandardCount> made{};
        var_hash_map_t_ map;
        for (var_hash_key_t_ const* name : kStandardNames) map.insert(*name);
        std::size_t at = 0;
        for (auto it = map.begin(); it != map.end(); ++it) made[at++] = StandardIndex(it->first);
        return made;
    }();
    return order;
}

// A value that only its holder counts and that holds nothing a page hung on it; `flags` are the
// flags it may have.
bool Bare(Variant const* value, std::uint32_t flags) {
    return value->GetRefCount() == 1 && !value->HasReferrers() && !value->dataMembers && !value->tagMembers &&
           !value->typeName && !(value->flags.load() & ~flags);
}

// A standard variable's value that only the map counts and that holds nothing a page hung on it
// but the empty parent a member lookup makes (emptying the value releases it).
bool PlainStandard(Variant const* value, std::uint32_t type) {
    if (!value || value->type != type || value->child || !Bare(value, kVarFrozenType | kVarTextCached))
        return false;
    Variant const* parent = value->ParentLink();
    return !parent ||
           (parent->type == kNullType && parent->child == value && !parent->ParentLink() && Bare(parent, 0));
}

// Under the root's write lock: empties a root's standard variables in place, as new, and erases the
// other entries into `released`, when the map and every standard value are as a page leaves them;
// false (nothing changed) otherwise.
bool KeepStandardVariables(Variant* vars, Variant const* tagMap, std::vector<var_ref_t_>& released) {
    var_hash_map_t_* const map = vars && vars->type == kMapType ? MapOf(vars) : nullptr;
    static std::size_t const kFreshBuckets = var_hash_map_t_().bucket_count();
    if (!map || map->bucket_count() != kFreshBuckets) return false;
    std::array<Variant*, kStandardCount> found{};
    // Kept entries stay where they are, so they must stand as a new map would order them: each
    // entry is the standard name due next, or no standard name.
    std::array<int, kStandardCount> const& order = FreshStandardOrder();
    std::size_t seen = 0;
    // The other entries, found in the same walk: a page leaves a few.
    constexpr std::size_t kNoted = 8;
    std::array<var_hash_map_t_::iterator, kNoted> others;
    std::size_t other = 0;
    for (auto it = map->begin(); it != map->end(); ++it) {
        if (seen < kStandardCount) {
            auto const due = static_cast<std::size_t>(order[seen]);
            if (SameSpelling(it->first, kStandardNames[due]->Text())) {
                found[due] = it->second.Get();
                ++seen;
                continue;
            }
        }
        if (StandardIndex(it->first) >= 0) return false;
        if (other < kNoted) others[other] = it;
        ++other;
    }
    if (seen != kStandardCount) return false;
    constexpr std::uint32_t kTypes[] = {kStringType,  kMapType,    kStringType,
                                        kIntegerType, kStringType, kArrayType};
    for (std::size_t i = 0; i < kStandardCount; ++i)
        if (i != 1 && !PlainStandard(found[i], kTypes[i])) return false;
    if (found[1] != tagMap) return false;
    var_list_t_ const* handlers = found[5]->GetArray();
    if (!handlers || handlers->size() != 0) return false;
    released.reserve(released.size() + other);
    // Erasing an entry leaves the others where they are.
    for (std::size_t i = 0; i < other && i < kNoted; ++i) {
        released.push_back(others[i]->second);
        map->erase(others[i]);
    }
    // More than were noted: a second walk (a map's first entry is a search of its buckets).
    if (map->size() > kStandardCount)
        for (auto it = map->begin(); map->size() > kStandardCount && it != map->end();) {
            auto next = it;
            ++next;
            if (StandardIndex(it->first) < 0) {
                released.push_back(it->second);
                map->erase(it);
            }
            it = next;
        }
    // The page output keeps its room for the next page, up to a bound: emptying it with the value
    // would let go of all but a short text's room.
    std::unique_ptr<icu::UnicodeString> output(std::exchange(found[2]->text, nullptr));
    for (Variant* text : {found[0], found[2], found[4]}) {
        text->Init();
        text->SetType(kStringType, nullptr);
    }
    if (output) {
        if (output->getCapacity() > kReplyKeep)
            icu::UnicodeString().swap(*output);
        else
            output->remove();
        found[2]->text = output.release();
    }
    found[3]->Init();
    found[3]->SetType(kIntegerType, nullptr);
    found[3]->flags |= kVarFrozenType;
    found[4]->flags |= kVarFrozenType;
    return true;
}

char const* NameText(CharBuffer const& name) {
    return name.Data() ? name.Data() : "";
}

}  // namespace

bool CharBufferCaseLess::operator()(CharBuffer const& a, CharBuffer const& b) const {
    return strcasecmp(NameText(a), NameText(b)) < 0;
}

bool CharBufferCaseLess::operator()(CharBuffer const& a, char const* b) const {
    return strcasecmp(NameText(a), b) < 0;
}

bool CharBufferCaseLess::operator()(char const* a, CharBuffer const& b) const {
    return strcasecmp(a, NameText(b)) < 0;
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

SessionInfo::SessionInfo(SessionInfo* parent) : fParent(parent) {
    if (!parent) fUser = std::make_unique<OXUser>();
    try {
        fVariables.Set(NewVariant(nullptr), nullptr);
        fVariables.Get()->SetType(kMapType, nullptr);
        if (!parent) TagMap();
    } catch (...) {
        fTagMap.Remove(nullptr);
        fVariables.Remove(nullptr);
        throw;
    }
    if (parent) parent->AddChildSession(this);
}

std::atomic<std::uint64_t> SessionInfo::sTagChainEpoch{1};

SessionInfo::~SessionInfo() {
    TagChainChanged();
    // A site session made later at the same address is not the one remembered.
    if (IsSiteSession()) SharedMapChanging();
    // A destructor must not throw; and a step that cannot get memory (the snapshot of the private
    // objects, say) must not keep the others from freeing what they hold. What a step could not
    // release is lost.
    auto step = [](auto&& body) {
        try {
            body();
        } catch (...) {
        }
    };
    step([&] { ResetPrivateVars(); });
    step([&] {
        if (Variant* vars = Vars().Get()) vars->Init();
    });
    step([&] { RemoveFromRoot(); });
    step([&] {
        if (fPrivateVars) {
            while (!fPrivateVars->empty()) {
                auto it = fPrivateVars->begin();
                PrivateVar* object = it->second;
                fPrivateVars->erase(it);
                delete object;
            }
            delete fPrivateVars;
            fPrivateVars = nullptr;
        }
    });
    step([&] { DeleteChildren(); });
    step([&] {
        if (fNamedSets) {
            DisposeNamedSets();
            delete fNamedSets;
            fNamedSets = nullptr;
        }
    });
    step([&] { DisposeCurrentSets(); });
    step([&] {
        if (fOutputFilters) {
            DestroyOutputFilters();
            delete fOutputFilters;
            fOutputFilters = nullptr;
        }
    });
    step([&] {
        if (fParent) fParent->RemoveChildSession(this);
    });
    step([&] {
        delete fCommandTags;
        fCommandTags = nullptr;
        fTagMap.Remove(nullptr);
        fVariables.Remove(nullptr);
    });
}

var_ref_t_& SessionInfo::TagMap() const {
    if (!fTagMap.Get()) {
        fTagMap.Set(NewVariant(nullptr), nullptr);
        fTagMap.Get()->SetType(kMapType, nullptr);
        TagChainChanged();
    }
    return fTagMap;
}

// ---------------------------------------------------------------------------------------------
// Site sessions and thread roots

SessionInfo* SessionInfo::GetSiteSession(int site) {
    if (site == -1) {
        SessionInfo* session = GetRootSession(nullptr);
        if (!session) return nullptr;
        while (session->fParent) session = session->fParent;
        return session;
    }
    osCriticalSectionGuard hold(sSiteMapLock());
    SessionInfo*& entry = sSiteMap()[site];
    if (!entry) {
        SessionInfo* made = new SessionInfo(nullptr);
        made->fFlags.fetch_or(kSessionSite, std::memory_order_relaxed);
        made->GuardSharedMaps();
        entry = made;
    }
    return entry;
}

SessionInfo* SessionInfo::FindRootSession(SessionInfo* session) {
    using detail::tRootEpoch;
    if (session) {
        for (; session; session = session->fParent) {
            if (session->IsThreadRoot()) return session;
            if (session->fRootEpoch.load(std::memory_order_relaxed) == tRootEpoch) {
                SessionInfo* hint = session->fRootHint.load(std::memory_order_relaxed);
                if (!hint) return nullptr;
                if (hint->IsThreadRoot()) return hint;
            }
        }
        return nullptr;
    }
    osCriticalSectionGuard hold(sThreadMapLock());
    auto it = sThreadMap().find(pthread_self());
    return it == sThreadMap().end() ? nullptr : it->second;
}

void SessionInfo::KeepRootHint() {
    // A null hint would be trusted as "no root": only a root found is kept.
    SessionInfo* root = fParent ? GetRootSession(fParent) : nullptr;
    if (!root) return;
    fRootHint.store(root, std::memory_order_relaxed);
    fRootEpoch.store(detail::tRootEpoch, std::memory_order_relaxed);
}

SessionInfo* SessionInfo::GetDeepestFirstSession() {
    SessionInfo* s = GetRootSession(nullptr);
    while (s) {
        osCriticalSectionGuard guard(s->GetChildLock());
        if (s->GetChildren().empty()) break;
        s = s->GetChildren().front();
    }
    return s;
}

SessionInfo* SessionInfo::SetToRoot() {
    pthread_t const self = pthread_self();
    {
        osCriticalSectionGuard hold(sThreadMapLock());
        if (sThreadMap().count(self)) {
            std::string message("There is already a root SessionInfo. Thread id ");
            message += std::to_string(static_cast<unsigned long>(self));
            throw osException(message.c_str(), kErrAssertion);
        }
        sThreadMap()[self] = this;
        fThreadID = self;
    }
    ++detail::tRootEpoch;
    try {
        CreateStandardVariables(true);
        auto atEnd = std::make_unique<AtEnd>(this);
        AddPrivateVar("_at_end", atEnd.get());
        atEnd.release();
        if (!fNamedSets) fNamedSets = new NamedActionSets;
    } catch (...) {
        // Never leave the thread registered to a session that is not a root.
        osCriticalSectionGuard hold(sThreadMapLock());
        auto it = sThreadMap().find(self);
        if (it != sThreadMap().end() && it->second == this) sThreadMap().erase(it);
        fThreadID = kNoThread;
        throw;
    }
    fFlags.fetch_or(kSessionThreadRoot, std::memory_order_relaxed);
    return this;
}

void SessionInfo::RemoveFromRoot() {
    if (!IsThreadRoot()) return;
    ResetPrivateVars();
    DisposeNamedSets();
    std::vector<var_ref_t_> released;
    {
        StSessionWriteLock hold(this);
        Variant const* vars = Vars().Get();
        if (vars && vars->type == kMapType) {
            for (var_hash_key_t_ const* name : kStandardNames) MapEraseKeeping(vars, *name, released);
        }
    }
    released.clear();
    // The entry of the thread that registered this session goes, whichever thread removes it: a
    // map entry left behind would point at a deleted session.
    osCriticalSectionGuard hold(sThreadMapLock());
    auto it = sThreadMap().find(fThreadID.load());
    if (it != sThreadMap().end() && it->second == this) sThreadMap().erase(it);
    fFlags.fetch_and(~std::uint32_t(kSessionThreadRoot), std::memory_order_relaxed);
    fThreadID = kNoThread;
}

void SessionInfo::CreateStandardVariables(bool reserveReply) {
    Variant* header = nullptr;
    Variant* reply = nullptr;
    Variant* code = nullptr;
    Variant* message = nullptr;
    Variant* atEnd = nullptr;
    {
        // Only the entries are made under the lock; the values are typed after it is released.
        StSessionWriteLock hold(this);
        Variant const* vars = Vars().Get();
        header = MapFindOrInsert(vars, kHTTPHeaderName)->AssureVar(nullptr);
        MapFindOrInsert(vars, kTagsName)->Assign(TagMap(), nullptr);
        reply = MapFindOrInsert(vars, kHTMLReplyName)->AssureVar(nullptr);
        code = MapFindOrInsert(vars, kResultCodeName)->AssureVar(nullptr);
        message = MapFindOrInsert(vars, kResultMessageName)->AssureVar(nullptr);
        atEnd = MapFindOrInsert(vars, kAtEndName)->AssureVar(nullptr);
    }
    header->SetType(kStringType, nullptr);
    reply->SetType(kStringType, nullptr);
    if (reserveReply) {
        icu::UnicodeString& text = TextOf(reply);
        text.remove();
        text.getBuffer(kReplyReserve);
        text.releaseBuffer(0);
    }
    code->SetType(kIntegerType, nullptr);
    code->flags |= kVarFrozenType;
    message->SetType(kStringType, nullptr);
    message->flags |= kVarFrozenType;
    atEnd->SetType(kArrayType, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Children

void SessionInfo::AddChildSession(SessionInfo* child) {
    if (!child) return;
    // Only the children of roots and sites are read from other threads (see the top of SessionInfo.h);
    // an ordinary session's, those of nested calls, belong to the thread that runs in it.
    if (!IsThreadRoot() && !IsSiteSession()) {
        fChildren.push_back(child);
        if (!child->fParent) {
            child->fParent = this;
            TagChainChanged();
        }
        return;
    }
    osCriticalSectionGuard hold(fChildLock);
    fChildren.push_back(child);
    if (!child->fParent) {
        child->fParent = this;
        TagChainChanged();
    }
}

void SessionInfo::RemoveChildSession(SessionInfo* child) {
    if (IsThreadRoot() || IsSiteSession()) {
        osCriticalSectionGuard hold(fChildLock);
        for (auto it = fChildren.begin(); it != fChildren.end(); ++it) {
            if (*it == child) {
                fChildren.erase(it);
                if (child->fParent == this) {
                    child->fParent = nullptr;
                    TagChainChanged();
                }
                return;
            }
        }
        return;
    }
    // Children of an ordinary session come and go in nested order, so the search starts at the
    // back; it goes on to the front so that a child destroyed out of order is still unlinked.
    for (auto it = fChildren.rbegin(); it != fChildren.rend(); ++it) {
        if (*it == child) {
            fChildren.erase(std::next(it).base());
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Call scopes

namespace {

// Emptied call scopes of this thread, without parent, for the next calls: kept while the thread has
// a root state and freed with it (or at the latest when the thread ends).
constexpr std::size_t kSpareScopeCap = 64;
constexpr std::size_t kSpareScopeVariables = 32;
struct SpareScopes {
    std::vector<SessionInfo*> scopes;
    ~SpareScopes() { Free(); }
    void Free() {
        while (!scopes.empty()) {
            SessionInfo* scope = scopes.back();
            scopes.pop_back();
            delete scope;
        }
    }
};
thread_local SpareScopes tSpareScopes;

// Whether dropping a hold on v can run no code: no value, or a scalar or reference with nothing
// attached, whose last release only clears it.
bool ReleasesQuietly(Variant const* v) {
    if (!v) return true;
    unsigned int const type = v->type;
    return (type == kNullType || type == kBoolType || type == kIntegerType || type == kDecimalType ||
            type == kStringType || type == kReferenceType) &&
           !(v->flags.load(std::memory_order_relaxed) & (kVarShared | kVarNativeRecord)) &&
           !v->customDestructor && !v->parent && !v->dataMembers && !v->tagMembers;
}

}  // namespace

void SessionInfo::FreeSpareCallScopes() {
    tSpareScopes.Free();
}

SessionInfo* SessionInfo::NewCallScope(SessionInfo* parent) {
    std::vector<SessionInfo*>& spare = tSpareScopes.scopes;
    SessionInfo* scope;
    if (!parent || spare.empty()) {
        scope = new SessionInfo(parent);
        scope->SetFlags(kSessionSharesParams);
    } else {
        scope = spare.back();
        spare.pop_back();
        scope->fParent = parent;
        parent->AddChildSession(scope);
    }
    // A scope from an earlier call worked out its first tag map on another chain.
    scope->fTagStartEpoch = 0;
    scope->fRootHint.store(GetRootSession(parent), std::memory_order_relaxed);
    scope->fRootEpoch.store(detail::tRootEpoch, std::memory_order_relaxed);
    return scope;
}

bool SessionInfo::CanBindLazily(std::size_t count) const {
    if (fLazyCount != 0 || count > kLazyBindings || !(GetFlags() & kSessionSharesParams) || !fParent ||
        IsSiteSession())
        return false;
    var_hash_map_t_ const* map = MapOf(fVariables.Get());
    return map && map->empty();
}

void SessionInfo::BindLazily(icu::UnicodeString const& name, Variant* value, OPExecState* state) {
    LazyBinding& slot = fLazy[fLazyCount];
    slot.name = &name;
    slot.value.Set(value, state);
    ++fLazyCount;
}

var_ref_t_* SessionInfo::FindLazyIn(icu::UnicodeString const& name) const {
    for (int i = 0; i < fLazyCount; ++i) {
        icu::UnicodeString const& bound = *fLazy[i].name;
        if (SameSpelling(bound, name) || bound.caseCompare(name, U_FOLD_CASE_DEFAULT) == 0)
            return &fLazy[i].value;
    }
    return nullptr;
}

void SessionInfo::MoveLazyBindings() const {
    var_hash_map_t_* map = MapOf(fVariables.Get());
    if (!map) return;
    // An insertion that throws leaves the bindings in place; moving them again finds the entries made.
    int const count = fLazyCount;
    for (int i = 0; i < count; ++i) map->insert(*fLazy[i].name).first->second.Assign(fLazy[i].value, nullptr);
    // The map counts every value now: letting go of the bindings runs nothing.
    fLazyCount = 0;
    for (int i = 0; i < count; ++i) fLazy[i].value.Remove(nullptr);
}

bool SessionInfo::DropLazyBindings() {
    bool quiet = true;
    for (int i = 0; i < fLazyCount; ++i) quiet = quiet && ReleasesQuietly(fLazy[i].value.Get());
    if (!quiet) return false;
    int const count = fLazyCount;
    fLazyCount = 0;
    for (int i = 0; i < count; ++i) fLazy[i].value.Remove(nullptr);
    return true;
}

bool SessionInfo::IsBareCallScope() const {
    if (GetFlags() != kSessionSharesParams || !fParent || fLazyCount != 0 || fUser || fTagMap.Get() ||
        fCommandTags || fTexts || fNamedSets || fOutputFilters || fShutdown.load() != 0 ||
        fThreadID.load() != kNoThread)
        return false;
    if (fPrivateVars && !fPrivateVars->empty()) return false;
    if (!fChildren.empty() || !fSaved.empty() || !fCurrent.IsEmpty()) return false;
    // Nobody else may see the variables value: it is the next call's. A pooled value keeps its
    // emptied text object, which holds no rendering (no flag says so).
    Variant const* vars = fVariables.Get();
    return vars && vars->type == kMapType && vars->GetRefCount() == 1 && !vars->HasReferrers() &&
           vars->flags.load() == 0 && !vars->parent && !vars->child && !vars->dataMembers &&
           !vars->tagMembers && (!vars->text || vars->text->isEmpty()) && !vars->typeName;
}

void SessionInfo::EndCallScope(SessionInfo* scope) {
    if (!scope) return;
    // Bindings whose release could run code go through the map, released as its entries are.
    if (scope->fLazyCount && !scope->DropLazyBindings()) {
        try {
            scope->MoveLazyBindings();
        } catch (...) {
            delete scope;
            return;
        }
    }
    // A scope that held many variables keeps much room: it goes.
    if (!scope->IsBareCallScope() || MapOf(scope->fVariables.Get())->size() > kSpareScopeVariables) {
        delete scope;
        return;
    }
    try {
        // The values go as they would with the session, the map's rooms stay. Only code run by their
        // release (destroy hooks, a module's callback) could change the scope meanwhile.
        bool quiet = true;
        if (var_hash_map_t_* map = MapOf(scope->fVariables.Get()); map && !map->empty()) {
            for (auto it = map->begin(); quiet && it != map->end(); ++it)
                quiet = ReleasesQuietly(it->second.Get());
            std::uint64_t const removals = MapRemovals();
            map->clear(nullptr);
            // The ended call's own variables, released without running code: no slot of a running
            // state holds one, so the caller's slots need no new look-up.
            if (quiet) ForgetRemovalsSince(removals);
        }
        if ((!quiet && (!scope->IsBareCallScope() || !MapOf(scope->fVariables.Get())->empty())) ||
            !GetThreadState() || tSpareScopes.scopes.size() >= kSpareScopeCap) {
            delete scope;
            return;
        }
        tSpareScopes.scopes.reserve(kSpareScopeCap);
    } catch (...) {
        delete scope;
        return;
    }
    scope->fParent->RemoveChildSession(scope);
    scope->fParent = nullptr;
    tSpareScopes.scopes.push_back(scope);
}

// ---------------------------------------------------------------------------------------------
// Sharing and resetting

void SessionInfo::CopyTo(SessionInfo* dest) const {
    if (!dest || dest == this) return;
    std::vector<std::pair<icu::UnicodeString, var_ref_t_>> shared;
    var_ref_t_ tagMap;
    std::vector<std::pair<CharBuffer, CommandTag*>> commands;
    bool haveCommands = false;
    {
        StSessionReadLock hold(this);
        if (var_hash_map_t_* map = MapOf(Vars().Get())) {
            for (auto it = map->begin(); it != map->end(); ++it) {
                icu::UnicodeString const& name = it->first;
                // Exact comparison: a name that differs only in case is copied.
                if (name == kHTTPHeaderName.Text() || name == kHTMLReplyName.Text() ||
                    name == kTagsName.Text() || name == u"__parent_context__")
                    continue;
                shared.emplace_back(name, it->second);
            }
        }
        tagMap = TagMap();
        if (fCommandTags) {
            haveCommands = true;
            commands.assign(fCommandTags->begin(), fCommandTags->end());
        }
    }
    var_ref_t_ oldTagMap;
    {
        StSessionWriteLock hold(dest);
        Variant const* vars = dest->Vars().Get();
        for (auto& [name, ref] : shared)
            if (var_ref_t_* entry = MapFindOrInsert(vars, name)) entry->Assign(ref, nullptr);
        oldTagMap = dest->fTagMap;
        dest->fTagMap.Assign(tagMap, nullptr);
        TagChainChanged();
        if (haveCommands && dest->fCommandTags != fCommandTags) {
            if (!dest->fCommandTags) dest->fCommandTags = new CommandTagMap(kCommandTagBuckets);
            dest->fCommandTags->clear();
            dest->fCommandTags->insert(commands.begin(), commands.end());
        }
    }
}

void SessionInfo::ResetVariables() {
    DisposeNamedSets();
    ResetPrivateVars();
    if (fOutputFilters) DestroyOutputFilters();
    if (IsThreadRoot()) {
        ReplaceHeldMap(Vars(), 1);
        // The standard variable "__tags__" counts the tag map too.
        var_ref_t_ const* tags = MapFind(Vars().Get(), kTagsName);
        if (fTagMap.Get()) ReplaceHeldMap(fTagMap, tags && tags->Get() == fTagMap.Get() ? 2 : 1);
    }
    // Room for the released values is made once their count is known: a page may leave none.
    std::vector<var_ref_t_> released;
    bool kept = false;
    {
        StSessionWriteLock hold(this);
        // A root's standard variables that hold only what a page leaves in them are emptied in place.
        kept = IsThreadRoot() && KeepStandardVariables(Vars().Get(), fTagMap.Get(), released);
        if (!kept) MapClearKeeping(Vars().Get(), released);
        MapClearKeeping(fTagMap.Get(), released);
        if (!kept) RenewGrownMap(Vars().Get());
        RenewGrownMap(fTagMap.Get());
    }
    released.clear();
    // Values that were not maps yet become empty maps (a type change runs no script here: the
    // values were emptied above).
    if (Vars().Get()->type != kMapType) Vars().Get()->SetType(kMapType, nullptr);
    if (fTagMap.Get() && fTagMap.Get()->type != kMapType) fTagMap.Get()->SetType(kMapType, nullptr);
    if (IsThreadRoot()) {
        if (!kept) {
            CreateStandardVariables(false);
            FoundVar const atEnd = FindVarDeep(kAtEndName);
            if (var_list_t_* list = atEnd ? const_cast<var_list_t_*>(atEnd->GetArray()) : nullptr)
                if (list->size() > 0) list->clear(GetInnermostExecState());
        }
        if (!fNamedSets) fNamedSets = new NamedActionSets;
    }
    // A map made anew above is guarded again.
    if (IsSiteSession()) GuardSharedMaps();
}

void SessionInfo::GuardSharedMaps() {
    // New maps: nothing remembered of the old ones holds.
    SharedMapChanging();
    for (Variant* map : {Vars().Get(), TagMap().Get()}) {
        if (var_hash_map_t_* payload = MapOf(map)) payload->SetSharedGuard(&fContainerLock);
        map->flags.fetch_or(kVarFrozenType);
    }
}

void SessionInfo::DropPageVariables() {
    SessionInfo* root = ResultSession();
    for (;;) {
        var_ref_t_ held;
        {
            StSessionWriteLock hold(root);
            var_hash_map_t_* map = MapOf(root->Vars().Get());
            if (!map) return;
            auto it = map->begin();
            while (it != map->end() && StandardIndex(it->first) >= 0) ++it;
            if (it == map->end()) return;
            held.Adopt(it->second.Take());
            map->erase(it);
        }
        // Released outside the lock, as every erased value is.
        held.Remove(nullptr);
    }
}

void SessionInfo::Reset() {
    ResetVariables();
    if (fUser) fUser->Clear();
    DisposeCurrentSets();
    ResetRequestTexts();
}

void SessionInfo::ResetRequestTexts() {
    fShutdown.store(0, std::memory_order_release);
    if (fTexts) {
        fTexts->query.Reset();
        fTexts->body.Reset();
        fTexts->path.Reset();
        fTexts->cookies.Reset();
        fTexts->contentType.Reset();
    }
}

void SessionInfo::DeleteChildren() {
    for (;;) {
        SessionInfo* child = nullptr;
        {
            osCriticalSectionGuard hold(fChildLock);
            if (fChildren.empty()) break;
            child = fChildren.front();
            fChildren.erase(fChildren.begin());
            if (child->fParent == this) child->fParent = nullptr;
        }
        delete child;
    }
}

void SessionInfo::ResetRequestRoot() {
    ResetVariables();
    if (fUser) fUser->Clear();
    RecycleCurrentSets();
    ResetRequestTexts();
    DeleteChildren();
    delete fCommandTags;
    fCommandTags = nullptr;
    fSaved.clear();
    fFlags.fetch_and(kSessionThreadRoot, std::memory_order_relaxed);
}

void SessionInfo::DestroyOutputFilters() {
    OutputFilterList filters;
    filters.swap(*fOutputFilters);
    for (DataOutputFilter* filter : filters) delete filter;
}

}  // namespace orvik
