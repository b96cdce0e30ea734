/*
 * Reads the search operator of the session's current input set and appends one of two fixed words;
 * the four registered names share one factory and behave alike.
 */
#include "tags/database/LogicalOpValueTag.h"

#include "data/TagRegistry.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"

namespace orvik {

char const* LogicalOpValueTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void LogicalOpValueTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!output || !session) return;
    WebInputParams const* input = dbtags::InputOf(session);
    // Without an input set, or with an operator other than kLogicalOr, the answer falls back to
    // "and".
    bool const orSearch = input && input->fLogicalOp == kLogicalOr;
    dbtags::AppendText(output, icu::UnicodeString(orSearch ? u"or" : u"and"), dbtags::StateOf(tag));
}

SubstitutionTag* LogicalOpValueTag::NewLogicalOpValueTag() {
    return new LogicalOpValueTag;
}

void LogicalOpValueTag::Register(TagRegistry* registry) {
    for (char const* name :
         {"logicalop_value", "logicaloperator_value", "operator_logicalvalue", "op_logicalvalue"})
        registry->RegTag(name, &NewLogicalOpValueTag, "", 0);
}

}  // namespace orvik
