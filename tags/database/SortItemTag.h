// The item tags of the current sort field (the one the innermost "__loop_count__" names; the first
// outside every loop): its name, or "unsorted" for a field without one (sort_fielditem and aliases),
// and its order, "ascending", "descending" or "custom" (sort_orderitem, sortorderitem). A field that
// does not exist, or an order of another code, leaves the output untouched.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class SortItemTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewSortItemTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
