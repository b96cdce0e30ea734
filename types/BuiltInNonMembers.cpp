// The built-in tags that are no members, and their registration.
#include "types/BuiltInNonMembers.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>

#include <cstdint>
#include <memory>
#include <string>

#include "capi/orvik.h"
#include "capi/orvik_files.h"
#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPControl.h"
#include "runtime/OPExecState.h"
#include "runtime/SiteSettings.h"
#include "tags/xml/XMLType.h"
#include "types/MemberCall.h"
#include "types/Ops_String.h"
#include "value/SafeXML.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The token a tag receives is the execution state of its own call, passed through the C interface
// as an untyped pointer.
OPExecState* State(void* token) {
    return static_cast<OPExecState*>(token);
}

// Both types hold UTF-16 code units. Only the pointer type changes for the module interface;
// nothing is copied, so the text must outlive the call it is passed to.
unsigned short const* W(char16_t const* text) {
    return reinterpret_cast<unsigned short const*>(text);
}

// Copies the name or the data half of a record. The size counts UTF-16 units, so no terminator is
// needed. A null pointer gives an empty string, so a caller that must tell absent from empty has
// to look at the record's pointer itself, as orvik_errorreporting does.
icu::UnicodeString TextOf(orvik_value_w_t const& record, bool data) {
    unsigned short const* text = data ? record.data : record.name;
    std::uint32_t const size = data ? record.dataSize : record.nameSize;
    if (!text) return icu::UnicodeString();
    return icu::UnicodeString(reinterpret_cast<UChar const*>(text), static_cast<std::int32_t>(size));
}

std::string Utf8(orvik_value_t const& record, bool data) {
    char const* text = data ? record.data : record.name;
    std::uint32_t const size = data ? record.dataSize : record.nameSize;
    return text ? std::string(text, size) : std::string();
}

// The interface answers 0 for an administrator, so any other code, a failed check included, counts
// as not permitted.
bool IsAdministrator(void* token) {
    return orvik_isAdministrator(token) == 0;
}

// The low 32 bits of the first parameter as a signed number.
std::int32_t FirstLow32(void* token) {
    // Needs at least one parameter, because MemberParam gives null past the end; both callers test
    // the count first. The step through the unsigned type keeps the low bits as they are:
    // 4294967297 becomes 1 and 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(MemberParam(State(token), 0)->GetInt64()));
}

void SetIntegerResult(void* token, long long n) {
    if (Variant* result = MemberResult(State(token))) result->SetInt64(n);
}

// The ICU formatter for a type name of locale_format, and whether it formats the member "d".
std::unique_ptr<icu::NumberFormat> FormatterFor(icu::UnicodeString const& type, icu::Locale const& locale,
                                                bool* member) {
    UErrorCode status = U_ZERO_ERROR;
    *member = true;
    // Stays null for a type name that no branch knows, which locale_format answers with
    // kErrInvalidParam.
    icu::NumberFormat* made = nullptr;
    if (type.caseCompare(u"decimal", U_FOLD_CASE_DEFAULT) == 0 ||
        type.caseCompare(u"integer", U_FOLD_CASE_DEFAULT) == 0) {
        *member = false;
        made = icu::NumberFormat::createInstance(locale, status);
    } else if (type.caseCompare(u"currency", U_FOLD_CASE_DEFAULT) == 0) {
        made = icu::NumberFormat::createCurrencyInstance(locale, status);
    } else if (type.caseCompare(u"percent", U_FOLD_CASE_DEFAULT) == 0) {
        made = icu::NumberFormat::createPercentInstance(locale, status);
    } else if (type.caseCompare(u"scientific", U_FOLD_CASE_DEFAULT) == 0) {
        made = icu::NumberFormat::createScientificInstance(locale, status);
    }
    // Ownership is taken before the status is tested, so a formatter that came with a failure code
    // is freed too.
    std::unique_ptr<icu::NumberFormat> formatter(made);
    // ICU warnings, such as falling back to another locale's data, do not count as failures and
    // keep the formatter.
    if (U_FAILURE(status)) formatter.reset();
    return formatter;
}

// A libxml2 tree has to be released with xmlFreeDoc rather than delete; as a deleter this happens
// on every way out of deserialize.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// The execution state whose time limit orvik_executiontimelimit works on: the thread root the call
// runs under, else the thread's own state.
TExecState* LimitedState(void* token) {
    // Climbs from the tag's own state to the outermost one. The cast gives null for a state that
    // is not a TExecState and also for a null top, so both end in the fallback.
    OPExecState* top = State(token);
    while (top && top->parent) top = top->parent;
    auto* root = dynamic_cast<TExecState*>(top);
    if (root && root->IsThreadRoot()) return root;
    return dynamic_cast<TExecState*>(GetThreadState());
}

constexpr char16_t kErrorReportingUsage[] =
    u"Incorrect parameters were passed to this tag: When given zero parameters, it reports the current error "
    u"detail level. When given a single -mode parameter, it sets the level for the current page to that "
    u"mode. "
    u"Also optionally accepts -local, -page or -global keywords to denote at which context to set or get the "
    u"detail level.";

// The level of a mode word (compared exactly), or -1 for a word that names none.
int ModeLevel(icu::UnicodeString const& word, bool absent) {
    // An absent word means level 0, so a -mode without a value switches the detail off instead of
    // being refused.
    if (absent || word == u"none") return 0;
    if (word == u"minimal") return 1;
    if (word == u"full") return 2;
    return -1;
}

}  // namespace

int locale_format(void* token, int) {
    OPExecState* s = State(token);
    int count = 0;
    orvik_getTagParamCount(token, &count);
    if (count < 1) return kErrInvalidParam;
    Variant* value = nullptr;
    if (orvik_getTagParam2(token, 0, &value) != 0 || !value) return kErrInvalidParam;
    // With the value as the only parameter, the process's default ICU locale decides the format.
    icu::Locale locale = icu::Locale::getDefault();
    if (count >= 2) {
        orvik_value_t language{}, country{};
        orvik_getTagParam(token, 1, &language);
        // With exactly two parameters the country is the data half of the second one: name en with
        // data US gives the locale en_US. With three or more, the country starts empty and is
        // taken from the name half of the third.
        std::string countryText = count == 2 ? Utf8(language, true) : std::string();
        if (count >= 3 && orvik_getTagParam(token, 2, &country) == 0) countryText = Utf8(country, false);
        locale = icu::Locale(Utf8(language, false).c_str(), countryText.c_str());
    }
    orvik_value_w_t typeName{};
    // The type name chooses the formatter and, further down, the way the number is read from the
    // value.
    if (orvik_typeGetNameW(token, value, &typeName) != 0) return kErrInvalidParam;
    bool member = false;
    // Other type names (dates and durations among them) have no formatter: nothing is formatted.
    std::unique_ptr<icu::NumberFormat> formatter = FormatterFor(TextOf(typeName, false), locale, &member);
    if (!formatter) return kErrInvalidParam;
    icu::UnicodeString text;
    if (member) {
        // Currency, percent and scientific values are formatted from their member "d". If it
        // cannot be fetched, number keeps its 0 and zero is formatted.
        Variant* d = nullptr;
        double number = 0;
        if (orvik_typeGetMemberW(token, value, W(u"d"), &d) == 0 && d)
            orvik_typeGetDecimal(token, d, &number);
        formatter->format(number, text);
    } else if (TextOf(typeName, false).caseCompare(u"integer", U_FOLD_CASE_DEFAULT) == 0) {
        std::int64_t n = 0;
        orvik_typeGetInteger(token, value, &n);
        // Only the low 32 bits are formatted, as a signed number: 4294967301 comes out as 5.
        formatter->format(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)), text);
    } else {
        double number = 0;
        orvik_typeGetDecimal(token, value, &number);
        formatter->format(number, text);
    }
    if (Variant* result = MemberResult(s)) result->SetString(text.getBuffer(), text.length());
    return 0;
}

int map(void* token, int) {
    OPExecState* s = State(token);
    // The result value itself becomes the map and is filled in place, so without a result there is
    // nothing to build and the parameters are not read.
    Variant* result = MemberResult(s);
    if (!result) return 0;
    result->Init();
    result->SetType(kMapType, s);
    var_hash_map_t_* entries = result->GetMap();
    if (!entries) return 0;
    unsigned int const count = MemberParamCount(s);
    for (unsigned int i = 0; i < count; ++i) {
        // References are followed so that a pair reached through a reference is still taken apart
        // as a pair.
        Variant* param = MemberParam(s, i)->GetReferenceDeep();
        // A pair type without a payload goes to the other branch, where its text becomes a key
        // with a null value.
        if (param->type == kPairType && param->value.payload) {
            auto* pair = static_cast<var_pair_t_*>(param->value.payload);
            // Either half of a pair may be an empty slot. AssureVar makes it a null value first,
            // so neither the text nor the assignment goes through a null pointer.
            icu::UnicodeString const key(*pair->first.AssureVar(s)->GetStringT(s));
            (*entries)[key].AssureVar(s)->OpAssign(s, *pair->second.AssureVar(s));
        } else {
            (*entries)[icu::UnicodeString(*param->GetStringT(s))].AssureVar(s);
        }
    }
    return 0;
}

int serialize(void* token, int) {
    OPExecState* s = State(token);
    Variant* value = MemberParam(s, 0);
    if (!value) return kErrInvalidParam;
    CharBuffer text;
    // Following references writes the value itself. The output is gathered in a local buffer and
    // stored as bytes, the type deserialize takes back unchanged.
    value->GetReferenceDeep()->Serialize(s, text, true);
    if (Variant* result = MemberResult(s)) result->SetBytes(s, text.Data(), text.Length());
    return 0;
}

int deserialize(void* token, int) {
    OPExecState* s = State(token);
    Variant* param = MemberParam(s, 0);
    if (!param) return kErrInvalidParam;
    Variant const* data = param->GetReferenceDeep();
    // An xml value is already a tree, so its node is read directly, past the text test and the
    // parser. Without a node the result stays as it was and the tag still returns 0.
    if (data->IsA(u"xml")) {
        Variant* result = MemberResult(s);
        xmlNode const* node = xml_getXMLNode(s, data);
        if (result && node) result->Deserialize(s, node);
        return 0;
    }
    std::string bytes;
    // A bytes value (what serialize makes) gives its bytes; any other value its text.
    if (data->IsA(kBytesTypeName))
        bytes.assign(data->GetBytes(s) ? data->GetBytes(s) : "", data->GetBytesLength(s));
    else
        data->GetStringT(s)->toUTF8String(bytes);
    // Only the first byte is tested, so a leading space or byte order mark is refused along with
    // empty input.
    if (bytes.empty() || bytes[0] != '<')
        return MemberFail(s, u"The parameter passed to un-serialize did not appear to be serialized data.",
                          kErrInvalidMemory);
    // Comes after the input test, so unusable text fails even when the caller wants no result, and
    // before parsing, which would then have nothing to fill.
    Variant* result = MemberResult(s);
    if (!result) return 0;
    // The parser is set up before the document is read. Naming UTF-8 makes libxml2 use that
    // encoding whatever the XML declaration says, which fits text converted by toUTF8String.
    SecureXMLParser();
    // Internal entities are substituted (within the parser's limits); external ones are never read.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                                       "UTF-8", SafeXMLOptions() | XML_PARSE_NOENT));
    // Text that cannot be parsed is not reported as a failure: the result stays untouched and the
    // tag returns 0.
    if (!doc) return 0;
    // The root node belongs to doc, which has to stay alive until Deserialize has finished
    // reading.
    if (xmlNode const* root = xmlDocGetRootElement(doc.get())) result->Deserialize(s, root);
    return 0;
}

int oneoff(void* token, int) {
    int count = 0;
    orvik_getTagParamCount(token, &count);
    // These defaults hold when a parameter is missing or cannot be read: a type called "oneoff"
    // without a parent.
    icu::UnicodeString name(u"oneoff"), parent;
    orvik_value_w_t record{};
    if (count >= 1 && orvik_getTagParamW(token, 0, &record) == 0) name = TextOf(record, false);
    if (count >= 2 && orvik_getTagParamW(token, 1, &record) == 0) parent = TextOf(record, false);
    Variant* instance = nullptr;
    // The interface takes bare pointers without lengths, so both names need a terminator.
    // getTerminatedBuffer may change its string to add one, which is why name and parent are not
    // const. An empty parent is passed as null.
    int rc = orvik_typeAllocOneOffW(token, W(name.getTerminatedBuffer()),
                                    parent.isEmpty() ? nullptr : W(parent.getTerminatedBuffer()), &instance);
    if (rc != 0) return rc;
    // The tag hands back a reference to the new instance, not the instance itself.
    Variant* reference = nullptr;
    rc = orvik_typeAllocReference(token, &reference, instance);
    if (rc != 0) return rc;
    return orvik_returnTagValue(token, reference);
}

int file_autoresolvefullpaths(void* token, int) {
    if (!IsAdministrator(token)) return kErrNoPermission;
    Variant* param = nullptr;
    // Without a usable parameter the tag reports the switch; with one it sets it.
    if (MemberParamCount(State(token)) == 0 || orvik_getTagParam2(token, 0, &param) != 0 || !param) {
        char on = 0;
        orvik_getAutoResolveFullPaths(token, &on);
        return orvik_returnTagValueBoolean(token, on ? 1 : 0);
    }
    // Starts at 0, so a parameter that yields no boolean turns the switch off.
    unsigned char on = 0;
    orvik_typeGetBoolean(token, param, &on);
    return orvik_setAutoResolveFullPaths(token, on != 0);
}

int _recursion_limit(void* token, int) {
    if (!IsAdministrator(token)) return kErrNoPermission;
    OPExecState* s = State(token);
    SiteSettings* settings = GetSiteSettings(s);
    Variant* param = MemberParam(s, 0);
    if (!param) {
        // Read back as unsigned, so a setting whose 32 bits are all ones shows as 4294967295 and
        // not as -1.
        SetIntegerResult(token, static_cast<std::uint32_t>(settings->Get(SiteSettings::kRecursionLimit)));
        return 0;
    }
    long long const limit = param->GetInt64();
    // The sign is tested on the full 64-bit number before it is narrowed: -5 is stored as 0, while
    // 4294967296 also becomes 0 because its low 32 bits are empty.
    settings->Set(SiteSettings::kRecursionLimit,
                  limit < 0 ? 0 : static_cast<std::int32_t>(static_cast<std::uint32_t>(limit)));
    return 0;
}

int _execution_timelimit(void* token, int) {
    if (!IsAdministrator(token)) return kErrNoPermission;
    OPExecState* s = State(token);
    SiteSettings* settings = GetSiteSettings(s);
    if (MemberParamCount(s) == 0) {
        SetIntegerResult(token, settings->Get(SiteSettings::kTimeLimit));
        return 0;
    }
    // Narrowing comes before the range test, so 4294967296 counts as 0 and is stored as -1. A
    // positive number below kLowestTimeLimit is raised to it, so the stored value is either -1 or
    // at least that limit.
    std::int32_t n = FirstLow32(token);
    if (n <= 0)
        n = -1;
    else if (n < kLowestTimeLimit)
        n = static_cast<std::int32_t>(kLowestTimeLimit);
    settings->Set(SiteSettings::kTimeLimit, n);
    return 0;
}

int orvik_executiontimelimit(void* token, int) {
    // Looked up before the parameters are counted, so reading and setting fail alike when no state
    // carries a limit.
    TExecState* limited = LimitedState(token);
    if (!limited) return kErrInvalidParam;
    if (MemberParamCount(State(token)) == 0) {
        SetIntegerResult(token, limited->GetExecutionTimeLimit());
        return 0;
    }
    // Below 1 removes the limit, 1 to 59 become the lowest limit.
    limited->SetExecutionTimeLimit(FirstLow32(token));
    return 0;
}

int orvik_errorreporting(void* token, int) {
    OPExecState* s = State(token);
    // The page is the default. Each scope keyword overwrites the one before, so -local followed by
    // -global works on the global level.
    enum class Scope { kPage, kLocal, kGlobal } scope = Scope::kPage;
    // -1 means that no mode has been given yet; if it is still -1 after the loop, the tag reports
    // the level instead of setting it.
    int mode = -1;
    int count = 0;
    orvik_getTagParamCount(token, &count);
    for (int i = 0; i < count; ++i) {
        orvik_value_w_t record{};
        if (orvik_getTagParamW(token, static_cast<unsigned>(i), &record) != 0) continue;
        icu::UnicodeString const name = TextOf(record, false);
        // The first bare word is the mode. Once one is set, a second bare word or another -mode
        // matches no branch and ends in the usage message, as with full followed by none. An
        // unknown word leaves mode at -1, so a later word can still set it.
        if (mode < 0 && !name.startsWith(u"-")) {
            mode = ModeLevel(name, !record.name);
        } else if (mode < 0 && name.caseCompare(u"-mode", U_FOLD_CASE_DEFAULT) == 0) {
            // For -mode the word is the data half of the record: -mode=full gives 2.
            mode = ModeLevel(TextOf(record, true), !record.data);
        } else if (name.caseCompare(u"-page", U_FOLD_CASE_DEFAULT) == 0) {
            scope = Scope::kPage;
        } else if (name.caseCompare(u"-local", U_FOLD_CASE_DEFAULT) == 0) {
            scope = Scope::kLocal;
        } else if (name.caseCompare(u"-global", U_FOLD_CASE_DEFAULT) == 0) {
            scope = Scope::kGlobal;
        } else {
            orvik_setResultMessageW(token, W(kErrorReportingUsage));
            return kErrInvalidParam;
        }
    }
    int level = 0;
    if (scope == Scope::kGlobal) {
        SiteSettings* settings = GetSiteSettings(s);
        if (mode >= 0) {
            // Only setting needs an administrator; anyone may read the global level. The test
            // comes before the change, so a refused call alters nothing.
            if (!IsAdministrator(token)) {
                orvik_setResultMessage(token, "You must be administrator to use the -global keyword.");
                return kErrNoPermission;
            }
            settings->Set(SiteSettings::kErrorLevel, mode);
            return 0;
        }
        level = settings->Get(SiteSettings::kErrorLevel);
    } else {
        // The tag runs in a state of its own, so the calling code's level is in the parent, while
        // the page's level is in the thread state. Either may be null, and then there is no level
        // to read or set.
        OPExecState* concerned = scope == Scope::kLocal ? s->parent : GetThreadState();
        if (!concerned) return kErrInvalidParam;
        if (mode >= 0) {
            concerned->errorLevel = mode;
            return 0;
        }
        level = OPGetCurrentDebugLevel(concerned);
    }
    // A level outside 0 to 2 is reported by a word of its own, which ModeLevel does not accept
    // back.
    char16_t const* word = level == 0   ? u"none"
                           : level == 1 ? u"minimal"
                           : level == 2 ? u"full"
                                        : u"undefined";
    if (Variant* result = MemberResult(s)) result->SetString(word, -1);
    return 0;
}

void InitBuiltInNonMembers() {
    // Each row ties the name scripts use to its function. All functions share one signature, which
    // is what lets a single table and loop serve them, so a new tag needs a row here besides its
    // declaration.
    static constexpr struct {
        char16_t const* module;
        char16_t const* name;
        int (*function)(void*, int);
        char16_t const* description;
    } kTags[] = {
        {u"string", u"string_charfromname", string_charfromname, u"Find a Unicode character by its name."},
        {u"string", u"string_fordigit", string_fordigit,
         u"Returns the decimal digit value of the code point in the specified radix."},
        {u"string", u"string_getunicodeversion", string_getunicodeversion,
         u"Gets the Unicode version information."},
        {u"string", u"locale_format", locale_format, u"Formats a datatype according to the locale's rules."},
        {u"base", u"map", map, u"Returns a new map instance."},
        {u"base", u"deserialize", deserialize, u"Creates a value from its XML form."},
        {u"base", u"serialize", serialize, u"Serializes a value into its XML form."},
        {u"base", u"_recursion_limit", _recursion_limit, u"Sets the global resursion limit."},
        {u"base", u"orvik_executiontimelimit", orvik_executiontimelimit,
         u"Sets the current thread's execution time limit."},
        {u"base", u"_execution_timelimit", _execution_timelimit, u"Sets the global execution time limit."},
        {u"base", u"file_autoresolvefullpaths", file_autoresolvefullpaths,
         u"Turns auto resolving of full file paths on or off globally."},
        {u"base", u"oneoff", oneoff,
         u"Returns a new blank type given a name and a parent type to inherit from."},
        {u"base", u"orvik_errorreporting", orvik_errorreporting,
         u"Sets the error reporting detail level. When given zero parameters, it reports the current level. "
         u"When "
         u"given a single -mode parameter, it sets the level for the current page to that mode. Also "
         u"optionally "
         u"accepts -local, -page or -global keywords to denote at which context to set the detail level."},
    };
    constexpr int kFlags = 2;
    for (auto const& tag : kTags)
        orvik_registerTagModuleW(W(tag.module), W(tag.name), tag.function, kFlags, W(tag.description));
}

}  // namespace orvik
