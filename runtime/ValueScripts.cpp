// The script code the value model runs, declared in value/ValueServices.h: member calls, the instance
// builder of script-defined types, the serialisation hooks, the type constructors of the older binary
// form and the entry of the shared member tables into a site session.
#include <optional>

#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "value/Prototypes.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

void InheritRequestContext(OPExecState* state) {
    if (state && !state->session && state->parent) state->session = state->parent->session;
}

void RunMemberCall(OPExecState* state, Variant* member, Variant* self, UChar const* name, Variant* params,
                   Variant* result) {
    std::optional<TExecState> temporary;
    if (!state) {
        temporary.emplace(nullptr);
        state = &*temporary;
    }
    TExecState child(state);
    child.name = name;
    child.self = self;
    child.params = params;
    child.returnValue = result;
    // Member tags are frozen; running one reads its code without changing it.
    if (var_code_t_ const* code = member ? static_cast<Variant const*>(member)->GetCode() : nullptr)
        const_cast<var_code_t_*>(code)->Execute(&child, 0);
}

bool BuildCustomInstance(OPExecState* state, Variant* self, icu::UnicodeString const& typeName,
                         UChar const* name, int stateFlags) {
    if (state == nullptr || state->session == nullptr) return false;
    var_ref_t_ const held = state->session->FindSubstitutionTagDeep(typeName);
    Variant* tag = held.Get();
    if (tag == nullptr) return false;
    // A type's initializer builds its instance into the call's result: the instance is moved into the
    // value from there, so that converting a value by type name makes it the instance.
    var_ref_t_ built(NewVariant(state));
    {
        TExecState builder(state);
        builder.name = name;
        builder.self = self;
        builder.returnValue = built.Get();
        builder.flags.fetch_or(static_cast<unsigned int>(stateFlags));
        OPInvokeInstance(&builder, tag, true, 0);
    }
    Variant* instance = built->GetReferenceDeep();
    if (instance != self && instance->type != kNullType) self->Steal(*instance, true);
    built.Remove(state);
    return true;
}

int InvokeValueHook(OPExecState* state, Variant* member, Variant* self, UChar const* name, Variant* params,
                    Variant* result) {
    TExecState child(state);
    if (!child.session && state) child.session = state->session;
    child.name = name;
    child.self = self;
    child.params = params;
    child.returnValue = result;
    return OPInvokeInstance(&child, member, false, 0);
}

void RunStoredTypeConstructor(icu::UnicodeString const& typeName) {
    SessionInfo* session = SessionInfo::GetDeepestFirstSession();
    if (!session || typeName.isEmpty()) return;
    var_ref_t_ tag = session->FindSubstitutionTagDeep(typeName);
    var_code_t_* code = tag.Get() ? tag->GetReferenceDeep()->GetCode() : nullptr;
    if (!code || !(code->flags & var_code_t_::kCodeTypeConstructor)) return;
    icu::UnicodeString name(typeName);
    TExecState temporary(nullptr);
    temporary.session = session;
    temporary.name = name.getTerminatedBuffer();
    var_ref_t_ result(NewVariant(&temporary));
    temporary.returnValue = result.Get();
    code->Execute(&temporary, 0);
    temporary.returnValue = nullptr;
    result.Remove(&temporary);
    tag.Remove(&temporary);
}

void PublishPrototypes(SessionInfo* session) {
    if (!session) return;
    Variant* variables = session->GetVariables();
    StSessionWriteLock lock(session);
    if (var_hash_map_t_* map = variables ? variables->GetMap() : nullptr)
        (*map)[KeyProtoTypes].Set(Prototypes, nullptr);
}

}  // namespace orvik
