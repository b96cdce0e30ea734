// The columns of the current result set: field_name (also column_name) answers the name of the n-th
// column (1-based), its type word with -type, its protection word with -protection, or the number of
// columns with -count; field_names (also column_names) answers all names as an array. Missing
// columns answer nothing; nothing fails.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class FieldNameTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewFieldNameTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
