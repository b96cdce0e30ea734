#include "capi/orvik_support.h"

#include <strings.h>

#include "capi/orvik_bytes.h"
#include "capi/orvik_value.h"
#include "text/OPEncoding.h"
#include "value/TextDecoder.h"
#include "value/var_list_t_.h"

namespace orvik::capi {

icu::UnicodeString FromUTF8(char const* text, int length) {
    if (!text) return icu::UnicodeString();
    if (length < 0) return icu::UnicodeString::fromUTF8(text);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text, length));
}

icu::UnicodeString FromUTF16(unsigned short const* text, int length) {
    if (!text) return icu::UnicodeString();
    return icu::UnicodeString(AsUChars(text), length);
}

std::string ToUTF8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

int HandOut(OPExecState* state, orvik_value_t* record, char const* name, std::uint32_t nameSize,
            char const* data, std::uint32_t dataSize, unsigned type) {
    if (!state || !record) return kErrInvalidParam;
    orvik_allocValue(record, name, nameSize, data, dataSize, type);
    return orvik_handOutValue(state, record);
}

int HandOutW(OPExecState* state, orvik_value_w_t* record, UChar const* name, std::uint32_t nameSize,
             UChar const* data, std::uint32_t dataSize, unsigned type) {
    if (!state || !record) return kErrInvalidParam;
    auto const* n = reinterpret_cast<unsigned short const*>(name);
    auto const* d = reinterpret_cast<unsigned short const*>(data);
    orvik_allocValueW(record, n, nameSize, d, dataSize, type);
    return orvik_handOutValueW(state, record);
}

int HandOutText(OPExecState* state, orvik_value_t* record, icu::UnicodeString const& text, bool both,
                unsigned type) {
    std::string const bytes = ToUTF8(text);
    auto const size = static_cast<std::uint32_t>(bytes.size());
    return HandOut(state, record, bytes.data(), size, both ? bytes.data() : nullptr, both ? size : 0, type);
}

UChar const* TerminatedText(OPExecState* state, Variant* value, std::uint32_t* length) {
    Variant* target = Target(value);
    bool const shared = (target->flags.load() & kVarFrozenValue) != 0;
    if (shared && target->type == kStringType) target->GetString(state);
    icu::UnicodeString* text = target->GetStringT(state);
    *length = static_cast<std::uint32_t>(text->length());
    return shared ? text->getBuffer() : text->getTerminatedBuffer();
}

Variant* FindTyped(Variant* value, unsigned int code) {
    for (Variant* v = Target(value); v; v = v->ParentLink())
        if (v->type == code) return v;
    return nullptr;
}

Params::Params(OPExecState* state) : fState(state) {
    if (!state || !state->params) return;
    fValue = Target(state->params);
    if (Variant* array = FindTyped(fValue, kArrayType)) {
        fArray = true;
        fList = static_cast<var_list_t_*>(array->value.payload);
    }
}

unsigned int Params::Count() const {
    if (!fValue) return 0;
    if (fArray) return fList ? fList->size() : 0;
    return 1;
}

Variant* Params::At(unsigned int index) const {
    if (fArray) return fList && index < fList->size() ? (*fList)[index].AssureVar(fState) : nullptr;
    return fValue && index == 0 ? fValue : nullptr;
}

bool MatchesKeyword(OPExecState* state, Variant* parameter, icu::UnicodeString const& name) {
    if (!parameter) return false;
    icu::UnicodeString copy(name);
    return Target(parameter)->OpEquals(state, copy.getTerminatedBuffer());
}

var_hash_map_t_* VariablesOf(SessionInfo* session) {
    Variant const* variables = session ? static_cast<SessionInfo const*>(session)->GetVariables() : nullptr;
    return variables ? const_cast<var_hash_map_t_*>(variables->GetMap()) : nullptr;
}

FoundVariable FindVariable(SessionInfo* session, icu::UnicodeString const& name) {
    for (SessionInfo* s = session; s; s = s->GetParent()) {
        {
            StSessionReadLock hold(s);
            var_hash_map_t_* map = VariablesOf(s);
            auto it = map ? map->find(name) : var_hash_map_t_::iterator();
            if (!map || it == map->end()) continue;
            if (Variant* value = it->second.Get()) return {value, s};
        }
        StSessionWriteLock hold(s);
        var_hash_map_t_* map = VariablesOf(s);
        auto it = map->find(name);
        if (it != map->end()) return {it->second.AssureVar(nullptr), s};
    }
    return {};
}

Variant* CreateVariable(SessionInfo* session, icu::UnicodeString const& name) {
    SessionInfo* root = SessionInfo::GetRootSession(session);
    if (!root) {
        root = session;
        while (root && root->GetParent()) root = root->GetParent();
    }
    StSessionWriteLock hold(root);
    var_hash_map_t_* map = VariablesOf(root);
    return map ? (*map)[name].AssureVar(nullptr) : nullptr;
}

bool IsBinary(char const* charset) {
    return charset && strcasecmp(charset, "BINARY") == 0;
}

int SetText(OPExecState* state, Variant* value, char const* bytes, int length, char const* charset,
            bool normalize) {
    if (IsBinary(charset) && length > 0) {
        value->SetBytes(state, bytes, length);
        return bytes_isBytes(value) ? 0 : kErrInvalidParam;
    }
    icu::UnicodeString text;
    if (length > 0) DecodeText(text, bytes, length, charset ? charset : "UTF-8");
    if (text.isBogus()) text.remove();
    if (normalize) OPNormalizeString(text);
    value->SetString(text.getBuffer(), text.length());
    return 0;
}

Variant* NewKept(void* token) {
    Variant* value = NewVariant(StateOf(token));
    if (token) StateOf(token)->KeepValue(value);
    return value;
}

}  // namespace orvik::capi
