// Typed access to payloads, the setters, and the frozen-value refusals they share.
#include <unicode/ustring.h>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "value/Variant.h"
#include "value/WalkGuard.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

// Tells the search for a tag through code arrays apart from the other guarded walks.
char const kCodeWalk = 0;

}  // namespace

Variant* Variant::FollowReferences() const {
    Variant const* v = this;
    while (v->type == kReferenceType && v->value.payload) v = static_cast<Variant const*>(v->value.payload);
    return const_cast<Variant*>(v);
}

// Refusals are reported on the request context of the innermost state; nothing is thrown.
void Variant::ReportFrozen(bool frozenType, char const* operation) const {
    OPExecState* state = GetInnermostExecState();
    icu::UnicodeString message(frozenType ? u"Attempt to modify a frozen type. The value was \""
                                          : u"Attempt to modify a frozen value. The value was \"");
    message += icu::UnicodeString(GetString(state));
    message += u"\" of type \"";
    message += icu::UnicodeString(GetTypeName());
    message += u"\". (";
    message += icu::UnicodeString(operation, -1, static_cast<char const*>(nullptr));
    message += u")";
    ReportValueError(kErrFrozen, message);
}

bool Variant::RefuseIfFrozenValue(char const* operation) const {
    if (!(flags & kVarFrozenValue)) return false;
    ReportFrozen(false, operation);
    return true;
}

bool Variant::RefuseIfFrozenType(char const* operation) const {
    if (!(flags & kVarFrozenType)) return false;
    ReportFrozen(true, operation);
    return true;
}

// The read-only search: the value itself, through references, then up the parent links.
Variant* Variant::FindTypedDeep(unsigned int code) const {
    Variant const* v = this;
    for (;;) {
        if (v->type == code) return const_cast<Variant*>(v);
        if (v->type == kReferenceType) {
            v = static_cast<Variant const*>(v->value.payload);
            if (!v) return nullptr;
            continue;
        }
        for (Variant const* p = v->ParentLink(); p; p = p->ParentLink())
            if (p->type == code) return const_cast<Variant*>(p);
        return nullptr;
    }
}

var_list_t_ const* Variant::GetArray() const {
    Variant* v = FindTypedDeep(kArrayType);
    return v ? static_cast<var_list_t_*>(v->value.payload) : nullptr;
}

var_hash_map_t_ const* Variant::GetMap() const {
    Variant* v = FindTypedDeep(kMapType);
    return v ? static_cast<var_hash_map_t_*>(v->value.payload) : nullptr;
}

var_pair_t_ const* Variant::GetPair() const {
    Variant* v = FindTypedDeep(kPairType);
    return v ? static_cast<var_pair_t_*>(v->value.payload) : nullptr;
}

var_code_t_ const* Variant::GetCode() const {
    if (Variant* v = FindTypedDeep(kCodeType)) return static_cast<var_code_t_*>(v->value.payload);
    Variant const* target = GetReferenceDeep();
    if (target->type == kArrayType && (target->flags & kVarCodeArray)) {
        var_list_t_ const* list = static_cast<var_list_t_ const*>(target->value.payload);
        if (!list || list->empty() || list->front().IsEmpty()) return nullptr;
        // An array whose first element leads back to it stands for no tag.
        VariantWalkGuard walk(target, &kCodeWalk);
        if (walk.Revisit()) return nullptr;
        return static_cast<Variant const*>(list->front().Get())->GetCode();
    }
    return nullptr;
}

// The writable search: refuses a frozen value at every step, so a frozen target or parent refuses too.
#define ORVIK_WRITABLE_ACCESSOR(Name, Code, Result, Operation)        \
    Result* Variant::Name() {                                         \
        if (RefuseIfFrozenValue(Operation)) return nullptr;           \
        if (type == Code) return static_cast<Result*>(value.payload); \
        if (type == kReferenceType) {                                 \
            Variant* target = GetReference();                         \
            return target ? target->Name() : nullptr;                 \
        }                                                             \
        for (Variant* p = ParentLink(); p; p = p->ParentLink())       \
            if (p->type == Code) return p->Name();                    \
        return nullptr;                                               \
    }

ORVIK_WRITABLE_ACCESSOR(GetArray, kArrayType, var_list_t_, "Variant::GetArray")
ORVIK_WRITABLE_ACCESSOR(GetMap, kMapType, var_hash_map_t_, "Variant::GetMap")
ORVIK_WRITABLE_ACCESSOR(GetPair, kPairType, var_pair_t_, "Variant::GetPair")
ORVIK_WRITABLE_ACCESSOR(GetDBInput, kDBInputType, WebInputParams, "Variant::GetDBInput")
ORVIK_WRITABLE_ACCESSOR(GetDBOutput, kDBOutputType, WebOutputParams, "Variant::GetDBOutput")

#undef ORVIK_WRITABLE_ACCESSOR

// Both forms of the parameter-set accessors refuse a frozen value.
WebInputParams const* Variant::GetDBInput() const {
    return const_cast<Variant*>(this)->GetDBInput();
}
WebOutputParams const* Variant::GetDBOutput() const {
    return const_cast<Variant*>(this)->GetDBOutput();
}

var_code_t_* Variant::GetCode() {
    if (RefuseIfFrozenValue("Variant::GetCode")) return nullptr;
    if (type == kCodeType) return static_cast<var_code_t_*>(value.payload);
    if (type == kReferenceType) {
        Variant* target = GetReference();
        return target ? target->GetCode() : nullptr;
    }
    for (Variant* p = ParentLink(); p; p = p->ParentLink())
        if (p->type == kCodeType) return p->GetCode();
    if (type == kArrayType && (flags & kVarCodeArray)) {
        var_list_t_* list = static_cast<var_list_t_*>(value.payload);
        if (!list || list->empty()) return nullptr;
        VariantWalkGuard walk(this, &kCodeWalk);
        if (walk.Revisit()) return nullptr;
        return list->front().AssureVar(GetThreadState())->GetCode();
    }
    return nullptr;
}

void Variant::SetBool(bool b) {
    if (RefuseIfFrozenValue("Variant::SetBool")) return;
    if (type != kBoolType) {
        if (RefuseIfFrozenType("Variant::SetBool")) return;
        Init();
        type = kBoolType;
    }
    value.integer = 0;
    value.boolean = b;
    ForgetRendering();
}

void Variant::SetInt64(long long n) {
    if (RefuseIfFrozenValue("Variant::SetInt64")) return;
    if (type != kIntegerType) {
        if (RefuseIfFrozenType("Variant::SetInt64")) return;
        Init();
        type = kIntegerType;
    }
    value.integer = n;
    ForgetRendering();
}

void Variant::SetDouble(double d, unsigned int precision) {
    if (RefuseIfFrozenValue("Variant::SetDouble")) return;
    if (type != kDecimalType) {
        if (RefuseIfFrozenType("Variant::SetDouble")) return;
        Init();
        type = kDecimalType;
    }
    value.decimal = d;
    if (precision) RecordPrecision(precision);
    ForgetRendering();
}

Variant* Variant::SetString(UChar const* chars, int length) {
    if (RefuseIfFrozenValue("Variant::SetString")) return this;
    if (!chars)
        length = 0;
    else if (length < 0)
        length = u_strlen(chars);
    Variant* found = nullptr;
    if (type == kStringType) {
        found = this;
    } else {
        Variant* start = type == kReferenceType ? GetReferenceDeep() : this;
        for (Variant* v = start; v && !found; v = v->ParentLink())
            if (v->type == kStringType) found = v;
        // A string reached through a reference or a parent keeps its own frozen mark.
        if (found && found != this && found->RefuseIfFrozenValue("Variant::SetString")) return this;
    }
    if (!found) {
        if (RefuseIfFrozenType("Variant::SetString")) return this;
        Init();
        type = kStringType;
        found = this;
    }
    if (!found->text) found->text = NewTextObject();
    found->text->setTo(chars ? chars : u"", length);
    ForgetRendering();
    return this;
}

void Variant::SetReference(Variant* target) {
    // A missing target, this value itself, or a target whose chain passes through this value would
    // leave a reference without target or close a loop: refused without change.
    if (!target) return;
    // A target that is no reference, for a plain scalar or reference that is not frozen or a native
    // record: cleared as Init clears it, then pointed, without the general checks.
    unsigned int const f = flags.load(std::memory_order_relaxed);
    if (target != this && target->type != kReferenceType &&
        !(f & (kVarFrozenType | kVarFrozenValue | kVarNativeRecord)) && ClearsPlainly(f)) {
        ClearPlain(f);
        // Registered first: a registration that cannot get memory leaves this value null.
        target->AddReferenced(this);
        value.payload = target;
        type = kReferenceType;
        return;
    }
    for (Variant const* v = target; v; v = v->GetReference())
        if (v == this) return;
    if (RefuseIfFrozenValue("Variant::SetReference")) return;
    if (type != kReferenceType && RefuseIfFrozenType("Variant::SetReference")) return;
    Init();
    target->AddReferenced(this);
    value.payload = target;
    type = kReferenceType;
}

}  // namespace orvik

namespace orvik {

void Variant::SetBytes(OPExecState* state, char const* bytes, int length) {
    SetType(state, kBytesTypeName, 0);
    if (RefuseIfFrozenValue("Variant::SetBytes")) return;
    CharBuffer* buffer = IsA(kBytesTypeName) ? BytesBufferOf(state, this) : nullptr;
    if (!buffer) return;
    buffer->SetLength(0);
    if (bytes && length > 0) buffer->Append(bytes, static_cast<unsigned int>(length));
}

char const* Variant::GetBytes(OPExecState* state) const {
    if (!IsA(kBytesTypeName)) return nullptr;
    CharBuffer const* buffer = BytesBufferOf(state, this);
    return buffer ? buffer->Data() : nullptr;
}

int Variant::GetBytesLength(OPExecState* state) const {
    if (!IsA(kBytesTypeName)) return 0;
    CharBuffer const* buffer = BytesBufferOf(state, this);
    return buffer ? buffer->Length() : 0;
}

}  // namespace orvik
