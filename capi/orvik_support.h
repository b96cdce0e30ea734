// What the module interface's functions share: the token's state and request, the guard that keeps
// exceptions from crossing into a module, text conversion, records handed out on a token, and the
// parameter view of a running tag. Internal to capi/.
//
// Threads: everything here works on the token's own thread and takes no lock.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "capi/orvik.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik::capi {

// The codes the module interface's header repeats for modules are the table's.
static_assert(int{ORVIK_ERR_INVALID_PARAM} == kErrInvalidParam && int{ORVIK_ERR_SYNTAX} == kErrSyntax &&
              int{ORVIK_ERR_LOOP_ABORTED} == kErrLoopAborted && int{ORVIK_ERR_ABORTED} == kErrAborted &&
              int{ORVIK_ERR_FAILED} == kErrFailed && int{ORVIK_ERR_FROZEN} == kErrFrozen &&
              int{ORVIK_ERR_OUT_OF_MEMORY} == kErrOutOfMemory &&
              int{ORVIK_ERR_INVALID_MEMORY} == kErrInvalidMemory && int{ORVIK_ERR_OPEN} == kErrOpen &&
              int{ORVIK_ERR_BAD_PATH} == kErrBadPath && int{ORVIK_ERR_NO_PERMISSION} == kErrNoPermission);

inline OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

// The token's request context; null for a null token or one without a request.
inline SessionInfo* SessionOf(void* token) {
    return token ? StateOf(token)->session : nullptr;
}

// Runs the body of an interface function: no exception reaches the module. An exception's code is
// answered (-9956 when it has none), a failed allocation as -9995.
template <typename Body>
int Guard(Body&& body) noexcept {
    try {
        return body();
    } catch (osException const& e) {
        return e.Code() != 0 ? e.Code() : kErrInvalidParam;
    } catch (std::bad_alloc const&) {
        return kErrOutOfMemory;
    } catch (...) {
        return kErrInvalidParam;
    }
}

// Text at the boundary. A null text converts to the empty text; length -1 reads to the NUL.
icu::UnicodeString FromUTF8(char const* text, int length = -1);
icu::UnicodeString FromUTF16(unsigned short const* text, int length = -1);
std::string ToUTF8(icu::UnicodeString const& text);
// The text as UTF-8 in a new array with a NUL after it (freed with delete[]); its byte count in `size`.
char* NewUTF8(icu::UnicodeString const& text, std::uint32_t* size);

inline UChar const* AsUChars(unsigned short const* text) {
    return reinterpret_cast<UChar const*>(text);
}
inline unsigned short* AsUnits(UChar const* text) {
    return reinterpret_cast<unsigned short*>(const_cast<UChar*>(text));
}

// Fills `record` with copies (see orvik_allocValue) and hands it out on the state: its blocks are
// freed when the state ends. A `data` equal to `name` shares the name's copy.
int HandOut(OPExecState* state, orvik_value_t* record, char const* name, std::uint32_t nameSize,
            char const* data, std::uint32_t dataSize, unsigned type);
int HandOutW(OPExecState* state, orvik_value_w_t* record, UChar const* name, std::uint32_t nameSize,
             UChar const* data, std::uint32_t dataSize, unsigned type);
// The same with one UTF-8 text as name, and as data too when `both`.
int HandOutText(OPExecState* state, orvik_value_t* record, icu::UnicodeString const& text, bool both,
                unsigned type);
// The same with a name as it is and a text as UTF-8 data.
int HandOutNamed(OPExecState* state, orvik_value_t* record, char const* name, std::uint32_t nameSize,
                 icu::UnicodeString const& data, unsigned type);

// The UTF-16 text rendering of a value (after references) and its length, NUL-terminated, pointing
// into the value: valid until it changes. Values other threads may read at the same time (frozen ones:
// constants, site variables) are terminated under their lock and read as they are.
UChar const* TerminatedText(OPExecState* state, Variant* value, std::uint32_t* length);

// The final target of a handle's reference chain (null stays null).
inline Variant* Target(Variant* value) {
    return value ? value->GetReferenceDeep() : nullptr;
}

// The first value of the type code on the value (after references) or up its parent links, made
// nowhere; null when there is none.
Variant* FindTyped(Variant* value, unsigned int code);

// The running tag's parameters: the elements of the array found on the parameter value (after
// references) or up its parents, else the parameter value alone at index 0.
class Params {
public:
    explicit Params(OPExecState* state) : fState(state) {
        if (!state || !state->params) return;
        fValue = Target(state->params);
        // The usual parameter value is the array itself; a parent holding it is looked for otherwise.
        Variant* array = fValue && fValue->type == kArrayType ? fValue : FindTyped(fValue, kArrayType);
        if (array) {
            fArray = true;
            fList = static_cast<var_list_t_*>(array->value.payload);
        }
    }
    bool Present() const { return fValue != nullptr; }
    unsigned int Count() const {
        if (!fValue) return 0;
        if (fArray) return fList ? fList->size() : 0;
        return 1;
    }
    // Element `index` (an empty slot gets a new null value), or the single value at index 0; null
    // past the end.
    Variant* At(unsigned int index) const {
        if (fArray) return fList && index < fList->size() ? (*fList)[index].AssureVar(fState) : nullptr;
        return fValue && index == 0 ? fValue : nullptr;
    }
    Variant* Value() const { return fValue; }
    bool IsArray() const { return fArray; }

private:
    OPExecState* fState;
    Variant* fValue = nullptr;
    bool fArray = false;
    var_list_t_* fList = nullptr;  // null for an array without storage
};

// A keyword name a module looks for. Texts are compared with it without case (full case folding);
// an ASCII name meets an ASCII text without a UTF-16 copy of the name or a fold of the text.
class Keyword {
public:
    explicit Keyword(char const* utf8);  // NUL-terminated; null is the empty name
    explicit Keyword(icu::UnicodeString text) : fText(std::move(text)) {}
    bool Matches(icu::UnicodeString const& text) const;
    // The name in UTF-16, NUL-terminated.
    icu::UnicodeString const& Text() const;

private:
    std::optional<std::string_view> fAscii;
    mutable std::optional<icu::UnicodeString> fText;
};

// Whether the parameter matches a keyword name: a pair by its first part's text, any other value by
// its own, compared without case.
bool MatchesKeyword(OPExecState* state, Variant* parameter, Keyword const& name);
// The text MatchesKeyword compares with a name; null for a pair without its first part, which is
// compared as a whole.
icu::UnicodeString const* KeywordText(OPExecState* state, Variant* parameter);

// A page variable and the context whose map holds it: looked up from `session` up its parents, names
// without case (an entry without a value gets a new null one). Null when no context has it.
struct FoundVariable {
    Variant* value = nullptr;
    SessionInfo* owner = nullptr;
};
FoundVariable FindVariable(SessionInfo* session, icu::UnicodeString const& name);
// The same search with the name hashed once for every context.
FoundVariable FindVariable(SessionInfo* session, var_hash_key_t_ const& name);
// A new null variable in the root context above `session` (the topmost context when there is no
// root); null when that context has no variable map.
Variant* CreateVariable(SessionInfo* session, icu::UnicodeString const& name);
Variant* CreateVariable(SessionInfo* session, var_hash_key_t_ const& name);
// A context's own variable map; changes to a site session's hold its write lock.
var_hash_map_t_* VariablesOf(SessionInfo* session);

// The value becomes the text decoded from `length` bytes in the character set (null: UTF-8),
// normalised to NFC when asked; "BINARY" (any letter case) makes it a bytes value holding the bytes
// (-9956 when no bytes value can be made: no request, or no "bytes" type). Length 0 gives the empty
// string whatever the character set.
int SetText(OPExecState* state, Variant* value, char const* bytes, int length, char const* charset,
            bool normalize);
bool IsBinary(char const* charset);

// A new value from the token's pool, kept on the token (a null token: the thread's pool, kept
// nowhere, no reference).
Variant* NewKept(void* token);

}  // namespace orvik::capi
