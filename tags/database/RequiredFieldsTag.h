// required_field (also required_column, req_field, req_column): the name of the n-th column of the
// current result set that accepts no empty value, or with the bare keyword -count the number of such
// columns. Nothing fails.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class RequiredFieldsTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewRequiredFieldsTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
