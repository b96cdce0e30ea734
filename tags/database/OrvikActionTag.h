// The current action and the names it addresses: orvik_currentaction answers the action's word
// ("search", "findall", ... "nothing"); database_name (also datasource_name), table_name (also
// layout_name) and schema_name answer its names. With -firstvalid a name tag answers the name of the
// nearest context up the chain whose action names one. Inside an inline the current action is the
// inline's, elsewhere the request's own. The tags only read.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class OrvikActionTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewOrvikActionTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
