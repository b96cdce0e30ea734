#include "runtime/OPExecState.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "foundation/osCriticalSection.h"
#include "foundation/osMemoryAccount.h"
#include "foundation/osServerLock.h"
#include "runtime/OPInterp.h"
#include "runtime/OPWatchdog.h"
#include "runtime/SessionInfo.h"

namespace orvik {

namespace {

// The calling thread's root state.
thread_local OPExecState* tExecState = nullptr;
// The link lock of the calling thread's root (null without a root).
thread_local StateLineLock* tLinkLock = nullptr;

OPExecState* StateOrThread(OPExecState* state) {
    return state ? state : tExecState;
}

// The request's memory account tripped (its limit passed, or the heap refused a block): every state
// below the thread's root is aborted, as the watchdog aborts a request past its time limit, and the
// code stops at its next halt check. This runs inside the allocation that tripped: it only sets flags
// along the thread's own line, whose links only this thread changes. A request's root runs no code
// and stays as it is, so the error reply's pages, linked below it later, run; a root that runs code
// itself (an asynchronous run) is aborted too.
void AbortThreadLine() {
    OPExecState* root = tExecState;
    if (!root) return;
    for (OPExecState* s = root->code ? root : root->child; s; s = s->child) s->flags.fetch_or(kExecAborted);
}

[[maybe_unused]] bool const gTripHookInstalled = (osSetMemoryTripHook(&AbortThreadLine), true);

// An array with more room than this is freed rather than pooled: a pooled array keeps its slots.
constexpr unsigned int kPooledArrayCapacity = 256;

// Drops what a recycled array must not carry into its next use: parent, members and flags.
void StripForArrayPool(Variant* v, OPExecState* state) {
    if (Variant* p = v->parent) {
        v->parent = nullptr;
        p->child = nullptr;
        p->Release(state);
    }
    if (Variant* d = v->dataMembers) {
        v->dataMembers = nullptr;
        d->Release(state);
    }
    if (Variant* t = v->tagMembers) {
        v->tagMembers = nullptr;
        t->Release(state);
    }
    v->flags = 0;
}

// Detaches a pool of values before emptying it, so that nothing released meanwhile re-enters it.
void FreeValuePool(std::vector<Variant*>*& slot) {
    std::vector<Variant*>* pool = slot;
    if (!pool) return;
    slot = nullptr;
    while (!pool->empty()) {
        Variant* v = pool->back();
        pool->pop_back();
        Variant::_Delete(v);
    }
    delete pool;
}

void FreeMapPool(std::vector<var_hash_map_t_*>*& slot) {
    std::vector<var_hash_map_t_*>* pool = slot;
    if (!pool) return;
    slot = nullptr;
    for (var_hash_map_t_* map : *pool) delete map;
    delete pool;
}

// A map value of the request with nothing attached, nobody referring to it and a small map: what Init
// does to it, with the emptied map kept for the next map made. False, changing nothing, otherwise.
bool ReleaseIntoMapPool(OPExecState* state, Variant* v) {
    std::vector<var_hash_map_t_*>* pool = state ? state->mapPool : nullptr;
    auto* map = static_cast<var_hash_map_t_*>(v->value.payload);
    if (!pool || !map || !map->IsCompact() || map->SharedGuard() ||
        (v->flags.load(std::memory_order_relaxed) & (kVarShared | kVarNativeRecord)) || v->parent ||
        v->dataMembers || v->tagMembers || v->typeName || v->customDestructor || !OPUnreferred(v))
        return false;
    // Detached before its entries go, and held meanwhile, as Init does.
    v->refCount.fetch_add(1, std::memory_order_relaxed);
    v->child = nullptr;
    v->flags.store(0, std::memory_order_relaxed);
    if (v->text) EmptyText(*v->text);
    v->type = kNullType;
    v->value.integer = 0;
    map->clear(state);
    if (map->empty() && OPPoolHasRoom(*pool, kMapPoolCap))
        pool->push_back(map);
    else
        delete map;
    v->refCount.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

// Operand stacks and local lists of finished child states, kept for the next call on this thread: a
// call would otherwise allocate and free both.
constexpr std::size_t kSpareCap = 64;
constexpr std::size_t kSpareStackCap = 256;
constexpr unsigned int kSpareLocalsCap = 256;
// Made while the thread has a root state and freed with it.
struct SpareStorage {
    std::vector<OPOperandStack> stacks;
    std::vector<var_list_t_*> locals;
    std::vector<TExecState*> states;  // emptied child states (StChildState)
    ~SpareStorage() {
        for (var_list_t_* list : locals) delete list;
        for (TExecState* state : states) delete state;
    }
};
thread_local SpareStorage* tSpare = nullptr;

// Releases run from destructors and must not throw: a pool that cannot grow takes nothing, and the
// caller frees the object instead.
template <typename T>
bool Pool(std::vector<T*>& pool, T* item) {
    try {
        pool.push_back(item);
        return true;
    } catch (std::bad_alloc const&) {
        return false;
    }
}

}  // namespace

OPExecState* GetThreadState() {
    return tExecState;
}

void SetThreadState(OPExecState* state) {
    tExecState = state;
}

OPExecState* GetInnermostExecState() {
    OPExecState* s = tExecState;
    while (s && s->child) s = s->child;
    return s;
}

Variant* NewVariant(OPExecState* state) {
    state = StateOrThread(state);
    if (state && state->valuePool && !state->valuePool->empty()) {
        Variant* v = state->valuePool->back();
        state->valuePool->pop_back();
        return v;
    }
    return Variant::_New();
}

namespace {

void ReleaseOwning(OPExecState* state, Variant* v);

}  // namespace

void ReleaseVariant(OPExecState* state, Variant** slot) {
    if (!slot || !*slot) return;
    Variant* v = *slot;
    if (v->GetRefCount() > 0) return;
    state = StateOrThread(state);
    *slot = nullptr;
    if (state && OPPoolBareValue(state, v)) return;
    ReleaseOwning(state, v);
}

namespace {

// ReleaseVariant past the values that own nothing, out of line: most releases stop before it.
[[gnu::noinline]] void ReleaseOwning(OPExecState* state, Variant* v) {
    // A plain scalar or reference with nothing attached and no referrers is cleared as Init clears
    // it, without running anything, and pooled while the pool has room.
    unsigned int const type = v->type;
    if ((type == kNullType || type == kBoolType || type == kIntegerType || type == kDecimalType ||
         type == kStringType || type == kReferenceType) &&
        !(v->flags.load(std::memory_order_relaxed) & (kVarShared | kVarNativeRecord)) && !v->parent &&
        !v->dataMembers && !v->tagMembers && !v->typeName && OPUnreferred(v) && state && state->valuePool) {
        std::vector<Variant*>& pool = *state->valuePool;
        if (OPPoolHasRoom(pool, kValuePoolCap)) {
            if (type == kReferenceType) {
                if (Variant* target = static_cast<Variant*>(v->value.payload)) target->RemoveReferenced(v);
            }
            v->child = nullptr;
            v->flags.store(0, std::memory_order_relaxed);
            if (v->text) EmptyText(*v->text);
            v->type = kNullType;
            v->value.integer = 0;
            v->customDestructor = nullptr;
            pool.emplace_back(v);
            return;
        }
    }
    if (v->flags.load(std::memory_order_relaxed) & (kVarFrozenType | kVarFrozenValue))
        v->flags.fetch_and(~(kVarFrozenType | kVarFrozenValue));
    if (v->type == kArrayType && state && state->arrayPool) {
        if (OPUnreferred(v)) {
            var_list_t_* list = static_cast<var_list_t_*>(v->value.payload);
            std::vector<Variant*>& pool = *state->arrayPool;
            if (pool.size() >= kArrayPoolCap || (list && list->capacity() > kPooledArrayCapacity)) {
                Variant::_Delete(v);
                return;
            }
            if (list) list->clear(state);
            StripForArrayPool(v, state);
            // Within the reserved capacity the push cannot fail.
            if (pool.size() < pool.capacity())
                pool.push_back(v);
            else if (!Pool(pool, v))
                Variant::_Delete(v);
            return;
        }
    }
    if (!(v->type == kMapType && ReleaseIntoMapPool(state, v))) {
        v->SurrenderToReference();
        v->Init();
    }
    // A destroy hook that ran in Init may have taken the value up again (stored it counted): it then
    // belongs to its new holders and is neither pooled nor deleted.
    if (v->GetRefCount() > 0) return;
    if (state && state->valuePool && state->valuePool->size() < kValuePoolCap && Pool(*state->valuePool, v))
        return;
    Variant::_Delete(v);
}

}  // namespace

var_hash_map_t_* NewEmptyMap(OPExecState* state) {
    state = StateOrThread(state);
    if (state && state->mapPool && !state->mapPool->empty()) {
        var_hash_map_t_* map = state->mapPool->back();
        state->mapPool->pop_back();
        return map;
    }
    return new var_hash_map_t_(100);
}

Variant* NewParamArray(OPExecState* state) {
    state = StateOrThread(state);
    if (state && state->arrayPool && !state->arrayPool->empty()) {
        Variant* v = state->arrayPool->back();
        state->arrayPool->pop_back();
        return v;
    }
    Variant* v = Variant::_New();
    try {
        v->SetType(kArrayType, state);
    } catch (...) {
        Variant::_Delete(v);
        throw;
    }
    return v;
}

var_ref_t_* NewVariantRef(OPExecState* state) {
    state = StateOrThread(state);
    if (state && state->referencePool && !state->referencePool->empty()) {
        var_ref_t_* r = state->referencePool->back();
        state->referencePool->pop_back();
        return r;
    }
    return new var_ref_t_();
}

void ReleaseVariantRef(OPExecState* state, var_ref_t_** ref) {
    if (!ref || !*ref) return;
    state = StateOrThread(state);
    var_ref_t_* r = *ref;
    *ref = nullptr;
    if (state && state->referencePool && state->referencePool->size() < kReferencePoolCap) {
        r->Set(nullptr, state);
        if (Pool(*state->referencePool, r)) return;
    }
    r->Remove(state);
    delete r;
}

void ReportValueError(int code, icu::UnicodeString const& message) {
    ReportStateError(GetInnermostExecState(), code, message);
}

namespace {

// The values whose "ondestroy" runs on this thread now: a hook that clears its own value again must
// not run itself without end.
thread_local std::vector<Variant const*> tDestroying;

void RunDestroyHookIn(Variant* value);

}  // namespace

void RunDestroyHook(Variant* value) {
    if (std::find(tDestroying.begin(), tDestroying.end(), value) != tDestroying.end()) return;
    tDestroying.push_back(value);
    struct Pop {
        ~Pop() { tDestroying.pop_back(); }
    } pop;
    // Values are cleared from destructors and pools: what the hook throws cannot go further.
    try {
        RunDestroyHookIn(value);
    } catch (...) {
    }
}

namespace {

void RunDestroyHookIn(Variant* value) {
    static icu::UnicodeString const kOnDestroy(u"ondestroy");
    OPExecState* state = GetInnermostExecState();
    if (!state) {
        TExecState temporary(nullptr);
        temporary.session = SessionInfo::GetDeepestFirstSession();
        value->RunTagMember(kOnDestroy, &temporary, nullptr, nullptr, false, false, false);
        return;
    }
    if (state->session) {
        value->RunTagMember(kOnDestroy, state, nullptr, nullptr, false, false, false);
        return;
    }
    // The borrowed context is for this call only.
    struct Lend {
        OPExecState* state;
        ~Lend() { state->session = nullptr; }
    } lend{state};
    state->session = SessionInfo::GetDeepestFirstSession();
    value->RunTagMember(kOnDestroy, state, nullptr, nullptr, false, false, false);
}

// The blocks of the handed-out records, each listed once.
template <typename Unit>
void FreeHandedOut(std::vector<Unit*>*& blocks) {
    if (!blocks) return;
    for (Unit* block : *blocks) delete[] block;
    delete blocks;
    blocks = nullptr;
}

}  // namespace

OPExecState::OPExecState() = default;

namespace {

// A finished state's operand stack and locals go into the pools it shares, and the stack and local
// list themselves to `spare` (null: to nobody) while it has room: a call, or a body run per listed
// row, would otherwise allocate and free both each time.
void KeepSpares(OPExecState* state, SpareStorage* spare) {
    state->ReleaseStack();
    if (state->locals) state->locals->clear(state);
    if (!spare) return;
    try {
        if (state->stack.capacity() > 0 && state->stack.capacity() <= kSpareStackCap &&
            spare->stacks.size() < kSpareCap)
            spare->stacks.push_back(std::move(state->stack));
        if (state->locals && state->locals->capacity() <= kSpareLocalsCap &&
            spare->locals.size() < kSpareCap) {
            spare->locals.push_back(state->locals);
            state->locals = nullptr;
        }
    } catch (std::bad_alloc const&) {
        // Kept by nobody: freed as before.
    }
}

// A new or copied state's operand stack: a kept one when the thread has one.
void TakeSpareStack(OPExecState* state) {
    if (tSpare && !tSpare->stacks.empty()) {
        state->stack.swap(tSpare->stacks.back());
        tSpare->stacks.pop_back();
    }
}

// A child state shares its parent's pools and is linked below it.
void JoinBelow(OPExecState* state, OPExecState* parent) {
    state->valuePool = parent->valuePool;
    state->referencePool = parent->referencePool;
    state->arrayPool = parent->arrayPool;
    state->mapPool = parent->mapPool;
    LinkChildState(parent, state);
}

}  // namespace

OPExecState::~OPExecState() {
    ReleaseModuleHolds();
    // A state made by hand (a container body's, CloneExecState's copy) hands its storage on as a child
    // state does. A TExecState has done so already: a stack or list it handed on is no longer here.
    if (stack.capacity() > 0 || locals)
        if (SpareStorage* spare = tExecState ? tSpare : nullptr) KeepSpares(this, spare);
    ReleaseStackAndLocals();
    if (parent) UnlinkChildState(parent, this);
}

void OPExecState::ReleaseHeld() {
    ReleaseModuleHolds();
    ReleaseStackAndLocals();
}

namespace {

// Whether `to` holds exactly the locals of `from`, the same values in the same order (none: none).
[[gnu::always_inline]] inline bool SameLocals(var_list_t_ const* to, var_list_t_ const* from) {
    unsigned int const count = to ? to->size() : 0;
    if (count != (from ? from->size() : 0)) return false;
    if (count == 0) return true;
    var_ref_t_ const* a = to->begin();
    var_ref_t_ const* b = from->begin();
    for (unsigned int i = 0; i < count; ++i)
        if (a[i].Get() != b[i].Get()) return false;
    return true;
}

}  // namespace

void OPExecState::ReleaseHeldKeepingRoom(OPExecState const* from) {
    if (keptCount || keptMore || resultNames || handedOut || handedOutW) ReleaseModuleHolds();
    if (!stack.empty()) ReleaseStack();
    if (locals && !SameLocals(locals, from ? from->locals : nullptr)) locals->clear(this);
}

void OPExecState::ReleaseModuleHolds() {
    // One at a time from the end: a release that runs code may keep more values here.
    for (;;) {
        Variant* v;
        if (keptMore && !keptMore->empty()) {
            v = keptMore->back();
            keptMore->pop_back();
        } else if (keptCount > 0) {
            v = kept[--keptCount];
        } else {
            break;
        }
        v->Release(this);
    }
    delete keptMore;
    keptMore = nullptr;
    delete resultNames;
    resultNames = nullptr;
    FreeHandedOut(handedOut);
    FreeHandedOut(handedOutW);
}

void StateLineLock::LockContended() {
    // Marked contended while anyone waits, so that the holder's unlock wakes a sleeper.
    while (fState.exchange(kContended, std::memory_order_acquire) != kFree)
        fState.wait(kContended, std::memory_order_relaxed);
}

void LinkChildState(OPExecState* parent, OPExecState* child) {
    if (!parent || !child) return;
    // The watchdog flags the line under the same lock: a state linked below an aborted one is aborted
    // too, or a call begun just after the abort (a sleep, a wait on a peer) would never see it. An
    // abort that found the root alone (the request still decoding or compiling) is taken by the first
    // state linked below it, and by that one only: the error reply's pages linked later still run.
    auto link = [&] {
        parent->child = child;
        unsigned int const f = parent->flags.load();
        if (f & kExecAborted) {
            child->flags.fetch_or(kExecAborted);
        } else if (f & kExecAbortPending) {
            parent->flags.fetch_and(~kExecAbortPending);
            child->flags.fetch_or(kExecAborted);
        }
    };
    if (StateLineLock* lock = tLinkLock) {
        lock->lock();
        link();
        lock->unlock();
    } else {
        link();
    }
    child->parent = parent;
}

namespace {

// UnlinkChildState's body, inline where a kept state's end unlinks it at every call.
[[gnu::always_inline]] inline void Unlink(OPExecState* parent, OPExecState* child) {
    if (!parent || parent->child != child) return;
    if (StateLineLock* lock = tLinkLock) {
        lock->lock();
        parent->child = nullptr;
        lock->unlock();
    } else {
        parent->child = nullptr;
    }
}

}  // namespace

void UnlinkChildState(OPExecState* parent, OPExecState* child) {
    Unlink(parent, child);
}

void OPExecState::ReleaseStack() {
    while (!stack.empty()) {
        var_ref_t_* r = stack.back();
        stack.pop_back();
        ReleaseVariantRef(this, &r);
    }
}

void OPExecState::ReleaseStackAndLocals() {
    ReleaseStack();
    delete locals;
    locals = nullptr;
}

void OPExecState::InsureLocals() {
    if (locals) return;
    if (tSpare && !tSpare->locals.empty()) {
        locals = tSpare->locals.back();
        tSpare->locals.pop_back();
        return;
    }
    locals = new var_list_t_();
}

void OPExecState::KeepValue(Variant* v) {
    if (!v) return;
    // A value nothing counts cannot be among the kept ones; only a counted one is looked for.
    if (v->GetRefCount() > 0) {
        if (std::find(kept, kept + keptCount, v) != kept + keptCount) return;
        if (keptMore && std::find(keptMore->begin(), keptMore->end(), v) != keptMore->end()) return;
    }
    KeepNewValue(v);
}

void OPExecState::KeepNewValue(Variant* v) {
    if (keptCount < kKeptInline) {
        v->Retain();
        kept[keptCount++] = v;
        return;
    }
    if (!keptMore) keptMore = new std::vector<Variant*>();
    keptMore->push_back(v);  // may throw before the count is taken
    v->Retain();
}

TExecState::TExecState(OPExecState* parentState) {
    if (!parentState) {
        if (!tExecState) {
            auto values = std::make_unique<std::vector<Variant*>>();
            auto references = std::make_unique<std::vector<var_ref_t_*>>();
            auto maps = std::make_unique<std::vector<var_hash_map_t_*>>();
            maps->reserve(kMapPoolCap);
            arrayPool = new std::vector<Variant*>();
            mapPool = maps.release();
            valuePool = values.release();
            referencePool = references.release();
            tExecState = this;
            tLinkLock = &linkLock;
            thread = pthread_self();
            threadRoot = true;
            serverLocks = osServerLockCounter();
            return;
        }
        parentState = tExecState;
        while (parentState->child) parentState = parentState->child;
    }
    TakeSpareStack(this);
    JoinBelow(this, parentState);
}

TExecState::~TExecState() {
    // A root leaves the watch list before anything of it goes.
    if (threadRoot) ForgetWatchedExecState(this);
    if (!threadRoot) {
        // A child releases into the pools it shares and hands its storage on to the next state.
        SpareStorage* spare = nullptr;
        if (tExecState) {
            try {
                if (!tSpare) tSpare = new SpareStorage;
            } catch (std::bad_alloc const&) {
                // Nothing kept: freed below as before.
            }
            spare = tSpare;
        }
        KeepSpares(this, spare);
    }
    // Detach each pool before emptying it, so that nothing released meanwhile re-enters it.
    if (!parent || parent->referencePool != referencePool) {
        if (std::vector<var_ref_t_*>* pool = referencePool) {
            referencePool = nullptr;
            while (!pool->empty()) {
                var_ref_t_* r = pool->back();
                pool->pop_back();
                r->Remove(this);
                delete r;
            }
            delete pool;
        }
    }
    if (!parent || parent->valuePool != valuePool) FreeValuePool(valuePool);
    if (!parent || parent->arrayPool != arrayPool) FreeValuePool(arrayPool);
    if (!parent || parent->mapPool != mapPool) FreeMapPool(mapPool);
    referencePool = nullptr;
    mapPool = nullptr;
    valuePool = nullptr;
    arrayPool = nullptr;
    ReleaseStackAndLocals();
    if (parent) {
        UnlinkChildState(parent, this);
        parent = nullptr;
    }
    if (threadRoot && tExecState == this) {
        tExecState = nullptr;
        tLinkLock = nullptr;
    }
    if (threadRoot) {
        // The thread's root goes last of its line: the kept storage goes with it.
        SpareStorage* spare = tSpare;
        tSpare = nullptr;
        delete spare;
        SessionInfo::FreeSpareCallScopes();
        OPFreeSpareFrames();
        SessionInfo::ForgetSiteTags();
    }
}

// Inline in both of its callers: Reclaim runs at the end of every direct call.
[[gnu::always_inline]] inline bool TExecState::EmptyForReuse() {
    if (threadRoot || stack.capacity() > kSpareStackCap) return false;
    Empty();
    return true;
}

[[gnu::always_inline]] inline void TExecState::Empty() {
    // As the destructor: the values go into the pools the state shares, then it is unlinked. A
    // call's body most often ends with its stack empty.
    if (!stack.empty()) ReleaseStack();
    if (locals) {
        locals->clear(this);
        if (locals->capacity() > kSpareLocalsCap) {
            delete locals;
            locals = nullptr;
        }
    }
    // Most calls hand no module anything. The fields tested together: a branch for each costs more
    // than the loads.
    if (keptCount | reinterpret_cast<std::uintptr_t>(keptMore) |
        reinterpret_cast<std::uintptr_t>(resultNames) | reinterpret_cast<std::uintptr_t>(handedOut) |
        reinterpret_cast<std::uintptr_t>(handedOutW))
        ReleaseModuleHolds();
    if (parent) {
        Unlink(parent, this);
        parent = nullptr;
    }
    // Unlinked, the state is out of every walk of the line (each under the link lock), and its next
    // link publishes these stores under that lock again: the atomics need no fence of their own.
    name.store(nullptr, std::memory_order_relaxed);
    code = nullptr;
    pc = end = currentInstruction = 0;
    constants = nullptr;
    handlers = nullptr;
    child = nullptr;
    self = params = returnValue = output = nullptr;
    session = nullptr;
    valuePool = nullptr;
    referencePool = nullptr;
    arrayPool = nullptr;
    mapPool = nullptr;
    flags.store(0, std::memory_order_relaxed);
    document = nullptr;
    codeValue = nullptr;
    slotCodeValue = nullptr;
    errorLevel = -1;
    dataSourceProxy = nullptr;
    codeLimit = 0;
    codeLimitOf = nullptr;
    scopeless = nullptr;
    callScope = nullptr;
    stackArguments = nullptr;
    recursionDepth = 0;
    startTime = 0;
    timeLimit.store(-1, std::memory_order_relaxed);
    serverLocks = nullptr;
    peer.store(-1, std::memory_order_relaxed);
}

StChildState::StChildState(OPExecState* parent) : fState(Take(parent)) {}

StChildState::~StChildState() {
    GiveBack(fState);
}

TExecState* StChildState::Take(OPExecState* parent) {
    SpareStorage* spare = tExecState && parent ? tSpare : nullptr;
    if (!spare || spare->states.empty()) return new TExecState(parent);
    TExecState* state = spare->states.back();
    spare->states.pop_back();
    state->valuePool = parent->valuePool;
    state->referencePool = parent->referencePool;
    state->arrayPool = parent->arrayPool;
    state->mapPool = parent->mapPool;
    LinkChildState(parent, state);
    return state;
}

void StChildState::GiveBack(TExecState* state) {
    SpareStorage* spare = tExecState ? tSpare : nullptr;
    if (spare && spare->states.size() < kSpareCap && state->EmptyForReuse()) {
        try {
            spare->states.push_back(state);
            return;
        } catch (std::bad_alloc const&) {
            // Kept by nobody: freed below.
        }
    }
    delete state;
}

void StChildState::Lend(TExecState* state, OPExecState* parent) {
    JoinBelow(state, parent);
}

void StChildState::Reclaim(TExecState* state) noexcept {
    if (state->stack.capacity() > kSpareStackCap) [[unlikely]] {
        // An operand stack grown past what is kept: its values go and so does its room.
        state->ReleaseStack();
        OPOperandStack().swap(state->stack);
    }
    // A kept state is never a root, and its stack is small now: emptied without EmptyForReuse's tests.
    state->Empty();
}

void TExecState::SetExecutionTimeLimit(long seconds, long lowest) {
    long limit = seconds;
    if (seconds <= 0)
        limit = -1;
    else if (seconds < lowest)
        limit = lowest;
    timeLimit.store(limit, std::memory_order_relaxed);
}

void TExecState::ResetRoot() {
    ReleaseHeld();
    flags.store(0);
    errorLevel = -1;
    recursionDepth = 0;
    timeLimit.store(-1, std::memory_order_relaxed);
    peer.store(-1);
    code = nullptr;
    pc = end = currentInstruction = 0;
    constants = nullptr;
    handlers = nullptr;
    self = params = returnValue = output = nullptr;
    document = nullptr;
    codeValue = nullptr;
    slotCodeValue = nullptr;
    dataSourceProxy = nullptr;
    codeLimit = 0;
    codeLimitOf = nullptr;
}

void TExecState::SetExecutionStartTime() {
    {
        osCriticalSectionGuard guard(gDogCrit);
        startTime = WatchDogNow();
    }
    AddWatchedExecState(this);
}

void TExecState::SetExecutionStopTime() {
    RemoveWatchedExecState(this);
    // Off the list, the watchdog no longer looks at the line: an abort no code took ends here.
    flags.fetch_and(~(kExecAbortPending | kExecLineAborted));
    timeLimit.store(-1, std::memory_order_relaxed);
}

std::tm TExecState::GetExecutionStartTime() const {
    std::time_t start = 0;
    {
        osCriticalSectionGuard guard(gDogCrit);
        start = startTime;
    }
    std::tm local{};
    localtime_r(&start, &local);
    return local;
}

namespace {

void CopyExecStateFields(OPExecState const* from, OPExecState* to) {
    to->name = from->name.load();
    to->code = from->code;
    to->pc = from->pc;
    to->end = from->end;
    to->constants = from->constants;
    to->handlers = from->handlers;
    to->self = from->self;
    to->params = from->params;
    to->returnValue = from->returnValue;
    to->output = from->output;
    to->session = from->session;
    to->valuePool = from->valuePool;
    to->referencePool = from->referencePool;
    to->arrayPool = from->arrayPool;
    to->mapPool = from->mapPool;
    to->flags.store(from->flags.load());
    to->document = from->document;
    to->codeLimit = from->codeLimit;
    to->codeLimitOf = from->codeLimitOf;
    if (to->stack.capacity() == 0) TakeSpareStack(to);
}

void AppendLocals(OPExecState const* from, OPExecState* to) {
    if (from->locals) {
        to->InsureLocals();
        for (var_ref_t_ const& local : *from->locals) to->locals->push_back(to, local);
    }
}

}  // namespace

void CloneExecState(OPExecState const* from, OPExecState* to) {
    if (!from || !to || from == to) return;
    CopyExecStateFields(from, to);
    AppendLocals(from, to);
}

void CloneExecStateAgain(OPExecState const* from, OPExecState* to) {
    if (!from || !to || from == to) return;
    CopyExecStateFields(from, to);
    if (SameLocals(to->locals, from->locals)) return;
    if (to->locals) to->locals->clear(to);
    AppendLocals(from, to);
}

void ReportStateError(OPExecState* state, int code, icu::UnicodeString const& message) {
    if (!state) return;
    if (state->session) {
        state->session->SetResultCode(code);
        icu::UnicodeString text(message);
        state->session->SetResultMessage(text.getTerminatedBuffer());
    }
    state->flags.fetch_or(kExecFailed);
}

}  // namespace orvik
