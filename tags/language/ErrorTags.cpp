/*
 * Answers the request's current error or a fixed standard one, and lets a page set the current
 * one. ErrorTag and SetErrorTag each serve several names with one class and choose what to do from
 * the name they were called under. ErrorTag reads through the session's result getters, whereas
 * error_code and error_msg hand out references to the page variables themselves, found on the root
 * session. The table of named errors drives both registration and lookup.
 */
#include "tags/language/ErrorTags.h"

#include <deque>

#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {

namespace {

using request_tags::CalledName;
using tag_text::Is;

constexpr char kModuleName[] = "OrvikTags";
constexpr char kCurrentError[] = "error_currenterror";

// Several names may share one code, as the four names for a missing field or column do. A row
// added to the table is both registered and recognized without further changes.
struct NamedError {
    char const* name;
    int code;
};

// In their order of registration, after error_currenterror.
constexpr NamedError kNamedErrors[] = {
    {"error_noerror", kErrNone},
    {"error_outofmemory", kErrOutOfMemory},
    {"error_reqfieldmissing", kErrRequiredField},
    {"error_requiredfieldmissing", kErrRequiredField},
    {"error_reqcolumnmissing", kErrRequiredField},
    {"error_requiredcolumnmissing", kErrRequiredField},
    {"error_norecordsfound", kErrNoRecords},
    {"error_databasetimeout", kErrTimeout},
    {"error_databaseconnectionunavailable", kErrDatabaseNotFound},
    {"error_modulenotfound", kErrModuleNotFound},
    {"error_filenotfound", kErrFileNotFound},
    {"error_invalidusername", kErrInvalidUser},
    {"error_invalidpassword", kErrInvalidPassword},
    {"error_invaliddatabase", kErrInvalidDatabase},
    {"error_nopermission", kErrNoPermission},
    {"error_fieldrestriction", kErrFieldRestriction},
    {"error_columnrestriction", kErrFieldRestriction},
    {"error_adderror", kErrAdd},
    {"error_updateerror", kErrUpdate},
    {"error_deleteerror", kErrDelete},
};

// The request's page variable of that name, or null.
Variant* PageVariable(SessionInfo* session, char16_t const* name) {
    SessionInfo* root = SessionInfo::GetRootSession(session);
    // A session without a root is searched itself.
    if (!root) root = session;
    Variant* variables = root ? root->GetVariables() : nullptr;
    var_hash_map_t_* map = variables ? variables->GetMap() : nullptr;
    if (!map) return nullptr;
    // Uses find rather than the subscript, so asking for a missing variable does not create it.
    auto found = map->find(icu::UnicodeString(name));
    return found == map->end() ? nullptr : found->second.Get();
}

// error_code: the result refers to the request's "__result_code__", so assigning to it sets the code.
int ErrorCodeFunction(void* token, int) {
    TagCall call(token);
    Variant* code = PageVariable(call.Session(), u"__result_code__");
    // When the variable is missing the result is left untouched and the call still succeeds.
    if (code && call.Result()) call.Result()->SetReference(code);
    return 0;
}

// error_msg: the same for "__result_message__", which first receives the table's text of the code
// when it is empty.
int ErrorMsgFunction(void* token, int) {
    TagCall call(token);
    Variant* message = PageVariable(call.Session(), u"__result_message__");
    if (!message) return 0;
    // The text is written into the page variable, not just into the result, because the result
    // must refer to a variable that already holds it. A message that is already there is kept.
    if (Variant* code = PageVariable(call.Session(), u"__result_code__");
        code && TextOf(message, call.State()).isEmpty())
        message->SetString(osGetErrorMessage(static_cast<int>(code->GetInt64())), -1);
    if (call.Result()) call.Result()->SetReference(message);
    return 0;
}

}  // namespace

char const* ErrorTag::GetModuleName() const {
    return kModuleName;
}

void ErrorTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    // Asked of the resolved parameters before the name is looked at, so -errorcode works alike for
    // the current error and the named ones.
    bool const wantsCode = tag->ParamIsDefined("-errorcode", &params);
    icu::UnicodeString const name = CalledName(tag);
    bool const current = Is(name, kCurrentError);

    int code = kErrNone;
    if (current) {
        code = session ? session->GetResultCode() : kErrNone;
    } else {
        // Names are compared one by one. For error_filenotfound the loop leaves kErrFileNotFound
        // in `code`, and a name outside the table would leave kErrNone.
        for (NamedError const& error : kNamedErrors)
            if (Is(name, error.name)) code = error.code;
    }
    if (wantsCode) {
        // The code replaces the output as an integer, while a message further down is appended to
        // it as text.
        output->SetInt64(code);
        return;
    }
    // The current message reads as the table's text of the code when none is stored; a code the table
    // does not know has none. Encoding is the page's business: the call's output is encoded where the
    // page writes it.
    icu::UnicodeString message;
    if (current && session) message = icu::UnicodeString(session->GetResultMessage());
    if (message.isEmpty()) message = icu::UnicodeString(osGetErrorMessage(code));
    // Follows references first, so the text lands in the value the output refers to. Output that
    // is not yet a string is made one, and a string keeps what it holds.
    Variant* target = output->GetReferenceDeep();
    if (target->type != kStringType) target->SetType(kStringType, nullptr);
    if (icu::UnicodeString* text = target->GetStringTNC(nullptr)) text->append(message);
}

SubstitutionTag* ErrorTag::NewErrorTag() {
    return new ErrorTag;
}

// All names of the table share one factory, so the objects differ only by the name they are
// registered under.
void ErrorTag::Register(TagRegistry* registry) {
    registry->RegTag(kCurrentError, &NewErrorTag, "", kTagRegPassed40);
    for (NamedError const& error : kNamedErrors) registry->RegTag(error.name, &NewErrorTag, "", 0);
    registry->RegTag("Core", "error_code", &ErrorCodeFunction, kTagRegPassed40 | 0x2,
                     "Returns a reference to the current error code for the page.");
    registry->RegTag("Core", "error_msg", &ErrorMsgFunction, kTagRegPassed40 | 0x2,
                     "Returns a reference to the current error message for the page.");
}

char const* SetErrorTag::GetModuleName() const {
    return kModuleName;
}

void SetErrorTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    Variant* given = request_tags::ParamAt(params, 0);
    // Without a parameter the current result stays as it was.
    if (!given) return;
    if (Is(CalledName(tag), "error_seterrorcode")) {
        // The value is read as a 64-bit integer and narrowed to int, so codes must fit in an int.
        session->SetResultCode(static_cast<int>(given->GetInt64()));
        return;
    }
    // A private copy is made because getTerminatedBuffer is not const and may change its string. A
    // value without text sets an empty message.
    icu::UnicodeString const* text = given->GetStringT(nullptr);
    icu::UnicodeString message = text ? *text : icu::UnicodeString();
    session->SetResultMessage(message.getTerminatedBuffer());
}

SubstitutionTag* SetErrorTag::NewSetErrorTag() {
    return new SetErrorTag;
}

// Both names make the same class, and Format treats whatever is not error_seterrorcode as the
// message setter.
void SetErrorTag::Register(TagRegistry* registry) {
    registry->RegTag("error_seterrorcode", &NewSetErrorTag, "", 0);
    registry->RegTag("error_seterrormessage", &NewSetErrorTag, "", 0);
}

}  // namespace orvik
