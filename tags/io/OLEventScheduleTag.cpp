/*
 * Implements a tag that checks the caller's right to schedule, resolves the tag's parameters and
 * stores them as one row through the site_queue helpers.
 */
#include "tags/io/OLEventScheduleTag.h"

#include <deque>

#include "data/OXSecurity.h"
#include "data/TagRegistry.h"
#include "runtime/Tag.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/io/SiteQueue.h"

namespace orvik {

char const* OLEventScheduleTag::GetModuleName() const {
    return "OrvikTags";
}

void OLEventScheduleTag::Format(Tag const* tag, Variant*, SessionInfo* session) {
    if (!tag) return;
    // Runs before the parameters are resolved, so a refused caller triggers no evaluation of them;
    // the refusal leaves as an exception.
    site_queue::CheckRight(session, &OXGroup::fScheduleAllowed);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    // Each column name doubles as the parameter keyword with a dash in front, such as -repeat.
    site_queue::Insert(tag, params, request_tags::StateOf(tag), "_Schedule",
                       {"date_time_start", "date_time_end", "next_execute", "executeURL", "repeat", "restart",
                        "delay", "user", "pass"});
}

SubstitutionTag* OLEventScheduleTag::NewOLEventScheduleTag() {
    return new OLEventScheduleTag;
}

void OLEventScheduleTag::Register(TagRegistry* registry) {
    registry->RegTag("_olevent_schedule", &NewOLEventScheduleTag, "", 0);
}

}  // namespace orvik
