/*
 * Reads a function-style tag's arguments and request context out of the execution state its token
 * points to. Count, Param, Text and Keyword look the parameter array up afresh through List, so
 * nothing is cached between them. A missing state, array or element comes out as null, zero or
 * empty text instead of an error.
 */
#include "tags/common/TagCall.h"

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

icu::UnicodeString TextOf(Variant const* value, OPExecState* state) {
    if (!value) return {};
    icu::UnicodeString const* text = value->GetReferenceDeep()->GetStringT(state);
    return text ? *text : icu::UnicodeString();
}

TagCall::TagCall(void* token) : fState(static_cast<OPExecState*>(token)) {}

SessionInfo* TagCall::Session() const {
    return fState ? fState->session : nullptr;
}

Variant* TagCall::Result() const {
    return fState ? fState->returnValue : nullptr;
}

var_list_t_* TagCall::List() const {
    Variant* params = fState && fState->params ? fState->params->GetReferenceDeep() : nullptr;
    return params ? params->GetArray() : nullptr;
}

int TagCall::Count() const {
    var_list_t_ const* list = List();
    return list ? static_cast<int>(list->size()) : 0;
}

Variant* TagCall::Param(int i) const {
    var_list_t_* list = List();
    // The sign is tested before the cast to unsigned, where -1 would become a huge index. With two
    // parameters, 0 and 1 are valid, and 2 gives null.
    if (!list || i < 0 || i >= static_cast<int>(list->size())) return nullptr;
    Variant* value = (*list)[static_cast<unsigned int>(i)].Get();
    return value ? value->GetReferenceDeep() : nullptr;
}

icu::UnicodeString TagCall::Text(int i) const {
    return TextOf(Param(i), fState);
}

namespace {

// TextOf into `out`, copied straight from the value's text.
void AssignTextOf(icu::UnicodeString& out, Variant const* value, OPExecState* state) {
    icu::UnicodeString const* text = value ? value->GetReferenceDeep()->GetStringT(state) : nullptr;
    if (text)
        out = *text;
    else
        out.remove();
}

}  // namespace

void TagCall::Keyword(int i, icu::UnicodeString& name, icu::UnicodeString& value, bool& hasValue) const {
    // Cleared first, so a caller can reuse the same strings in a loop without keeping the previous
    // parameter's texts.
    name.remove();
    value.remove();
    hasValue = false;
    Variant* param = Param(i);
    if (!param) return;
    if (param->type != kPairType) {
        AssignTextOf(name, param, fState);
        return;
    }
    var_pair_t_ const* pair = static_cast<Variant const*>(param)->GetPair();
    AssignTextOf(name, pair ? pair->first.Get() : nullptr, fState);
    AssignTextOf(value, pair ? pair->second.Get() : nullptr, fState);
    // A pair with an empty value therefore looks the same as a keyword given alone.
    hasValue = !value.isEmpty();
}

int TagCall::Fail(int code, icu::UnicodeString const& message) const {
    if (SessionInfo* session = Session()) {
        // getTerminatedBuffer is not const, because it may have to write the terminator, so it
        // needs a copy of the message.
        icu::UnicodeString text(message);
        session->SetResultMessage(text.getTerminatedBuffer());
    }
    return code;
}

}  // namespace orvik
