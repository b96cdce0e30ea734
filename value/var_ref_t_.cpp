#include "value/var_ref_t_.h"

#include "value/Variant.h"

namespace orvik {

var_ref_t_::var_ref_t_(Variant* v) : fVar(v) {
    if (fVar) fVar->Retain();
}

var_ref_t_::var_ref_t_(var_ref_t_ const& other) : fVar(other.fVar) {
    if (fVar) fVar->Retain();
}

var_ref_t_& var_ref_t_::operator=(var_ref_t_ const& other) {
    Assign(other, nullptr);
    return *this;
}

var_ref_t_::~var_ref_t_() {
    Remove(nullptr);
}

void var_ref_t_::Set(Variant* v, OPExecState* state) {
    if (v == fVar) return;
    // Count the new value before dropping the old one: releasing the old value may release the
    // last other holder of the new one.
    if (v) v->Retain();
    Variant* old = fVar;
    fVar = v;
    if (old) old->Release(state);
}

void var_ref_t_::Remove(OPExecState* state) {
    Variant* old = fVar;
    if (!old) return;
    fVar = nullptr;
    old->Release(state);
}

void var_ref_t_::Assign(var_ref_t_ const& other, OPExecState* state) {
    Set(other.fVar, state);
}

Variant* var_ref_t_::AssureVar(OPExecState* state) {
    if (!fVar) Set(NewVariant(state), state);
    return fVar;
}

}  // namespace orvik
