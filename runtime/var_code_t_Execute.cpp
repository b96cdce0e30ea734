// Running a code value: the one place where a tag value of any kind is called.
#include <memory>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/SessionInfo.h"
#include "value/CustomTypes.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;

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

constexpr int kNoOwnSession = 0x200;

}  // namespace

// An ordinary call of compiled code. A call that has a return value and no output gets a variable
// scope of its own, with the call's parameters bound and flag 0x20 (the boundary that receives
// return values); otherwise it runs in the caller's scope.
int var_code_t_::RunByteCode(OPExecState* state, int options) const {
    CharBuffer* bytes = payload.byteCode;
    OPExecState* const caller = state->parent;
    SessionInfo* const callerSession = caller ? caller->session : nullptr;
    std::unique_ptr<SessionInfo> own;
    LentSession lent(state, callerSession);
    if (!state->output && state->returnValue && !(options & kNoOwnSession)) {
        own = std::make_unique<SessionInfo>(callerSession);
        own->SetFlags(kSessionSharesParams);
        state->session = own.get();
        state->flags.fetch_or(kExecCallBoundary);
        Variant* p = state->params ? state->params->GetReferenceDeep() : nullptr;
        while (p && p->type != kArrayType) p = p->ParentLink();
        AddNamedParams(params, p ? static_cast<var_list_t_*>(p->value.payload) : nullptr, own.get(), state);
        if (state->WasHalted()) return kFailed;
        if (flags & kCodeAutoOutput) state->output = state->returnValue;
    }
    if (state->output) state->output->SetType(kStringType, state);
    if (!bytes || bytes->Length() == 0 || !constants) return kDone;
    state->code = reinterpret_cast<unsigned char const*>(bytes->Data());
    state->pc = 0;
    state->end = static_cast<unsigned int>(bytes->Length());
    state->constants = constants;
    state->handlers = handlers;
    OPExecuteBytes(state);
    return kDone;
}

int var_code_t_::Execute(OPExecState* state, int options) const {
    (void)options;
    if (!state) return kFailed;
    OPExecState* const caller = state->parent;
    SessionInfo* const callerSession = caller ? caller->session : nullptr;

    if (kind != kSubstitutionTag && kind != kTagList && kind != kNative && kind != kByteCode) {
        if (callerSession) {
            callerSession->SetResultMessage(u"The tag was not a substitution tag.");
            callerSession->SetResultCode(-1);
        }
        state->flags.fetch_or(kExecFailed);
        if (caller) caller->flags.fetch_or(kExecFailed);
        return kFailed;
    }
    // Permission: unless the code opts out, the caller's user must be allowed to run it.
    if (!(flags & kCodeNoExecuteCheck) && !CheckExecute(callerSession)) {
        if (callerSession) {
            callerSession->SetResultCode(kErrNoPermission);
            callerSession->SetResultMessage(u"Permission to execute the tag was denied.");
        }
        state->flags.fetch_or(kExecFailed);
        if (caller) caller->flags.fetch_or(kExecFailed);
        return kFailed;
    }
    if (kind == kByteCode) return RunByteCode(state, options);
    TagFunction const function = GetFunction();
    if (!function) return kDone;

    if (!dynamic_cast<TExecState*>(state))
        throw osException("Invalid state preceding OCAPI call.", kErrAssertion);
    int result = kDone;
    {
        LentSession lent(state, callerSession);
        int const code = function(state, 1);
        if (code != 0) {
            if (callerSession) callerSession->SetResultCode(code);
            state->flags.fetch_or(kExecFailed);
            if (caller) caller->flags.fetch_or(kExecFailed);
            result = kFailed;
        } else if (state->flags.load() & kExecFailed) {
            if (caller) caller->flags.fetch_or(kExecFailed);
            result = kFailed;
        } else if (state->flags.load() & kExecAborted) {
            if (caller) caller->flags.fetch_or(kExecAborted);
        }
    }
    return result;
}

}  // namespace orvik
