// The tags that custom tags use while they run: output (the text of its parameters), params_up (the
// parameters of the custom tag's caller), return_value (the custom tag's return value), tag_name
// (the custom tag's name), nop, and the names precondition and postcondition, which do nothing.
// (define_tagp, which stores the definitions, is registered with them.)
//
// The tag objects are shared by every request and keep nothing.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class OutputTag : public SubstitutionTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* Create();
};

// params_up and return_value, told apart by the name they are called under.
class ReturnTag : public SubstitutionTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* Create();
};

class TagCondition : public SubstitutionTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* Create();
};

struct FunctionTag {
    // The tags above in their order, then "__SOAP__" made an empty map of the site (its type frozen).
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
