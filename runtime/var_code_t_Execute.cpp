// Running a code value: the one place where a tag value of any kind is called, with its permission
// check, call tracing, asynchronous start, custom-type construction, own variable scope, parameters,
// criteria and condition code.
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "foundation/osThread.h"
#include "runtime/CustomTypes.h"
#include "runtime/MemoryLimit.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/OPInterp.h"
#include "runtime/OPInvoke.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/SessionInfoMaps.h"
#include "runtime/Tag.h"
#include "value/CustomRecord.h"
#include "value/HandlerRec.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kCriteriaUnmet = 2;

// Call options.
constexpr int kOptionConstructor = var_code_t_::kRunConstructor;
constexpr int kOptionAsync = var_code_t_::kRunAsync;
constexpr int kOptionNeverAsync = var_code_t_::kRunNeverAsync;
constexpr int kOptionNoOwnSession = var_code_t_::kRunNoOwnSession;

// Node type and flags of the call node a substitution tag receives.
constexpr unsigned int kCallNodeKind = 7;
constexpr unsigned int kCallNodeFlag = 0x2;
constexpr unsigned int kArgumentNodeFlag = 0x40;

// The type name of an instance whose type has no name of its own.
constexpr UChar kNamelessTypeName[] = u"_,.\u00B7~^~\u00B7.,_DIS_,.\u00B7~^~\u00B7.,_";

std::atomic<int> gAsyncLimit{var_code_t_::kDefaultAsyncRunLimit};
std::atomic<int> gAsyncRunning{0};

// Conversions of older tag lists change a payload that other threads may run: one at a time.
std::mutex gConvertLock;

// The session is lent to the state only while the code runs.
class LentSession {
public:
    LentSession(OPExecState* state, SessionInfo* session) : fState(state) { fState->session = session; }
    ~LentSession() { fState->session = nullptr; }
    LentSession(LentSession const&) = delete;
    LentSession& operator=(LentSession const&) = delete;

private:
    OPExecState* fState;
};

void RaiseFailure(OPExecState* state, OPExecState* caller) {
    state->flags.fetch_or(kExecFailed);
    if (caller) caller->flags.fetch_or(kExecFailed);
}

// After a tag object or native function ran: its failure or abort goes on to the caller.
int PassOutcome(OPExecState* state, OPExecState* caller) {
    unsigned int const flags = state->flags.load();
    if (flags & kExecFailed) {
        if (caller) caller->flags.fetch_or(kExecFailed);
        return kFailed;
    }
    if ((flags & kExecAborted) && caller) caller->flags.fetch_or(kExecAborted);
    return kDone;
}

void ReportThrownResult(OPWhatShouldReallyBeAnOCAPIReturnCode const& e, SessionInfo* session) {
    if (!session) return;
    session->SetResultCode(e.Code());
    if (e.Message()[0])
        session->SetResultMessage(icu::UnicodeString::fromUTF8(e.Message()).getTerminatedBuffer());
}

std::string Utf8(UChar const* text) {
    std::string out;
    if (text) icu::UnicodeString(text).toUTF8String(out);
    return out;
}

// The trace lines of a call on a value that traces its calls.
void Trace(OPExecState* state, SessionInfo* callerSession, bool returning) {
    Variant* self = state->self;
    char identity[40];
    std::snprintf(identity, sizeof identity, "<%" PRIXPTR "> ", reinterpret_cast<std::uintptr_t>(self));
    std::string line = "TRACE: ";
    line += identity;
    line += Utf8(self->GetTypeName());
    line += "->";
    UChar const* name = state->name.load();
    line += name && name[0] ? Utf8(name) : std::string("NO_NAME");
    SessionInfo* const saved = state->session;
    state->session = callerSession;
    if (!returning && state->params) {
        line += ": ";
        line += Utf8(state->params->GetString(state));
    } else if (returning) {
        line += " RETURN: ";
        if (state->returnValue) line += Utf8(state->returnValue->GetString(state));
    }
    state->session = saved;
    osLogMessage(3, "%s", line.c_str());
}

// The argument list of a call: the first array found from the params, references followed, then
// parent links.
var_list_t_* ArgumentList(Variant* params) {
    Variant* p = params ? params->GetReferenceDeep() : nullptr;
    while (p && p->type != kArrayType) p = p->ParentLink();
    return p ? static_cast<var_list_t_*>(p->value.payload) : nullptr;
}

// The call node of a substitution tag: named after the call, one parameter per argument (a pair gives
// its name and value nodes), each referring to the argument's value.
void BuildCallNode(Tag& node, OPExecState* state, UChar const* name, Variant* params) {
    node.flags = kCallNodeFlag;
    node.state = state;
    if (name) node.value->SetString(name, -1);
    var_list_t_* list = ArgumentList(params);
    if (!list) return;
    for (unsigned int i = 0; i < list->size(); ++i) {
        Variant* element = (*list)[i].AssureVar(state)->GetReferenceDeep();
        auto refer = [&](Variant* to) {
            auto part = std::make_unique<Tag>(4);
            part->flags |= kArgumentNodeFlag;
            if (to) part->value->SetReference(to);
            return part;
        };
        if (element->type == kPairType) {
            var_pair_t_ const* pair = static_cast<Variant const*>(element)->GetPair();
            auto first = refer(pair ? pair->first.Get() : nullptr);
            auto second = refer(pair ? pair->second.Get() : nullptr);
            node.AddParam(first.get(), second.get());
            first.release();
            second.release();
        } else {
            auto only = refer(element);
            node.AddParam(only.get(), nullptr);
            only.release();
        }
    }
}

// A counted hold on a value for a block.
class Held {
public:
    Held() = default;
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;
    ~Held() { Reset(); }
    void Take(Variant* v, OPExecState* state) {
        Reset();
        fValue = v;
        fState = state;
    }
    Variant* Get() const { return fValue; }
    Variant* Release() {
        Variant* v = fValue;
        fValue = nullptr;
        return v;
    }
    void Reset() {
        if (fValue) fValue->Release(fState);
        fValue = nullptr;
    }

private:
    Variant* fValue = nullptr;
    OPExecState* fState = nullptr;
};

// Makes `part` the counted parent of `value` (the reference held for `part` moves into the link),
// replacing a parent it had.
void LinkParent(Variant* value, Variant* part, OPExecState* state) {
    if (Variant* old = value->parent) {
        value->parent = nullptr;
        if (old->child == value) old->child = nullptr;
        old->Release(state);
    }
    value->parent = part;
    part->child = value;
}

// Moves a session's map (variables or tags) into a new counted value.
Variant* TakeMap(Variant* map, OPExecState* state) {
    Variant* taken = NewVariant(state);
    taken->Retain();
    if (map) taken->Steal(*map, false);
    if (taken->type != kMapType) taken->SetType(kMapType, state);
    return taken;
}

// The asynchronous call block: made by Execute, consumed and freed by RunAsync2.
struct AsyncCall {
    Variant* owner = nullptr;   // counted
    Variant* params = nullptr;  // counted; a copy the new thread alone uses
    Variant* self = nullptr;    // counted
    SessionInfo* session = nullptr;
    icu::UnicodeString name;
};

bool ClaimAsyncSlot() {
    int running = gAsyncRunning.load();
    do {
        if (running >= gAsyncLimit.load()) return false;
    } while (!gAsyncRunning.compare_exchange_weak(running, running + 1));
    return true;
}

void FreeAsyncCall(AsyncCall* block, OPExecState* state) {
    for (Variant* v : {block->owner, block->params, block->self})
        if (v) v->Release(state);
    delete block->session;
    delete block;
}

// A result that refers to the call scope's own variables ([return: (locals)]) takes a copy of them:
// the scope's map is emptied when the call ends.
void TakeReturnedScope(OPExecState* state, Variant* result, SessionInfo* scope) {
    if (!result || result->type != kReferenceType) return;
    Variant* target = result->GetReferenceDeep();
    if (!target || target->type != kMapType || target != scope->GetVariables()) return;
    result->Init();
    result->OpAssign(state, *target);
}

// The handler list a run of code is given: none for an empty one, so that a return or a failure
// does not look for handlers covering its place.
inline std::list<handler_rec_t> const* RunHandlers(std::list<handler_rec_t> const* handlers) {
    return handlers && !handlers->empty() ? handlers : nullptr;
}

// A tag's code most often begins by reading a parameter into a local slot.
constexpr unsigned int kFirstReadLength = 6;  // pushconst1 k, pushlocalvar, lsave2 slot

// Whether code of `length` bytes begins with that read and goes on after it.
inline bool BeginsWithParameterRead(unsigned char const* code, std::size_t length) {
    return length > kFirstReadLength && code[0] == bc_pushconst1 && code[2] == bc_pushlocalvar &&
           code[3] == bc_lsave2;
}

// The read's effect: the parameter's binding on the stack (unless `push` is false: a test that
// follows takes it from here) and in local `slot`. `given`, when it holds `bound` itself, is appended
// as it is when the slot is the next one.
inline void TakeFirstRead(OPExecState* state, unsigned int slot, Variant* bound,
                          var_ref_t_ const* given = nullptr, bool push = true) {
    if (!state->locals) state->InsureLocals();
    var_list_t_* locals = state->locals;
    if (push) OPPushShared(state, bound);
    while (locals->size() < slot) locals->push_back(state, var_ref_t_());
    if (locals->size() > slot) {
        (*locals)[slot].Set(bound, state);
        return;
    }
    // The slot is the next one, most often with room: the value gains a count, without a call.
    if (bound && locals->HasPlainRoom()) {
        bound->Retain();
        locals->AdoptBack(bound);
        return;
    }
    if (given && given->Get() == bound) {
        locals->push_back(state, *given);
        return;
    }
    // The slot is the next one: appended sharing the value, without an empty slot first.
    var_ref_t_ shared;
    shared.Adopt(bound);
    struct Let {
        var_ref_t_& ref;
        ~Let() { ref.Take(); }
    } const let{shared};
    locals->push_back(state, shared);
}

// Code of a tag most often begins by reading a parameter into a local slot: its name, a local
// variable push and a save that leaves it on the stack for what follows. Right after the call bound
// its parameters beside its scope's variables, that read finds one of those bindings: the call does
// the read itself and answers where the code goes on, or 0 to run the code from its start.
unsigned int ReadFirstParameter(OPExecState* state, SessionInfo* scope, CharBuffer const* bytes,
                                var_list_t_ const* constants) {
    auto const* code = reinterpret_cast<unsigned char const*>(bytes->Data());
    if (!BeginsWithParameterRead(code, static_cast<std::size_t>(bytes->Length())) ||
        code[1] >= constants->size())
        return 0;
    Variant* name = (*constants)[code[1]].Get();
    if (!name || name->type != kStringType) return 0;
    var_ref_t_* bound = scope->FindLazyBinding(*name->GetStringT(state));
    if (!bound || !bound->Get()) return 0;
    TakeFirstRead(state, (static_cast<unsigned int>(code[4]) << 8) | code[5], bound->Get());
    return kFirstReadLength;
}

// The facts of FrameFacts: worked out, whether the code may run without a scope, whether it begins
// with the read of a parameter (ReadFirstParameter's form) and whether a second one follows, the
// argument each read takes (4 bits each), the local slot each fills (8 bits each); the code's length,
// which must still match, in the high half.
constexpr std::uint64_t kFrameKnown = 0x1;
constexpr std::uint64_t kFrameScopeless = 0x2;
constexpr std::uint64_t kFrameReads = 0x4;
constexpr std::uint64_t kFrameDroppedArguments = 0x8;  // of a run: the caller drops the argument array
constexpr std::uint64_t kFrameReadsTwo = 0x10;
constexpr unsigned int kFrameArgumentShift = 8;
constexpr unsigned int kFrameSlotShift = 16;
constexpr unsigned int kFrameReadSlots = 0xFF;
static_assert(SessionInfo::kLazyBindings <= 16, "an argument's position fits its 4 bits");
constexpr unsigned int kFrameLengthShift = 32;
// Instructions that reach nothing of the running call's scope: constants, local slots, arithmetic
// and tests, jumps, the argument arrays of calls, calls by name or value, a return. Whatever these
// run (a tag's code, a type's operator or rendering) asks for the scope when it needs it.
bool ReachesNoScope(unsigned char op) {
    switch (op) {
        case bc_pushconst1:
        case bc_pushconst2:
        case bc_pushconst4:
        case bc_pushconst8:
        case bc_pushnull:
        case bc_pushtrue:
        case bc_pushfalse:
        case bc_pushinteger:
        case bc_add:
        case bc_sub:
        case bc_mul:
        case bc_div:
        case bc_mod:
        case bc_tsteq:
        case bc_tstlt:
        case bc_tstgt:
        case bc_tstlteq:
        case bc_tstgteq:
        case bc_tstneq:
        case bc_tststricteq:
        case bc_tstnotstricteq:
        case bc_not:
        case bc_pos:
        case bc_neg:
        case bc_integerize:
        case bc_pusharray:
        case bc_appendarray:
        case bc_appendarrayref:
        case bc_pushpair:
        case bc_pushpairref:
        case bc_exec:
        case bc_execp:
        case bc_execl:
        case bc_execlp:
        case bc_execp1:
        case bc_execp2:
        case bc_return:
        case bc_ctrl:
        case bc_ctrlif:
        case bc_ctrlifnot:
        case bc_dup:
        case bc_pop:
        case bc_swap:
        case bc_lsave:
        case bc_lsave2:
        case bc_lpush:
            return true;
        default:
            return false;
    }
}

bool AdmitsAnyValue(TagParamInfo const& info) {
    return info.typeName.isEmpty() || IsAnyType(info.typeName);
}

// The argument a read of `name` finds right after the positional binding (AddNamedParams' lazy
// road: a name declared twice keeps its first argument), or -1 when no declared name matches.
int BoundArgument(std::vector<TagParamInfo> const& declared, icu::UnicodeString const& name) {
    icu::UnicodeString const* bound[SessionInfo::kLazyBindings];
    int count = 0;
    auto find = [&](icu::UnicodeString const& n) {
        for (int i = 0; i < count; ++i)
            if (SameSpelling(*bound[i], n) || bound[i]->caseCompare(n, U_FOLD_CASE_DEFAULT) == 0) return i;
        return -1;
    };
    for (TagParamInfo const& info : declared)
        if (!count || find(info.name) < 0) bound[count++] = &info.name;
    return find(name);
}

// Whether an argument binds by its position: neither a pair nor a keyword.
bool Positional(Variant const* p) {
    return p->type != kPairType && !(p->type == kStringType && (p->flags.load() & kVarKeyword));
}

// Whether the arguments bind positionally as AddNamedParams' lazy road binds them: none a keyword
// or a pair, at least as many as declared.
// The terminated text of a call's name: a frozen constant's once terminated is final (GetString),
// and is read without a call.
UChar const* NameText(OPExecState* s, Variant* name) {
    unsigned int const f = name->flags.load(std::memory_order_acquire);
    if (name->type == kStringType && name->text &&
        (f & (kVarFrozenValue | kVarTextCached)) == (kVarFrozenValue | kVarTextCached))
        if (UChar const* buffer = name->text->getBuffer()) return buffer;
    return name->GetString(s);
}

bool PositionalArguments(var_list_t_* arguments, std::size_t declared, OPExecState* state) {
    if (!arguments || arguments->size() < declared) return declared == 0;
    for (unsigned int i = 0; i < arguments->size(); ++i)
        if (!Positional((*arguments)[i].AssureVar(state)->GetReferenceDeep())) return false;
    return true;
}

}  // namespace

void var_code_t_::SetAsyncRunLimit(int limit) {
    gAsyncLimit.store(limit > 0 ? limit : kDefaultAsyncRunLimit);
}

int var_code_t_::GetAsyncRunLimit() {
    return gAsyncLimit.load();
}

int var_code_t_::RunningAsyncCount() {
    return gAsyncRunning.load();
}

int var_code_t_::StartAsync(OPExecState* state, SessionInfo* callerSession) const {
    OPExecState* const caller = state->parent;
    auto refuse = [&](UChar const* message) {
        if (callerSession) {
            callerSession->SetResultCode(kErrOutOfMemory);
            callerSession->SetResultMessage(message);
        }
        RaiseFailure(state, caller);
        return kFailed;
    };
    if (!owner) return refuse(u"The asynchronous tag has no value to run.");
    if (!ClaimAsyncSlot()) return refuse(u"Too many asynchronous tags are running at once.");

    auto* block = new AsyncCall;
    try {
        // Below the site: the request that starts the run may end long before it.
        SessionInfo* site = SessionInfo::GetSiteSession(-1);
        block->session = new SessionInfo(site && site->IsSiteSession() ? site : nullptr);
        if (callerSession) block->session->GetOwnUser() = callerSession->GetUser();
        owner->Retain();
        block->owner = owner;
        if (state->params) {
            // A copy, so that the caller and the new thread never share the argument containers.
            Variant* copy = NewVariant(state);
            copy->Retain();
            block->params = copy;
            copy->OpAssign(state, *state->params);
        }
        if (state->self) {
            state->self->Retain();
            block->self = state->self;
        }
        if (UChar const* name = state->name.load()) block->name = name;
    } catch (...) {
        FreeAsyncCall(block, state);
        gAsyncRunning.fetch_sub(1);
        throw;
    }
    if (osThread::Run(&var_code_t_::RunAsync2, block) == 0) {
        FreeAsyncCall(block, state);
        gAsyncRunning.fetch_sub(1);
        return refuse(u"No thread could be started for the asynchronous tag.");
    }
    return kDone;
}

void var_code_t_::RunAsync2(void* raw) {
    auto* block = static_cast<AsyncCall*>(raw);
    SessionInfo* const session = block->session;
    // The run is bounded in memory as a request is, though not in time.
    OpenRequestMemory();
    {
        TExecState root(nullptr);
        try {
            session->SetToRoot();
            root.session = session;
            root.SetExecutionTimeLimit(-1);
            root.SetExecutionStartTime();
            var_code_t_ const* code = static_cast<Variant const*>(block->owner)->GetCode();
            icu::UnicodeString name(block->name);
            if (code && code->privilegedUser != 0 &&
                CheckPrivilege(&root, static_cast<int>(code->privilegedUser))) {
                osLogMessage(0, "Unable to switch privilege level in %s",
                             Utf8(name.getTerminatedBuffer()).c_str());
            } else if (code) {
                Held result;
                result.Take(NewVariant(&root), &root);
                result.Get()->Retain();
                Held params, self;
                auto orEmpty = [&](Variant* given, Held& made) {
                    if (given) return given;
                    made.Take(NewVariant(&root), &root);
                    made.Get()->Retain();
                    return made.Get();
                };
                root.returnValue = result.Get();
                root.name = name.getTerminatedBuffer();
                root.params = orEmpty(block->params, params);
                root.self = orEmpty(block->self, self);
                if (code->kind == kNative && code->payload.function) {
                    code->payload.function(&root, 1);
                } else if (code->kind == kSubstitutionTag && code->payload.substitutionTag) {
                    result.Get()->SetReference(root.self);
                    result.Get()->flags.fetch_or(kVarRunReference);
                    Tag node(kCallNodeKind);
                    BuildCallNode(node, &root, root.name.load(), block->params);
                    code->payload.substitutionTag->Format(&node, result.Get(), session);
                } else if (code->kind == kByteCode && code->payload.byteCode) {
                    CharBuffer const* bytes = code->payload.byteCode;
                    AddNamedParams(code->params, ArgumentList(block->params), session, &root);
                    if (!root.WasHalted() && bytes->Length() > 0 && code->constants) {
                        root.flags.fetch_or(kExecCallBoundary);
                        root.code = reinterpret_cast<unsigned char const*>(bytes->Data());
                        root.pc = 0;
                        root.end = static_cast<unsigned int>(bytes->Length());
                        root.constants = code->constants;
                        root.handlers = code->handlers;
                        OPExecuteBytes(&root);
                    }
                }
                root.returnValue = nullptr;
                root.params = nullptr;
                root.self = nullptr;
            }
        } catch (...) {
            // Nothing reaches the thread that started the run.
        }
        root.name = nullptr;
        root.returnValue = nullptr;
        root.params = nullptr;
        root.self = nullptr;
        root.code = nullptr;
        root.session = nullptr;
        try {
            // The values and the session go while the thread's root state still takes what they
            // release; the state's pools go with it.
            block->session = nullptr;
            session->Reset();
            FreeAsyncCall(block, &root);
            delete session;
        } catch (...) {
        }
    }
    NoteMemoryStop(nullptr);
    CloseRequestMemory();
    gAsyncRunning.fetch_sub(1);
}

int var_code_t_::Execute(OPExecState* state, int options) const {
    if (!state) return kFailed;
    // The run finishes with the code it started with, whatever becomes of the tag meanwhile.
    RunHold const hold(this);
    // The common call of compiled code goes straight to running it: byte code has no permission to
    // check (only registered tags and functions do), and without self, construction or an
    // asynchronous start no other step below applies.
    if (kind == kByteCode && !state->self && !(flags & (kCodeAsync | kCodeTypeConstructor)) &&
        !(options & (kOptionConstructor | kOptionAsync))) {
        int const result = RunByteCode(state, options);
        state->session = nullptr;
        return result;
    }
    OPExecState* const caller = state->parent;
    if (caller) OPNeedCallScope(caller);
    SessionInfo* const callerSession = caller ? caller->session : nullptr;

    if (kind != kSubstitutionTag && kind != kTagList && kind != kNative && kind != kByteCode) {
        if (callerSession) {
            callerSession->SetResultMessage(u"The tag was not a substitution tag.");
            callerSession->SetResultCode(-1);
        }
        RaiseFailure(state, caller);
        return kFailed;
    }
    // Permission: unless the code opts out, the caller's user must be allowed to run it.
    if (!(flags & kCodeNoExecuteCheck) && !CheckExecute(callerSession)) {
        if (callerSession) {
            callerSession->SetResultCode(kErrNoPermission);
            callerSession->SetResultMessage(u"Permission to execute the tag was denied.");
        }
        RaiseFailure(state, caller);
        return kFailed;
    }
    if (kind == kTagList) {
        {
            std::lock_guard<std::mutex> hold(gConvertLock);
            if (kind == kTagList) const_cast<var_code_t_*>(this)->ConvertFromTypeCustom(callerSession);
        }
        if (kind == kTagList) return kFailed;
    }

    Variant* const savedReturn = state->returnValue;
    UChar const* const savedName = state->name.load();
    if (state->self) {
        Variant* self = state->self->GetReferenceDeep();
        while (self->child) self = self->child;
        state->self = self;
    }
    bool const tracing = state->self && (state->self->flags.load() & kVarTraceCalls);
    if (tracing) Trace(state, callerSession, false);

    if (!(options & kOptionNeverAsync) && ((flags & kCodeAsync) || (options & kOptionAsync)))
        return StartAsync(state, callerSession);

    bool const constructor = (flags & kCodeTypeConstructor) || (options & kOptionConstructor);
    bool const partial = (state->flags.load() & kExecPartialInstance) != 0;

    // Ancestor parts of an instance: from the last parent type towards the first, each part the
    // parent of the next.
    Held ancestor;
    if (constructor && !partial) {
        for (std::size_t i = typeChain.size(); i-- > 1;) {
            var_ref_t_ const held =
                callerSession ? callerSession->FindSubstitutionTagDeep(typeChain[i]) : var_ref_t_();
            Variant* found = held.Get() ? held->GetReferenceDeep() : nullptr;
            if (!found) {
                if (callerSession) {
                    icu::UnicodeString message(u"The type ");
                    message.append(typeChain[i]).append(u", which is a parent type of ");
                    message.append(typeChain[0]).append(u", could not be found.");
                    callerSession->SetResultMessage(message.getTerminatedBuffer());
                }
                if (caller) caller->flags.fetch_or(kExecFailed);
                return kFailed;
            }
            Held part;
            part.Take(NewVariant(state), state);
            part.Get()->Retain();
            icu::UnicodeString partName(typeChain[i]);
            int result = kDone;
            bool halted = false;
            {
                // The part is built in a state that stands in for `state` under the caller.
                TExecState child(caller ? caller : state);
                CloneExecState(state, &child);
                var_code_t_ const* foundCode = static_cast<Variant const*>(found)->GetCode();
                if (foundCode && (foundCode->flags & kCodeTypeConstructor))
                    child.flags.fetch_or(kExecPartialInstance);
                child.returnValue = part.Get();
                child.session = nullptr;
                child.name = partName.getTerminatedBuffer();
                result = OPInvokeInstance(&child, found, true, 0);
                halted = child.WasHalted();
            }
            if (caller) LinkChildState(caller, state);
            if (result != 0 || halted) return kFailed;
            if (Variant* previous = ancestor.Release()) LinkParent(part.Get(), previous, state);
            ancestor.Take(part.Release(), state);
        }
    }

    int result = kDone;
    if (kind == kNative) {
        if (TagFunction const function = payload.function) {
            if (!dynamic_cast<TExecState*>(state))
                throw OPRuntimeException("Invalid state preceding OCAPI call.", kErrAssertion);
            LentSession lent(state, callerSession);
            try {
                int const code = function(state, 1);
                if (code != 0) {
                    if (callerSession) callerSession->SetResultCode(code);
                    RaiseFailure(state, caller);
                    result = kFailed;
                } else {
                    result = PassOutcome(state, caller);
                }
            } catch (OPWhatShouldReallyBeAnOCAPIReturnCode const& e) {
                if (e.Code() == 0) {
                    if (callerSession && e.Message()[0])
                        callerSession->SetResultMessage(
                            icu::UnicodeString::fromUTF8(e.Message()).getTerminatedBuffer());
                    result = PassOutcome(state, caller);
                } else {
                    ReportThrownResult(e, callerSession);
                    RaiseFailure(state, caller);
                    result = kFailed;
                }
            } catch (osException const&) {
                throw;
            } catch (std::bad_alloc const&) {
                throw;
            } catch (...) {
                // What a module throws is no error of the interpreter: the call fails.
                if (callerSession) callerSession->SetResultCode(kErrInvalidParam);
                RaiseFailure(state, caller);
                result = kFailed;
            }
        }
    } else if (kind == kSubstitutionTag) {
        if (SubstitutionTag* tag = payload.substitutionTag) {
            LentSession lent(state, callerSession);
            try {
                // A member call's result refers to its self first, which only the call node carries.
                if (!state->self && tag->FormatArguments(ArgumentList(state->params), savedReturn, state)) {
                    result = PassOutcome(state, caller);
                } else {
                    Tag node(kCallNodeKind);
                    BuildCallNode(node, state, savedName, state->params);
                    if (state->self && savedReturn) {
                        savedReturn->SetReference(state->self);
                        savedReturn->flags.fetch_or(kVarRunReference);
                    }
                    tag->Format(&node, savedReturn, callerSession);
                    result = PassOutcome(state, caller);
                }
            } catch (OPWhatShouldReallyBeAnOCAPIReturnCode const& e) {
                ReportThrownResult(e, callerSession);
                RaiseFailure(state, caller);
                result = kFailed;
            }
        }
    } else if (kind == kByteCode) {
        result = constructor ? RunConstructor(state, savedReturn, savedName) : RunByteCode(state, options);
    }

    if (constructor && result == kDone && !state->WasHalted()) {
        Variant* instance = savedReturn ? savedReturn->GetReferenceDeep() : nullptr;
        if (instance) {
            if (Variant* part = ancestor.Release()) LinkParent(instance, part, state);
            if (instance->type == kCustomType) {
                // An instance whose state is a record of its type's own makes its table from it.
                if (!instance->dataMembers && !CustomRecordOf(*instance)) {
                    Variant* members = NewVariant(state);
                    members->Retain();
                    members->SetType(kMapType, state);
                    instance->dataMembers = members;
                }
                icu::UnicodeString typeName =
                    typeChain.empty() ? icu::UnicodeString(kNamelessTypeName) : typeChain[0];
                // A module type's initializer has named its instance already.
                if (!instance->typeName || *instance->typeName != typeName)
                    instance->SetTypeName(typeName.getTerminatedBuffer());
                if (!partial) {
                    if (state->locals) state->locals->clear(state);
                    state->self = instance;
                    Held temporary;
                    temporary.Take(NewVariant(state), state);
                    temporary.Get()->Retain();
                    state->returnValue = temporary.Get();
                    instance->CustomInit(state);
                    state->returnValue = savedReturn;
                }
            }
        }
    }
    if (result == kDone && savedReturn && constructor && !partial && !state->WasHalted())
        savedReturn->flags.fetch_or(kVarMakeReference);
    if (tracing) Trace(state, callerSession, true);
    state->session = nullptr;
    return result;
}

// A type constructor: the body runs in a session of its own whose variables and tags become the
// instance's data and tag members.
int var_code_t_::RunConstructor(OPExecState* state, Variant* instance, UChar const* name) const {
    OPExecState* const caller = state->parent;
    SessionInfo* const callerSession = caller ? caller->session : nullptr;
    auto own = std::make_unique<SessionInfo>(callerSession);
    own->SetFlags(kSessionTypeInit);
    LentSession lent(state, own.get());
    state->returnValue = instance;
    state->name = name;
    CharBuffer const* bytes = payload.byteCode;
    if (bytes && bytes->Length() > 0 && constants) {
        state->code = reinterpret_cast<unsigned char const*>(bytes->Data());
        state->pc = 0;
        state->end = static_cast<unsigned int>(bytes->Length());
        state->constants = constants;
        state->handlers = handlers;
        OPExecuteBytes(state);
    }
    if (state->WasHalted()) return kFailed;
    if (Variant* target = instance ? instance->GetReferenceDeep() : nullptr) {
        target->SetType(kCustomType, state);
        Variant* data = TakeMap(own->GetVariables(), state);
        Variant* tags = TakeMap(own->GetTagRegistry(), state);
        if (Variant* old = target->dataMembers) old->Release(state);
        target->dataMembers = data;
        if (Variant* old = target->tagMembers) old->Release(state);
        target->tagMembers = tags;
    }
    state->returnValue = nullptr;
    state->name = nullptr;
    return kDone;
}

// Whether the code may run without a variable scope, and how (kFrame...), worked out again and kept
// (RunByteCode reads what is kept while the code's length matches): byte code of a tag with
// at most kLazyBindings parameters of any type whose instructions all reach nothing of the scope,
// but for the reads of one or two declared parameters into local slots it begins with, which no jump
// goes back to.
std::uint64_t var_code_t_::FrameFacts() const {
    CharBuffer const* bytes = payload.byteCode;
    std::uint64_t const length = bytes ? static_cast<std::uint32_t>(bytes->Length()) : 0;
    std::uint64_t facts = kFrameKnown | (length << kFrameLengthShift);
    auto const* code = bytes ? reinterpret_cast<unsigned char const*>(bytes->Data()) : nullptr;
    // Nothing runs around the body: no change of user, criteria, conditions or failure handlers.
    bool scopeless = code && length > 0 && constants && params.size() <= SessionInfo::kLazyBindings &&
                     privilegedUser == 0 && (!criteria || criteria->Length() == 0) &&
                     (!precondition || precondition->Length() == 0) &&
                     (!postcondition || postcondition->Length() == 0) && (!handlers || handlers->empty());
    for (TagParamInfo const& info : params) scopeless = scopeless && AdmitsAnyValue(info);
    std::size_t start = 0;
    for (unsigned int read = 0;
         scopeless && read < 2 && BeginsWithParameterRead(code + start, length - start); ++read) {
        unsigned char const* at = code + start;
        Variant const* name = at[1] < constants->size() ? (*constants)[at[1]].Get() : nullptr;
        int const argument =
            name && name->type == kStringType && name->text ? BoundArgument(params, *name->text) : -1;
        unsigned int const slot = (static_cast<unsigned int>(at[4]) << 8) | at[5];
        if (argument < 0 || slot > kFrameReadSlots) {
            scopeless = false;
            break;
        }
        facts |= (read ? kFrameReadsTwo : kFrameReads) |
                 (static_cast<std::uint64_t>(argument) << (kFrameArgumentShift + 4 * read)) |
                 (static_cast<std::uint64_t>(slot) << (kFrameSlotShift + 8 * read));
        start += kFirstReadLength;
    }
    for (std::size_t at = start; scopeless && at < length;) {
        unsigned char const op = code[at];
        std::size_t const size = static_cast<std::size_t>(opBCNames[op].length);
        if (!ReachesNoScope(op) || size == 0 || size > length - at) {
            scopeless = false;
            break;
        }
        if (op == bc_ctrl || op == bc_ctrlif || op == bc_ctrlifnot) {
            std::int64_t const target =
                static_cast<std::int64_t>(at) + kJumpLength + opReadJump(code + at + 1);
            if (target < static_cast<std::int64_t>(start) || target > static_cast<std::int64_t>(length))
                scopeless = false;
        }
        at += size;
    }
    if (scopeless) facts |= kFrameScopeless;
    frameFacts.store(facts, std::memory_order_relaxed);
    return facts;
}

// ScopelessFacts and BeginScopeless are called only in this file, where every call by position
// runs them: inline there.
[[gnu::always_inline]] inline std::uint64_t var_code_t_::ScopelessFacts(OPExecState* caller) const {
    if (kind != kByteCode || (flags & (kCodeAsync | kCodeTypeConstructor | kCodeAutoOutput)) ||
        !caller->session)
        return 0;
    std::uint64_t facts = frameFacts.load(std::memory_order_relaxed);
    std::uint64_t const length =
        payload.byteCode ? static_cast<std::uint32_t>(payload.byteCode->Length()) : 0;
    if (!(facts & kFrameKnown) || (facts >> kFrameLengthShift) != length) facts = FrameFacts();
    return facts & kFrameScopeless ? facts : 0;
}

std::uint64_t var_code_t_::DirectFacts(OPExecState* caller, Variant* arguments, var_list_t_*& list) const {
    std::uint64_t const facts = ScopelessFacts(caller);
    if (!facts) return 0;
    list = ArgumentList(arguments);
    return PositionalArguments(list, params.size(), caller) ? facts : 0;
}

int var_code_t_::RunDirect(OPExecState* state, Variant* value, std::uint64_t facts,
                           var_list_t_* arguments) const {
    RunningValue const running(state, value);
    RunHold const hold(this);
    if (!state->document) state->document = definingDoc;
    if (!state->codeValue) state->codeValue = value;
    return RunScopeless(state, facts | kFrameDroppedArguments, arguments);
}

// A call run without a scope: the caller's session stands for it while nothing needs the scope;
// the first read of a parameter takes the argument straight into its slot.
int var_code_t_::RunScopeless(OPExecState* state, std::uint64_t facts, var_list_t_* arguments) const {
    struct Frame {
        OPExecState* state;
        ~Frame() { EndScopeless(state); }
    } const frame{state};
    if (!BeginScopeless(state, facts, arguments)) return kFailed;
    OPExecuteBytes(state);
    TakeScopelessResult(state);
    return kDone;
}

[[gnu::always_inline]] inline bool var_code_t_::BeginScopeless(OPExecState* state, std::uint64_t facts,
                                                               var_list_t_* arguments) const {
    state->session = state->parent->session;
    state->scopeless = this;
    unsigned int const dropped = facts & kFrameDroppedArguments ? kExecArgsDropped : 0u;
    state->flags.fetch_or(kExecCallBoundary | dropped);
    // A call linked below an aborted one, or made while the request shuts down, runs nothing.
    if (OPHalted(state)) return false;
    CharBuffer const* bytes = payload.byteCode;
    state->code = reinterpret_cast<unsigned char const*>(bytes->Data());
    state->end = static_cast<unsigned int>(bytes->Length());
    state->constants = constants;
    unsigned int pc = 0;
    // The reads the body begins with, done here: each pushes and saves its argument. The last one's
    // value, when the body goes on testing it against a constant (a recursion's end), is tested
    // here and not pushed.
    for (unsigned int read = 0; read < 2 && (facts & (read ? kFrameReadsTwo : kFrameReads)); ++read) {
        auto const argument = static_cast<unsigned int>((facts >> (kFrameArgumentShift + 4 * read)) & 0xF);
        auto const slot =
            static_cast<unsigned int>((facts >> (kFrameSlotShift + 8 * read)) & kFrameReadSlots);
        var_ref_t_& given = arguments ? (*arguments)[argument] : *state->stackArguments->handles[argument];
        Variant* held = given.Get();
        if (!held) held = given.AssureVar(state);
        Variant* const bound = held->GetReferenceDeep();
        pc += kFirstReadLength;
        unsigned int next = pc;
        bool const last = read == 1 || !(facts & kFrameReadsTwo);
        bool const tested = last && OPTestedRead(state, pc, bound, next);
        TakeFirstRead(state, slot, bound, &given, !tested);
        pc = next;
    }
    state->pc = pc;
    state->handlers = RunHandlers(handlers);
    return true;
}

// One call from OPEnterArgs: the facts, the frame and the first reads in one body.
OPExecState* var_code_t_::EnterDirect(OPExecState* caller, Variant* value, Variant* name, OPTemps& t,
                                      OPDirectCall& call) const {
    OPStackArguments& given = call.given;
    unsigned int const count = given.count;
    std::uint64_t const facts = ScopelessFacts(caller);
    if (!facts || count < params.size()) return nullptr;
    for (unsigned int i = 0; i < count; ++i) {
        var_ref_t_* const handle = call.handles[i];
        Variant* v = handle->Get();
        if (!Positional((v ? v : handle->AssureVar(caller))->GetReferenceDeep())) return nullptr;
    }
    // The body runs in the caller's loop: the call holds what the instruction popped until it ends.
    call.caller = caller;
    try {
        call.result = OPNewResult(caller);
        UChar const* const text = NameText(caller, name);
        TExecState* child = &call.own;
        // Named before it is linked: the link's lock publishes the name to the watchdog's walk.
        child->name.store(text, std::memory_order_relaxed);
        StChildState::Lend(child, caller);
        call.callee = child;
        call.popped = t;
        t.count = 0;
        child->returnValue = call.result->Get();
        child->stackArguments = &given;
        // The holds of a run of the value and its code (RunDirect's).
        call.running = RunningValue::Held(value);
        call.held = RunHold::Held(this);
        child->codeValue = value;
        call.began = true;
        if (!child->document) child->document = definingDoc;
        if (!BeginScopeless(child, facts | kFrameDroppedArguments, nullptr)) {
            // Halted already: nothing of the body runs.
            child->pc = child->end = 0;
            return child;
        }
        if (!child->locals) child->InsureLocals();
        child->codeLimitOf = child->code;
        child->codeLimit = child->end;
        return child;
    } catch (...) {
        OPDropDirect(call);
        throw;
    }
}

void var_code_t_::TakeScopelessResult(OPExecState* state) {
    if (state->callScope) TakeReturnedScope(state, state->returnValue, state->callScope);
}

void var_code_t_::EndScopeless(OPExecState* state) {
    SessionInfo* const scope = state->callScope;
    state->scopeless = nullptr;
    state->callScope = nullptr;
    state->session = nullptr;
    if (scope) SessionInfo::EndCallScope(scope);
}

// An ordinary call of compiled code. A call that has a return value and no output gets a variable
// scope of its own, with the call's parameters bound, its criteria checked and flag 0x20 (the
// boundary that receives return values); otherwise it runs in the caller's scope. Code that reads
// no variable by name runs without the scope until something needs it (RunScopeless).
int var_code_t_::RunByteCode(OPExecState* state, int options) const {
    OPExecState* const caller = state->parent;
    bool const ownScope = !state->output && state->returnValue && !(options & kOptionNoOwnSession);
    if (ownScope && caller) {
        var_list_t_* arguments = nullptr;
        if (std::uint64_t const facts = DirectFacts(caller, state->params, arguments))
            return RunScopeless(state, facts, arguments);
    }
    if (caller) OPNeedCallScope(caller);
    SessionInfo* const callerSession = caller ? caller->session : nullptr;
    std::unique_ptr<SessionInfo, SessionInfo::CallScopeEnd> own;
    LentSession lent(state, callerSession);
    if (ownScope) {
        own.reset(SessionInfo::NewCallScope(callerSession));
        state->session = own.get();
        state->flags.fetch_or(kExecCallBoundary);
        if (privilegedUser != 0 && CheckPrivilege(state, static_cast<int>(privilegedUser))) return kFailed;
        AddNamedParams(params, ArgumentList(state->params), own.get(), state);
        if (state->WasHalted()) return kFailed;
        if (criteria && criteria->Length() > 0 && !CriteriaMet(state)) return kCriteriaUnmet;
        if (flags & kCodeAutoOutput) state->output = state->returnValue;
    }
    if (state->output) state->output->SetType(kStringType, state);
    if (!constants) return kDone;
    auto run = [&](CharBuffer const* bytes, bool withHandlers) {
        if (!bytes || bytes->Length() == 0) return;
        state->code = reinterpret_cast<unsigned char const*>(bytes->Data());
        // The body's first read of a parameter bound beside the scope's variables is made here.
        state->pc = withHandlers && own && !(precondition && precondition->Length() > 0)
                        ? ReadFirstParameter(state, own.get(), bytes, constants)
                        : 0;
        state->end = static_cast<unsigned int>(bytes->Length());
        state->constants = constants;
        state->handlers = withHandlers ? RunHandlers(handlers) : nullptr;
        OPExecuteBytes(state);
    };
    run(precondition, false);
    run(payload.byteCode, true);
    run(postcondition, false);
    if (own) TakeReturnedScope(state, state->returnValue, own.get());
    return kDone;
}

void OPMakeCallScopes(OPExecState* s) {
    std::vector<OPExecState*> calls;
    for (OPExecState* p = s; p && p->scopeless; p = p->parent) calls.push_back(p);
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        OPExecState* call = *it;
        var_code_t_ const* code = call->scopeless;
        // The run ends the scope from here on, whatever happens while it is made.
        call->callScope = SessionInfo::NewCallScope(call->parent->session);
        call->scopeless = nullptr;
        call->session = call->callScope;
        AddNamedParams(code->params, ArgumentList(OPCallParams(call)), call->callScope, call);
    }
}

bool var_code_t_::CriteriaMet(OPExecState* state) const {
    if (kind != kByteCode || !criteria || criteria->Length() == 0 || !state) return true;
    Variant* const previousReturn = state->returnValue;
    unsigned int const previousFlags = state->flags.load();
    Held answer;
    answer.Take(NewVariant(state), state);
    answer.Get()->Retain();
    state->returnValue = answer.Get();
    ExecuteSimpleBuff(state, reinterpret_cast<unsigned char const*>(criteria->Data()),
                      static_cast<unsigned int>(criteria->Length()), false);
    while (!state->stack.empty()) {
        var_ref_t_* top = state->stack.back();
        state->stack.pop_back();
        ReleaseVariantRef(state, &top);
    }
    if (state->locals) state->locals->clear(state);
    state->flags.store(previousFlags);
    state->returnValue = previousReturn;
    return answer.Get()->GetBool();
}

bool var_code_t_::PreconditionsMet(OPExecState* state) const {
    if (kind == kByteCode && precondition && precondition->Length() > 0)
        ExecuteSimpleBuff(state, reinterpret_cast<unsigned char const*>(precondition->Data()),
                          static_cast<unsigned int>(precondition->Length()), false);
    return true;
}

bool var_code_t_::PostconditionsMet(OPExecState* state) const {
    if (kind == kByteCode && postcondition && postcondition->Length() > 0)
        ExecuteSimpleBuff(state, reinterpret_cast<unsigned char const*>(postcondition->Data()),
                          static_cast<unsigned int>(postcondition->Length()), false);
    return true;
}

void var_code_t_::ExecuteSimple(OPExecState* state) const {
    CharBuffer const* bytes = GetByteCode();
    if (!state || !bytes || bytes->Length() == 0) return;
    state->code = reinterpret_cast<unsigned char const*>(bytes->Data());
    state->pc = 0;
    state->end = static_cast<unsigned int>(bytes->Length());
    state->constants = constants;
    state->handlers = handlers;
    OPExecuteBytes(state);
}

void var_code_t_::ExecuteSimpleBuff(OPExecState* state, unsigned char const* bytes, unsigned int length,
                                    bool withHandlers) const {
    if (!state || !bytes || length == 0) return;
    state->code = bytes;
    state->pc = 0;
    state->end = length;
    state->constants = constants;
    state->handlers = withHandlers ? handlers : nullptr;
    OPExecuteBytes(state);
}

int var_code_t_::ExecuteCommand(SessionInfo* session, icu::UnicodeString* name,
                                icu::UnicodeString* value) const {
    if (kind != kCommandTag || !payload.commandTag)
        throw osException("The tag was not a command tag.", kErrSyntax);
    return (*payload.commandTag)(session, name, value);
}

}  // namespace orvik
