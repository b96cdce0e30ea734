/*
 * Answers the number of the pass now running by reading the top of the session's loop-count stack;
 * it pushes nothing itself, so a loop tag must have set its counter before the body runs.
 */
#include "tags/database/RecordCountTag.h"

#include "data/TagRegistry.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

char const* RecordCountTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void RecordCountTag::Format(Tag const*, Variant* output, SessionInfo* session) {
    if (!output || !session) return;
    FoundVar const stack = session->FindVarDeep(icu::UnicodeString(dbtags::kLoopCount));
    var_list_t_ const* passes = stack ? stack->GetArray() : nullptr;
    // A missing variable, no array or an empty stack leaves the output untouched; a null top
    // element answers 0.
    if (!passes || passes->size() == 0) return;
    Variant const* last = passes->back().Get();
    output->SetInt64(last ? last->GetInt64() : 0);
}

SubstitutionTag* RecordCountTag::NewRecordCountTag() {
    return new RecordCountTag;
}

void RecordCountTag::Register(TagRegistry* registry) {
    for (char const* name : {"recordcount", "record_count", "row_count"})
        registry->RegTag(name, &NewRecordCountTag, "", 0);
}

}  // namespace orvik
