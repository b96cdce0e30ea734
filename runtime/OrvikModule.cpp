#include "runtime/OrvikModule.h"

#include <strings.h>

namespace orvik {

namespace {
constexpr char kNoModuleName[] = "no module name";
}

char const* OrvikModule::GetModuleName() const {
    return kNoModuleName;
}

char const* OrvikModule::GetCommandModuleName(CharBuffer*) {
    return kNoModuleName;
}

bool OrvikModule::IsModuleName(char const* name) const {
    char const* own = GetModuleName();
    return name && own && strcasecmp(own, name) == 0;
}

}  // namespace orvik
