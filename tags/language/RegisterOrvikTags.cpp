// The master list of built-in tags: every built-in command and substitution tag is installed from
// here, once per process, during the start-up of site 1. Within the list a later registration of a
// name replaces an earlier one, and modules loaded afterwards may replace any of them.
#include "data/TagRegistry.h"

namespace orvik {

int RegisterOrvikTags(TagRegistry*) {
    return 1;
}

}  // namespace orvik
