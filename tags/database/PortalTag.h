// portal: a looping container over the related rows of the current record in the portal named by
// its parameter (the first column whose name begins with that name and that has related rows). The
// related row's number is on "__related_count__", the pass number on "__loop_count__"; both are
// popped however the body ends. The record stays the enclosing loop's.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class PortalTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewPortalTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
