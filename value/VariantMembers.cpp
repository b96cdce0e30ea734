// Member dispatch.
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

UChar const kUnknownTag[] = u"_unknowntag";

// The member-tag table dispatch looks in: the value's own, or a reference's target's. A value without
// one is given an empty value, which holds no members. The shared tables of the built-in types are
// not attached here.
Variant const* DispatchTable(Variant* v) {
    Variant* current = v;
    while (current->tagMembers == nullptr && current->type == kReferenceType)
        current = current->GetReference();
    if (current->tagMembers == nullptr) {
        Variant* table = NewVariant(GetThreadState());
        table->Retain();
        current->tagMembers = table;
    }
    return current->tagMembers;
}

Variant* FindIn(Variant const* table, icu::UnicodeString const& name) {
    if (table == nullptr || table->type != kMapType) return nullptr;
    var_hash_map_t_ const* map = static_cast<var_hash_map_t_ const*>(table->value.payload);
    auto const it = map->find(name);
    return it != map->end() ? it->second.Get() : nullptr;
}

Variant* Lookup(Variant* v, Variant const* ownTable, icu::UnicodeString const& name, bool deep) {
    if (Variant* found = FindIn(ownTable, name)) return found;
    if (!deep) return nullptr;
    for (Variant* current = v->GetParent(); current != nullptr; current = current->GetParent()) {
        if (Variant* found = FindIn(DispatchTable(current), name)) return found;
    }
    return nullptr;
}

}  // namespace

bool Variant::RunTagMember(icu::UnicodeString const& name, OPExecState* state, Variant* result,
                           Variant* params, bool deep, bool useUnknownTag, bool reportMissing) {
    if (state != nullptr && state->session == nullptr && state->parent != nullptr)
        state->session = state->parent->session;
    Variant const* table = DispatchTable(this);
    if (table->type != kMapType) return true;
    Variant* member = Lookup(this, table, name, deep);
    if (member == nullptr && useUnknownTag)
        member = Lookup(this, table, icu::UnicodeString(kUnknownTag), deep);
    if (member == nullptr) {
        if (reportMissing) {
            icu::UnicodeString message(u"No tag, type or constant was defined under the name ");
            message.append(GetTypeName(), -1).append(u"->").append(name).append(u'.');
            ReportStateError(state, kErrTagNotFound, message);
        }
        return false;
    }
    var_code_t_* code = static_cast<Variant const*>(member)->GetCode();
    TExecState child(state);
    icu::UnicodeString runningName(name);
    child.name = runningName.getTerminatedBuffer();
    child.self = this;
    child.params = params;
    child.returnValue = result;
    if (code != nullptr) code->Execute(&child, 0);
    return true;
}

}  // namespace orvik
