#include "runtime/OPInvoke.h"

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr int kCriteriaNotMet = 2;

// Unmet criteria are reported on the caller, not on the state of the call.
void ReportCriteriaNotMet(OPExecState* state) {
    OPExecState* caller = state->parent;
    if (!caller) return;
    if (caller->session) caller->session->SetResultCode(kErrCriteriaNotMet);
    caller->flags.fetch_or(kExecFailed);
}

// Appends the elements of an array value, or the value itself, to `list`.
void AppendArguments(OPExecState* state, var_list_t_* list, Variant* from) {
    if (!from) return;
    if (var_list_t_ const* elements =
            from->GetReferenceDeep()->type == kArrayType ? from->GetArray() : nullptr) {
        for (unsigned int i = 0; i < elements->size(); ++i) list->push_back(state, (*elements)[i]);
        return;
    }
    var_ref_t_ single(from);
    list->push_back(state, single);
}

}  // namespace

int OPInvokeInstance(OPExecState* state, Variant const* value, bool failWhenCriteriaUnmet, int flags) {
    if (!state || !value) return 0;
    Variant* target = value->GetReferenceDeep();

    if (target->type == kArrayType && (target->flags & kVarCodeArray)) {
        // Alternatives: the first whose criteria are met answers.
        for (unsigned int i = 0;; ++i) {
            var_list_t_ const* list = target->GetArray();
            if (!list || i >= list->size()) break;
            var_ref_t_ element = (*list)[i];
            if (element.IsEmpty()) continue;
            int const result = OPInvokeInstance(state, element.Get(), false, flags);
            if (result != kCriteriaNotMet) return result;
        }
        ReportCriteriaNotMet(state);
        return 0;
    }

    switch (target->type) {
        case kCodeType: {
            var_code_t_* code = target->GetCode();
            if (!code) break;
            if (!state->codeValue) state->codeValue = target;
            int const result = code->Execute(state, flags);
            if (result == kCriteriaNotMet && failWhenCriteriaUnmet) ReportCriteriaNotMet(state);
            return result;
        }
        case kPairType: {
            var_pair_t_* pair = target->GetPair();
            if (!pair) break;
            var_ref_t_ first = pair->first;
            var_ref_t_ second = pair->second;
            if (!state->params) {
                state->params = second.Get();
                int const result = OPInvokeInstance(state, first.Get(), failWhenCriteriaUnmet, flags);
                state->params = nullptr;
                return result;
            }
            Variant* const saved = state->params;
            var_ref_t_ combined;
            combined.Set(NewParamArray(state), state);
            AppendArguments(state, combined->GetArray(), second.Get());
            AppendArguments(state, combined->GetArray(), saved);
            state->params = combined.Get();
            int const result = OPInvokeInstance(state, first.Get(), failWhenCriteriaUnmet, flags);
            state->params = saved;
            combined.Remove(state);
            return result;
        }
        default:
            break;
    }
    // Any other value is the call's result.
    if (state->returnValue) state->returnValue->SetReference(target);
    return 0;
}

}  // namespace orvik
