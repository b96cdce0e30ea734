/*
 * Carries text, records, keyword names and page variables between the module interface's C types
 * and the runtime's values. The HandOut functions fill a record and finish in orvik_handOutValue
 * or its wide counterpart, which ties the blocks to the state. Keyword tests run from
 * MatchesKeyword through KeywordText to Keyword::Matches. Variable lookup and creation both reach
 * a context's map through VariablesOf, after taking that session's lock.
 */
#include "capi/orvik_support.h"

#include <strings.h>

#include <cstring>
#include <memory>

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

char* NewUTF8(icu::UnicodeString const& text, std::uint32_t* size) {
    UChar const* units = text.getBuffer();
    std::int32_t const n = text.length();
    std::int32_t ascii = 0;
    while (ascii < n && units[ascii] < 0x80) ++ascii;
    // When the scan reached the end, each unit is one byte and no conversion is needed. A single
    // unit beyond ASCII sends the whole text through ToUTF8: "é" is 1 unit but 2 bytes, so the
    // size must then come from the converted bytes.
    if (ascii == n) {
        char* out = new char[std::size_t(n) + 1];
        for (std::int32_t i = 0; i < n; ++i) out[i] = static_cast<char>(units[i]);
        out[n] = 0;
        *size = static_cast<std::uint32_t>(n);
        return out;
    }
    std::string const bytes = ToUTF8(text);
    char* out = new char[bytes.size() + 1];
    // The extra byte copied is the NUL that std::string keeps after its data.
    std::memcpy(out, bytes.data(), bytes.size() + 1);
    *size = static_cast<std::uint32_t>(bytes.size());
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
    // Tested before NewUTF8 allocates, since without a state and a record nothing would take over
    // the array.
    if (!state || !record) return kErrInvalidParam;
    std::uint32_t size = 0;
    char* bytes = NewUTF8(text, &size);
    *record = orvik_value_t{bytes, size, both ? bytes : nullptr, both ? size : 0, type};
    return orvik_handOutValue(state, record);
}

int HandOutNamed(OPExecState* state, orvik_value_t* record, char const* name, std::uint32_t nameSize,
                 icu::UnicodeString const& data, unsigned type) {
    if (!state || !record) return kErrInvalidParam;
    std::uint32_t size = 0;
    // Owned here until orvik_allocValue has returned, so an exception from it does not leak the
    // text. The data fields are set after that call because it fills the record itself, here with
    // no data.
    std::unique_ptr<char[]> bytes(NewUTF8(data, &size));
    orvik_allocValue(record, name, nameSize, nullptr, 0, type);
    record->data = bytes.release();
    record->dataSize = size;
    return orvik_handOutValue(state, record);
}

UChar const* TerminatedText(OPExecState* state, Variant* value, std::uint32_t* length) {
    Variant* target = Target(value);
    unsigned int const f = target->flags.load();
    bool const shared = (f & kVarFrozenValue) != 0;
    // A frozen string is terminated once, on its first rendering; one rendered already is final.
    if (shared && target->type == kStringType && !(f & kVarTextCached)) target->GetString(state);
    icu::UnicodeString* text = target->GetStringT(state);
    *length = static_cast<std::uint32_t>(text->length());
    // getTerminatedBuffer may write the NUL or move the buffer, which must not happen to a frozen
    // string that other threads may be reading.
    return shared ? text->getBuffer() : text->getTerminatedBuffer();
}

Variant* FindTyped(Variant* value, unsigned int code) {
    // The value itself is tested before its parents, and a null value skips the loop and gives
    // null.
    for (Variant* v = Target(value); v; v = v->ParentLink())
        if (v->type == code) return v;
    return nullptr;
}

// An ASCII name stays a view of the caller's bytes, which must outlive the Keyword. The first byte
// from 0x80 up switches to an owned UTF-16 copy and leaves fAscii unset, so one of the two fields
// is set from the start.
Keyword::Keyword(char const* utf8) {
    std::string_view const name(utf8 ? utf8 : "");
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) {
            fText = FromUTF8(utf8);
            return;
        }
    fAscii = name;
}

// Fills the mutable fText on first need, so even this const call can write to the object. The text
// is terminated on each call because MatchesKeyword passes on the bare pointer without a length.
icu::UnicodeString const& Keyword::Text() const {
    if (!fText)
        fText = icu::UnicodeString::fromUTF8(icu::StringPiece(fAscii->data(), int32_t(fAscii->size())));
    fText->getTerminatedBuffer();
    return *fText;
}

bool Keyword::Matches(icu::UnicodeString const& text) const {
    if (fAscii) {
        // Folding maps a unit to one to three, and no unit to none: a text of more than twice the
        // name's units cannot fold to it. Only a text beyond ASCII needs the fold.
        std::int32_t const n = text.length();
        std::size_t const wanted = fAscii->size();
        if (std::size_t(n) > 2 * wanted) return false;
        UChar const* units = text.getBuffer();
        // A different length does not settle the answer yet, so the loop still looks for a unit
        // beyond ASCII. The name "Miss" against the text "Miß" starts as false with 3 units to 4,
        // passes "M" and "i", then meets "ß", and the fold answers true.
        bool same = std::size_t(n) == wanted;
        for (std::int32_t i = 0; i < n; ++i) {
            unsigned a = units[i];
            if (a >= 0x80) return text.caseCompare(Text(), U_FOLD_CASE_DEFAULT) == 0;
            if (!same) continue;
            unsigned b = static_cast<unsigned char>((*fAscii)[std::size_t(i)]);
            if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
            if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
            same = a == b;
        }
        return same;
    }
    return text.caseCompare(Text(), U_FOLD_CASE_DEFAULT) == 0;
}

icu::UnicodeString const* KeywordText(OPExecState* state, Variant* parameter) {
    Variant const* target = Target(parameter);
    if (target->type != kPairType) return target->GetStringT(state);
    // A pair stands for its first part, its name.
    auto const* parts = static_cast<var_pair_t_ const*>(target->value.payload);
    return parts && parts->first.Get() ? parts->first.Get()->GetStringT(state) : nullptr;
}

bool MatchesKeyword(OPExecState* state, Variant* parameter, Keyword const& name) {
    if (!parameter) return false;
    if (icu::UnicodeString const* text = KeywordText(state, parameter)) return name.Matches(*text);
    return Target(parameter)->OpEquals(state, name.Text().getBuffer());
}

var_hash_map_t_* VariablesOf(SessionInfo* session) {
    Variant const* variables = session ? static_cast<SessionInfo const*>(session)->GetVariables() : nullptr;
    return variables ? const_cast<var_hash_map_t_*>(variables->GetMap()) : nullptr;
}

namespace {

template <class Key>
FoundVariable FindVariableBy(SessionInfo* session, Key const& name) {
    for (SessionInfo* s = session; s; s = s->GetParent()) {
        {
            StSessionReadLock hold(s);
            var_hash_map_t_* map = VariablesOf(s);
            auto it = map ? map->find(name) : var_hash_map_t_::iterator();
            if (!map || it == map->end()) continue;
            if (Variant* value = it->second.Get()) return {value, s};
        }
        // Reached only when the entry exists without a value. AssureVar fills the slot, which
        // needs the write lock, taken once the read lock is released. The name is looked up again
        // because the map may have changed in between; if it is gone, the search goes on with the
        // parent.
        StSessionWriteLock hold(s);
        var_hash_map_t_* map = VariablesOf(s);
        auto it = map->find(name);
        if (it != map->end()) return {it->second.AssureVar(nullptr), s};
    }
    return {};
}

}  // namespace

FoundVariable FindVariable(SessionInfo* session, icu::UnicodeString const& name) {
    return FindVariableBy(session, name);
}

FoundVariable FindVariable(SessionInfo* session, var_hash_key_t_ const& name) {
    return FindVariableBy(session, name);
}

namespace {

template <class Key>
Variant* CreateVariableBy(SessionInfo* session, Key const& name) {
    SessionInfo* root = SessionInfo::GetRootSession(session);
    // Without a root session, the walk up the parents ends at the topmost context, which then
    // receives the variable.
    if (!root) {
        root = session;
        while (root && root->GetParent()) root = root->GetParent();
    }
    StSessionWriteLock hold(root);
    var_hash_map_t_* map = VariablesOf(root);
    // The index operator finds the name or adds it, and AssureVar fills an empty slot, so a name
    // already there keeps its value.
    return map ? (*map)[name].AssureVar(nullptr) : nullptr;
}

}  // namespace

Variant* CreateVariable(SessionInfo* session, icu::UnicodeString const& name) {
    return CreateVariableBy(session, name);
}

Variant* CreateVariable(SessionInfo* session, var_hash_key_t_ const& name) {
    return CreateVariableBy(session, name);
}

bool IsBinary(char const* charset) {
    return charset && strcasecmp(charset, "BINARY") == 0;
}

int SetText(OPExecState* state, Variant* value, char const* bytes, int length, char const* charset,
            bool normalize) {
    // A length of 0 or less skips this branch even for "BINARY" and ends as an empty string.
    if (IsBinary(charset) && length > 0) {
        value->SetBytes(state, bytes, length);
        return bytes_isBytes(value) ? 0 : kErrInvalidParam;
    }
    icu::UnicodeString text;
    if (length > 0) DecodeText(text, bytes, length, charset ? charset : "UTF-8");
    // A bogus ICU string has a null buffer; remove() turns it into a valid empty one before it is
    // normalised and stored.
    if (text.isBogus()) text.remove();
    if (normalize) OPNormalizeString(text);
    value->SetString(text.getBuffer(), text.length());
    return 0;
}

Variant* NewKept(void* token) {
    // StateOf is a plain cast, so a null token reaches NewVariant as a null state; only the
    // keeping step needs the test.
    Variant* value = NewVariant(StateOf(token));
    if (token) StateOf(token)->KeepNewValue(value);
    return value;
}

}  // namespace orvik::capi
