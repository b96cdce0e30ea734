// The schedule queue: _olevent_schedule adds one row to the site's table _Schedule for a scheduler
// outside the server that calls the URL later. The server creates no table (tags/io/SiteQueue.h).
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class OLEventScheduleTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;  // "OrvikTags"
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewOLEventScheduleTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
