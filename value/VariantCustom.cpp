// The value model's side of script-defined types: the hooks they may define.
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

bool Variant::CustomTryOp(OPExecState* state, UChar const* symbol, Variant* self, Variant* operand,
                          Variant* result) {
    Variant* params = NewParamArray(state);
    params->Retain();
    // A unary operator leaves its one parameter empty.
    params->GetArray()->push_back(state, var_ref_t_(operand));
    bool const ran =
        self->RunTagMember(icu::UnicodeString(symbol), state, result, params, true, false, false);
    params->Release(state);
    return ran;
}

}  // namespace orvik
