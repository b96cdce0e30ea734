#include "tags/database/FieldTag.h"

#include "data/TagRegistry.h"
#include "records/WebOutputParams.h"
#include "runtime/SessionInfo.h"
#include "runtime/Tag.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

char const* FieldTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void FieldTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    if (params.Empty()) return;
    icu::UnicodeString const name = params.FirstText(0);
    if (name.isEmpty()) return;
    dbtags::Position at = dbtags::CurrentPosition(session);
    if (name.indexOf(u"::") < 0) at.related = 0;
    WebOutputParams* result = dbtags::OutputOf(session);
    long column = 0;
    if (!result || result->GetFieldNum(name, &column) != 0) return;
    if (Variant const* index = params.Find("-recordIndex")) at.row = static_cast<long>(index->GetInt64() - 1);
    if (Variant const* index = params.Find("-portalindex"))
        at.related = static_cast<long>(index->GetInt64() - 1);

    var_list_t_* values = dbtags::FieldValues(result, at.row, at.related, column, at.repeat);
    if (!values || values->size() == 0) {
        dbtags::SetText(output, icu::UnicodeString());
    } else if (values->size() == 1) {
        if (Variant* value = values->front().Get())
            output->SetReference(value);
        else
            dbtags::SetText(output, icu::UnicodeString());
    } else {
        dbtags::SetText(output, dbtags::JoinedText(*values, dbtags::JoinSeparator(session), params.state));
    }
}

SubstitutionTag* FieldTag::NewFieldTag() {
    return new FieldTag;
}

void FieldTag::Register(TagRegistry* registry) {
    registry->RegTag("field", &NewFieldTag, "", 0);
    registry->RegTag("column", &NewFieldTag, "", 0);
}

}  // namespace orvik
