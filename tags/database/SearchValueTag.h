// The item tags of the current search criterion (the one "__arg_iteration__" names; the first
// outside search_args): its field name (search_fielditem and aliases), its value itself
// (search_valueitem and aliases: a reference to the stored value) and its operator's short name,
// or the long one with -long (search_operatoritem and aliases; nothing for a group marker). A
// criterion that does not exist leaves the output untouched.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class SearchValueTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewSearchValueTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
