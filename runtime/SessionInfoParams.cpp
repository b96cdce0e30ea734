// The action sets of a request context: current and named parameter and result sets, swaps, disposal
// and the connection a data-source module keeps open across actions.
#include <set>
#include <typeinfo>
#include <utility>

#include "foundation/osLogHook.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/DataSourceModules.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The session whose kept connection is being closed on this thread: a module that changes the
// connection while it closes it must not start another close.
thread_local SessionInfo const* tClosingConnection = nullptr;

class ClosingGuard {
public:
    explicit ClosingGuard(SessionInfo const* session) : fPrevious(tClosingConnection) {
        tClosingConnection = session;
    }
    ~ClosingGuard() { tClosingConnection = fPrevious; }
    ClosingGuard(ClosingGuard const&) = delete;
    ClosingGuard& operator=(ClosingGuard const&) = delete;

private:
    SessionInfo const* fPrevious;
};

bool SameSets(InlineResults const& a, InlineResults const& b) {
    return a.fOutput == b.fOutput && a.fInput == b.fInput && a.fDataSource == b.fDataSource &&
           a.fDatabase == b.fDatabase && a.fTable == b.fTable && a.fHost == b.fHost &&
           a.fConnection == b.fConnection && a.fDSFunc == b.fDSFunc;
}

bool HasName(UChar const* name) {
    return name && *name;
}

WebInputParams* InputOf(Variant const* value) {
    return value && value->type == kDBInputType ? static_cast<WebInputParams*>(value->value.payload)
                                                : nullptr;
}

Variant* Counted(Variant* value) {
    if (value) value->Retain();
    return value;
}

// A parameter set for `session` from the installed factory, as a counted 'Inpt' value; null
// (logged) without a factory.
Variant* NewInputValue(SessionInfo* session) {
    WebInputParams::Creator creator = WebInputParams::sWebInputParamsCreator;
    if (!creator) {
        osLogMessage(0, "WebInputParams creator is NULL!");
        return nullptr;
    }
    WebInputParams* params = creator(session);
    return params ? Counted(Variant::_NewIParams(params)) : nullptr;
}

Variant* NewOutputValue() {
    return Counted(Variant::_NewOParams(new WebOutputParams));
}

// Each member of `set` that `seen` does not hold yet is recorded there; those already held are
// cleared from `set`, so that disposing the sets one after another frees every member once.
void KeepFirstHolder(InlineResults& set, std::set<void const*>& seen) {
    auto once = [&seen](auto*& member) {
        if (member && !seen.insert(member).second) member = nullptr;
    };
    once(set.fOutput);
    once(set.fInput);
    once(set.fDataSource);
    once(set.fDatabase);
    once(set.fTable);
    once(set.fHost);
    once(set.fConnection);
}

void AddMembers(InlineResults const& set, std::set<void const*>& held) {
    for (void const* member :
         {static_cast<void const*>(set.fOutput), static_cast<void const*>(set.fInput),
          static_cast<void const*>(set.fDataSource), static_cast<void const*>(set.fDatabase),
          static_cast<void const*>(set.fTable), static_cast<void const*>(set.fHost),
          static_cast<void const*>(set.fConnection)})
        if (member) held.insert(member);
}

}  // namespace

void SessionInfo::AddTreeMembers(SessionInfo const* session, std::set<void const*>& held) {
    AddMembers(session->fCurrent, held);
    for (InlineResults const& saved : session->fSaved) AddMembers(saved, held);
    // The children of a site session are other threads' requests, which keep no copies of its sets.
    if (session->IsSiteSession()) return;
    std::vector<SessionInfo*> children;
    {
        osCriticalSectionGuard hold(session->fChildLock);
        children = session->fChildren;
    }
    for (SessionInfo const* child : children) AddTreeMembers(child, held);
}

// ---------------------------------------------------------------------------------------------
// Finding and making sets

SessionInfo* SessionInfo::NamedSetsOwner() const {
    SessionInfo* top = const_cast<SessionInfo*>(this);
    for (SessionInfo* s = top; s; s = s->fParent) {
        if (s->IsThreadRoot()) return s;
        top = s;
    }
    return top;
}

Variant* SessionInfo::CurrentInput() {
    if (!fCurrent.fInput) {
        Variant* made = NewInputValue(this);
        if (!made) return nullptr;
        fCurrent.fInput = made;
        // A site session's sets are shared by every request of the site: nothing is taken from them.
        if (fParent && !fParent->IsSiteSession()) {
            WebInputParams* from = InputOf(fParent->GetInputParams(nullptr));
            if (from) from->CopyTo(*InputOf(made));
        }
    }
    return fCurrent.fInput;
}

Variant* SessionInfo::CurrentOutput() {
    if (!fCurrent.fOutput) fCurrent.fOutput = NewOutputValue();
    return fCurrent.fOutput;
}

InlineResults SessionInfo::NamedEntry(UChar const* name, bool make) {
    icu::UnicodeString const key(name);
    {
        StSessionReadLock hold(this);
        if (fNamedSets) {
            auto it = fNamedSets->find(key);
            if (it != fNamedSets->end() && (!make || (it->second.fInput && it->second.fOutput)))
                return it->second;
        }
    }
    // The missing sets are made outside the lock (making a parameter set asks the request for
    // values). A named set starts from the settings of the current action.
    InlineResults made;
    if (make) {
        Variant* current = CurrentInput();
        made.fInput = NewInputValue(this);
        if (made.fInput && current) InputOf(current)->CopyTo(*InputOf(made.fInput));
        made.fOutput = NewOutputValue();
    }
    InlineResults entry;
    {
        StSessionWriteLock hold(this);
        if (!fNamedSets) fNamedSets = new NamedActionSets;
        InlineResults& slot = (*fNamedSets)[key];
        // Only what the entry lacks is filled in: the rest of what an action left there stays.
        if (!slot.fInput) std::swap(slot.fInput, made.fInput);
        if (!slot.fOutput) std::swap(slot.fOutput, made.fOutput);
        entry = slot;
    }
    if (made.fInput) made.fInput->Release(nullptr);
    if (made.fOutput) made.fOutput->Release(nullptr);
    return entry;
}

Variant* SessionInfo::GetInputParams(UChar const* name) const {
    SessionInfo* self = const_cast<SessionInfo*>(this);
    if ((GetFlags() & kSessionSharesParams) && fParent && !fParent->IsSiteSession())
        return fParent->GetInputParams(name);
    if (HasName(name)) {
        SessionInfo* owner = NamedSetsOwner();
        if (owner != this) return owner->GetInputParams(name);
        if (fNamedSets) return self->NamedEntry(name, true).fInput;
    }
    return self->CurrentInput();
}

Variant* SessionInfo::GetOutputParams(UChar const* name) const {
    SessionInfo* self = const_cast<SessionInfo*>(this);
    if ((GetFlags() & kSessionSharesParams) && fParent && !fParent->IsSiteSession())
        return fParent->GetOutputParams(name);
    if (HasName(name)) {
        SessionInfo* owner = NamedSetsOwner();
        if (owner != this) return owner->GetOutputParams(name);
        if (fNamedSets) return self->NamedEntry(name, true).fOutput;
    }
    return self->CurrentOutput();
}

InlineResults SessionInfo::GetParams(UChar const* name) {
    SessionInfo* root = NamedSetsOwner();
    if (root != this) return root->GetParams(name);
    if (HasName(name)) {
        // An entry that exists is handed out as it stands; a new one gets its two sets.
        InlineResults found = NamedEntry(name, false);
        if (!found.IsEmpty()) return found;
        return NamedEntry(name, true);
    }
    InlineResults current;
    current.fOutput = fCurrent.fOutput;
    current.fInput = fCurrent.fInput;
    return current;
}

// ---------------------------------------------------------------------------------------------
// Swaps

void SessionInfo::SwapParams(UChar const* name) {
    if (!HasName(name)) return;
    if (GetFlags() & kSessionSharesParams) {
        if (fParent && !fParent->IsSiteSession()) fParent->SwapParams(name);
        return;
    }
    InlineResults named = GetParams(name);
    fSaved.push_back(fCurrent);
    fCurrent = named;
}

void SessionInfo::UnSwapParams(UChar const* name) {
    if (!HasName(name)) return;
    if (GetFlags() & kSessionSharesParams) {
        if (fParent && !fParent->IsSiteSession()) fParent->UnSwapParams(name);
        return;
    }
    if (fSaved.empty()) return;
    NamedSetsOwner()->StoreNamedEntry(name, fCurrent);
    fCurrent = fSaved.back();
    fSaved.pop_back();
}

StSwapParams::StSwapParams(SessionInfo* session, UChar const* name)
    : fSession(session), fName(name ? icu::UnicodeString(name) : icu::UnicodeString()) {
    if (fSession && !fName.isEmpty()) fSession->SwapParams(fName.getTerminatedBuffer());
}

StSwapParams::StSwapParams(SessionInfo* session, icu::UnicodeString const& name)
    : fSession(session), fName(name) {
    if (fSession && !fName.isEmpty()) fSession->SwapParams(fName.getTerminatedBuffer());
}

StSwapParams::~StSwapParams() {
    if (fSession && !fName.isEmpty()) fSession->UnSwapParams(fName.getTerminatedBuffer());
}

void SessionInfo::StoreNamedEntry(UChar const* name, InlineResults const& sets) {
    InlineResults old;
    std::set<void const*> held;
    {
        StSessionWriteLock hold(this);
        if (!fNamedSets) fNamedSets = new NamedActionSets;
        InlineResults& slot = (*fNamedSets)[icu::UnicodeString(name)];
        old = slot;
        slot = sets;
        for (auto const& [key, entry] : *fNamedSets) AddMembers(entry, held);
    }
    if (SameSets(old, sets)) return;
    // What the old entry held and nothing else holds any more would be lost: dispose of it. Every
    // session below this one may hold copies of named entries in its current or saved sets.
    AddTreeMembers(this, held);
    KeepFirstHolder(old, held);
    if (!old.fConnection) old.fDSFunc = nullptr;
    if (!old.IsEmpty()) DisposeInline(old);
}

void SessionInfo::DropPendingSwaps() {
    if (fSaved.empty()) return;
    // The current slot and every saved entry but the first are copies of named entries, which
    // their map disposes.
    fCurrent = fSaved.front();
    fSaved.clear();
}

void SessionInfo::DisposeCurrentSets() {
    DropPendingSwaps();
    DisposeInlineNoSave(fCurrent);
}

namespace {

// A set's value that only its slot holds and that nothing was hung on.
bool OnlyHeldBySlot(Variant const* value, std::uint32_t type) {
    return value && value->type == type && value->GetRefCount() == 1 && !value->ParentLink() &&
           !value->dataMembers && !value->tagMembers && !value->typeName && !value->HasReferrers();
}

}  // namespace

void SessionInfo::RecycleCurrentSets() {
    DropPendingSwaps();
    // The kept connection is closed first, as disposal closes it.
    if (fCurrent.fConnection) {
        ResetDataSourceConn(fCurrent.fConnection, GetDatasourceFunc(), fCurrent.fDataSource, this);
        fCurrent.fConnection = nullptr;
    }
    InlineResults kept;
    if (OnlyHeldBySlot(fCurrent.fInput, kDBInputType) && InputOf(fCurrent.fInput)->Renew())
        std::swap(kept.fInput, fCurrent.fInput);
    if (OnlyHeldBySlot(fCurrent.fOutput, kDBOutputType)) {
        auto* output = static_cast<WebOutputParams*>(fCurrent.fOutput->value.payload);
        if (output && typeid(*output) == typeid(WebOutputParams)) {
            output->Renew();
            std::swap(kept.fOutput, fCurrent.fOutput);
        }
    }
    DisposeInlineNoSave(fCurrent);
    fCurrent = kept;
}

// ---------------------------------------------------------------------------------------------
// Disposal

void SessionInfo::DisposeNamedSets() {
    if (!fNamedSets) return;
    DropPendingSwaps();
    NamedActionSets sets;
    {
        StSessionWriteLock hold(this);
        sets.swap(*fNamedSets);
    }
    std::set<void const*> seen;
    for (auto& [name, set] : sets) {
        KeepFirstHolder(set, seen);
        DisposeInline(set);
    }
}

int SessionInfo::DisposeInlineNoSave(InlineResults& set) {
    // The set is current while its connection is closed, so the module finds it through this
    // session; afterwards the slot is left empty rather than holding released values.
    fCurrent = set;
    if (set.fConnection) ResetDataSourceConn(set.fConnection, GetDatasourceFunc(), set.fDataSource, this);
    InlineResults doomed = set;
    set = InlineResults();
    fCurrent = InlineResults();
    if (doomed.fInput) doomed.fInput->Release(nullptr);
    if (doomed.fOutput) doomed.fOutput->Release(nullptr);
    DisposeRecord(doomed.fDataSource);
    DisposeRecord(doomed.fDatabase);
    DisposeRecord(doomed.fTable);
    DisposeRecord(doomed.fHost);
    return 0;
}

int SessionInfo::DisposeInline(InlineResults& set) {
    InlineResults const saved = fCurrent;
    bool const wasCurrent = &set == &fCurrent || SameSets(set, saved);
    DisposeInlineNoSave(set);
    if (!wasCurrent) fCurrent = saved;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The kept connection

orvik_datasource_func_t SessionInfo::GetDatasourceFunc() const {
    for (SessionInfo const* s = this; s; s = s->fParent)
        if (s->fCurrent.fDSFunc) return s->fCurrent.fDSFunc;
    return nullptr;
}

void SessionInfo::SetDatasourceFunc(orvik_datasource_func_t function) {
    if (fCurrent.fDSFunc && fCurrent.fDSFunc != function) SetDSConnection(nullptr);
    fCurrent.fDSFunc = function;
}

void SessionInfo::SetDSConnection(void* connection) {
    if (fCurrent.fConnection && fCurrent.fConnection != connection && tClosingConnection != this) {
        orvik_datasource_func_t const function = GetDatasourceFunc();
        if (function && fCurrent.fDataSource)
            ResetDataSourceConn(fCurrent.fConnection, function, fCurrent.fDataSource, this);
    }
    fCurrent.fConnection = connection;
}

void* SessionInfo::GetDSConnection() {
    if (fCurrent.fConnection) return fCurrent.fConnection;
    orvik_datasource_func_t const function = GetDatasourceFunc();
    SessionInfo* holder = nullptr;
    // A site session's connection would be shared by concurrent requests: it is never handed out.
    // Nor is one that another module function keeps: its pointer means something else.
    for (SessionInfo* s = fParent; s && !s->IsSiteSession(); s = s->fParent) {
        if (s->GetDatasourceFunc() != function) break;
        if (s->fCurrent.fConnection) {
            holder = s;
            break;
        }
    }
    if (!holder) return nullptr;
    if (!fCurrent.fHost) fCurrent.fHost = new HostRec;
    if (!holder->fCurrent.fHost) holder->fCurrent.fHost = new HostRec;
    return fCurrent.fHost->fID == holder->fCurrent.fHost->fID ? holder->fCurrent.fConnection : nullptr;
}

void ResetDataSourceConn(void*, orvik_datasource_func_t function, DataSourceRec const* record,
                         SessionInfo* session) {
    if (!function) return;
    ClosingGuard closing(session);
    CloseModuleConnection(function, record ? record->fModule : nullptr, session);
}

}  // namespace orvik
