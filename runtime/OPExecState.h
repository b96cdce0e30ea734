// Execution states: where running code stands and everything the run needs, and the per-thread value
// pools that released values return to.
//
// States form one line per thread. The first state a thread makes without a parent is the thread
// root: it owns the four pools (plain values, references, arrays, emptied small maps), is published as
// the thread's state and carries the thread id, start time and time limit the watchdog checks. Every later
// state is a child below it, shares its pools and request context, and never frees them. States live on the
// stack of whoever runs code and die at the end of that block, children before their parents; a tag
// call's state comes from the thread's emptied states instead and goes back there (StChildState).
//
// Threads: a state and its pools belong to the thread that made it and are used without locks, with
// three exceptions for the watchdog thread, which walks other threads' lines: the flag word is atomic
// (the watchdog sets the abort bit), the name is atomic, and every change of a child link is made
// under the thread root's link lock (LinkChildState, UnlinkChildState), under which the watchdog walks.
#pragma once

#include <pthread.h>
#include <unicode/umachine.h>

#include <atomic>
#include <ctime>
#include <list>
#include <mutex>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osServerLock.h"
#include "records/ModuleTypes.h"
#include "runtime/OPOperandStack.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

class SessionInfo;
class OPDocumentRec;
class var_code_t_;
class CAPIDataSourceProxy;
struct handler_rec_t;
struct OPStackArguments;
struct SlotNames;

// Bits of the flag word of every execution state.
enum ExecStateFlags : unsigned int {
    kExecFailed = 0x1,           // a failure is pending
    kExecAborted = 0x2,          // aborted
    kExecLoopAborted = 0x4,      // left by a loop abort (with 0x100 on nested states)
    kExecPartialInstance = 0x8,  // builds one part of a custom-type instance without completion steps
    kExecHandlerRunning = 0x10,  // a failure handler runs: a pending failure does not halt this state
    kExecCallBoundary = 0x20,    // the state that receives return values
    kExecReturning = 0x40,       // set on every state from the returning one up to the call boundary
    kExecNestedBody = 0x80,      // a container body run for a tag
    kExecUnwinding = 0x100,      // unwinding after a handled failure or a loop abort
    kExecAbortPending = 0x200,   // of a root: aborted while nothing ran below it (see LinkChildState)
    kExecLineAborted = 0x400,    // of a root: its line was aborted from outside (see TakeRequestAbort)
    kExecArgsDropped = 0x800,    // a direct call: its caller drops the argument array as it returns
    kExecBodyFailed = 0x1000,    // a container call handing on its body's failure: the message has its place
};

// Caps of the pools: beyond them released values are deleted.
inline constexpr std::size_t kValuePoolCap = 1000;
inline constexpr std::size_t kMapPoolCap = 64;
inline constexpr std::size_t kArrayPoolCap = 1000;
inline constexpr std::size_t kReferencePoolCap = 3000;

class OPExecState {
public:
    // Every field empty or zero, error level -1. Made directly only by code that fills a state by hand
    // or with CloneExecState; such a state has no parent link and no pools of its own.
    OPExecState();
    OPExecState(OPExecState const&) = delete;
    OPExecState& operator=(OPExecState const&) = delete;
    // Releases the kept values, the operand stack and the locals, and clears the parent's child link
    // when it points here.
    virtual ~OPExecState();

    // Creates an empty locals list when there is none.
    void InsureLocals();
    // Holds a value for the life of the state (values handed to modules as handles), counted once
    // however often it is kept.
    void KeepValue(Variant* v);
    // KeepValue for a value that nothing counts yet (a new one): it cannot be kept already.
    void KeepNewValue(Variant* v);
    // Whether the state must stop: aborted; failed while no failure handler runs; unwinding; or the
    // request is being shut down (which marks the state aborted first).
    bool WasHalted();

    // Not owned; the running tag or page. The text must stay valid while the state is linked: the
    // watchdog reads it from its own thread.
    std::atomic<UChar const*> name{nullptr};
    unsigned char const* code = nullptr;  // not owned
    unsigned int pc = 0;
    unsigned int end = 0;
    unsigned int currentInstruction = 0;
    var_list_t_* constants = nullptr;                    // not owned
    std::list<handler_rec_t> const* handlers = nullptr;  // not owned
    OPExecState* parent = nullptr;
    OPExecState* child = nullptr;  // changed only through LinkChildState / UnlinkChildState
    Variant* self = nullptr;
    Variant* params = nullptr;
    Variant* returnValue = nullptr;
    Variant* output = nullptr;
    SessionInfo* session = nullptr;
    OPOperandStack stack;                               // owned entries: the operand stack
    var_list_t_* locals = nullptr;                      // owned
    std::vector<Variant*>* valuePool = nullptr;         // owned by the thread root
    std::vector<var_ref_t_*>* referencePool = nullptr;  // owned by the thread root
    std::vector<Variant*>* arrayPool = nullptr;         // owned by the thread root
    std::vector<var_hash_map_t_*>* mapPool = nullptr;   // owned by the thread root: emptied small maps
    std::atomic<unsigned int> flags{0};                 // ExecStateFlags
    OPDocumentRec* document = nullptr;
    Variant* codeValue = nullptr;
    int errorLevel = -1;  // -1: inherit from the parent
    CAPIDataSourceProxy* dataSourceProxy = nullptr;
    std::vector<CharBuffer>* resultNames = nullptr;  // owned, made on demand
    // The values kept for modules, each counted once: the first few in place, so that a call that
    // makes a value or two allocates nothing to keep them; the rest in `keptMore`.
    static constexpr unsigned int kKeptInline = 4;
    Variant* kept[kKeptInline] = {};
    unsigned int keptCount = 0;
    std::vector<Variant*>* keptMore = nullptr;  // owned, made on demand
    // The blocks of the records the module interface filled for a module (a block shared by a record's
    // name and data listed once), freed with the state (orvik_handOutValue). Owned, made on demand.
    std::vector<char*>* handedOut = nullptr;
    std::vector<unsigned short*>* handedOutW = nullptr;
    // The length of `codeLimitOf`'s code as the interpreter first saw it run: jumps and handler
    // ranges must stay inside it, also while a handler runs with a shorter end.
    unsigned int codeLimit = 0;
    // The thread's count of map removals (MapRemovals) when the variables the slots hold were last
    // known to be the ones their names find.
    std::uint64_t slotsSeen = 0;
    // Code run without a code object to keep its named slots in (a [process]'s text) lists them once
    // for the run into its runner's table: `runSlotNames`, for the code at `runSlotNamesOf`. Not
    // owned; not copied by CloneExecState (a container body's state takes its enclosing state's).
    SlotNames* runSlotNames = nullptr;
    unsigned char const* runSlotNamesOf = nullptr;
    // The code value whose named slots a state without one of its own (a handler's, cloned from the
    // state that failed) finds them in. Not counted: the failing state's run holds it.
    Variant* slotCodeValue = nullptr;
    unsigned char const* codeLimitOf = nullptr;
    // A call whose code reads no variable by name runs without a variable scope: `session` is then
    // the caller's and `scopeless` the code the call runs, until something that could see the
    // difference needs the scope (OPMakeCallScopes). `callScope` is the scope made then, which the
    // run ends. Neither is copied by CloneExecState.
    var_code_t_ const* scopeless = nullptr;
    SessionInfo* callScope = nullptr;
    // A direct call's arguments as its instruction popped them, when no argument array was made for
    // it (`params` null): OPCallParams makes the array from them when something asks for it.
    OPStackArguments* stackArguments = nullptr;

    // Releases what a run left on the state: kept values, handed-out records, result names, the
    // operand stack and the locals.
    void ReleaseHeld();
    // Releases the operand stack's values into the pools the state shares; the stack keeps its room.
    void ReleaseStack();
    // ReleaseHeld in the order the destructor releases, keeping the operand stack's room and the
    // locals list for the state's next run (CloneExecStateAgain from `from`). Locals that are still
    // exactly `from`'s are kept as they are: `from` holds each of them, so releasing them would free
    // nothing, and the next copy would only take them again.
    void ReleaseHeldKeepingRoom(OPExecState const* from);

protected:
    void ReleaseStackAndLocals();
    // Releases the kept values, handed-out records and result names.
    void ReleaseModuleHolds();
};

inline constexpr long kLowestTimeLimit = 60;

// The lock of a line's child links (LinkChildState): the owning thread takes it for a few
// instructions at every call and its end, the watchdog and the service while they walk the line. Not
// recursive: nothing runs under it but the link change or the walk. Taking a free lock is one
// compare-exchange and letting it go one exchange; a thread that finds it taken sleeps on it.
class StateLineLock {
public:
    void lock() {
        std::uint32_t expected = kFree;
        if (!fState.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed))
            LockContended();
    }
    void unlock() {
        if (fState.exchange(kFree, std::memory_order_release) == kContended) fState.notify_one();
    }

private:
    enum : std::uint32_t { kFree = 0, kHeld = 1, kContended = 2 };
    void LockContended();
    std::atomic<std::uint32_t> fState{kFree};
};

// A walk of another thread's line under its lock; counts as a held server lock, so the watchdog
// never cancels a thread inside it.
class StLineWalk {
public:
    explicit StLineWalk(StateLineLock& lock) : fLock(lock) { fLock.lock(); }
    ~StLineWalk() { fLock.unlock(); }
    StLineWalk(StLineWalk const&) = delete;
    StLineWalk& operator=(StLineWalk const&) = delete;

private:
    osServerLockHold fHold;
    StateLineLock& fLock;
};

class TExecState : public OPExecState {
public:
    // With a parent: a child linked below it that shares its pools. Without one: the thread's root
    // when the thread has none (pools of its own, published as the thread's state), otherwise a child
    // of the thread's deepest state. The session is never inherited.
    explicit TExecState(OPExecState* parent = nullptr);
    // An unlinked empty child state, as a kept one is, for an owner that keeps it from one call to
    // the next (a direct call's frame): StChildState::Lend and Reclaim link and empty it.
    struct Kept {};
    explicit TExecState(Kept) {}
    // Frees the pools the state owns, releases its stack and locals and unlinks it from its parent;
    // a thread root also clears the thread's state and leaves the watchdog list.
    ~TExecState() override;

    // 0 or less: no limit (-1); values from 1 below `lowest` become `lowest`; larger values are kept.
    void SetExecutionTimeLimit(long seconds, long lowest = kLowestTimeLimit);
    long GetExecutionTimeLimit() const { return timeLimit.load(std::memory_order_relaxed); }
    // Stamps the start time and puts the state on the watchdog list.
    void SetExecutionStartTime();
    // Takes the state off the watchdog list and removes the limit.
    void SetExecutionStopTime();
    std::tm GetExecutionStartTime() const;
    unsigned int& GetRecursionDepth() { return recursionDepth; }
    bool IsThreadRoot() const { return threadRoot; }
    // A thread root made ready for the thread's next request, as if new (its pools stay): what the
    // last one held is released, its flags, limit, peer, depth and error level are cleared.
    void ResetRoot();

    bool threadRoot = false;
    pthread_t thread{};  // the owning thread of a root
    unsigned int recursionDepth = 0;
    std::time_t startTime = 0;        // written and read under the watchdog lock
    std::atomic<long> timeLimit{-1};  // seconds; -1: none
    // Of a root: guards the child links of every state of the line (see LinkChildState).
    StateLineLock linkLock;
    // Of a root: the owning thread's count of held server locks (osServerLock.h).
    std::atomic<int> const* serverLocks = nullptr;
    // Of a root: the connection whose peer waits for the answer, which the watchdog asks whether the
    // peer has gone (SetPeerGoneCheck); -1: none. Set before the root is watched, cleared after.
    std::atomic<int> peer{-1};

private:
    friend class StChildState;
    // A child state's end short of its destruction: what it holds is released and it is unlinked as
    // the destructor does, and every field is as a new child state has it before it is linked. False
    // (nothing done) for a state not worth keeping: a root, or one whose operand stack grew large.
    // Inline in OPExecState.cpp, the only file that calls it.
    inline bool EmptyForReuse();
    // EmptyForReuse's work without its tests, for a state known to be worth keeping.
    inline void Empty();
};

// A child state below `parent` for one block (a call): taken from the thread's kept states when
// there is one, else made, and given back at the end of the block. Linked and unlinked as a
// TExecState made on the stack is; a kept state holds nothing of its last use but the room of its
// operand stack and locals.
class StChildState {
public:
    explicit StChildState(OPExecState* parent);
    ~StChildState();
    StChildState(StChildState const&) = delete;
    StChildState& operator=(StChildState const&) = delete;
    TExecState* Get() const { return fState; }
    TExecState* operator->() const { return fState; }
    // The same without a block: a state taken below `parent`, and one given back.
    static TExecState* Take(OPExecState* parent);
    static void GiveBack(TExecState* state);
    // The same for a state its owner keeps (TExecState(Kept)): linked below `parent` sharing its
    // pools, and emptied and unlinked again, never freed.
    static void Lend(TExecState* state, OPExecState* parent);
    static void Reclaim(TExecState* state) noexcept;

private:
    TExecState* fState;
};

// Links `child` below `parent` (parent->child and child->parent) / clears parent->child when it
// points at `child`. Every change of a child link goes through these, on the thread that owns the
// line: they hold the thread root's link lock, under which the watchdog walks the line.
void LinkChildState(OPExecState* parent, OPExecState* child);
void UnlinkChildState(OPExecState* parent, OPExecState* child);

void SetThreadState(OPExecState* state);

// Gives `s` and the calls above it that run without a variable scope (OPExecState::scopeless) the
// scopes they would have had, each with its parameters bound, from the outermost down. Anything
// that reads a call's session as its own (a variable, a tag's call, a failure) asks first.
void OPMakeCallScopes(OPExecState* s);
// A call's arguments held by the instruction that calls (its popped handles, in order) and the array
// made of them on demand, which the instruction releases after the call.
struct OPStackArguments {
    var_ref_t_* const* handles;
    unsigned int count;
    var_ref_t_ array;
};
// The call's argument array (`params`), made from its stack arguments first when it has none yet.
Variant* OPCallParams(OPExecState* s);
inline void OPNeedCallScope(OPExecState* s) {
    if (s->scopeless) [[unlikely]]
        OPMakeCallScopes(s);
}

// Whether no reference value refers to `v`, which no other thread reaches. Referrers register under
// the value's lock: without one there are none; a pooled value keeps the lock it once made, and then
// its empty referrer links say the same. The lock is read with the builtin, which is never left out
// of line as atomic_ref's load of it was in the interpreter's larger functions.
[[gnu::always_inline]] inline bool OPUnreferred(Variant* v) {
    return !__atomic_load_n(&v->lock, __ATOMIC_ACQUIRE) ||
           (!std::atomic_ref<Variant*>(v->firstReferrer).load(std::memory_order_acquire) &&
            !std::atomic_ref<Variant*>(v->secondReferrer).load(std::memory_order_acquire) &&
            !std::atomic_ref<std::vector<Variant*>*>(v->moreReferrers).load(std::memory_order_acquire));
}

// Whether `pool` holds fewer than `cap` entries and has reserved room for one more, said so that the
// compiler sees the push after it never grows the vector: a release that pushes needs no frame.
template <class T>
[[gnu::always_inline]] inline bool OPPoolHasRoom(std::vector<T> const& pool, std::size_t cap) {
    return pool.size() < cap && pool.end() != pool.begin() + pool.capacity();
}

// A number, truth value or null that owns nothing (no text, no flag, no parent, members, type name
// or destroy callback, no referrer), its count at zero: pooled as ReleaseVariant pools it, without
// the call. False, with nothing done, for any other value or a pool without room.
[[gnu::always_inline]] inline bool OPPoolBareValue(OPExecState* s, Variant* v) {
    unsigned int const type = v->type;
    if (!(type == kIntegerType || type == kDecimalType || type == kBoolType || type == kNullType) ||
        v->flags.load(std::memory_order_relaxed) != 0 ||
        (reinterpret_cast<std::uintptr_t>(v->parent) | reinterpret_cast<std::uintptr_t>(v->dataMembers) |
         reinterpret_cast<std::uintptr_t>(v->tagMembers) | reinterpret_cast<std::uintptr_t>(v->typeName) |
         reinterpret_cast<std::uintptr_t>(v->customDestructor)) != 0)
        return false;
    if (icu::UnicodeString const* text = v->text;
        text && (!text->isEmpty() || text->getCapacity() > kKeptTextCapacity))
        return false;
    if (!OPUnreferred(v)) return false;
    std::vector<Variant*>* pool = s->valuePool;
    if (!pool || !OPPoolHasRoom(*pool, kValuePoolCap)) [[unlikely]]
        return false;
    v->child = nullptr;
    v->type = kNullType;
    v->value.integer = 0;
    pool->push_back(v);
    return true;
}

// Drops one count of `v`, as Variant::Release does, pooling a bare value at zero without a call.
[[gnu::always_inline]] inline void OPReleaseValue(OPExecState* s, Variant* v) {
    if (v->refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1 && !OPPoolBareValue(s, v)) {
        Variant* self = v;
        ReleaseVariant(s, &self);
    }
}

// A recycled or new empty reference handle; ReleaseVariantRef empties one and pools or deletes it.
var_ref_t_* NewVariantRef(OPExecState* state);
void ReleaseVariantRef(OPExecState* state, var_ref_t_** ref);

// Copies name, code, position, constants, handlers, self, parameters, return value, output, session,
// the pool pointers, flags and document; the target gets the source's locals appended, sharing their
// values. Not copied: current instruction, parent and child links, operand stack, error level, code
// value and module resources.
void CloneExecState(OPExecState const* from, OPExecState* to);
// CloneExecState for a state copied from `from` before and emptied since by ReleaseHeldKeepingRoom(from):
// the locals it kept are not appended again.
void CloneExecStateAgain(OPExecState const* from, OPExecState* to);

}  // namespace orvik
