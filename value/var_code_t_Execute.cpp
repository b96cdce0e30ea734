// Running a code value: the one place where a tag value of any kind is called.
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;

// The session is lent to the state only while the code runs.
class LentSession {
public:
    LentSession(OPExecState* state, SessionInfo* session) : fState(state) { fState->session = session; }
    // Clears the pointer instead of restoring an earlier one. As a destructor it also runs when
    // the function throws, so the state never keeps the session past the call.
    ~LentSession() { fState->session = nullptr; }
    LentSession(LentSession const&) = delete;
    LentSession& operator=(LentSession const&) = delete;

private:
    OPExecState* fState;
};

}  // namespace

int var_code_t_::Execute(OPExecState* state, int options) {
    (void)options;
    if (!state) return kFailed;
    OPExecState* const caller = state->parent;
    // Null for a state without a parent: a refusal then shows only in the state's flags and the
    // return value.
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
    TagFunction const function = GetFunction();
    if (!function) return kDone;

    // Tested before the session is lent, so this throw leaves the state's session and flags as
    // they were.
    if (!dynamic_cast<TExecState*>(state))
        throw osException("Invalid state preceding OCAPI call.", kErrAssertion);
    int result = kDone;
    {
        LentSession lent(state, callerSession);
        int const code = function(state, 1);
        // The function's code goes to the caller's request, not to the return value: for -5 the
        // result code becomes -5 and Execute answers 1.
        if (code != 0) {
            if (callerSession) callerSession->SetResultCode(code);
            state->flags.fetch_or(kExecFailed);
            if (caller) caller->flags.fetch_or(kExecFailed);
            result = kFailed;
        } else if (state->flags.load() & kExecFailed) {
            // A function may also answer 0 and report failure by flag alone; no result code is set
            // here, so one it set itself stays.
            if (caller) caller->flags.fetch_or(kExecFailed);
            result = kFailed;
        } else if (state->flags.load() & kExecAborted) {
            // An abort is passed up but still answers 0. With both flags raised, the branch above
            // wins and only the failure reaches the caller.
            if (caller) caller->flags.fetch_or(kExecAborted);
        }
    }
    return result;
}

}  // namespace orvik
