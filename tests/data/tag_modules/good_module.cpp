// A tag module that registers a tag function and a tag object and accepts.
#include "data/TagRegistry.h"
#include "runtime/OrvikModule.h"

namespace {

int ModuleTag(void*, int) {
    return 0;
}

class ModuleObject : public orvik::SubstitutionTag {
public:
    void Format(orvik::Tag const*, orvik::Variant*, orvik::SessionInfo*) override {}
};

}  // namespace

extern "C" int RegisterOrvikTags(orvik::TagRegistry* registry) {
    static ModuleObject object;
    registry->RegTag("good_module", "module_tag", &ModuleTag, 0, "from the good module");
    registry->RegTag(u"module_object", &object, u"good_module", 0);
    return 1;
}
