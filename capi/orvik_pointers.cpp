// Native pointers kept in members, inheritance links, moving one value into another, the flag words
// of values and tags, and the declared return type and parameters of tag values.
//
// A pointer member is an integer data member holding the id of a native record registered for that
// very member value (capi/NativeRecords.h); the member is frozen, so scripts see the id but cannot
// change it, and any copy of it, or any integer a script makes, names no record.
#include "capi/NativeRecords.h"
#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "capi/orvik_value.h"
#include "value/var_code_t_.h"

namespace orvik {

using capi::FindTyped;
using capi::Guard;
using capi::StateOf;
using capi::Target;

namespace {

// The getter below asks with the same kind, kModulePointer, and the same false, so the two calls
// have to change together.
int SetPointerMember(void* token, Variant* value, icu::UnicodeString const& name, void* pointer) {
    return SetNativeMember(StateOf(token), value, name, false, NativeKind::kModulePointer, pointer, nullptr);
}

void* GetPointerMember(Variant* value, icu::UnicodeString const& name) {
    return FindNativeMember(value, name, false, NativeKind::kModulePointer);
}

// Whether `value` is `other` or lies on its parent chain.
bool OnParentChain(Variant const* value, Variant const* other) {
    // The walk starts at other itself, so equal arguments are a hit and a null other is none.
    // Without a hit it ends only at a null link, so the chain must not be a ring.
    for (Variant const* v = other; v; v = v->ParentLink())
        if (v == value) return true;
    return false;
}

// Whether `value` is `other` or a reference chain from `other` reaches it.
bool OnReferenceChain(Variant const* value, Variant const* other) {
    // Same walk over references: source and target being one value counts as a hit too, so
    // orvik_typeStealValue deals with that case before it asks.
    for (Variant const* v = other; v; v = v->GetReference())
        if (v == value) return true;
    return false;
}

// Flag words are handled as 32 bits, 0 to 31. Shifting 1u by a negative count or by 32 and more is
// undefined, so each shift by a caller's bit number in this file comes after this test.
bool ValidBit(int bit) {
    return bit >= 0 && bit < 32;
}

// The code of the first tag value along the value's chain, or null.
var_code_t_* CodeOf(Variant* tag) {
    // Null stands both for no tag on the chain and for a tag whose payload is not set, so callers
    // need one test only.
    Variant* code = FindTyped(tag, kCodeType);
    return code ? static_cast<var_code_t_*>(code->value.payload) : nullptr;
}

// A registered tag is shared by every request: it is frozen and not changed here.
var_code_t_* WritableCodeOf(Variant* tag, int* rc) {
    // On a null result rc holds the reason, which callers return as it is: kErrInvalidParam
    // without a tag or its code, kErrFrozen for a frozen tag. It is 0 only together with a usable
    // pointer.
    Variant* code = FindTyped(tag, kCodeType);
    *rc = kErrInvalidParam;
    if (!code || !code->value.payload) return nullptr;
    if (code->flags.load() & kVarFrozenValue) {
        code->GetCode();  // refused and reported
        *rc = kErrFrozen;
        return nullptr;
    }
    *rc = 0;
    return static_cast<var_code_t_*>(code->value.payload);
}

// One routine for three calls: op 0 tests the bit, a positive op sets it, a negative one clears
// it.
int TagFlag(Variant* tag, int bit, int op) {
    int rc = 0;
    // A test only reads, so it goes through CodeOf and also works on frozen tags, which
    // WritableCodeOf would refuse.
    if (op == 0) {
        var_code_t_* code = CodeOf(tag);
        if (!code || !ValidBit(bit)) return kErrInvalidParam;
        // The answer is a result code, not a boolean: 0 means the bit is set. With flags 10
        // (binary 1010), bit 3 gives 10 >> 3 = 1 and answers 0; bit 2 gives 10 >> 2 = 2, whose
        // lowest bit is 0, and answers kErrInvalidParam.
        return (code->flags >> bit) & 1u ? 0 : kErrInvalidParam;
    }
    var_code_t_* code = WritableCodeOf(tag, &rc);
    if (!code) return rc;
    // Setting or clearing a bit outside 0 to 31 does nothing and still succeeds, but only once the
    // tag has passed: a frozen tag answers kErrFrozen whatever the bit.
    if (!ValidBit(bit)) return 0;
    // From flags 10, setting bit 2 gives 10 | 4 = 14, and clearing bit 1 gives 10 & ~2 = 8; the
    // other bits stay.
    if (op > 0)
        code->flags |= 1u << bit;
    else
        code->flags &= ~(1u << bit);
    return 0;
}

// The result points into the tag's own parameter list, so it must not be kept across a change of
// that list.
TagParamInfo const* ExpectedParam(Variant* tag, int index) {
    var_code_t_* code = CodeOf(tag);
    // The sign is tested before the cast, since a negative index would turn into a huge unsigned
    // one.
    if (!code || index < 0 || static_cast<std::size_t>(index) >= code->params.size()) return nullptr;
    return &code->params[static_cast<std::size_t>(index)];
}

int SetReturnType(Variant* tag, icu::UnicodeString const& name) {
    int rc = 0;
    var_code_t_* code = WritableCodeOf(tag, &rc);
    if (!code) return rc;
    // The name is stored as given; whether such a type exists is not checked here.
    code->returnType = name;
    return 0;
}

}  // namespace

extern "C" {

int orvik_setPtrMember(void* token, Variant* value, char const* name, void* pointer) {
    if (!value || !name) return kErrInvalidParam;
    return Guard([&]() -> int { return SetPointerMember(token, value, capi::FromUTF8(name), pointer); });
}

int orvik_setPtrMemberW(void* token, Variant* value, unsigned short const* name, void* pointer) {
    if (!value || !name) return kErrInvalidParam;
    return Guard([&]() -> int { return SetPointerMember(token, value, capi::FromUTF16(name), pointer); });
}

int orvik_getPtrMember(void*, Variant* value, char const* name, void** out) {
    // The answer is 0 in every case, failures inside Guard included, so a caller learns from a
    // null in out that there is no pointer.
    if (!out) return 0;
    *out = nullptr;
    if (!value || !name) return 0;
    Guard([&]() -> int {
        *out = GetPointerMember(value, capi::FromUTF8(name));
        return 0;
    });
    return 0;
}

int orvik_getPtrMemberW(void*, Variant* value, unsigned short const* name, void** out) {
    if (!out) return 0;
    *out = nullptr;
    if (!value || !name) return 0;
    Guard([&]() -> int {
        *out = GetPointerMember(value, capi::FromUTF16(name));
        return 0;
    });
    return 0;
}

int orvik_typeInheritFrom(void* token, Variant* child, Variant* parent) {
    // The token is needed here, unlike in most calls of this file that only read, because letting
    // go of the old parent takes the request's state.
    if (!token || !child || !parent) return kErrInvalidParam;
    // A parent chain that came back to the child would make every walk up it endless.
    if (OnParentChain(child, parent)) return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        // Taken before the old parent is released: when old and new parent are the same value, the
        // release could otherwise drop its last reference.
        parent->Retain();
        if (Variant* old = child->parent) {
            // The link is cleared first, so the child never points at a parent that is already
            // being released.
            child->parent = nullptr;
            // A parent has one child link, and the latest child to inherit holds it. If A and then
            // B inherit from P, P's link is B; when A later moves to Q, the link to B must stay.
            if (old->child == child) old->child = nullptr;
            old->Release(state);
        }
        child->parent = parent;
        // Only the parent is retained. The link down to the child takes no reference here, or the
        // two would keep each other alive.
        parent->child = child;
        return 0;
    });
}

int orvik_typeStealValue(void*, Variant* target, Variant* source) {
    if (!target || !source) return kErrInvalidParam;
    // Stealing from itself has nothing to move and succeeds; the chain test below would refuse it.
    if (target == source) return 0;
    // The target would become its own parent or its own reference.
    if (OnParentChain(target, source->ParentLink()) || OnReferenceChain(target, source))
        return kErrInvalidParam;
    return Guard([&]() -> int {
        target->Steal(*source, true);
        return 0;
    });
}

int orvik_typeGetParent(void*, Variant* value, Variant** out) {
    if (!value || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        *out = Target(value)->GetParent();
        return 0;
    });
}

int orvik_typeGetChild(void*, Variant* value, Variant** out) {
    if (!value || !out) return kErrInvalidParam;
    *out = Target(value)->child;
    return 0;
}

int orvik_typeSetFlag(void*, Variant* value, int bit) {
    if (!value) return kErrInvalidParam;
    // The word also carries marks such as kVarFrozenValue, so the bit is added in one atomic step
    // that loses no change made meanwhile. A bit out of range is ignored.
    if (ValidBit(bit)) Target(value)->flags.fetch_or(1u << bit);
    return 0;
}

int orvik_typeHasFlag(void*, Variant* value, int bit) {
    // Here a bit out of range is an error, and it gives the same answer as a bit that is not set.
    if (!value || !ValidBit(bit)) return kErrInvalidParam;
    return (Target(value)->flags.load() >> bit) & 1u ? 0 : kErrInvalidParam;
}

int orvik_typeClearFlag(void*, Variant* value, int bit) {
    if (!value) return kErrInvalidParam;
    // For bit 3 the mask is 0xFFFFFFF7, which takes out that bit alone.
    if (ValidBit(bit)) Target(value)->flags.fetch_and(~(1u << bit));
    return 0;
}

int orvik_tagSetFlag(void*, Variant* tag, int bit) {
    if (!tag) return kErrInvalidParam;
    return Guard([&]() -> int { return TagFlag(tag, bit, 1); });
}

int orvik_tagHasFlag(void*, Variant* tag, int bit) {
    if (!tag) return kErrInvalidParam;
    return Guard([&]() -> int { return TagFlag(tag, bit, 0); });
}

int orvik_tagClearFlag(void*, Variant* tag, int bit) {
    if (!tag) return kErrInvalidParam;
    return Guard([&]() -> int { return TagFlag(tag, bit, -1); });
}

int orvik_tagGetReturnType(void* token, Variant* tag, orvik_value_t* record) {
    if (!tag || !record) return kErrInvalidParam;
    return Guard([&]() -> int {
        *record = orvik_value_t{nullptr, 0, nullptr, 0, kStringType};
        var_code_t_* code = CodeOf(tag);
        if (!code) return kErrInvalidParam;
        // This UTF-8 copy ends with the lambda, so the record must not point into it.
        std::string const name = capi::ToUTF8(code->returnType);
        orvik_allocValue(record, name.data(), static_cast<std::uint32_t>(name.size()), nullptr, 0,
                         kStringType);
        // With a token the request takes over the record's memory; without one it stays with the
        // caller.
        if (token) orvik_handOutValue(token, record);
        return 0;
    });
}

int orvik_tagGetReturnTypeW(void*, Variant* tag, orvik_value_w_t* record) {
    if (!tag || !record) return kErrInvalidParam;
    *record = orvik_value_w_t{nullptr, 0, nullptr, 0, kStringType};
    var_code_t_* code = CodeOf(tag);
    if (!code) return kErrInvalidParam;
    // Unlike the UTF-8 call this makes no copy: the record points into the tag's own string, so
    // there is nothing to free and it holds only until the return type changes. The units need not
    // end in a NUL, so nameSize decides.
    record->name = capi::AsUnits(code->returnType.getBuffer());
    record->nameSize = static_cast<std::uint32_t>(code->returnType.length());
    return 0;
}

int orvik_tagSetReturnType(void*, Variant* tag, char const* typeName) {
    if (!tag || !typeName) return kErrInvalidParam;
    return Guard([&]() -> int { return SetReturnType(tag, capi::FromUTF8(typeName)); });
}

int orvik_tagSetReturnTypeW(void*, Variant* tag, unsigned short const* typeName) {
    if (!tag || !typeName) return kErrInvalidParam;
    return Guard([&]() -> int { return SetReturnType(tag, capi::FromUTF16(typeName)); });
}

int orvik_tagGetExpectedParamCount(void*, Variant* tag, int* count) {
    if (!tag || !count) return kErrInvalidParam;
    // The count bounds the index of the two calls below: with 3 parameters, 0 to 2 are valid. It
    // is not written when the tag has no code.
    var_code_t_* code = CodeOf(tag);
    if (!code) return kErrInvalidParam;
    *count = static_cast<int>(code->params.size());
    return 0;
}

int orvik_tagGetExpectedParam(void* token, Variant* tag, int index, orvik_value_t* record,
                              unsigned char* required) {
    if (!tag || !record) return kErrInvalidParam;
    return Guard([&]() -> int {
        *record = orvik_value_t{nullptr, 0, nullptr, 0, kStringType};
        TagParamInfo const* param = ExpectedParam(tag, index);
        if (!param) return kErrInvalidParam;
        std::string const name = capi::ToUTF8(param->name);
        std::string const type = capi::ToUTF8(param->typeName);
        // The parameter's name goes into name and its declared type into data. Both are text, so
        // the record's type is kStringType whatever the parameter's type is.
        orvik_allocValue(record, name.data(), static_cast<std::uint32_t>(name.size()), type.data(),
                         static_cast<std::uint32_t>(type.size()), kStringType);
        if (token) orvik_handOutValue(token, record);
        if (required) *required = param->required ? 1 : 0;
        return 0;
    });
}

int orvik_tagGetExpectedParamW(void*, Variant* tag, int index, orvik_value_w_t* record,
                               unsigned char* required) {
    if (!tag || !record) return kErrInvalidParam;
    *record = orvik_value_w_t{nullptr, 0, nullptr, 0, kStringType};
    TagParamInfo const* param = ExpectedParam(tag, index);
    if (!param) return kErrInvalidParam;
    // Both texts are the tag's own, as in orvik_tagGetReturnTypeW: not copied, not to be freed,
    // and measured by their sizes.
    record->name = capi::AsUnits(param->name.getBuffer());
    record->nameSize = static_cast<std::uint32_t>(param->name.length());
    record->data = capi::AsUnits(param->typeName.getBuffer());
    record->dataSize = static_cast<std::uint32_t>(param->typeName.length());
    if (required) *required = param->required ? 1 : 0;
    return 0;
}

}  // extern "C"

int orvik_getReturnValue(void* token, Variant** out) {
    // The value is the state's own, handed over without a new reference.
    if (!token || !out) return kErrInvalidParam;
    *out = StateOf(token)->returnValue;
    return 0;
}

}  // namespace orvik
