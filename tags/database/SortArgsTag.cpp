/*
 * Runs the body once per sort field of the current action and puts the pass number on the loop
 * stack, where the sort item tags in the body read it to find their field.
 */
#include "tags/database/SortArgsTag.h"

#include "data/TagRegistry.h"
#include "records/WebInputParams.h"
#include "runtime/LoopCounters.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"

namespace orvik {

char const* SortArgsTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void SortArgsTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    WebInputParams const* input = dbtags::InputOf(session);
    // Counted once before the first pass; without an action it is 0 and the body never runs.
    long const count = input ? static_cast<long>(input->fSortFields.size()) : 0;
    OPExecState* state = dbtags::StateOf(tag);
    StLoopCounter loop(session, dbtags::kLoopCount, state);
    ChildPasses body(state);
    for (long pass = 1; pass <= count; ++pass) {
        // No field is skipped, so the pass number is also the field's position and one counter is
        // enough. A nonzero answer from the body ends the loop.
        loop.Set(pass);
        if (body.Format(output, session) != 0) break;
    }
}

SubstitutionTag* SortArgsTag::NewSortArgsTag() {
    return new SortArgsTag;
}

void SortArgsTag::Register(TagRegistry* registry) {
    registry->RegTag("sort_args", &NewSortArgsTag, "", kTagRegLooping);
    registry->RegTag("sort_arguments", &NewSortArgsTag, "", kTagRegLooping);
}

}  // namespace orvik
