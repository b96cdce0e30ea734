// Page variables as text (an array variable is a list of values by index), the request's cookies
// and its request context. Variables are looked up from the token's context up its parents; a site
// session's map, and a site variable's value, change only under the site's container lock, and what a
// change lets go of is released after that lock is left.
#include <cstring>
#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "value/var_list_t_.h"

namespace orvik {

using capi::Guard;
using capi::SessionOf;
using capi::StateOf;
using capi::Target;

namespace {

int Refuse() {
    return kErrInvalidParam;
}

int GetCount(void* token, icu::UnicodeString const& name, int* count) {
    *count = 0;
    capi::FoundVariable found = capi::FindVariable(SessionOf(token), name);
    if (!found.value) return kErrInvalidParam;
    // Follows a reference, so the count is that of the value behind it: an array gives its size, 0
    // when empty, and any other value gives 1.
    Variant* target = Target(found.value);
    var_list_t_ const* list =
        target->type == kArrayType ? static_cast<Variant const*>(target)->GetArray() : nullptr;
    *count = target->type == kArrayType ? static_cast<int>(list ? list->size() : 0) : 1;
    return 0;
}

// The value at the index of a variable's value list: an array's element, or the value itself at 0.
Variant* ValueAt(OPExecState* state, Variant* variable, int index) {
    // For three elements, index 2 gives the last one, while 3 and -1 give null. An empty array has
    // no element 0, so index 0 falls through to the last line and yields the array itself.
    Variant* target = Target(variable);
    if (target->type == kArrayType && index >= 0) {
        auto* list = static_cast<var_list_t_*>(target->value.payload);
        if (list && static_cast<unsigned int>(index) < list->size())
            return (*list)[static_cast<unsigned int>(index)].AssureVar(state);
    }
    return index == 0 ? target : nullptr;
}

// `given` is the name in the module's own bytes, which goes back in the record as it came and not
// converted from `name`.
int GetVariable(void* token, icu::UnicodeString const& name, int index, std::string const& given,
                orvik_value_t* record) {
    OPExecState* state = StateOf(token);
    capi::FoundVariable found = capi::FindVariable(state->session, name);
    if (!found.value) return kErrInvalidParam;
    Variant* value = ValueAt(state, found.value, index);
    if (!value) return kErrInvalidParam;
    // An element may itself be a reference, so it is followed once more before its text and type
    // are read.
    value = Target(value);
    std::string const text = capi::ToUTF8(*value->GetStringT(state));
    // The type reported is the value's own, although the data is always its text; an integer
    // arrives as digits marked with the integer's type.
    return capi::HandOut(state, record, given.data(), static_cast<std::uint32_t>(given.size()), text.data(),
                         static_cast<std::uint32_t>(text.size()), value->type);
}

int GetVariableW(void* token, icu::UnicodeString const& name, int index, orvik_value_w_t* record) {
    OPExecState* state = StateOf(token);
    capi::FoundVariable found = capi::FindVariable(state->session, name);
    if (!found.value) return kErrInvalidParam;
    Variant* value = ValueAt(state, found.value, index);
    if (!value) return kErrInvalidParam;
    value = Target(value);
    icu::UnicodeString const text(*value->GetStringT(state));
    return capi::HandOutW(state, record, name.getBuffer(), static_cast<std::uint32_t>(name.length()),
                          text.getBuffer(), static_cast<std::uint32_t>(text.length()), value->type);
}

int SetVariable(void* token, icu::UnicodeString const& name, icu::UnicodeString const& text, int index) {
    OPExecState* state = StateOf(token);
    SessionInfo* session = state->session;
    capi::FoundVariable found = capi::FindVariable(session, name);
    if (!found.value) {
        // A name found nowhere becomes a plain string variable and the index plays no part. It
        // turns into an array only when it is set again.
        Variant* made = capi::CreateVariable(session, name);
        if (!made) return kErrInvalidParam;
        made->SetString(text.getBuffer(), text.length());
        return 0;
    }
    std::vector<var_ref_t_> released;  // let go of after the lock
    int rc = 0;
    {
        // Locks the session that owns the variable, which may be a parent of the token's session.
        StSessionWriteLock hold(found.owner);
        Variant* target = Target(found.value);
        unsigned int const frozen = target->flags.load() & (kVarFrozenType | kVarFrozenValue);
        if (target->type != kArrayType && frozen) {
            // Refused, and reported, by the value model; nothing changes.
            if (frozen & kVarFrozenValue)
                target->GetArray();
            else
                target->SetType(kArrayType, state);
            return kErrFrozen;
        }
        if (target->type != kArrayType) {
            // The former value becomes the single element.
            Variant* former = NewVariant(state);
            var_ref_t_ holdFormer(former);
            // Moves the content out and turns the same Variant into the array, so handles to the
            // variable stay valid. Setting "x" at index 1 on a variable holding "a" gives the list
            // "a", "x"; at index 0 it gives just "x".
            former->Steal(*target, false);
            target->SetType(kArrayType, state);
            target->GetArray()->push_back(state, holdFormer);
        }
        var_list_t_* list = target->GetArray();
        // A null list means that GetArray refused to open a frozen array for writing.
        if (!list) {
            rc = kErrFrozen;
        } else {
            unsigned int const size = list->size();
            // An index equal to the size appends. With two elements, 0 and 1 replace, 2 appends,
            // and 3 or -1 is refused.
            if (index < 0 || static_cast<unsigned int>(index) > size) {
                rc = kErrInvalidParam;
            } else {
                var_ref_t_ element(NewVariant(state));
                element->SetString(text.getBuffer(), text.length());
                if (static_cast<unsigned int>(index) == size) {
                    list->push_back(state, element);
                } else {
                    var_ref_t_& slot = (*list)[static_cast<unsigned int>(index)];
                    // Takes a second hold on the old element, so that Assign does not drop its
                    // last count while the lock is held.
                    released.push_back(slot);
                    slot.Assign(element, state);
                }
            }
        }
    }
    for (var_ref_t_& r : released) r.Remove(state);
    return rc;
}

int RemoveVariable(void* token, icu::UnicodeString const& name, int index) {
    OPExecState* state = StateOf(token);
    std::vector<var_ref_t_> released;
    // Stays 0 when no session has the name, so removing an absent variable counts as success.
    int rc = 0;
    for (SessionInfo* s = state->session; s; s = s->GetParent()) {
        // Each session is locked only for its own turn of the loop; `continue` and `break` both
        // leave the lock before the next step.
        StSessionWriteLock hold(s);
        var_hash_map_t_* map = capi::VariablesOf(s);
        if (!map) continue;
        auto it = map->find(name);
        if (it == map->end()) continue;
        // The variable is not passed through Target. One that refers to an array is treated as a
        // single value, so index 0 removes the variable and leaves the array alone.
        Variant* value = it->second.Get();
        auto* list =
            value && value->type == kArrayType ? static_cast<var_list_t_*>(value->value.payload) : nullptr;
        unsigned int const size = list ? list->size() : 0;
        // Removing the last element leaves an empty array in place; a further call with index 0
        // then takes the variable itself away through the next branch.
        if (value && value->type == kArrayType && index >= 0 && static_cast<unsigned int>(index) < size) {
            // The element is held here before it is erased, so its final release waits for the
            // loop after the lock.
            released.push_back((*list)[static_cast<unsigned int>(index)]);
            list->erase(state, static_cast<unsigned int>(index));
        } else if (index == 0 && (!value || value->type != kArrayType || size == 0)) {
            released.push_back(it->second);
            map->erase(it, state);
        } else {
            rc = kErrInvalidParam;
        }
        // Only the nearest session with the name is considered, even when the index was refused
        // there; a variable of the same name further up is left alone.
        break;
    }
    for (var_ref_t_& r : released) r.Remove(state);
    return rc;
}

// The request's first cookie of the name, compared without case.
CharBuffer const* Cookie(SessionInfo* session, char const* name) {
    // The input parameters are asked of the root session, with the given session as the fallback
    // when there is no root.
    SessionInfo* root = SessionInfo::GetRootSession(session);
    Variant* set = (root ? root : session)->GetInputParams(nullptr);
    WebInputParams const* params = set ? static_cast<Variant const*>(set)->GetDBInput() : nullptr;
    return params ? params->GetCookieValue(name) : nullptr;
}

}  // namespace

extern "C" {

int orvik_getVariableCount(void* token, char const* name, int* count) {
    if (!SessionOf(token) || !name || !count) return Refuse();
    return Guard([&]() -> int { return GetCount(token, capi::FromUTF8(name), count); });
}

int orvik_getVariableCountW(void* token, unsigned short const* name, int* count) {
    if (!SessionOf(token) || !name || !count) return Refuse();
    return Guard([&]() -> int { return GetCount(token, capi::FromUTF16(name), count); });
}

int orvik_getVariable(void* token, char const* name, int index, orvik_value_t* value) {
    if (!SessionOf(token) || !name || !value) return Refuse();
    return Guard([&]() -> int { return GetVariable(token, capi::FromUTF8(name), index, name, value); });
}

int orvik_getVariableW(void* token, unsigned short const* name, int index, orvik_value_w_t* value) {
    if (!SessionOf(token) || !name || !value) return Refuse();
    return Guard([&]() -> int { return GetVariableW(token, capi::FromUTF16(name), index, value); });
}

int orvik_setVariable(void* token, char const* name, char const* text, int index) {
    if (!SessionOf(token) || !name || !text) return Refuse();
    return Guard(
        [&]() -> int { return SetVariable(token, capi::FromUTF8(name), capi::FromUTF8(text), index); });
}

int orvik_setVariableW(void* token, unsigned short const* name, unsigned short const* text, int index) {
    if (!SessionOf(token) || !name || !text) return Refuse();
    return Guard(
        [&]() -> int { return SetVariable(token, capi::FromUTF16(name), capi::FromUTF16(text), index); });
}

int orvik_removeVariable(void* token, char const* name, int index) {
    if (!SessionOf(token) || !name) return Refuse();
    return Guard([&]() -> int { return RemoveVariable(token, capi::FromUTF8(name), index); });
}

int orvik_removeVariableW(void* token, unsigned short const* name, int index) {
    if (!SessionOf(token) || !name) return Refuse();
    return Guard([&]() -> int { return RemoveVariable(token, capi::FromUTF16(name), index); });
}

int orvik_getCookieValue(void* token, char const* name, orvik_value_t* value) {
    if (!SessionOf(token) || !name || !value) return Refuse();
    return Guard([&]() -> int {
        CharBuffer const* cookie = Cookie(SessionOf(token), name);
        if (!cookie) return kErrInvalidParam;
        // A cookie without a buffer goes out as empty text instead of a null pointer. The record
        // carries the name as the module wrote it, which may differ in case from the cookie's own.
        return capi::HandOut(StateOf(token), value, name, static_cast<std::uint32_t>(std::strlen(name)),
                             cookie->Data() ? cookie->Data() : "",
                             static_cast<std::uint32_t>(cookie->Length()), kStringType);
    });
}

int orvik_getCookieValueW(void* token, unsigned short const* name, orvik_value_w_t* value) {
    if (!SessionOf(token) || !name || !value) return Refuse();
    return Guard([&]() -> int {
        icu::UnicodeString const wide = capi::FromUTF16(name);
        // Cookies are looked up by a UTF-8 name. The temporary string lives until Cookie has
        // returned, which is as long as its buffer is needed.
        CharBuffer const* cookie = Cookie(SessionOf(token), capi::ToUTF8(wide).c_str());
        if (!cookie) return kErrInvalidParam;
        icu::UnicodeString const text = capi::FromUTF8(cookie->Data(), cookie->Length());
        return capi::HandOutW(StateOf(token), value, wide.getBuffer(),
                              static_cast<std::uint32_t>(wide.length()), text.getBuffer(),
                              static_cast<std::uint32_t>(text.length()), kStringType);
    });
}

}  // extern "C"

int orvik_getSessionInfo(void* token, SessionInfo** out) {
    // `out` receives the session's bare pointer; no count is taken for the module.
    if (!SessionOf(token) || !out) return kErrInvalidParam;
    *out = SessionOf(token);
    return 0;
}

}  // namespace orvik
