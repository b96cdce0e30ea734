/*
 * Formats the tag's body once for each related row that the current record has in the named
 * portal. Two counters are pushed for the loop and set together before each pass, so tags in the
 * body can read the pass and the related row.
 */
#include "tags/database/PortalTag.h"

#include "data/TagRegistry.h"
#include "records/WebOutputParams.h"
#include "runtime/LoopCounters.h"
#include "runtime/SessionInfo.h"
#include "tags/database/DatabaseTagSupport.h"

namespace orvik {

char const* PortalTag::GetModuleName() const {
    return dbtags::kModuleName;
}

void PortalTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output || !session) return;
    dbtags::Resolved params(tag, session);
    if (params.Empty()) return;
    icu::UnicodeString const portal = params.FirstText(0);
    WebOutputParams const* result = dbtags::OutputOf(session);
    // The count is taken once, before the loop; without a result set it is 0 and the body never
    // runs.
    long const related =
        result ? result->GetNumRelationalValues(dbtags::LoopCount(session, dbtags::kRecordCount), portal) : 0;
    StLoopCounter loop(session, dbtags::kLoopCount, params.state);
    StLoopCounter row(session, dbtags::kRelatedCount, params.state);
    ChildPasses body(params.state);
    for (long pass = 1; pass <= related; ++pass) {
        loop.Set(pass);
        row.Set(pass);
        // A result other than 0 from the body ends the loop early, leaving the remaining rows
        // unformatted.
        if (body.Format(output, session) != 0) break;
    }
}

SubstitutionTag* PortalTag::NewPortalTag() {
    return new PortalTag;
}

void PortalTag::Register(TagRegistry* registry) {
    registry->RegTag("portal", &NewPortalTag, "", kTagRegLooping);
}

}  // namespace orvik
