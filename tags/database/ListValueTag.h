// The item tags of a running value_list: valuelistitem (also value_listitem, choicelistitem,
// choice_listitem) answers the offered value of the pass (or of the 1-based parameter valueindex);
// checked and selected answer their own name when that value is one of the record's values. Given
// any parameter, the item tags too answer only such a value. Outside a value_list, or at an index
// outside the list, they answer nothing.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class ListValueTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewListValueTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
