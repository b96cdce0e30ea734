// search_args (also search_arguments): a looping container over the current action's search
// criteria. It skips criteria without a name or value, and with -noops (also -no_ops, -nooperators)
// the markers that open and close a group. The criterion's position among all search fields is on
// "__arg_iteration__", the number of the pass on "__loop_count__"; both are popped however the body
// ends.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class SearchArgsTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewSearchArgsTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
