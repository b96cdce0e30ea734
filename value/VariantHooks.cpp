#include "value/VariantHooks.h"

#include "value/LentValue.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

namespace {

UChar const kOnConvert[] = u"onconvert";

// Holds a value for the duration of a call and releases it into the state afterwards.
class HeldValue {
public:
    HeldValue(Variant* v, OPExecState* state) : fValue(v), fState(state) { fValue->Retain(); }
    ~HeldValue() { fValue->Release(fState); }
    HeldValue(HeldValue const&) = delete;
    HeldValue& operator=(HeldValue const&) = delete;
    Variant* get() const { return fValue; }

private:
    Variant* fValue;
    OPExecState* fState;
};

bool RunWithParams(Variant const& v, UChar const* name, OPExecState* state, Variant* result, Variant* param) {
    // A value whose own table is no map holds no members at all, so it has no hook: dispatch would
    // answer "ran" without running anything, and the caller must go on with its own rules instead.
    Variant const* table = v.GetTagMembers();
    if (table == nullptr || table->type != kMapType) return false;
    // Lent before the list counts it and given back after the list has gone.
    LentValue lent(param, state);
    HeldValue params(NewParamArray(state), state);
    params.get()->GetArray()->push_back(state, var_ref_t_(param));
    // Dispatch may give the value an empty parent on the way up: that is no change of its content.
    return const_cast<Variant&>(v).RunTagMember(icu::UnicodeString(name), state, result, params.get(), true,
                                                false, false);
}

}  // namespace

bool RunValueHook(Variant const& v, UChar const* name, OPExecState* state, Variant* result, Variant* param) {
    if (state == nullptr) state = GetInnermostExecState();
    return RunWithParams(v, name, state, result, param);
}

bool RunConvertHook(Variant const& v, UChar const* wantedTypeName, OPExecState* state, Variant* result) {
    if (state == nullptr) state = GetInnermostExecState();
    HeldValue wanted(NewVariant(state), state);
    wanted.get()->SetString(wantedTypeName, -1);
    return RunWithParams(v, kOnConvert, state, result, wanted.get());
}

bool Variant::CustomTryConvert(OPExecState* state, Variant* result, UChar const* wantedTypeName) const {
    return RunConvertHook(*this, wantedTypeName, state, result);
}

bool Variant::CustomTryOp(OPExecState* state, UChar const* symbol, Variant* self, Variant* operand,
                          Variant* result) {
    if (!self || !symbol) return false;
    return RunValueHook(*self, symbol, state, result, operand);
}

}  // namespace orvik
