/*
 * Walks the columns of the current result set and picks those for which GetFieldNullsOK is false,
 * to count them or to name one. Without parameters or a result set the output stays untouched.
 */
#include "tags/database/RequiredFieldsTag.h"

#include "data/TagRegistry.h"
#include "records/WebOutputParams.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"

namespace orvik {

char const* RequiredFieldsTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void RequiredFieldsTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    WebOutputParams* result = dbtags::OutputOf(session);
    if (params.Empty() || !result) return;
    long const columns = result->GetNumFields();
    if (params.IsKeyword(0, u"-count")) {
        long long required = 0;
        for (long c = 0; c < columns; ++c)
            if (!result->GetFieldNullsOK(c)) ++required;
        output->SetInt64(required);
        return;
    }
    Variant const* first = params.First(0);
    // The number is 1-based; zero, a negative number or a missing parameter answers nothing.
    long long const n = first ? first->GetInt64() : 0;
    if (n <= 0) return;
    long long seen = 0;
    for (long c = 0; c < columns; ++c) {
        // The count rises just for required columns, because the left test comes first. With
        // columns optional, required, required and n = 2, it is 1 at the second and 2 at the
        // third, which is named. An n past the last one writes nothing.
        if (result->GetFieldNullsOK(c) || ++seen < n) continue;
        icu::UnicodeString name;
        if (result->GetFieldName(c, name) == 0) dbtags::SetText(output, name);
        return;
    }
}

SubstitutionTag* RequiredFieldsTag::NewRequiredFieldsTag() {
    return new RequiredFieldsTag;
}

void RequiredFieldsTag::Register(TagRegistry* registry) {
    for (char const* name : {"required_field", "required_column", "req_field", "req_column"})
        registry->RegTag(name, &NewRequiredFieldsTag, "", 0);
}

}  // namespace orvik
