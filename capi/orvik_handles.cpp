// Handles to variables, parameters and members, and code run on a module's behalf: the calling
// container's body and any tag value.
#include "capi/orvik.h"
#include "capi/orvik_internal.h"
#include "capi/orvik_support.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

using capi::Guard;
using capi::NewKept;
using capi::SessionOf;
using capi::StateOf;
using capi::Target;

namespace {

constexpr UChar kUnnamed[] = u"unnamed";

// The variable of the name up the contexts; the name is hashed once for every map looked in.
int GetVariable2(void* token, var_hash_key_t_ const& name, Variant** out) {
    Variant* found = capi::FindVariable(SessionOf(token), name).value;
    // `out` is left untouched when the name is not found, so callers must go by the return code.
    if (!found) return kErrInvalidParam;
    *out = found;
    return 0;
}

// The name is hashed once for every map looked in and the one it may be made in.
int SetVariable2(void* token, var_hash_key_t_ const& name, Variant* value) {
    OPExecState* state = StateOf(token);
    Variant* variable = capi::FindVariable(state->session, name).value;
    // A variable that is already visible is assigned to wherever it was found; a new one is made
    // only when the search finds none.
    if (!variable) variable = capi::CreateVariable(state->session, name);
    if (!variable) return kErrInvalidParam;
    variable->OpAssign(state, *value);
    return 0;
}

// Looks for a keyword among the running tag's parameters, taking the first match in order. The
// parameters may be one plain value instead of an array, and that value is then tested and handed
// out whole.
int FindParam2(OPExecState* state, capi::Keyword const& name, Variant** out) {
    capi::Params params(state);
    if (!params.IsArray()) {
        if (!capi::MatchesKeyword(state, params.Value(), name)) return kErrInvalidParam;
        *out = params.Value();
        return 0;
    }
    unsigned int const count = params.Count();
    for (unsigned int i = 0; i < count; ++i) {
        Variant* p = params.At(i);
        if (!capi::MatchesKeyword(state, p, name)) continue;
        p = Target(p);
        // For a pair the caller gets the second half. A keyword that stands alone gives null with
        // return code 0, so success does not promise a value in `out`.
        auto* parts = p->type == kPairType ? static_cast<var_pair_t_*>(p->value.payload) : nullptr;
        *out = parts ? parts->second.AssureVar(state) : nullptr;
        return 0;
    }
    return kErrInvalidParam;
}

// Whether the state that called the running tag holds a container body: its code, and on top of its
// operand stack the body's position inside that code.
bool HasContainerBody(OPExecState* tag) {
    OPExecState* outer = tag->parent;
    if (!outer || !outer->code || outer->stack.empty()) return false;
    Variant* mark = outer->stack.back()->Get();
    mark = mark ? Target(mark) : nullptr;
    // The position must be an integer with at least one more place after it before the code's end:
    // with end 10, a mark of 8 passes and 9 does not. Testing for a negative number first keeps
    // the unsigned conversion from turning it into a huge position.
    return mark && mark->type == kIntegerType && mark->value.integer >= 0 &&
           static_cast<unsigned long long>(mark->value.integer) + 1 < outer->end;
}

int RunChildren(OPExecState* tag, Variant* output, SessionInfo* session) {
    // Tested here as well because orvik_runChildren2 arrives without having looked for a body.
    if (!HasContainerBody(tag)) return kErrInvalidParam;
    // A loop abort left on the calling state is cleared so that this run starts without it; the
    // other flags keep their values.
    tag->parent->flags.fetch_and(~static_cast<unsigned int>(kExecLoopAborted));
    // The output is emptied first, so nothing it held before is mixed with the body's text.
    output->SetString(u"", 0);
    return SubstitutionTag::FormatChildren(tag, output, session);
}

// Runs a code value as a tag in a child state of the caller's. The arguments are gathered into a
// new parameter array, and the result is a value created up front, so `out` receives one even if
// the tag returns nothing. A value that holds no code is refused before anything is created.
int RunTag(void* token, icu::UnicodeString const* name, Variant* tag, int count, Variant** params,
           Variant** out, Variant* self) {
    OPExecState* state = StateOf(token);
    Variant* code = capi::FindTyped(tag, kCodeType);
    if (!code) return kErrInvalidParam;
    Variant* result = NewKept(token);
    var_ref_t_ arguments;
    Variant* array = NewParamArray(state);
    // The count added here is the one that `arguments` adopts and gives up after the run.
    array->Retain();
    arguments.Adopt(array);
    var_list_t_* list = static_cast<var_list_t_*>(arguments->value.payload);
    for (int i = 0; i < count; ++i) list->push_back(state, var_ref_t_(params[i]));
    // The child state keeps a bare pointer into this string, so the string must outlive the child;
    // the pointer is cleared once the code has run. Without a name the tag runs as "unnamed".
    icu::UnicodeString runName = name ? *name : icu::UnicodeString(kUnnamed);
    {
        // The inner block ends the child state before the arguments are released, because the
        // child points at their array.
        TExecState child(state);
        child.name = runName.getTerminatedBuffer();
        child.params = arguments.Get();
        child.self = self;
        child.returnValue = result;
        static_cast<Variant const*>(code)->GetCode()->Execute(&child, 0);
        child.name = nullptr;
    }
    arguments.Remove(state);
    if (out) *out = result;
    return 0;
}

int GetMember(Variant* value, icu::UnicodeString const& name, Variant** out) {
    // Data members are searched first, so one hides a tag member of the same name.
    Variant* found = value->FindDataMemberDeep(name);
    if (!found) found = value->FindTagMemberDeep(name, true);
    if (!found) return kErrInvalidParam;
    *out = found;
    return 0;
}

int AddMember(Variant* value, icu::UnicodeString const& name, Variant* member) {
    // The member's own content decides where it goes: a value holding code becomes a tag member,
    // anything else a data member.
    if (capi::FindTyped(member, kCodeType))
        value->AddTagMember(name, member);
    else
        value->AddDataMember(name, member);
    return 0;
}

}  // namespace

extern "C" {

int orvik_getVariable2(void* token, char const* name, Variant** out) {
    if (!SessionOf(token) || !name || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        // The key is built over this string's buffer, so the string has to stay alive until the
        // lookup is done.
        icu::UnicodeString const text = capi::FromUTF8(name);
        return GetVariable2(token, var_hash_key_t_(text.getBuffer(), text.length()), out);
    });
}

int orvik_getVariable2W(void* token, unsigned short const* name, Variant** out) {
    if (!SessionOf(token) || !name || !out) return kErrInvalidParam;
    return Guard([&]() -> int {
        // The caller's units serve as the name as they are: a read copies nothing.
        return GetVariable2(token, var_hash_key_t_(capi::AsUChars(name), -1), out);
    });
}

}  // extern "C"

// For callers that already hold a hashed key and can use it again for several lookups. It takes a
// C++ reference and therefore stands outside the C linkage block.
int orvik_getVariableKey(void* token, var_hash_key_t_ const& name, Variant** out) {
    if (!SessionOf(token) || !out) return kErrInvalidParam;
    return Guard([&]() -> int { return GetVariable2(token, name, out); });
}

extern "C" {

int orvik_setVariable2(void* token, char const* name, Variant* value) {
    if (!SessionOf(token) || !name || !value) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString const text = capi::FromUTF8(name);
        return SetVariable2(token, var_hash_key_t_(text.getBuffer(), text.length()), value);
    });
}

int orvik_setVariable2W(void* token, unsigned short const* name, Variant* value) {
    if (!SessionOf(token) || !name || !value) return kErrInvalidParam;
    // The caller's units serve as the name as they are: a new variable's key is copied from them.
    return Guard(
        [&]() -> int { return SetVariable2(token, var_hash_key_t_(capi::AsUChars(name), -1), value); });
}

int orvik_getTagParam2(void* token, unsigned index, Variant** out) {
    // A tag called with no parameters at all fails here, before Params is built on the state.
    if (!token || !out || !StateOf(token)->params) return kErrInvalidParam;
    return Guard([&]() -> int {
        capi::Params params(StateOf(token));
        // Indexes count from 0, so with three parameters 2 is the last. A single parameter that is
        // not an array is reached as index 0, and a higher index is an error.
        if (params.IsArray() && index < params.Count()) {
            *out = params.At(index);
            return 0;
        }
        if (index != 0) return kErrInvalidParam;
        *out = params.Value();
        return 0;
    });
}

int orvik_findTagParam2(void* token, char const* name, Variant** out) {
    if (!token || !name || !out || !StateOf(token)->params) return kErrInvalidParam;
    // The keyword is built inside the guard, so an exception from the conversion does not reach
    // the C caller.
    return Guard([&]() -> int { return FindParam2(StateOf(token), capi::Keyword(name), out); });
}

int orvik_findTagParam2W(void* token, unsigned short const* name, Variant** out) {
    if (!token || !name || !out || !StateOf(token)->params) return kErrInvalidParam;
    return Guard(
        [&]() -> int { return FindParam2(StateOf(token), capi::Keyword(capi::FromUTF16(name)), out); });
}

int orvik_childrenRun(void* token, Variant** out) {
    // The body is looked for before a kept value is made, so a tag without one gets the error with
    // `out` unchanged. Once the run starts, `out` is already set, and the output stays reachable
    // even if the body fails.
    if (!token || !out || !HasContainerBody(StateOf(token))) return kErrInvalidParam;
    return Guard([&]() -> int {
        Variant* output = NewKept(token);
        *out = output;
        return RunChildren(StateOf(token), output, SessionOf(token));
    });
}

int orvik_typeRunTag(void* token, char const* name, Variant* tag, int count, Variant** params, Variant** out,
                     Variant* self) {
    // `params` may be null only when the count is 0; a negative count is refused before the loop
    // that reads the array.
    if (!token || !tag || count < 0 || (count > 0 && !params)) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString const runName = capi::FromUTF8(name);
        return RunTag(token, name ? &runName : nullptr, tag, count, params, out, self);
    });
}

int orvik_typeRunTagW(void* token, unsigned short const* name, Variant* tag, int count, Variant** params,
                      Variant** out, Variant* self) {
    if (!token || !tag || count < 0 || (count > 0 && !params)) return kErrInvalidParam;
    return Guard([&]() -> int {
        icu::UnicodeString const runName = capi::FromUTF16(name);
        return RunTag(token, name ? &runName : nullptr, tag, count, params, out, self);
    });
}

// The token is ignored: members are found through the value alone, so this works without a
// request.
int orvik_typeGetMember(void*, Variant* value, char const* name, Variant** out) {
    if (!value || !name || !out) return kErrInvalidParam;
    return Guard([&]() -> int { return GetMember(value, capi::FromUTF8(name), out); });
}

int orvik_typeGetMemberW(void*, Variant* value, unsigned short const* name, Variant** out) {
    if (!value || !name || !out) return kErrInvalidParam;
    return Guard([&]() -> int { return GetMember(value, capi::FromUTF16(name), out); });
}

int orvik_typeAddMember(void*, Variant* value, char const* name, Variant* member) {
    if (!value || !name || !member) return kErrInvalidParam;
    // AddMember picks the kind of member from the value, so the caller does not say whether it is
    // adding a tag or data.
    return Guard([&]() -> int { return AddMember(value, capi::FromUTF8(name), member); });
}

int orvik_typeAddMemberW(void*, Variant* value, unsigned short const* name, Variant* member) {
    if (!value || !name || !member) return kErrInvalidParam;
    return Guard([&]() -> int { return AddMember(value, capi::FromUTF16(name), member); });
}

}  // extern "C"

// Runs the body into an output and a session chosen by the caller, where orvik_childrenRun makes
// its own output and takes the token's session. A null token is not an error here: nothing runs
// and the result is 0.
int orvik_runChildren2(void* token, Variant* output, SessionInfo* session) {
    if (!token) return 0;
    if (!output) return kErrInvalidParam;
    return Guard([&]() -> int { return RunChildren(StateOf(token), output, session); });
}

}  // namespace orvik
