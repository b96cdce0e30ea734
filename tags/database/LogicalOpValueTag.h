// logicalop_value (also logicaloperator_value, operator_logicalvalue, op_logicalvalue): "or" when the
// current action's search combines its fields with or, "and" otherwise, appended to the output.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class LogicalOpValueTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewLogicalOpValueTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
