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

// On the road of every listed row: it reads the call node as it stands and looks up only the stacks
// the field needs, so a call allocates nothing.
void FieldTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    OPExecState* state = dbtags::StateOf(tag);
    Variant const* first = dbtags::NodeName(tag, 0);
    icu::UnicodeString const* name = first ? first->GetStringT(state) : nullptr;
    if (!name || name->isEmpty()) return;
    WebOutputParams* result = dbtags::OutputOf(session);
    long column = 0;
    if (!result || result->GetFieldNum(*name, &column) != 0) return;

    long row = session->GetLooperCount(dbtags::StackName(dbtags::kRecordCount));
    // Only a related field ("portal::field") reads the portal's row.
    long related = name->indexOf(u"::", 2, 0) >= 0
                       ? session->GetLooperCount(dbtags::StackName(dbtags::kRelatedCount))
                       : 0;
    if (tag->ParamCount() > 1) {
        if (Variant const* index = dbtags::NodeKeyword(tag, u"-recordIndex", state))
            row = static_cast<long>(index->GetInt64() - 1);
        if (Variant const* index = dbtags::NodeKeyword(tag, u"-portalindex", state))
            related = static_cast<long>(index->GetInt64() - 1);
    }
    // Only a field of several repetitions is read at the repeating loop's repetition; a repeating
    // field shows its first.
    long const repeat = !result->GetRepeats(column) && result->GetRepeatSize(column) > 1
                            ? session->GetLooperCount(dbtags::StackName(dbtags::kRepeatCount))
                            : 0;

    var_list_t_* values = dbtags::FieldValues(result, row, related, column, repeat);
    if (!values || values->size() == 0 || !values->front().Get()) {
        dbtags::SetText(output, icu::UnicodeString());
    } else if (values->size() == 1) {
        output->SetReference(values->front().Get());
    } else {
        dbtags::SetText(output, dbtags::JoinedText(*values, dbtags::JoinSeparator(session), state));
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
