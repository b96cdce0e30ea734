// A tag module whose only registration is a tag object made by a factory under a name too long to be
// listed, and which then refuses.
#include <string>

#include "data/TagRegistry.h"
#include "runtime/OrvikModule.h"

namespace {

class MadeObject : public orvik::SubstitutionTag {
public:
    void Format(orvik::Tag const*, orvik::Variant*, orvik::SessionInfo*) override {}
};

orvik::SubstitutionTag* MakeObject() {
    return new MadeObject;
}

}  // namespace

extern "C" int RegisterOrvikTags(orvik::TagRegistry* registry) {
    static std::string const name(300, 'm');
    registry->RegTag(name.c_str(), &MakeObject, "factory_module", 0);
    return 0;
}
