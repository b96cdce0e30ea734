/*
 * Answers questions about the columns of the session's current result set. Format serves
 * field_name and column_name, choosing between the count, type, protection and name of a column,
 * while FieldNames serves the two DBI tags and builds an array of the names. Both get the result
 * set from dbtags::OutputOf on each call and keep nothing between calls.
 */
#include "tags/database/FieldNameTag.h"

#include "data/TagRegistry.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/common/TagCall.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

// Whole and floating numbers share one word: "long" and "doub" both give "number". A code not
// listed gives "unknown".
char16_t const* TypeWord(unsigned code) {
    switch (code) {
        case ActionCode("TEXT"):
            return u"text";
        case ActionCode("long"):
        case ActionCode("doub"):
            return u"number";
        case ActionCode("bool"):
            return u"boolean";
        case ActionCode("Date"):
            return u"date/time";
        case ActionCode("PICT"):
            return u"image";
        case ActionCode("blob"):
            return u"blob";
        default:
            return u"unknown";
    }
}

// field_names, column_names.
int FieldNames(void* token, int) {
    TagCall call(token);
    Variant* result = call.Result();
    WebOutputParams* output = dbtags::OutputOf(call.Session());
    if (!result) return 0;
    result = result->GetReferenceDeep();
    result->SetType(kArrayType, call.State());
    var_list_t_* names = result->GetArray();
    // The result is already an array here, so a call without a result set answers an empty array,
    // not null.
    if (!names || !output) return 0;
    names->reserve(call.State(), static_cast<unsigned int>(output->GetNumFields()));
    for (icu::UnicodeString const& name : output->fFieldNames)
        names->push_back(call.State(), var_ref_t_(Variant::_NewUString(name)));
    return 0;
}

}  // namespace

char const* FieldNameTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void FieldNameTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    WebOutputParams* result = dbtags::OutputOf(session);
    if (params.Empty() || !result) return;
    // Tested before the column number is read, so -count needs no number and wins over -type and
    // -protection.
    if (params.Defined("-count")) {
        output->SetInt64(result->GetNumFields());
        return;
    }
    Variant const* first = params.First(0);
    // The column number must be the first parameter. It is turned from 1-based to 0-based: 3
    // becomes 2, while 0 or a missing value becomes -1 and the call ends with the output
    // untouched.
    long long const n = first ? first->GetInt64() - 1 : -1;
    icu::UnicodeString name;
    // GetFieldName also serves as the upper bound check: a nonzero return ends the call before
    // type or protection is asked for. When both of those keywords are given, -type wins.
    if (n < 0 || result->GetFieldName(static_cast<long>(n), name) != 0) return;
    if (params.Defined("-type")) {
        unsigned code = 0;
        char16_t const* word =
            result->GetDefaultType(static_cast<long>(n), &code) == 0 ? TypeWord(code) : u"unknown";
        dbtags::SetText(output, icu::UnicodeString(word));
    } else if (params.Defined("-protection")) {
        unsigned code = 0;
        // Only a successful lookup that gives "nmod" counts as read only; a failed lookup or
        // another code answers "none".
        bool const readOnly =
            result->GetProtection(static_cast<long>(n), &code) == 0 && code == ActionCode("nmod");
        dbtags::SetText(output, icu::UnicodeString(readOnly ? u"read only" : u"none"));
    } else {
        dbtags::SetText(output, name);
    }
}

SubstitutionTag* FieldNameTag::NewFieldNameTag() {
    return new FieldNameTag;
}

void FieldNameTag::Register(TagRegistry* registry) {
    registry->RegTag("field_name", &NewFieldNameTag, "", 0);
    registry->RegTag("column_name", &NewFieldNameTag, "", 0);
    registry->RegTag("DBI", "field_names", &FieldNames, kTagRegPassed2,
                     "Returns an array of the field names in the current result set.");
    registry->RegTag("DBI", "column_names", &FieldNames, kTagRegPassed2,
                     "Returns an array of the column names in the current result set.");
}

}  // namespace orvik
