// action_params: the current action's parameters as an array of (keyword, value) pairs in the form
// the action tags accept, so a page can look at an action or hand the array to a new inline to run it
// again: the action, its names, first key field, logical operator, limits, sort and return fields,
// tokens, then the search criteria (each an operator pair and a field pair; group markers as
// -opbegin and -opend). Values of key fields and criteria are the action's own, shared.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class ActionParamsTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewActionParamsTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
