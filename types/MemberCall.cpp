/*
 * Gives native members their view of the call they serve, read from its execution state. Self and
 * the parameter array are reached through references, and the result is written in place. Failures
 * leave in two ways: a self of the wrong type throws, while MemberFail marks the state and lets
 * the member return a code.
 */
#include "types/MemberCall.h"

#include "runtime/OPExecState.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

Variant* MemberFinal(OPExecState* state) {
    return state && state->self ? state->self->GetReferenceDeep() : nullptr;
}

Variant* MemberSelf(OPExecState* state, unsigned int type) {
    Variant* final = MemberFinal(state);
    // The match may be an ancestor, so a member can receive a different value from the one it was
    // called on.
    for (Variant* v = final; v; v = v->GetParent())
        if (v->type == type) return v;
    icu::UnicodeString message(u"Attempt to call native tag with wrong type. Real type was ");
    message += final ? final->GetTypeName() : kNull;
    message += u". Tag was ";
    message += MemberName(state);
    message += u".";
    // Stored before the throw, because nothing after it runs.
    if (state && state->session) state->session->SetResultMessage(message.getTerminatedBuffer());
    OPRuntimeException::Throw(state, message.getTerminatedBuffer(), kErrInvalidParam);
}

icu::UnicodeString MemberName(OPExecState* state) {
    UChar const* name = state ? state->name.load() : nullptr;
    return icu::UnicodeString(name ? name : u"");
}

bool MemberCalled(OPExecState* state, UChar const* name) {
    return MemberName(state).caseCompare(icu::UnicodeString(name), U_FOLD_CASE_DEFAULT) == 0;
}

var_list_t_* MemberParams(OPExecState* state) {
    if (!state || !state->params) return nullptr;
    Variant* params = state->params->GetReferenceDeep();
    // A params value that is not an array counts as having no parameters.
    return params->type == kArrayType ? static_cast<var_list_t_*>(params->value.payload) : nullptr;
}

unsigned int MemberParamCount(OPExecState* state) {
    var_list_t_ const* list = MemberParams(state);
    return list ? list->size() : 0;
}

Variant* MemberParam(OPExecState* state, unsigned int index) {
    var_list_t_* list = MemberParams(state);
    if (!list || index >= list->size()) return nullptr;
    return (*list)[index].AssureVar(state);
}

Variant* MemberResult(OPExecState* state) {
    return state ? state->returnValue : nullptr;
}

var_list_t_* MemberResultArray(OPExecState* state) {
    Variant* result = MemberResult(state);
    if (!result) return nullptr;
    result->Init();
    if (result->SetType(kArrayType, state) != 0) return nullptr;
    return result->GetArray();
}

Variant* AppendNew(OPExecState* state, var_list_t_* list) {
    // The slot goes in empty and is filled in place, so the caller gets the very value the list
    // holds.
    list->push_back(state, var_ref_t_());
    return list->back().AssureVar(state);
}

int MemberFail(OPExecState* state, icu::UnicodeString const& message, int code) {
    if (!state) return code;
    if (state->session) {
        // A copy is needed because getTerminatedBuffer may modify its string.
        icu::UnicodeString text(message);
        state->session->SetResultMessage(text.getTerminatedBuffer());
    }
    // Adds one bit and keeps the other flags.
    state->flags.fetch_or(kExecFailed);
    return code;
}

}  // namespace orvik
