// Internal to the interpreter (runtime/): the operand-stack conventions shared by the instruction
// handlers. Popped handles become temporaries of their instruction and are released when it ends,
// also when it throws; pushed handles come from the thread's pools.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <cstring>

#include "compiler/opByteCode.h"
#include "runtime/OPExecState.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

class SubstitutionTag;

// The pools' fast paths, inline: a state below its thread root shares the root's pools, so the
// state's own pointers are the ones to use. Anything out of the ordinary (no pool, empty or full
// pool, a release that reaches zero) goes through the general functions.
inline var_ref_t_* OPNewRef(OPExecState* s) {
    std::vector<var_ref_t_*>* pool = s->referencePool;
    if (pool && !pool->empty()) [[likely]] {
        var_ref_t_* r = pool->back();
        pool->pop_back();
        return r;
    }
    return NewVariantRef(s);
}

// OPReleaseRef's general end: `v` (taken from `r`, its count already dropped to zero), when not null,
// goes through the general release, and `r` back to its pool or away.
[[gnu::noinline]] void OPReleaseRefRest(OPExecState* s, var_ref_t_* r, Variant* v);

// The common case (a value still held elsewhere or pooled bare, a handle the pool has room for)
// makes no call, so it needs no frame of its own.
[[gnu::always_inline]] inline void OPReleaseRef(OPExecState* s, var_ref_t_* r) {
    Variant* v = r->Take();
    if (v && v->refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1 && !OPPoolBareValue(s, v)) [[unlikely]]
        return OPReleaseRefRest(s, r, v);
    std::vector<var_ref_t_*>* pool = s->referencePool;
    // Within the reserved capacity the push cannot fail.
    if (pool && OPPoolHasRoom(*pool, kReferencePoolCap)) [[likely]] {
        pool->push_back(r);
        return;
    }
    OPReleaseRefRest(s, r, nullptr);
}

// A new handle, owned until it is pushed: an exception before (a value or a stack that cannot grow)
// releases it.
struct OPHeldRef {
    OPExecState* s;
    var_ref_t_* r;
    explicit OPHeldRef(OPExecState* state) : s(state), r(OPNewRef(state)) {}
    OPHeldRef(OPHeldRef const&) = delete;
    OPHeldRef& operator=(OPHeldRef const&) = delete;
    ~OPHeldRef() {
        if (r) OPReleaseRef(s, r);
    }
    void Push() {
        s->stack.push_back(r);
        r = nullptr;
    }
    var_ref_t_* Release() {
        var_ref_t_* out = r;
        r = nullptr;
        return out;
    }
};

inline Variant* OPNewValue(OPExecState* s) {
    std::vector<Variant*>* pool = s->valuePool;
    if (pool && !pool->empty()) [[likely]] {
        Variant* v = pool->back();
        pool->pop_back();
        return v;
    }
    return NewVariant(s);
}

// Nothing attached to `v`: no parent, child, members, type name or destroy callback, tested at once.
[[gnu::always_inline]] inline bool OPNothingAttached(Variant const* v) {
    return (reinterpret_cast<std::uintptr_t>(v->parent) | reinterpret_cast<std::uintptr_t>(v->child) |
            reinterpret_cast<std::uintptr_t>(v->dataMembers) |
            reinterpret_cast<std::uintptr_t>(v->tagMembers) | reinterpret_cast<std::uintptr_t>(v->typeName) |
            reinterpret_cast<std::uintptr_t>(v->customDestructor)) == 0;
}

// Null, a number or a truth value with nothing attached or cached: copying it is all that moving it
// would do, when nothing else refers to it and the value it comes from is dropped right after.
[[gnu::always_inline]] inline bool OPIsBareScalar(Variant const& v) {
    unsigned int const type = v.type;
    return (type == kNullType || type == kIntegerType || type == kDecimalType || type == kBoolType) &&
           v.flags.load(std::memory_order_relaxed) == 0 && OPNothingAttached(&v) &&
           (!v.text || v.text->isEmpty());
}

inline bool OPIsScalarType(unsigned int type) {
    return type == kIntegerType || type == kStringType || type == kDecimalType || type == kBoolType ||
           type == kNullType;
}

// A scalar that an assignment copies as it is: no reference, no flag the copy would carry or act on,
// nothing attached.
inline bool OPCopiesPlainly(Variant const* v) {
    // The links are or-ed into one test: they are nearly always all null.
    return OPIsScalarType(v->type) &&
           !(v->flags.load(std::memory_order_relaxed) & (kVarMovable | kVarMakeReference | kVarKeyword)) &&
           (reinterpret_cast<std::uintptr_t>(v->ParentLink()) |
            reinterpret_cast<std::uintptr_t>(__atomic_load_n(&v->dataMembers, __ATOMIC_ACQUIRE)) |
            reinterpret_cast<std::uintptr_t>(__atomic_load_n(&v->tagMembers, __ATOMIC_ACQUIRE))) == 0;
}

// A scalar held by one handle alone, with nothing attached or referring to it: writing it in place
// is what releasing it and storing a new copy in its place would leave.
inline bool OPRewritableScalar(Variant const* e) {
    return e && OPIsScalarType(e->type) && e->GetRefCount() == 1 &&
           e->flags.load(std::memory_order_relaxed) == 0 && OPNothingAttached(e) &&
           OPUnreferred(const_cast<Variant*>(e));
}

// What Variant::OpAssign leaves when `v` copies plainly (OPCopiesPlainly) into a scalar `e` with no
// frozen or shared flag and nothing attached: a number, truth value or null (a constant's too) is
// written in place, its text and flags not taken; the value model assigns anything else.
[[gnu::always_inline]] inline void OPAssignPlainScalar(OPExecState* s, Variant* e, Variant const* v) {
    unsigned int const type = v->type;
    if ((type == kIntegerType || type == kDecimalType || type == kBoolType || type == kNullType) && e != v) {
        if (e->text) e->text->remove();
        e->type = type;
        e->value = v->value;
        e->flags.store(e->flags.load(std::memory_order_relaxed) & kVarMakeReference,
                       std::memory_order_relaxed);
        return;
    }
    e->OpAssign(s, *v);
}

// A container value that its assignment may refill in place: nothing attached to it and no flag.
inline bool OPPlainContainer(Variant const* v) {
    return v->flags.load(std::memory_order_relaxed) == 0 && OPNothingAttached(v);
}

// The text kept of a container's last rendering, let go as replacing the container would: out of
// line, so that the in-place refills need no frame for it.
[[gnu::noinline]] void OPDropRendering(Variant* v);

// The handles an instruction popped (at most three).
struct OPTemps {
    var_ref_t_* ref[3] = {nullptr, nullptr, nullptr};
    int count = 0;

    void Release(OPExecState* s) {
        for (int i = 0; i < count; ++i)
            if (var_ref_t_* r = ref[i]) {
                ref[i] = nullptr;
                OPReleaseRef(s, r);
            }
        count = 0;
    }
};

[[noreturn]] inline void OPThrow(OPExecState* s, UChar const* message, int code) {
    OPRuntimeException::Throw(s, message, code);
}

[[gnu::always_inline]] inline var_ref_t_* OPPop(OPExecState* s, OPTemps& t) {
    if (s->stack.empty()) OPThrow(s, u"not enough operands on the stack", -1);
    var_ref_t_* r = s->stack.back();
    s->stack.pop_back();
    t.ref[t.count++] = r;
    return r;
}

// The top entry, left on the stack.
inline var_ref_t_* OPTop(OPExecState* s) {
    if (s->stack.empty()) OPThrow(s, u"not enough operands on the stack", -1);
    return s->stack.back();
}

// The value of a handle; an empty handle gets a new null value.
inline Variant* OPValueOf(OPExecState* s, var_ref_t_* r) {
    Variant* v = r->Get();
    if (v) return v;
    v = r->AssureVar(s);
    if (!v) OPThrow(s, u"illegal operand", -1);
    return v;
}

inline Variant* OPPopValue(OPExecState* s, OPTemps& t) {
    return OPValueOf(s, OPPop(s, t));
}

// Pushes a handle the caller owns; a stack that cannot grow releases it.
inline void OPPushRef(OPExecState* s, var_ref_t_* r) {
    try {
        s->stack.push_back(r);
    } catch (...) {
        OPReleaseRef(s, r);
        throw;
    }
}

// Whether the operand stack has room for one more entry: the push after it cannot throw.
[[gnu::always_inline]] inline bool OPStackHasRoom(OPExecState const* s) {
    return s->stack.HasRoom();
}

// The pushes below when a pool is empty or the stack must grow: a new handle is owned until it is
// pushed, and a stack that cannot grow releases it.
[[gnu::noinline]] void OPPushSharedRest(OPExecState* s, Variant* v);
[[gnu::noinline]] Variant* OPPushNewRest(OPExecState* s);

// Pushes a new handle sharing `v` (counted). With a pooled handle and room on the stack nothing can
// fail, and no call is made.
[[gnu::always_inline]] inline void OPPushShared(OPExecState* s, Variant* v) {
    std::vector<var_ref_t_*>* pool = s->referencePool;
    if (pool && !pool->empty() && OPStackHasRoom(s)) [[likely]] {
        var_ref_t_* r = pool->back();
        pool->pop_back();
        if (v) v->Retain();
        r->Adopt(v);
        s->stack.push_back(r);
        return;
    }
    OPPushSharedRest(s, v);
}

// Pushes a new null value and answers it.
[[gnu::always_inline]] inline Variant* OPPushNew(OPExecState* s) {
    std::vector<var_ref_t_*>* refs = s->referencePool;
    std::vector<Variant*>* values = s->valuePool;
    if (refs && !refs->empty() && values && !values->empty() && OPStackHasRoom(s)) [[likely]] {
        var_ref_t_* r = refs->back();
        refs->pop_back();
        Variant* v = values->back();
        values->pop_back();
        v->Retain();
        r->Adopt(v);
        s->stack.push_back(r);
        return v;
    }
    return OPPushNewRest(s);
}

// A new handle bound to a new null value, not yet pushed.
inline var_ref_t_* OPNewResult(OPExecState* s) {
    OPHeldRef held(s);
    Variant* v = OPNewValue(s);
    v->Retain();
    held.r->Adopt(v);
    return held.Release();
}

// Appends to a string value's own text. A frozen value (a literal of cached code, shared by every
// request) refuses through the value model and stays as it is.
inline void OPAppendText(OPExecState* s, Variant* target, icu::UnicodeString const& text) {
    bool const frozen = (target->flags.load() & kVarFrozenValue) != 0;
    icu::UnicodeString* own = target->GetStringTNC(s);
    if (!frozen) *own += text;
}

// OPExecState::WasHalted without a call for the common case: a state running in its request's
// root context with no flag set.
[[gnu::always_inline]] inline bool OPHalted(OPExecState* s) {
    unsigned int const f = s->flags.load(std::memory_order_relaxed);
    if (f & (kExecAborted | kExecUnwinding)) return true;
    if ((f & kExecFailed) && !(f & kExecHandlerRunning)) return true;
    SessionInfo* session = s->session;
    if (session && session->IsThreadRoot() && !session->IsShutdown()) return false;
    return s->WasHalted();
}

// The same also for a state running in a context whose root hint holds (an inline's): for the calls a
// listed row makes, which run in such contexts. Longer than OPHalted, which the loop's many halt tests
// keep.
[[gnu::always_inline]] inline bool OPHaltedInContext(OPExecState* s) {
    unsigned int const f = s->flags.load(std::memory_order_relaxed);
    if (f & (kExecAborted | kExecUnwinding)) return true;
    if ((f & kExecFailed) && !(f & kExecHandlerRunning)) return true;
    SessionInfo* const session = s->session;
    SessionInfo* const root = !session ? nullptr : session->IsThreadRoot() ? session : session->HintedRoot();
    if (root && !root->IsShutdown()) return false;
    return s->WasHalted();
}

// A jump's operand: a signed big-endian 32-bit offset.
inline std::int32_t ReadOffset(unsigned char const* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int32_t>(__builtin_bswap32(v));
}

// The ordering tests on two integers; false for the other tests.
[[gnu::always_inline]] inline bool IntegerTest(unsigned char op, long long a, long long b, bool& truth) {
    switch (op) {
        case bc_tsteq:
            truth = a == b;
            return true;
        case bc_tstneq:
            truth = a != b;
            return true;
        case bc_tstlt:
            truth = a < b;
            return true;
        case bc_tstgt:
            truth = a > b;
            return true;
        case bc_tstlteq:
            truth = a <= b;
            return true;
        case bc_tstgteq:
            truth = a >= b;
            return true;
        default:
            return false;
    }
}

// "pushconst1 C; <ordering test>; ctrlif|ctrlifnot" at `at` of s's code on `left`, an integer the
// code has just read and that is not pushed, with an integer constant: where the code goes on after
// the branch (`next`), as the test's fused form would leave it with `left` on the stack, popped.
// False, with nothing done, for any other sequence or operand, for a jump back, and where the code
// would go on at its end or past it. Inline: every call of such a body begins with it.
[[gnu::always_inline]] inline bool OPTestedRead(OPExecState* s, unsigned int at, Variant const* left,
                                                unsigned int& next) {
    unsigned char const* code = s->code;
    if (left->type != kIntegerType || static_cast<unsigned long long>(at) + 4 + kJumpLength > s->end ||
        code[at] != bc_pushconst1)
        return false;
    unsigned char const jump = code[at + 3];
    if ((jump != bc_ctrlif && jump != bc_ctrlifnot) || code[at + 1] >= s->constants->size()) return false;
    Variant const* c = (*s->constants)[code[at + 1]].Get();
    bool truth;
    // Any test but the ordering ones is refused here.
    if (!c || c->type != kIntegerType ||
        !IntegerTest(code[at + 2], left->value.integer, c->value.integer, truth))
        return false;
    unsigned int const branch = at + 3;
    long long target = static_cast<long long>(branch) + kJumpLength;
    if (truth == (jump == bc_ctrlif)) {
        // A jump back looks at the halt flags and may write collected output, and a jump out of the
        // code fails: both are the loop's.
        std::int32_t const offset = ReadOffset(code + branch + 1);
        if (offset < 0) return false;
        target += offset;
    }
    // A call's body that is left nothing to run counts as halted at its start (OPExecuteBytes
    // charges no stack to it): the loop runs a test that ends the body.
    if (target >= static_cast<long long>(s->end)) return false;
    next = static_cast<unsigned int>(target);
    return true;
}

// Raises a failure: stores the code and message on the session (in the order asked), marks the
// state failed and lets failure handling decide where the run goes on.
void OPRaiseFailure(OPExecState* s, int code, icu::UnicodeString const& message, bool codeFirst);

// After a call or an operation that may have halted the state: aborted or failed states are handed
// to abort or failure handling (with the call's state as inner). Answers true when halted.
bool OPHaltTest(OPExecState* s, OPExecState* inner);

// The binary operators with their operands given (not on the stack); `leftRef` holds `left` (the
// assigning product answers it). Pushes the result (a null result only with `pushNull`) unless the
// operation halted the state, which then goes to abort or failure handling; true when not halted.
bool OPBinaryOp(OPExecState* s, opByteCode_t code, var_ref_t_* leftRef, Variant* left, Variant* right,
                bool pushNull);
// The truth of a test operator (bc_tsteq .. bc_tstnotstricteq) on the two operands.
bool OPTestOp(OPExecState* s, opByteCode_t code, Variant* left, Variant* right);

// Instruction families in their own files.
void OPExecTag(OPExecState* s, opByteCode_t op, OPTemps& t);  // bc_exec, bc_execp, bc_execl, bc_execlp
// Whether v, an operand a return of s takes, is held by nothing but that operand, the local slots of
// s and the argument array its caller drops when the call ends (kExecArgsDropped): then the
// result may take v's value instead of referring to it, as the array's drop would make it.
bool OPReturnsDroppedArgument(OPExecState* s, Variant* v);
// bc_execp1, bc_execp2: the call of the name with the `count` arguments above it, which the call takes
// as bc_execp takes them from its argument array. A call of code whose body runs without a scope
// (var_code_t_::EnterDirect) makes no array and is not run here: its child state is made ready, with
// what the call holds in `call`, and answered for the caller's dispatch loop to run its body in
// (OPLeaveDirect ends it). Null when the call was made here. With `name` given, the name was not
// pushed (the loop read its constant where the call began) and only the arguments are popped; the
// running code's constants hold it.
struct OPDirectCall {
    OPExecState* caller = nullptr;
    TExecState* callee = nullptr;  // `own` while it is lent below the caller
    TExecState own{TExecState::Kept{}};
    var_ref_t_* result = nullptr;  // owned until pushed on the caller's stack
    OPTemps popped;                // the instruction's temporaries, owned
    var_ref_t_* handles[2] = {nullptr, nullptr};
    OPStackArguments given{handles, 0, {}};
    Variant* running = nullptr;         // the callee's value, retained while it runs
    var_code_t_ const* held = nullptr;  // its code, held while it runs
    bool began = false;                 // the run's frame is set up
};
OPExecState* OPEnterArgs(OPExecState* s, unsigned int count, OPTemps& t, OPDirectCall& call,
                         Variant* name = nullptr);
// The end of such a call once its body stopped: the result pushed on the caller's stack unless the
// call halted the caller, the child state given back, everything the call held let go. Answers the
// caller.
OPExecState* OPLeaveDirect(OPDirectCall& call);
// The same on the way out of an exception: everything let go, nothing pushed.
void OPDropDirect(OPDirectCall& call) noexcept;
// Frees the frames of such calls that the thread keeps (its root's end).
void OPFreeSpareFrames() noexcept;
// The registered tag that bc_execp of the name would run in the caller's state (its permission
// checked, no type constructor), or null.
SubstitutionTag* OPArgumentsTag(OPExecState* s, Variant* name);
void OPExecMember(OPExecState* s, opByteCode_t op, OPTemps& t);  // bc_execmember, bc_execmemberp
// bc_execmap: a call of the name with names and values by turns in the parameter array, run as the
// call of the pairs would run.
void OPExecMap(OPExecState* s, OPTemps& t);
// What bc_execmap under the tag `name` and an assignment of its result to `target` would leave, done
// in place when the tag is the built-in map, `count` text names with plain values (`entries`: name,
// value, name, ...) make it, and `target` is a plain map that holds those names alone, in the order
// a new map of them lists them, with values only it holds: its values are given the new ones. False,
// changing nothing, otherwise. With `known`, a look-up and check that found the built-in map under
// the name for the same session while the shared maps' count stayed are not made again (see
// OPMapConstructor).
struct OPMapConstructor;
bool OPRefillMap(OPExecState* s, Variant* name, Variant* target, Variant* const* entries, unsigned int count,
                 OPMapConstructor* known = nullptr);
// That the tag under a map literal's constructor name is the built-in map and may run for the
// session: what OPRefillMap finds out at each run, remembered by a run of decoded steps for its later
// passes. Nothing of the page runs between those, so the caller's scopes, user, groups and own tags
// stay as they were; what another thread may change meanwhile (the site's tags, a registered tag's
// rights, both changed under the site's lock) moves the shared maps' count (SharedMapGeneration).
// It also keeps the map the last refill gave its values to, under names that are frozen constants:
// while that map keeps its version and size, it holds those names alone, in the same nodes, and the
// next refill of it with the same names takes the handles found then.
struct OPMapConstructor {
    Variant const* name = nullptr;
    SessionInfo const* session = nullptr;
    std::uint64_t generation = 0;          // 0: nothing remembered
    var_hash_map_t_ const* map = nullptr;  // null: no map remembered (the arrays below unset)
    std::uint64_t version = 0;
    unsigned int count = 0;
    Variant const* keys[var_hash_map_t_::kCompact];
    var_ref_t_* handles[var_hash_map_t_::kCompact];
};
void OPPushTagValue(OPExecState* s, OPTemps& t);                   // bc_pushtag
void OPPushMemberValue(OPExecState* s, OPTemps& t);                // bc_pushmember
void OPExecChildren(OPExecState* s);                               // bc_execchildren
void OPExecShortcut(OPExecState* s, opByteCode_t op, OPTemps& t);  // size, get, get2, first, second, insert
// The insert shortcut's work on an array: a copy of `value` inserted at `position` (<= the size).
void OPInsertCopy(OPExecState* s, var_list_t_* list, unsigned int position, Variant const& value);

}  // namespace orvik
