// The tags through which pages write the server log and choose its destinations: the container log
// (its body to the log at detail level, or appended to a file of the site), log_detail, log_warning
// and log_critical, the administrator tag log_setdestination, and the six level and destination
// constants. All logging goes through orvik_log, destination changes through orvik_logSetDestination.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class LogTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;  // "Log"
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewLogTag();
    // log, the four function tags, then the constants (into the tag map of the registering thread's
    // root context, the site being started).
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
