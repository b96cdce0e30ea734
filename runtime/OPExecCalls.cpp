// Tag and member calls, container bodies and the built-in member shortcuts (size, get, first,
// second, insert). Each call runs in a child state that lives only for its instruction; after the
// call the halt test decides whether the calling code may go on.
#include <atomic>
#include <memory>
#include <vector>

#include "runtime/CallSiteLookup.h"
#include "runtime/FailureSite.h"
#include "runtime/OPBodyRunner.h"
#include "runtime/OPControl.h"
#include "runtime/OPExecute.h"
#include "runtime/OPInterp.h"
#include "runtime/OPInvoke.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "value/SharedMap.h"
#include "value/VariantAssign.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

inline Variant* Deep(Variant* v) {
    return v->type == kReferenceType ? v->GetReferenceDeep() : v;
}

// A result handle owned by the instruction until it is pushed.
struct Result {
    OPExecState* s;
    var_ref_t_* ref;

    explicit Result(OPExecState* state) : s(state), ref(OPNewResult(state)) {}
    ~Result() {
        if (ref) ReleaseVariantRef(s, &ref);
    }
    Variant* Value() const { return ref->Get(); }
    void Push() {
        s->stack.push_back(ref);
        ref = nullptr;
    }
};

// Whether `referrer` is the one value that refers to v.
bool ReferredByAlone(Variant* v, Variant* referrer) {
    if (std::atomic_ref<std::vector<Variant*>*>(v->moreReferrers).load(std::memory_order_acquire))
        return false;
    Variant* const first = std::atomic_ref<Variant*>(v->firstReferrer).load(std::memory_order_acquire);
    Variant* const second = std::atomic_ref<Variant*>(v->secondReferrer).load(std::memory_order_acquire);
    return (first == referrer && !second) || (second == referrer && !first);
}

// Whether `params`, the argument array an instruction drops, is held by that operand alone: its
// elements go with it when the instruction ends.
bool DroppedAlone(Variant* params) {
    return params && params->type == kArrayType && params->GetRefCount() == 1 &&
           !(params->flags.load(std::memory_order_relaxed) & kVarShared) && OPUnreferred(params);
}

// A result that refers to an argument which only the parameter array holds, an array the caller
// drops when the instruction ends, takes the argument's content now: dropping the array would move
// it there (a returned parameter, "return #n").
void TakeArgument(Variant* result, Variant* argument) {
    // A bare number referred to by the result alone: the result takes a copy, the argument goes
    // with the array.
    if (OPIsBareScalar(*argument) && ReferredByAlone(argument, result)) {
        unsigned int const kept = result->flags.load(std::memory_order_relaxed) & kVarMakeReference;
        result->Init();
        result->type = argument->type;
        result->value = argument->value;
        if (kept) result->flags.fetch_or(kept, std::memory_order_relaxed);
        return;
    }
    HandOverDropped(*result, *argument);
}

void TakeReturnedArgument(Variant* result, Variant* params) {
    if (result->type != kReferenceType || !DroppedAlone(params)) return;
    auto* argument = static_cast<Variant*>(result->value.payload);
    auto const* list = static_cast<var_list_t_ const*>(params->value.payload);
    if (!argument || argument->GetRefCount() != 1 || !list) return;
    for (var_ref_t_ const& element : *list)
        if (element.Get() == argument) return TakeArgument(result, argument);
}

// The same for the arguments a call's instruction holds (OPStackArguments), which it drops after
// the call.
void TakeReturnedHandle(Variant* result, OPStackArguments const& given) {
    if (result->type != kReferenceType) return;
    auto* argument = static_cast<Variant*>(result->value.payload);
    if (!argument || argument->GetRefCount() != 1) return;
    for (unsigned int i = 0; i < given.count; ++i)
        if (given.handles[i]->Get() == argument) return TakeArgument(result, argument);
}

// Makes the argument array of `given` in given.array, which takes over the handles' holds: the array
// bc_appendarrayref would have made.
Variant* MakeArgumentArray(OPExecState* s, OPStackArguments& given) {
    given.array.Set(NewParamArray(s), s);
    auto* list = static_cast<var_list_t_*>(given.array->value.payload);
    for (unsigned int i = 0; i < given.count; ++i) {
        list->push_back(s, *given.handles[i]);
        given.handles[i]->Remove(s);
    }
    return given.array.Get();
}

// Runs a call in a child of s (`run` given the child state, its name, result, params and self set)
// and pushes the result unless the call halted s. `paramsDropped`: the parameter array is an operand
// this instruction drops when it ends.
template <typename Run>
void CallIn(OPExecState* s, UChar const* name, Variant* params, Variant* self, Result& result,
            bool paramsDropped, Run const& run) {
    {
        StChildState child(s);
        child->name = name;
        child->returnValue = result.Value();
        child->params = params;
        child->self = self;
        run(child.Get());
        if (child->flags.load() & kExecUnwinding) return;
        if (OPHaltTest(s, child.Get())) return;
    }
    // After the child's end, which drops what its locals held.
    if (paramsDropped) TakeReturnedArgument(result.Value(), params);
    result.Push();
}

// Calls `callee` in a child of s and pushes the result unless the call halted s.
void Call(OPExecState* s, Variant* callee, UChar const* name, Variant* params, Variant* self, Result& result,
          bool paramsDropped = false) {
    CallIn(s, name, params, self, result, paramsDropped,
           [callee](OPExecState* child) { OPInvokeInstance(child, callee, true, 0); });
}

// A call of compiled code whose body runs without a scope of its own (var_code_t_::DirectFacts) goes
// straight to the body; false for any other call, which then takes Call's road.
bool CallDirect(OPExecState* s, Variant* callee, UChar const* name, Variant* params, Result& result,
                bool paramsDropped) {
    if (callee->type != kCodeType || (callee->flags.load(std::memory_order_relaxed) & kVarPrototype))
        return false;
    auto const* code = static_cast<var_code_t_ const*>(callee->value.payload);
    var_list_t_* arguments = nullptr;
    std::uint64_t const facts = code ? code->DirectFacts(s, params, arguments) : 0;
    if (!facts) return false;
    CallIn(s, name, params, nullptr, result, paramsDropped,
           [&](OPExecState* child) { code->RunDirect(child, callee, facts, arguments); });
    return true;
}

// The registered tag of `callee` when it may run so (it and its code in `code`); null otherwise.
SubstitutionTag* ArgumentsTag(OPExecState* s, Variant* callee, var_code_t_ const*& code) {
    // Read straight from the value: a call of compiled code passes here too and is to lose nothing.
    if (callee->type != kCodeType || (callee->flags.load() & kVarPrototype)) return nullptr;
    code = static_cast<var_code_t_ const*>(callee->value.payload);
    SubstitutionTag* tag = code ? code->GetSubstitutionTag() : nullptr;
    if (!tag || (code->flags & var_code_t_::kCodeAsync) || code->typeChain.size() > 1 ||
        (!(code->flags & var_code_t_::kCodeNoExecuteCheck) && !code->CheckExecute(s->session)))
        return nullptr;
    return tag;
}

// A registered tag whose result depends on its arguments alone (map) runs in the caller's state,
// without the state, scope and name of a call: nothing of those reaches it. The same permission
// check as a call's comes first, and a type's constructor without parent types marks its result as
// the call does. Answers false when the tag did nothing, so the call runs as usual. `entries`: the
// parameter array holds names and values by turns (SubstitutionTag::FormatEntries), not pairs.
bool RunArgumentsTag(OPExecState* s, Variant* callee, Variant* params, Result& result, bool entries = false) {
    var_code_t_ const* code = nullptr;
    SubstitutionTag* tag = ArgumentsTag(s, callee, code);
    if (!tag) return false;
    OPNeedCallScope(s);
    auto* list = static_cast<var_list_t_*>(Deep(params)->value.payload);
    try {
        if (!(entries ? tag->FormatEntries(list, result.Value(), s)
                      : tag->FormatArguments(list, result.Value(), s)))
            return false;
    } catch (OPWhatShouldReallyBeAnOCAPIReturnCode const& e) {
        if (SessionInfo* session = s->session) {
            session->SetResultCode(e.Code());
            if (e.Message()[0])
                session->SetResultMessage(icu::UnicodeString::fromUTF8(e.Message()).getTerminatedBuffer());
        }
        s->flags.fetch_or(kExecFailed);
    }
    if (OPHaltTest(s, nullptr)) return true;
    if (code->flags & var_code_t_::kCodeTypeConstructor) result.Value()->flags.fetch_or(kVarMakeReference);
    result.Push();
    return true;
}

// The registered tag a call of `callee` with arguments runs in the caller's state (RunArgumentsTag),
// its permission checked; null for any other callee.
SubstitutionTag* ArgumentsTagOf(OPExecState* s, Variant* callee) {
    if (callee->type != kCodeType || (callee->flags.load() & kVarPrototype)) return nullptr;
    auto const* code = static_cast<var_code_t_ const*>(callee->value.payload);
    SubstitutionTag* tag = code ? code->GetSubstitutionTag() : nullptr;
    if (!tag || (code->flags & (var_code_t_::kCodeAsync | var_code_t_::kCodeTypeConstructor)) ||
        code->typeChain.size() > 1 ||
        (!(code->flags & var_code_t_::kCodeNoExecuteCheck) && !code->CheckExecute(s->session)))
        return nullptr;
    return tag;
}

void TagNotFound(OPExecState* s, Variant* name, Variant* params) {
    icu::UnicodeString message(u"No tag, type or constant was defined under the name \"");
    message += name->GetString(s);
    if (params) {
        message += u"\"";
        message += kWithArguments;
        message += params->GetString(s);
    } else {
        message += u"\".";
    }
    OPRaiseFailure(s, kErrTagNotFound, message, false);
}

void MemberNotFound(OPExecState* s, Variant* target, Variant* name, Variant* params) {
    icu::UnicodeString message(u"No tag, type or constant was defined under the name ");
    message += Deep(target)->GetTypeName();
    message += u"->";
    message += *name->GetStringT(s);
    if (params) {
        message += kWithArguments;
        message += params->GetString(s);
    } else {
        message += u".";
    }
    OPRaiseFailure(s, kErrTagNotFound, message, false);
}

[[gnu::noinline]] Variant* LookUpTag(OPExecState* s, SessionInfo const* session, Variant* name) {
    icu::UnicodeString const& key = *name->GetStringT(s);
    return session->FindSubstitutionTagAt(key, name);
}

// Inline: a call site most often finds what it found last.
inline Variant* FindTag(OPExecState* s, Variant* name) {
    SessionInfo const* session = s->session;
    if (!session) return nullptr;
    // The name is a constant of the calling code: its address stands for the call site.
    if (Variant* known = session->KnownTagAt(name)) return known;
    return LookUpTag(s, session, name);
}

// A member of the target as popped: a keyword name looks among the tag members first, then every
// name among the data members.
Variant* FindMember(OPExecState* s, Variant* target, Variant* name) {
    icu::UnicodeString const& key = *name->GetStringT(s);
    if (name->flags.load() & kVarKeyword)
        if (Variant* m = target->FindTagMemberDeep(key, true)) return m;
    return target->FindDataMemberDeep(key);
}

[[noreturn]] void NonArrayParams(OPExecState* s, Variant* params) {
    icu::UnicodeString message(u"Attempt to pass non-array type as tag params. Given type was \"");
    message += params->GetTypeName();
    message += u"\"";
    OPThrow(s, message.getTerminatedBuffer(), kErrInvalidMemory);
}

// ---- Shortcuts.

// The shortcut's member name.
UChar const* KeyName(opByteCode_t op) {
    switch (op) {
        case bc_execsize:
            return u"size";
        case bc_execget:
        case bc_execget2:
            return u"get";
        case bc_execfirst:
            return u"first";
        case bc_execsecond:
            return u"second";
        default:
            return u"insert";
    }
}

// The same as shared texts, made once.
icu::UnicodeString const& Key(opByteCode_t op) {
    static icu::UnicodeString const kSize(u"size"), kGet(u"get"), kFirst(u"first"), kSecond(u"second"),
        kInsert(u"insert");
    switch (op) {
        case bc_execsize:
            return kSize;
        case bc_execget:
        case bc_execget2:
            return kGet;
        case bc_execfirst:
            return kFirst;
        case bc_execsecond:
            return kSecond;
        default:
            return kInsert;
    }
}

// The entry at 0-based position n of a map in iteration order, or null.
var_hash_map_t_::value_type* MapEntryAt(var_hash_map_t_* map, long long n) {
    if (n < 0 || static_cast<unsigned long long>(n) >= map->size()) return nullptr;
    auto it = map->begin();
    for (long long i = 0; i < n; ++i) ++it;
    return &*it;
}

// Pushes a new pair of the key (a new string) and the value (shared).
void PushEntryPair(OPExecState* s, icu::UnicodeString const& name, var_ref_t_& value) {
    var_ref_t_ key;
    key.Set(NewVariant(s), s);
    key->SetString(name.getBuffer(), name.length());
    value.AssureVar(s);
    Variant* pair = OPPushNew(s);
    pair->SetPair(s, key, value);
    key.Remove(s);
}

// The site's shared map that a request works on (value/SharedMap.h), or null.
var_hash_map_t_* SharedFromRequest(OPExecState* s, Variant const* v) {
    var_hash_map_t_* shared = SharedMapOf(v);
    return shared && !SessionInfo::IsSiteStartup(s->session) ? shared : nullptr;
}

// Pushes the pair of a shared map's entry at 0-based position n, its value copied; false past the end.
bool PushSharedEntryPair(OPExecState* s, var_hash_map_t_ const& map, long long n) {
    SharedMapEntry entry;
    if (n < 0 || !SharedMapEntryAt(map, static_cast<std::size_t>(n), entry)) return false;
    var_ref_t_ copy(NewVariant(s));
    if (entry.second.Get()) copy->OpAssign(s, *entry.second);
    PushEntryPair(s, entry.first, copy);
    return true;
}

void TooLarge(OPExecState* s) {
    OPRaiseFailure(s, -1, u"The position passed to \"get\" was too large.", false);
}

void ShortcutNotFound(OPExecState* s, opByteCode_t op, Variant* typed) {
    icu::UnicodeString message;
    if (op != bc_execsize) {
        message += u"\"";
        message += Key(op);
        message += u"\"";
    }
    message += u" was not a member of type ";
    message += typed->GetTypeName();
    OPRaiseFailure(s, -1, message, false);
}

// Runs the member `key` of v; for size and get a member that is no tag value is the answer itself.
void Fallback(OPExecState* s, opByteCode_t op, Variant* target, Variant* v, Variant* params) {
    icu::UnicodeString const& key = Key(op);
    Variant* m = v->FindTagMemberDeep(key, true);
    bool const valueAnswers = op == bc_execsize || op == bc_execget || op == bc_execget2;
    if (!m) {
        Result result(s);
        ShortcutNotFound(s, op, op == bc_execsize || op == bc_execget || op == bc_execget2 ? target : v);
        if (op == bc_execsize) result.Push();
        return;
    }
    Result result(s);
    if (valueAnswers && Deep(m)->type != kCodeType) {
        result.Value()->OpAssign(s, *m);
        result.Push();
        return;
    }
    Call(s, m, KeyName(op), params, v, result);
}

}  // namespace

Variant* OPCallParams(OPExecState* s) {
    if (!s->params && s->stackArguments) s->params = MakeArgumentArray(s, *s->stackArguments);
    return s->params;
}

bool OPReturnsDroppedArgument(OPExecState* s, Variant* v) {
    if (!s->scopeless || !(s->flags.load(std::memory_order_relaxed) & kExecArgsDropped)) return false;
    int holders = 1;  // the operand
    if (!s->params) {
        if (OPStackArguments const* given = s->stackArguments)
            for (unsigned int i = 0; i < given->count; ++i) holders += given->handles[i]->Get() == v;
    } else if (DroppedAlone(s->params)) {
        if (auto const* list = static_cast<var_list_t_ const*>(s->params->value.payload))
            for (var_ref_t_ const& element : *list) holders += element.Get() == v;
    }
    if (holders == 1) return false;
    if (var_list_t_ const* locals = s->locals)
        for (var_ref_t_ const& slot : *locals) holders += slot.Get() == v;
    return v->GetRefCount() == holders;
}

SubstitutionTag* OPArgumentsTag(OPExecState* s, Variant* name) {
    SessionInfo const* session = s->session;
    if (!session) return nullptr;
    Variant* callee = session->KnownTagInChainAt(name);
    if (!callee) callee = LookUpTag(s, session, name);
    return callee ? ArgumentsTagOf(s, Deep(callee)) : nullptr;
}

void OPExecTag(OPExecState* s, opByteCode_t op, OPTemps& t) {
    bool const withParams = op == bc_execp || op == bc_execlp;
    Variant* params = withParams ? OPPopValue(s, t) : nullptr;
    Variant* name = OPPopValue(s, t);
    if (params && Deep(params)->type != kArrayType) NonArrayParams(s, params);
    Variant* callee;
    if (op == bc_execl || op == bc_execlp) {
        callee = OPPopValue(s, t);
    } else {
        callee = FindTag(s, name);
        if (!callee) {
            TagNotFound(s, name, params);
            return;
        }
    }
    callee = Deep(callee);
    Result result(s);
    if (withParams && CallDirect(s, callee, name->GetString(s), params, result, true)) return;
    if (withParams && RunArgumentsTag(s, callee, params, result)) return;
    var_ref_t_ fresh;
    if (!withParams) {
        fresh.Set(NewParamArray(s), s);
        params = fresh.Get();
    }
    Call(s, callee, name->GetString(s), params, nullptr, result, withParams);
    fresh.Remove(s);
}

namespace {

// The end of a direct call's run: its frame, and the holds on its value and code.
[[gnu::always_inline]] inline void EndDirectRun(OPDirectCall& call) noexcept {
    if (!call.began) return;
    call.began = false;
    OPExecState* const child = call.callee;
    // Most direct calls never needed their scope: nothing to end but the fields.
    if (child->callScope) {
        var_code_t_::EndScopeless(child);
    } else {
        child->scopeless = nullptr;
        child->session = nullptr;
    }
    var_code_t_::EndHold(call.held);
    call.held = nullptr;
    if (Variant* running = call.running) {
        call.running = nullptr;
        running->Release(child);
    }
}

}  // namespace

OPExecState* OPEnterArgs(OPExecState* s, unsigned int count, OPTemps& t, OPDirectCall& call, Variant* name) {
    var_ref_t_** handles = call.handles;
    for (unsigned int i = count; i-- > 0;) handles[i] = OPPop(s, t);
    if (!name) name = OPPopValue(s, t);
    // What bc_appendarrayref would have put in the array: a copy of a constant, any other value itself.
    for (unsigned int i = 0; i < count; ++i) {
        Variant* v = OPValueOf(s, handles[i]);
        if (!(v->flags.load() & kVarConstant)) continue;
        var_ref_t_ copy;
        copy.Set(NewVariant(s), s);
        copy->OpAssign(s, *v);
        handles[i]->Assign(copy, s);
        copy.Remove(s);
    }
    OPStackArguments& given = call.given;
    given.count = count;
    Variant* callee = FindTag(s, name);
    if (!callee) {
        // The message shows the arguments as bc_execp's array would.
        TagNotFound(s, name, MakeArgumentArray(s, given));
        given.array.Remove(s);
        return nullptr;
    }
    callee = Deep(callee);
    auto const* code =
        callee->type == kCodeType && !(callee->flags.load(std::memory_order_relaxed) & kVarPrototype)
            ? static_cast<var_code_t_ const*>(callee->value.payload)
            : nullptr;
    if (code)
        if (OPExecState* child = code->EnterDirect(s, callee, name, t, call)) return child;
    // Any other call takes the array bc_execp takes.
    Result result(s);
    Variant* params = MakeArgumentArray(s, given);
    if (!RunArgumentsTag(s, callee, params, result))
        Call(s, callee, name->GetString(s), params, nullptr, result, true);
    given.array.Remove(s);
    return nullptr;
}

OPExecState* OPLeaveDirect(OPDirectCall& call) {
    struct End {
        OPDirectCall& call;
        ~End() { OPDropDirect(call); }
    } const end{call};
    TExecState* const child = call.callee;
    OPExecState* const s = call.caller;
    // Without a scope (none when the body was halted at its start) there is nothing to take.
    if (child->callScope) var_code_t_::TakeScopelessResult(child);
    EndDirectRun(call);
    if (child->flags.load() & kExecUnwinding) return s;
    // The inline test first: OPHaltTest is a call, and most calls find nothing halted.
    if (OPHalted(s)) {
        OPHaltTest(s, child);
        return s;
    }
    // After the child's end, which drops what its locals held.
    call.callee = nullptr;
    StChildState::Reclaim(child);
    TakeReturnedHandle(call.result->Get(), call.given);
    s->stack.push_back(call.result);
    call.result = nullptr;
    return s;
}

void OPDropDirect(OPDirectCall& call) noexcept {
    OPExecState* const s = call.caller;
    if (TExecState* child = call.callee) {
        EndDirectRun(call);
        call.callee = nullptr;
        StChildState::Reclaim(child);
    }
    // Made only when something asked for the call's argument array.
    if (call.given.array.Get()) call.given.array.Remove(s);
    if (call.result) ReleaseVariantRef(s, &call.result);
    // OPTemps::Release without its null tests: every handle the call took is there.
    for (int i = 0; i < call.popped.count; ++i) OPReleaseRef(s, call.popped.ref[i]);
    call.popped.count = 0;
}

// The parameter array of bc_execmap, names and values by turns, made the pairs a call takes as
// bc_pushpairref and bc_appendarrayref would have made them; an odd last name stays alone.
void PairUpEntries(OPExecState* s, Variant* params) {
    auto* list = static_cast<var_list_t_*>(params->value.payload);
    if (!list) return;
    unsigned int const count = list->size();
    // Pair i goes where name i was read or before: the names and values after it are still there.
    for (unsigned int i = 0; 2 * i + 1 < count; ++i) {
        var_ref_t_ pair;
        pair.Set(NewVariant(s), s);
        pair->SetPair(s, (*list)[2 * i], (*list)[2 * i + 1]);
        (*list)[i].Assign(pair, s);
        pair.Remove(s);
    }
    unsigned int kept = count / 2;
    if (count % 2) (*list)[kept++].Assign((*list)[count - 1], s);
    while (list->size() > kept) list->pop_back(s);
}

void OPExecMap(OPExecState* s, OPTemps& t) {
    Variant* params = OPPopValue(s, t);
    Variant* name = OPPopValue(s, t);
    if (Deep(params)->type != kArrayType) NonArrayParams(s, params);
    // The compiler's array is this instruction's alone; any other (code from outside) is read from a
    // new one, so that making the pairs changes no array of the page.
    var_ref_t_ own;
    if (params->type != kArrayType || params->GetRefCount() != 1) {
        own.Set(NewParamArray(s), s);
        auto* list = static_cast<var_list_t_*>(own->value.payload);
        if (auto const* given = static_cast<var_list_t_ const*>(Deep(params)->value.payload))
            for (var_ref_t_ const& element : *given) list->push_back(s, element);
        params = own.Get();
    }
    Variant* callee = FindTag(s, name);
    if (!callee) {
        PairUpEntries(s, params);
        TagNotFound(s, name, params);
        return;
    }
    callee = Deep(callee);
    Result result(s);
    if (RunArgumentsTag(s, callee, params, result, true)) return;
    // Another tag under the name (the page's own), or one that takes its arguments as pairs only.
    PairUpEntries(s, params);
    if (RunArgumentsTag(s, callee, params, result)) return;
    Call(s, callee, name->GetString(s), params, nullptr, result, true);
}

bool OPRefillMap(OPExecState* s, Variant* name, Variant* target, Variant* const* entries, unsigned int count,
                 OPMapConstructor* known) {
    constexpr unsigned int kMost = var_hash_map_t_::kCompact;
    auto* map = static_cast<var_hash_map_t_*>(target->value.payload);
    // A site's shared map (SharedMapOf) is the map with a guard.
    if (count > kMost || target->type != kMapType || !map || !OPPlainContainer(target) || map->SharedGuard())
        return false;
    var_ref_t_* const* handles;
    var_ref_t_* found[kMost];
    if (known && known->map == map && known->count == count && known->version == map->Version() &&
        map->size() == count) {
        // The map as the last refill left it (see OPMapConstructor): its names are the same frozen
        // constants, so only the values are looked at.
        for (unsigned int i = 0; i < count; ++i)
            if (entries[2 * i] != known->keys[i] || !OPCopiesPlainly(entries[2 * i + 1])) return false;
        handles = known->handles;
    } else {
        icu::UnicodeString const* keys[kMost];
        bool frozen = true;
        for (unsigned int i = 0; i < count; ++i) {
            Variant const* key = entries[2 * i];
            if (key->type != kStringType || !OPCopiesPlainly(key) || !OPCopiesPlainly(entries[2 * i + 1]))
                return false;
            constexpr unsigned int kFrozen = kVarFrozenType | kVarFrozenValue;
            frozen = frozen && (key->flags.load(std::memory_order_relaxed) & kFrozen) == kFrozen;
            // A string's text object is its text.
            keys[i] = key->text ? key->text : key->GetStringT(s);
            if (!keys[i]) return false;
        }
        if (!map->HandlesInInsertionOrder(keys, count, found)) return false;
        handles = found;
        if (known) {
            known->map = nullptr;
            if (frozen && count > 0) {
                for (unsigned int i = 0; i < count; ++i) {
                    known->keys[i] = entries[2 * i];
                    known->handles[i] = found[i];
                }
                known->count = count;
                known->version = map->Versioned();
                known->map = map;
            }
        }
    }
    for (unsigned int i = 0; i < count; ++i)
        if (!OPRewritableScalar(handles[i]->Get())) return false;
    // The call's own checks: a page's own tag under the name, a refused permission or a tag that
    // makes something else run the call.
    std::uint64_t const generation = SharedMapGeneration();
    if (!known || known->name != name || known->session != s->session || known->generation != generation) {
        // Counted before the look-up: a change while it runs gives the next run another count.
        Variant* callee = FindTag(s, name);
        var_code_t_ const* code = nullptr;
        SubstitutionTag* tag = callee ? ArgumentsTag(s, Deep(callee), code) : nullptr;
        if (!tag || !tag->EntriesMakeMap()) return false;
        if (known) {
            known->name = name;
            known->session = s->session;
            known->generation = generation;
        }
    }
    // The text kept of the map's last rendering goes, as it does when the map is replaced.
    if (target->text) [[unlikely]]
        OPDropRendering(target);
    for (unsigned int i = 0; i < count; ++i) OPAssignPlainScalar(s, handles[i]->Get(), entries[2 * i + 1]);
    return true;
}

void OPExecMember(OPExecState* s, opByteCode_t op, OPTemps& t) {
    Variant* params = op == bc_execmemberp ? OPPopValue(s, t) : nullptr;
    Variant* name = OPPopValue(s, t);
    Variant* target = OPPopValue(s, t);
    Variant* member =
        params ? target->FindTagMemberDeep(*name->GetStringT(s), true) : FindMember(s, target, name);
    if (!member) {
        MemberNotFound(s, target, name, params);
        return;
    }
    Result result(s);
    if (!params && Deep(member)->type != kCodeType) {
        // A data member is pushed itself, so that assigning to the entry changes the member.
        result.ref->Set(member, s);
        result.Push();
        return;
    }
    Call(s, member, name->GetString(s), params, Deep(target), result);
}

void OPPushTagValue(OPExecState* s, OPTemps& t) {
    Variant* name = OPPopValue(s, t);
    Variant* tag = FindTag(s, name);
    if (!tag) {
        TagNotFound(s, name, nullptr);
        return;
    }
    OPPushShared(s, tag);
}

void OPPushMemberValue(OPExecState* s, OPTemps& t) {
    Variant* name = OPPopValue(s, t);
    Variant* target = OPPopValue(s, t);
    Variant* member = FindMember(s, target, name);
    if (!member) {
        MemberNotFound(s, target, name, nullptr);
        return;
    }
    OPPushShared(s, member);
}

int OPRunContainerBody(OPExecState* tag, Variant* output, SessionInfo* session) {
    OPBodyRunner body(tag);
    return body.Run(output, session);
}

void OPExecChildren(OPExecState* s) {
    Result result(s);
    int const rc = OPRunContainerBody(s, result.Value());
    if (s->flags.load() & kExecUnwinding) {
        // A loop exit or handled failure went on outside the container call: the tag ends too.
        s->pc = s->end - 1;
        return;
    }
    if (rc == kErrFailed && OPHalted(s) && !(s->flags.load() & kExecAborted)) {
        // The body failed: what it wrote before goes into the tag's output ahead of what a handler
        // of the tag writes, and the tag handles the failure as it would one of its own, its code
        // going on behind its protect. Unhandled, the tag ends and the text goes on to the enclosing
        // code with the failure, as a native container's body text does. Code that goes on after a
        // callee's failure (a handler's) shows an output tag's output, which holds the text already.
        Variant* text = result.Value();
        if (s->output && s->output != text) s->output->OpPlusEq(s, *text);
        // A failure the tag hands on keeps the message of where it arose in the body, without the
        // tag's and its call's lines.
        icu::UnicodeString message(s->session ? s->session->GetResultMessage() : nullptr);
        OPHandleFailure(s, nullptr);
        OPExecState* outer = s->parent;
        if ((s->flags.load() & kExecFailed) && s->session) {
            s->session->SetResultMessage(message.getTerminatedBuffer());
            s->flags.fetch_or(kExecBodyFailed);
        }
        bool const shown =
            s->output && s->output == s->returnValue && outer && (outer->flags.load() & kExecHandlerRunning);
        if ((s->flags.load() & kExecFailed) && outer && outer->output && outer->output != s->output &&
            outer->output != text && !shown)
            outer->output->OpPlusEq(outer, *text);
        return;
    }
    // An abort keeps what the body wrote before it, as it keeps the tag's own output so far.
    if (rc == kErrAborted && s->output && s->output != result.Value())
        s->output->OpPlusEq(s, *result.Value());
    if (OPHaltTest(s, nullptr)) return;
    if (rc == kErrLoopAborted) {
        // A loop abort or return inside the body ends the container's passes; what the body wrote
        // before it stays in the container's output.
        if (s->output && s->output != result.Value()) s->output->OpPlusEq(s, *result.Value());
        s->pc = s->end - 1;
        return;
    }
    result.Push();
}

void OPInsertCopy(OPExecState* s, var_list_t_* list, unsigned int position, Variant const& value) {
    var_ref_t_ element;
    element.Set(NewVariant(s), s);
    element->OpAssign(s, value);
    if (position == list->size())
        list->AppendTaken(s, element);
    else
        list->insert(s, position, element);
    element.Remove(s);
}

void OPExecShortcut(OPExecState* s, opByteCode_t op, OPTemps& t) {
    Variant* params = nullptr;
    Variant* index = nullptr;
    if (op == bc_execget)
        index = OPPopValue(s, t);
    else if (op == bc_execget2 || op == bc_execinsert)
        params = OPPopValue(s, t);
    Variant* target = OPPopValue(s, t);
    Variant* v = Deep(target);

    switch (op) {
        case bc_execsize: {
            long long n = -1;
            switch (v->type) {
                case kStringType:
                    n = v->GetStringT(s)->length();
                    break;
                case kArrayType:
                    // Read through the const accessors: measuring a frozen container changes nothing.
                    if (var_list_t_ const* list = static_cast<Variant const*>(v)->GetArray())
                        n = list->size();
                    else
                        n = 0;
                    break;
                case kMapType:
                    if (var_hash_map_t_ const* map = static_cast<Variant const*>(v)->GetMap())
                        n = static_cast<long long>(SharedMapOf(v) ? SharedMapSize(*map) : map->size());
                    else
                        n = 0;
                    break;
                case kPairType:
                    n = 2;
                    break;
                case kNullType:
                    n = 0;
                    break;
                default:
                    break;
            }
            if (n < 0) {
                Fallback(s, op, target, v, nullptr);
                return;
            }
            OPPushNew(s)->SetInt64(n);
            return;
        }
        case bc_execget:
        case bc_execget2: {
            Variant* position = index;
            if (op == bc_execget2) {
                Variant* p = Deep(params);
                var_list_t_ const* list =
                    p->type == kArrayType ? static_cast<Variant const*>(p)->GetArray() : nullptr;
                position = list && list->size() > 0 ? (*list)[0].Get() : nullptr;
            }
            long long const n = position ? position->GetInt64() : 0;
            switch (v->type) {
                case kStringType: {
                    icu::UnicodeString const& text = *v->GetStringT(s);
                    if (n < 1 || n > text.length()) return TooLarge(s);
                    UChar const unit = text[static_cast<int32_t>(n - 1)];
                    OPPushNew(s)->SetString(&unit, 1);
                    return;
                }
                case kArrayType: {
                    var_list_t_* list = static_cast<var_list_t_*>(v->value.payload);
                    if (!list || n < 1 || static_cast<unsigned long long>(n) > list->size())
                        return TooLarge(s);
                    OPPushShared(s, (*list)[static_cast<unsigned int>(n - 1)].AssureVar(s));
                    return;
                }
                case kMapType: {
                    auto* map = static_cast<var_hash_map_t_*>(v->value.payload);
                    if (var_hash_map_t_* shared = SharedFromRequest(s, v)) {
                        if (!PushSharedEntryPair(s, *shared, n - 1)) TooLarge(s);
                        return;
                    }
                    auto* entry = map ? MapEntryAt(map, n - 1) : nullptr;
                    if (!entry) return TooLarge(s);
                    PushEntryPair(s, entry->first, entry->second);
                    return;
                }
                case kPairType: {
                    auto* pair = static_cast<var_pair_t_*>(v->value.payload);
                    if (!pair || (n != 1 && n != 2)) return TooLarge(s);
                    OPPushShared(s, (n == 1 ? pair->first : pair->second).AssureVar(s));
                    return;
                }
                case kNullType:
                    return TooLarge(s);
                default:
                    break;
            }
            if (op == bc_execget) {
                var_ref_t_ array;
                array.Set(NewParamArray(s), s);
                var_ref_t_* indexRef = t.ref[0];
                static_cast<var_list_t_*>(array->value.payload)->push_back(s, *indexRef);
                Fallback(s, op, target, v, array.Get());
                array.Remove(s);
            } else {
                Fallback(s, op, target, v, params);
            }
            return;
        }
        case bc_execfirst:
        case bc_execsecond: {
            bool const first = op == bc_execfirst;
            switch (v->type) {
                case kArrayType: {
                    var_list_t_* list = static_cast<var_list_t_*>(v->value.payload);
                    unsigned int const at = first ? 0 : 1;
                    if (!list || list->size() <= at)
                        OPPushNew(s);
                    else
                        OPPushShared(s, (*list)[at].AssureVar(s));
                    return;
                }
                case kMapType: {
                    auto* map = static_cast<var_hash_map_t_*>(v->value.payload);
                    var_hash_map_t_* shared = SharedFromRequest(s, v);
                    if (shared && PushSharedEntryPair(s, *shared, first ? 0 : 1)) return;
                    auto* entry = map && !shared ? MapEntryAt(map, first ? 0 : 1) : nullptr;
                    if (!entry) {
                        OPRaiseFailure(
                            s, -1,
                            first ? u"The target map was empty and does not have a \"first\" element."
                                  : u"The target map did not have a \"second\" element.",
                            false);
                        return;
                    }
                    PushEntryPair(s, entry->first, entry->second);
                    return;
                }
                case kPairType: {
                    auto* pair = static_cast<var_pair_t_*>(v->value.payload);
                    if (!pair) break;
                    OPPushShared(s, (first ? pair->first : pair->second).AssureVar(s));
                    return;
                }
                default:
                    break;
            }
            Fallback(s, op, target, v, nullptr);
            return;
        }
        case bc_execinsert: {
            Variant* p = Deep(params);
            var_list_t_ const* args =
                p->type == kArrayType ? static_cast<Variant const*>(p)->GetArray() : nullptr;
            if (v->type == kArrayType || v->type == kMapType) {
                bool const isArray = v->type == kArrayType;
                void* payload = isArray ? static_cast<void*>(v->GetArray()) : static_cast<void*>(v->GetMap());
                if (!payload) {
                    // The value model refused a frozen value and reported it.
                    if (!OPHaltTest(s, nullptr)) OPPushNew(s);
                    return;
                }
                if (args && args->size() > 0) {
                    if (isArray) {
                        auto* list = static_cast<var_list_t_*>(payload);
                        unsigned int position = list->size();
                        if (args->size() > 1) {
                            Variant* where = const_cast<var_ref_t_&>((*args)[1]).AssureVar(s);
                            unsigned int const asked = static_cast<unsigned int>(where->GetInt64()) - 1u;
                            if (asked < list->size()) position = asked;
                        }
                        OPInsertCopy(s, list, position, *const_cast<var_ref_t_&>((*args)[0]).AssureVar(s));
                    } else if (var_hash_map_t_* shared = SharedFromRequest(s, v)) {
                        for (unsigned int i = 0; i < args->size(); ++i) {
                            Variant* e = Deep(const_cast<var_ref_t_&>((*args)[i]).AssureVar(s));
                            if (e->type == kPairType) {
                                auto* pair = static_cast<var_pair_t_*>(e->value.payload);
                                icu::UnicodeString const key(*pair->first.AssureVar(s)->GetStringT(s));
                                SharedMapStore(s, *shared, key, pair->second.AssureVar(s));
                            } else {
                                // A name alone makes the entry, keeping a value it has.
                                icu::UnicodeString const key(*e->GetStringT(s));
                                var_ref_t_ held;
                                if (!SharedMapFind(*shared, key, held))
                                    SharedMapStore(s, *shared, key, nullptr);
                            }
                        }
                    } else {
                        auto* map = static_cast<var_hash_map_t_*>(payload);
                        for (unsigned int i = 0; i < args->size(); ++i) {
                            Variant* e = Deep(const_cast<var_ref_t_&>((*args)[i]).AssureVar(s));
                            if (e->type == kPairType) {
                                auto* pair = static_cast<var_pair_t_*>(e->value.payload);
                                icu::UnicodeString const key(*pair->first.AssureVar(s)->GetStringT(s));
                                Variant* value = pair->second.AssureVar(s);
                                (*map)[key].AssureVar(s)->OpAssign(s, *value);
                            } else {
                                icu::UnicodeString const key(*e->GetStringT(s));
                                (*map)[key].AssureVar(s);
                            }
                        }
                    }
                }
                OPPushNew(s);
                return;
            }
            Variant* m = v->FindTagMemberDeep(Key(op), true);
            if (!m) {
                ShortcutNotFound(s, op, v);
                return;
            }
            Result result(s);
            Call(s, m, u"insert", params, v, result);
            return;
        }
        default:
            OPThrow(s, u"illegal instruction", -1);
    }
}

}  // namespace orvik
