// A tag module that registers a tag and then refuses.
#include "data/TagRegistry.h"

namespace {
int PartialTag(void*, int) {
    return 42;
}
}  // namespace

extern "C" int RegisterOrvikTags(orvik::TagRegistry* registry) {
    registry->RegTag("partial", "partial_tag", &PartialTag, 0, "registered before refusing");
    return 0;
}
