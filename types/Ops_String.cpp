// The string member table and what its members share.
#include "types/Ops_String.h"

#include <string>

#include "capi/orvik.h"
#include "foundation/osError.h"
#include "types/MemberCall.h"
#include "types/StringMember.h"
#include "value/Prototypes.h"
#include "value/Variant.h"

namespace orvik {

Variant* StringSelf(void* token) {
    return MemberSelf(static_cast<OPExecState*>(token), kStringType);
}

// Hands out the text itself and not a copy. A caller that still needs the old text after changing
// self has to copy it first.
icu::UnicodeString const& StringText(void* token, Variant* self) {
    return *self->GetStringT(static_cast<OPExecState*>(token));
}

// Gives the text for changing in place, or null when the value is frozen. The refusal has been
// reported by then, so a caller that gets null has just to stop.
icu::UnicodeString* WritableText(void* token, Variant* self) {
    auto* state = static_cast<OPExecState*>(token);
    if (self->flags.load() & kVarFrozenValue) {
        // toUTF8String appends, so the prefix stays and the report names the called member, such
        // as "string->append".
        std::string operation = "string->";
        MemberName(state).toUTF8String(operation);
        self->RefuseIfFrozenValue(operation.c_str());
        return nullptr;
    }
    return self->GetStringTNC(state);
}

int StringParamCount(void* token) {
    int count = 0;
    // A failed count is taken as no parameters, which makes ParamHandle return null for each
    // index.
    if (orvik_getTagParamCount(token, &count) != 0) return 0;
    return count;
}

// Indexes start at 0: with two parameters, 0 and 1 are valid and 2 gives null. Null also stands
// for a failed fetch, so callers need one test for both cases.
Variant* ParamHandle(void* token, unsigned index) {
    Variant* param = nullptr;
    if (static_cast<int>(index) >= StringParamCount(token)) return nullptr;
    if (orvik_getTagParam2(token, index, &param) != 0) return nullptr;
    return param;
}

// The fallback answers for a missing parameter.
std::int64_t IntegerParam(void* token, unsigned index, std::int64_t fallback) {
    Variant* param = ParamHandle(token, index);
    if (!param) return fallback;
    // Starts as the fallback because the result of the conversion call is not checked: if that
    // call writes nothing, the fallback is what comes back.
    std::int64_t n = fallback;
    orvik_typeGetInteger(token, param, &n);
    return n;
}

bool CaseSensitive(void* token) {
    // Zero means success in this C interface, as in the calls above, so the comparison is no
    // negation: the result is true when the call has a -case parameter. The cast is needed because
    // the interface takes its 16-bit units as unsigned short.
    return orvik_tagParamIsDefinedW(token, reinterpret_cast<unsigned short const*>(u"-case")) == 0;
}

// Sets the message and returns the error code together, so a member can fail with a single return
// statement.
int StringFailW(void* token, char16_t const* message) {
    orvik_setResultMessageW(token, reinterpret_cast<unsigned short const*>(message));
    return kErrInvalidParam;
}

void Ops_String::AddMembers(var_hash_map_t_& table) {
    // Each row ties a name to its function, and two names may share one, as length and size do.
    // Unlike the map members, most names here have a function of their own, so a new member takes
    // a row and no branch in a dispatcher.
    static constexpr struct {
        UChar const* name;
        int (*function)(void*, int);
    } kMembers[] = {
        {u"length", string_length},
        {u"size", string_length},
        {u"get", string_get},
        {u"append", string_append},
        {u"endswith", string_endswith},
        {u"beginswith", string_beginswith},
        {u"contains", string_contains},
        {u"substring", string_substring},
        {u"find", string_find},
        {u"split", string_split},
        {u"removeleading", string_removeleading},
        {u"removetrailing", string_removetrailing},
        {u"trim", string_trim},
        {u"remove", string_remove},
        {u"merge", string_merge},
        {u"replace", string_replace},
        {u"uppercase", string_upperCase},
        {u"lowercase", string_lowerCase},
        {u"equals", string_equals},
        {u"waskeyword", string_wasKeyword},
        {u"isUAlphabetic", string_isUAlphabetic},
        {u"isULowercase", string_isULowercase},
        {u"isUUpperCase", string_isUUpperCase},
        {u"isUWhiteSpace", string_isUWhiteSpace},
        {u"getNumericValue", string_getNumericValue},
        {u"isLower", string_isLower},
        {u"isUpper", string_isUpper},
        {u"isTitle", string_isTitle},
        {u"isDigit", string_isDigit},
        {u"isAlnum", string_isAlnum},
        {u"isAlpha", string_isAlpha},
        {u"isSpace", string_isSpace},
        {u"isWhitespace", string_isWhitespace},
        {u"isCntrl", string_isCntrl},
        {u"isPrint", string_isPrint},
        {u"isBase", string_isBase},
        {u"charType", string_charType},
        {u"charDigitValue", string_charDigitValue},
        {u"charName", string_charName},
        {u"getISOComment", string_getISOComment},
        {u"toLower", string_toLower},
        {u"toUpper", string_toUpper},
        {u"toTitle", string_toTitle},
        {u"foldCase", string_foldCase},
        {u"digit", string_digit},
        {u"integer", string_integer},
        {u"titleCase", string_titleCase},
        {u"unescape", string_unescape},
        {u"padLeading", string_padLeading},
        {u"padTrailing", string_padTrailing},
        {u"reverse", string_reverse},
        {u"compare", string_compare},
        {u"compareCodePointOrder", string_compareCodePointOrder},
        {u"normalize", string_normalize},
    };
    // The table holds plain literals; the UnicodeString that AddNativeMember takes is made here
    // for each row.
    for (auto const& m : kMembers) AddNativeMember(table, icu::UnicodeString(m.name), m.function);
}

}  // namespace orvik
