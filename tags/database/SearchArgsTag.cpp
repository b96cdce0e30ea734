/*
 * Runs the body once for each criterion that passes the filters, with two counters that can drift
 * apart: one holds the place in the action's full list, the other the passes made. The item tags
 * in the body find their criterion by the first.
 */
#include "tags/database/SearchArgsTag.h"

#include "data/TagRegistry.h"
#include "records/WebInputParams.h"
#include "runtime/LoopCounters.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"
#include "value/Variant.h"

namespace orvik {

char const* SearchArgsTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void SearchArgsTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    bool const skipGroups =
        params.Defined("-no_ops") || params.Defined("-noops") || params.Defined("-nooperators");
    WebInputParams const* input = dbtags::InputOf(session);
    // Taken once, so criteria added by the body start no further passes; one that has gone is
    // looked up as null and skipped.
    long const count = input ? static_cast<long>(input->fSearchFields.size()) : 0;
    StLoopCounter loop(session, dbtags::kLoopCount, params.state);
    StLoopCounter argument(session, dbtags::kArgIteration, params.state);
    long long shown = 1;
    ChildPasses body(params.state);
    for (long i = 0; i < count; ++i) {
        // Set ahead of the filters, so skipped criteria use up a position. If the second of three
        // has no name, passes 1 and 2 carry positions 1 and 3.
        argument.Set(i + 1);
        // The body may run an action of its own: the criterion is looked up again each pass.
        WebInputParams const* current = dbtags::InputOf(session);
        name_value_pair const* field = current ? current->GetSearchField(i) : nullptr;
        if (!field || field->name.isEmpty() || !field->value.Get() || field->value.Get()->IsEmpty()) continue;
        if (skipGroups && (dbtags::IsGroupBegin(field->name) || dbtags::IsGroupEnd(field->name))) continue;
        loop.Set(shown);
        if (body.Format(output, session) != 0) break;
        ++shown;
    }
}

SubstitutionTag* SearchArgsTag::NewSearchArgsTag() {
    return new SearchArgsTag;
}

void SearchArgsTag::Register(TagRegistry* registry) {
    registry->RegTag("search_args", &NewSearchArgsTag, "", kTagRegLooping);
    registry->RegTag("search_arguments", &NewSearchArgsTag, "", kTagRegLooping);
}

}  // namespace orvik
