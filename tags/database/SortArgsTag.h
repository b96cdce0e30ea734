// sort_args (also sort_arguments): a looping container over the current action's sort fields, the
// pass number (the sort field's, 1-based) on "__loop_count__", popped however the body ends.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class SortArgsTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewSortArgsTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
