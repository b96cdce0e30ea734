// Values made for a module (kept on its token until the call's state ends), their type names and
// tests, the target of a member call and the running tag's result.
#include <memory>

#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "capi/orvik_value.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "text/OPEncoding.h"
#include "value/TextDecoder.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

using capi::Guard;
using capi::NewKept;
using capi::SessionOf;
using capi::StateOf;
using capi::Target;

namespace {

constexpr char kTagFromSourceName[] = "orvik_typeAllocTagFromSource";
// The name put on the child state around CustomInit when an instance is made from a prototype.
constexpr UChar kOnCreate[] = u"onCreate";

// Makes a new kept value, lets `fill` give it its content and hands it out.
template <typename Fill>
int Make(void* token, Variant** out, Fill&& fill) {
    // Checked outside the Guard, so a null `out` is refused before any value is made on the token.
    if (!out) return kErrInvalidParam;
    return Guard([&]() -> int {
        // The handle goes out before `fill` runs. When `fill` fails, as with a source that does
        // not compile, the caller gets the error code and `out` still points at the kept value,
        // which stays on the token.
        Variant* value = NewKept(token);
        *out = value;
        return fill(value);
    });
}

// The map comes back with one count already taken. Callers store it in a member slot without
// another Retain, and that slot's later Release gives the count back.
Variant* NewMap(OPExecState* state) {
    Variant* map = NewVariant(state);
    map->Retain();
    map->SetType(kMapType, state);
    return map;
}

// An empty custom value of the type name, with its own member maps.
void MakeCustom(OPExecState* state, Variant* value, icu::UnicodeString const& typeName) {
    value->SetType(kCustomType, state);
    // getTerminatedBuffer may write a terminator into the string, so it needs a copy that is not
    // const. The same holds for the other local names in this code.
    icu::UnicodeString name(typeName);
    value->SetTypeName(name.getTerminatedBuffer());
    for (Variant** slot : {&value->dataMembers, &value->tagMembers}) {
        // The new map is made before the old one is released, so if making it throws, the slot
        // still holds a valid map.
        Variant* made = NewMap(state);
        if (Variant* old = *slot) old->Release(state);
        *slot = made;
    }
}

// Makes `part` (counted once for the link) the parent of `value`.
void Link(OPExecState* state, Variant* value, Variant* part) {
    // Detaches a former parent first. Its `child` is cleared only when it still points back at
    // this value, because another Link may since have given that parent a different child. The
    // Release returns the count that the old link held.
    if (Variant* old = value->parent) {
        value->parent = nullptr;
        if (old->child == value) old->child = nullptr;
        old->Release(state);
    }
    // No Retain here: the caller takes the count for `part` beforehand and the link keeps it. Both
    // directions are set together, since `child` is what orvik_getTagSelf follows down to the
    // outermost value.
    value->parent = part;
    part->child = value;
}

// An instance of the prototype: parents first, its own empty data members, the prototype's tag
// members shared.
void BuildFromPrototype(OPExecState* state, Variant const* prototype, Variant* value) {
    // Recurses up the prototype's parents, so each level gets its own part. For a custom prototype
    // C with custom parent B, whose parent is an array, this makes an empty array, links it under
    // a new B, then links that B under the new C. A parent of null type still yields a linked
    // part, left as NewVariant made it.
    if (Variant* protoParent = prototype->ParentLink()) {
        Variant* part = NewVariant(state);
        // This is the count that Link takes over.
        part->Retain();
        Variant* parent = Target(protoParent);
        if (parent->type == kCustomType)
            BuildFromPrototype(state, parent, part);
        else if (parent->type != kNullType)
            part->SetType(parent->type, state);
        Link(state, value, part);
    }
    value->SetType(kCustomType, state);
    if (prototype->typeName) {
        icu::UnicodeString name(*prototype->typeName);
        value->SetTypeName(name.getTerminatedBuffer());
    }
    // The instance starts without the prototype's data; only the tag members are carried over. The
    // count from NewMap passes to the slot.
    Variant* members = NewMap(state);
    if (Variant* old = value->dataMembers) old->Release(state);
    value->dataMembers = members;
    // The shared map is retained before the value's old one is released, so it survives even if
    // both are the same map. As the map is shared and not copied, a tag member added through one
    // instance shows up in the prototype and its other instances.
    if (Variant* tags = prototype->tagMembers) tags->Retain();
    if (Variant* old = value->tagMembers) old->Release(state);
    value->tagMembers = prototype->tagMembers;
}

// A new array of the handles as shared elements (a null handle leaves an empty slot).
Variant* ParamArray(OPExecState* state, int count, Variant** handles) {
    Variant* array = NewParamArray(state);
    // The caller owns this count; AllocByInitializer adopts it into a var_ref_t_ and removes it
    // after the call.
    array->Retain();
    var_list_t_* list = static_cast<var_list_t_*>(array->value.payload);
    for (int i = 0; i < count; ++i) list->push_back(state, var_ref_t_(handles ? handles[i] : nullptr));
    return array;
}

// Makes a value by running the constructor tag registered under the type name, with the new value
// as the place for its result. `out` is written only on success; an unknown name, a tag that is no
// constructor and a failed or aborted run all give kErrInvalidParam.
int AllocByInitializer(void* token, icu::UnicodeString const& typeName, int count, Variant** params,
                       Variant** out) {
    OPExecState* state = StateOf(token);
    // Uses the session without testing it, so callers do that first: orvik_typeAlloc and
    // orvik_typeAllocW through SessionOf, AllocOneOff on the state itself. `held` stays in scope
    // until the tag has finished running.
    var_ref_t_ const held = state->session->FindSubstitutionTagDeep(typeName);
    Variant* tag = Target(held.Get());
    var_code_t_ const* code =
        tag && tag->type == kCodeType ? static_cast<Variant const*>(tag)->GetCode() : nullptr;
    // An ordinary tag that happens to bear the type's name is not run; the constructor flag is
    // required.
    if (!code || !(code->flags & var_code_t_::kCodeTypeConstructor)) return kErrInvalidParam;
    Variant* result = NewKept(token);
    var_ref_t_ arguments;
    arguments.Adopt(ParamArray(state, count, params));
    // The child state borrows this buffer, so the string is declared outside the block and
    // outlives the child.
    icu::UnicodeString name(typeName);
    bool halted = false;
    {
        // The block ends the child state before its arguments are removed. For that reason the
        // outcome flags are read into `halted` while the child still exists.
        TExecState child(state);
        child.name = name.getTerminatedBuffer();
        child.params = arguments.Get();
        child.returnValue = result;
        code->Execute(&child, 0);
        halted = (child.flags.load() & (kExecFailed | kExecAborted)) != 0;
        child.name = nullptr;
    }
    arguments.Remove(state);
    if (halted) return kErrInvalidParam;
    // The constructor may have left the result marked as a reference to be made; the mark is
    // cleared so that the value goes out as a plain one. orvik_typeAllocReference sets the same
    // mark on purpose.
    result->flags.fetch_and(~static_cast<unsigned int>(kVarMakeReference));
    *out = result;
    return 0;
}

// Both an empty name and "null" in any letter case, such as "NULL", mean that there is no parent.
bool IsNoType(icu::UnicodeString const& name) {
    return name.isEmpty() || name.caseCompare(icu::UnicodeString(u"null"), U_FOLD_CASE_DEFAULT) == 0;
}

// Makes a custom value of a type that needs no constructor of its own, optionally on top of a
// parent. The parent is made first, by its constructor without arguments, so a failure there
// returns before the value exists and leaves `out` untouched.
int AllocOneOff(void* token, icu::UnicodeString const& typeName, icu::UnicodeString const* parentName,
                Variant** out) {
    OPExecState* state = StateOf(token);
    Variant* parent = nullptr;
    if (parentName && !IsNoType(*parentName)) {
        // The entry points check only the token, but looking up the parent's constructor needs a
        // session. Without a parent none is required.
        if (!state->session) return kErrInvalidParam;
        if (int const rc = AllocByInitializer(token, *parentName, 0, nullptr, &parent); rc != 0) return rc;
    }
    Variant* value = NewKept(token);
    MakeCustom(state, value, typeName);
    if (parent) {
        // The parent is already kept on the token; the link needs a count of its own, which Link
        // takes over from here.
        parent->Retain();
        Link(state, value, parent);
    }
    *out = value;
    return 0;
}

// Text into the result value, made a string, normalised to NFC.
int ReturnText(OPExecState* state, icu::UnicodeString text) {
    // Works on the by-value copy, so the caller's text is unchanged. The length must be read
    // afterwards, since composing can shorten the text: "e" followed by U+0301 is two units before
    // and one after.
    OPNormalizeString(text);
    state->returnValue->SetString(text.getBuffer(), text.length());
    return 0;
}

// Target is applied first, so a reference gives the type name of the value it leads to. The name
// goes into the record's name field and the data stays null.
int GetName(void* token, Variant* value, orvik_value_t* record) {
    icu::UnicodeString const name(Target(value)->GetTypeName());
    std::string const text = capi::ToUTF8(name);
    orvik_allocValue(record, text.data(), static_cast<std::uint32_t>(text.size()), nullptr, 0, kStringType);
    // With a token, the state takes over the record's blocks and frees them at its end. Without
    // one, they belong to the caller, who releases them with orvik_freeValue.
    if (token) orvik_handOutValue(token, record);
    return 0;
}

}  // namespace

extern "C" {

int orvik_typeAllocNull(void* token, Variant** out) {
    return Make(token, out, [](Variant*) { return 0; });
}

int orvik_typeAllocBoolean(void* token, Variant** out, int value) {
    return Make(token, out, [&](Variant* v) {
        v->SetBool(value != 0);
        return 0;
    });
}

int orvik_typeAllocInteger(void* token, Variant** out, int64_t value) {
    return Make(token, out, [&](Variant* v) {
        v->SetInt64(value);
        return 0;
    });
}

int orvik_typeAllocDecimal(void* token, Variant** out, double value) {
    return Make(token, out, [&](Variant* v) {
        v->SetDouble(value, 0);
        return 0;
    });
}

int orvik_typeAllocDecimal2(void* token, Variant** out, double value, int precision) {
    return Make(token, out, [&](Variant* v) {
        // Zero and negative precisions both become 0, the value orvik_typeAllocDecimal passes: -3
        // gives 0, while 4 stays 4.
        v->SetDouble(value, precision > 0 ? static_cast<unsigned int>(precision) : 0);
        return 0;
    });
}

int orvik_typeAllocStringConv(void* token, Variant** out, char const* bytes, int length,
                              char const* charset) {
    // The length must be explicit here. A length of -1 is refused, although
    // orvik_returnTagValueString lets it through.
    if (!bytes || length < 0) return kErrInvalidParam;
    return Make(token, out,
                [&](Variant* v) { return capi::SetText(StateOf(token), v, bytes, length, charset, false); });
}

int orvik_typeAllocString(void* token, Variant** out, char const* utf8, int length) {
    return orvik_typeAllocStringConv(token, out, utf8, length, "UTF8");
}

int orvik_typeAllocStringW(void* token, Variant** out, unsigned short const* text, int length) {
    // Unlike the byte version, a null text is accepted and gives an empty string, whatever the
    // length; only a negative length is refused.
    if (length < 0) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        if (text && length > 0)
            v->SetString(capi::AsUChars(text), length);
        else
            v->SetString(u"", 0);
        return 0;
    });
}

int orvik_typeAllocPair(void* token, Variant** out, Variant* first, Variant* second) {
    return Make(token, out, [&](Variant* v) {
        v->SetPair(StateOf(token), first, second);
        return 0;
    });
}

int orvik_typeAllocReference(void* token, Variant** out, Variant* target) {
    if (!target) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        // Points at the final target, so a reference made from a reference does not build a chain.
        v->SetReference(Target(target));
        v->flags.fetch_or(kVarMakeReference);
        return 0;
    });
}

int orvik_typeAllocArray(void* token, Variant** out, int count, Variant** elements) {
    // A null `elements` is accepted when the count is 0 and gives an empty array.
    if (count < 0 || (count > 0 && !elements)) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        OPExecState* state = StateOf(token);
        v->SetType(kArrayType, state);
        var_list_t_* list = v->GetArray();
        for (int i = 0; i < count; ++i) {
            // A null handle becomes a fresh value of its own, where ParamArray would leave the
            // slot empty.
            var_ref_t_ element(elements[i] ? elements[i] : NewVariant(state));
            list->push_back(state, element);
        }
        return 0;
    });
}

int orvik_typeAllocMap(void* token, Variant** out, int count, Variant** elements) {
    // `count` counts handles, not pairs: 4 handles are key, value, key, value and give two entries
    // at i = 0 and i = 2. An odd count is refused.
    if (count < 0 || count % 2 != 0 || (count > 0 && !elements)) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        OPExecState* state = StateOf(token);
        v->SetType(kMapType, state);
        var_hash_map_t_* map = v->GetMap();
        for (int i = 0; i < count; i += 2) {
            // Keys are the string form of the value behind the handle, and a null key handle means
            // the empty key. When two keys come out equal, the later value replaces the earlier
            // one in the same slot.
            icu::UnicodeString const key =
                elements[i] ? *Target(elements[i])->GetStringT(state) : icu::UnicodeString();
            (*map)[key].Set(elements[i + 1] ? elements[i + 1] : NewVariant(state), state);
        }
        return 0;
    });
}

int orvik_typeAllocTag(void* token, Variant** out, orvik_tag_func_t function) {
    if (!function) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        v->SetType(kCodeType, StateOf(token));
        v->GetCode()->SetCode(function);
        return 0;
    });
}

int orvik_typeAllocTagFromSource(void* token, Variant** out, char const* source, int length) {
    // Compile needs a session, so a token without one is refused, which the other allocating
    // functions here do not all require.
    if (!SessionOf(token) || !source || length < 0) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        v->SetType(kCodeType, StateOf(token));
        return v->GetCode()->Compile(SessionOf(token), source, length, kTagFromSourceName);
    });
}

int orvik_typeAllocCustom(void* token, Variant** out, char const* typeName) {
    if (!token || !typeName) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        MakeCustom(StateOf(token), v, capi::FromUTF8(typeName));
        return 0;
    });
}

int orvik_typeAllocCustomW(void* token, Variant** out, unsigned short const* typeName) {
    if (!token || !typeName) return kErrInvalidParam;
    return Make(token, out, [&](Variant* v) {
        MakeCustom(StateOf(token), v, capi::FromUTF16(typeName));
        return 0;
    });
}

int orvik_typeAllocFromProto(void* token, Variant* prototype, Variant** out) {
    // The type is tested on the handle itself and not through Target, so a reference to a custom
    // value is refused.
    if (!token || !prototype || !out || prototype->type != kCustomType) return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        Variant* value = NewKept(token);
        BuildFromPrototype(state, prototype, value);
        *out = value;
        // Runs the new value's creation step in a child state with the value as self. `out` is
        // already set by then. Whatever the step returns lands in `scratch` and is dropped.
        TExecState child(state);
        child.self = value;
        child.name = kOnCreate;
        var_ref_t_ scratch(NewVariant(state));
        child.returnValue = scratch.Get();
        value->CustomInit(&child);
        // `scratch` is declared after `child` and so is destroyed before it. Clearing the pointer
        // keeps the child from holding a released value during its own destruction.
        child.returnValue = nullptr;
        return 0;
    });
}

int orvik_typeAllocOneOff(void* token, char const* typeName, char const* parentTypeName, Variant** out) {
    if (!token || !typeName || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        // `parent` only serves when a parent name was given; a null name is passed on as a null
        // pointer and means no parent.
        icu::UnicodeString const parent = capi::FromUTF8(parentTypeName);
        return AllocOneOff(token, capi::FromUTF8(typeName), parentTypeName ? &parent : nullptr, out);
    });
}

int orvik_typeAllocOneOffW(void* token, unsigned short const* typeName, unsigned short const* parentTypeName,
                           Variant** out) {
    if (!token || !typeName || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString const parent = capi::FromUTF16(parentTypeName);
        return AllocOneOff(token, capi::FromUTF16(typeName), parentTypeName ? &parent : nullptr, out);
    });
}

int orvik_typeAlloc(void* token, char const* typeName, int count, Variant** params, Variant** out) {
    if (!SessionOf(token) || !typeName || !out || count < 0 || (count > 0 && !params))
        return kErrInvalidParam;
    return Guard(
        [&]() -> int { return AllocByInitializer(token, capi::FromUTF8(typeName), count, params, out); });
}

int orvik_typeAllocW(void* token, unsigned short const* typeName, int count, Variant** params,
                     Variant** out) {
    if (!SessionOf(token) || !typeName || !out || count < 0 || (count > 0 && !params))
        return kErrInvalidParam;
    return Guard(
        [&]() -> int { return AllocByInitializer(token, capi::FromUTF16(typeName), count, params, out); });
}

// With a value, lists one pair of data and tag members per level, from the value up through its
// parents. Without one, lists the variables of the token's session and then of each session above
// it.
int orvik_typeGetProperties(void* token, Variant* value, Variant** out) {
    if (!token || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        Variant* array = NewKept(token);
        array->SetType(kArrayType, state);
        var_list_t_* list = array->GetArray();
        if (value) {
            for (Variant* v = value; v;) {
                var_ref_t_ pair(NewVariant(state));
                pair->SetPair(state, v->GetDataMembers(), v->GetTagMembers());
                list->push_back(state, pair);
                // Stops after the pair of a null value, or of a custom value with no parent link,
                // before GetParent is asked. A custom value with one custom parent therefore gives
                // two pairs, its own first.
                if (v->type == kNullType || (v->type == kCustomType && !v->ParentLink())) break;
                v = v->GetParent();
            }
        } else {
            for (SessionInfo* s = state->session; s; s = s->GetParent())
                list->push_back(state, var_ref_t_(s->GetVariables()));
        }
        *out = array;
        return 0;
    });
}

int orvik_typeGetName(void* token, Variant* value, orvik_value_t* record) {
    // The token may be null here; it only decides who frees the record's blocks.
    if (!value || !record) return kErrInvalidParam;
    return Guard([&]() -> int { return GetName(token, value, record); });
}

int orvik_typeGetNameW(void* token, Variant* value, orvik_value_w_t* record) {
    if (!value || !record) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString const name(Target(value)->GetTypeName());
        orvik_allocValueW(record, capi::AsUnits(name.getBuffer()), static_cast<std::uint32_t>(name.length()),
                          nullptr, 0, kStringType);
        if (token) orvik_handOutValueW(token, record);
        return 0;
    });
}

// Answers 0 for yes. A value of another type and a null value give the same error code, so callers
// cannot tell them apart; the name tests below answer in the same way.
int orvik_typeIsA(void*, Variant* value, uint32_t typeCode) {
    if (!value) return kErrInvalidParam;
    return capi::FindTyped(value, typeCode) ? 0 : kErrInvalidParam;
}

int orvik_typeIsA2(void*, Variant* value, char const* typeName) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString name = capi::FromUTF8(typeName);
        return value->IsA(name.getTerminatedBuffer()) ? 0 : kErrInvalidParam;
    });
}

int orvik_typeIsA2W(void*, Variant* value, unsigned short const* typeName) {
    if (!value) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString name = capi::FromUTF16(typeName);
        return value->IsA(name.getTerminatedBuffer()) ? 0 : kErrInvalidParam;
    });
}

int orvik_getTagSelf(void* token, Variant** out) {
    if (!token || !out) return kErrInvalidParam;
    // A tag inherited from a parent may run with that parent part as self. Following `child` to
    // its end gives the whole object: for C on top of B, self B yields C.
    Variant* self = Target(StateOf(token)->self);
    if (!self) {
        *out = nullptr;
        return kErrInvalidParam;
    }
    while (self->child) self = self->child;
    *out = self;
    return 0;
}

int orvik_returnTagValue(void* token, Variant* value) {
    if (!token || !value || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        // The result becomes a reference to the module's value instead of a copy, and a handle
        // that is itself a reference is followed first.
        StateOf(token)->returnValue->SetReference(Target(value));
        return 0;
    });
}

int orvik_returnTagValueBoolean(void* token, int value) {
    if (!token || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        StateOf(token)->returnValue->SetBool(value != 0);
        return 0;
    });
}

int orvik_returnTagValueInteger(void* token, int64_t value) {
    if (!token || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        StateOf(token)->returnValue->SetInt64(value);
        return 0;
    });
}

int orvik_getTagReturnValue(void* token, Variant** out) {
    if (!token || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        if (Variant* result = StateOf(token)->returnValue) {
            *out = Target(result);
            return 0;
        }
        *out = NewKept(token);
        // The error code says that the tag has no result slot, yet `out` holds a new kept value,
        // so it is set on this path as well.
        return kErrInvalidParam;
    });
}

int orvik_returnTagValueString(void* token, char const* utf8, int length) {
    // -1 is the one negative length let through to the conversion; anything lower is refused.
    if (!token || !utf8 || length < -1 || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int { return ReturnText(StateOf(token), capi::FromUTF8(utf8, length)); });
}

int orvik_returnTagValueStringW(void* token, unsigned short const* text, int length) {
    if (!token || !text || length < -1 || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int { return ReturnText(StateOf(token), capi::FromUTF16(text, length)); });
}

int orvik_returnTagValueDecimal(void* token, double value) {
    if (!token || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        StateOf(token)->returnValue->SetDouble(value, 0);
        return 0;
    });
}

}  // extern "C"

}  // namespace orvik
