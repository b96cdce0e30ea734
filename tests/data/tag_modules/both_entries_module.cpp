// A module exporting both entries: only the tag entry runs.
#include "data/TagRegistry.h"
#include "foundation/osLogHook.h"

namespace {
int BothTag(void*, int) {
    return 0;
}
}  // namespace

extern "C" int RegisterOrvikTags(orvik::TagRegistry* registry) {
    registry->RegTag("both", "both_tag", &BothTag, 0, "from both");
    return 1;
}

extern "C" void registerOrvikModule() {
    orvik::osLogMessage(3, "older entry of both ran");
}
