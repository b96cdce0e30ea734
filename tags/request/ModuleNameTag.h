// Which module serves a tag or a database: orvik_tagmodulename, orvik_datasourcemodulename and the
// five orvik_datasourceis tests. One shared object serves the seven names; it keeps nothing and
// reports no failure (an unknown tag or database gives null, or false for the tests).
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class ModuleNameTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewModuleNameTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
