/*
 * Builds one member-tag table per module type and hands it to the values of that type. Table makes
 * it by filling a throwaway model value through the module interface, then publishes the model's
 * table in fTable. AddTo and NewValue swap that table into a value, and Shares compares table
 * pointers. Callers that find fTable set take no lock.
 */
#include "capi/SharedMemberTable.h"

#include "capi/orvik_support.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {

int SharedMemberTable::AddMember(void* token, Variant* value, std::size_t index) const {
    Variant* tag = nullptr;
    // Exactly one of fMembers and fMembersW is set, by the constructor used, so the null test
    // picks the name encoding.
    orvik_tag_func_t const function = fMembers ? fMembers[index].function : fMembersW[index].function;
    if (int const rc = orvik_typeAllocTag(token, &tag, function)) return rc;
    if (fMembers) return orvik_typeAddMember(token, value, fMembers[index].name, tag);
    return orvik_typeAddMemberW(token, value, reinterpret_cast<unsigned short const*>(fMembersW[index].name),
                                tag);
}

Variant* SharedMemberTable::Table(void* token) {
    if (Variant* table = fTable.load(std::memory_order_acquire)) return table;
    std::lock_guard<std::mutex> hold(fLock);
    // Another thread may have published while this one waited; relaxed order is enough because the
    // mutex already orders the two.
    if (Variant* table = fTable.load(std::memory_order_relaxed)) return table;
    Variant* model = nullptr;
    // A failure from here on returns with fTable still null, so a later call tries again.
    if (orvik_typeAllocCustom(token, &model, fTypeName) != 0) return nullptr;
    for (std::size_t i = 0; i < fCount; ++i)
        if (AddMember(token, model, i) != 0) return nullptr;
    Variant* table = model->tagMembers;
    if (!table) return nullptr;
    // This reference is never dropped here, so the table outlives the model, which belongs to the
    // token.
    table->Retain();
    // A value of the type looks for its creation and destroy hooks only when the table has them.
    unsigned int hooks = kVarNoLifeHooks;
    // One hook is enough: a table with only ondestroy gives hooks = 0, and the flag stays unset.
    if (var_hash_map_t_ const* map = static_cast<Variant const*>(table)->GetMap())
        for (char16_t const* hook : {u"oncreate", u"ondestroy"})
            if (map->find(icu::UnicodeString(hook)) != map->end()) hooks = 0;
    table->flags.fetch_or(kVarFrozenType | kVarFrozenValue | hooks);
    if (fWide) fName = InternTypeName(fTypeNameW);
    // Must come after the flags and fName are written: a thread that sees the pointer then sees
    // both.
    fTable.store(table, std::memory_order_release);
    return table;
}

bool SharedMemberTable::Shares(Variant const* value) const {
    Variant const* table = fTable.load(std::memory_order_acquire);
    return table && value && value->GetTagMembers() == table;
}

bool SharedMemberTable::Ready(void* token) {
    return Table(token) != nullptr;
}

void SharedMemberTable::AddTo(void* token, Variant* value) {
    Variant* table = Table(token);
    if (!table) {
        for (std::size_t i = 0; i < fCount; ++i) AddMember(token, value, i);
        return;
    }
    table->Retain();
    Variant* old = value->tagMembers;
    value->tagMembers = table;
    if (old) old->Release(static_cast<OPExecState*>(token));
}

int SharedMemberTable::NewValue(void* token, Variant** out, bool dataTable) {
    if (!token || !out) return kErrInvalidParam;
    // A name that is not ASCII or has over 31 characters takes the interface path, where AddTo
    // still shares the table.
    Variant* table = fWide ? Table(token) : nullptr;
    if (!table) {
        if (int const rc = orvik_typeAllocCustom(token, out, fTypeName)) return rc;
        AddTo(token, *out);
        return 0;
    }
    return capi::Guard([&]() -> int {
        OPExecState* state = capi::StateOf(token);
        Variant* value = capi::NewKept(token);
        value->SetType(kCustomType, state);
        if (fName)
            value->SetTypeName(fName);
        else
            value->SetTypeName(fTypeNameW);
        if (dataTable) {
            Variant* members = NewVariant(state);
            members->Retain();
            members->SetType(kMapType, state);
            if (Variant* old = value->dataMembers) old->Release(state);
            value->dataMembers = members;
        }
        table->Retain();
        if (Variant* old = value->tagMembers) old->Release(state);
        value->tagMembers = table;
        *out = value;
        return 0;
    });
}

int SharedMemberTable::ReturnNewValue(void* token) {
    // Checked first because NewValue would otherwise fall back to adding members one by one.
    if (!Ready(token)) return kErrInvalidParam;
    Variant* value = nullptr;
    if (int const rc = NewValue(token, &value); rc != 0) return rc;
    return orvik_returnTagValue(token, value);
}

}  // namespace orvik
