// Registration of a module's tags: into the tag map of the site being started, the topmost session
// above the calling thread's root, through a registry view over that map alone. The registry writes
// each entry under the site session's container lock.
#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "data/TagRegistry.h"
#include "runtime/SessionInfo.h"

namespace orvik {

namespace {

int Register(icu::UnicodeString const& module, icu::UnicodeString const& name, orvik_tag_func_t function,
             int flags, icu::UnicodeString const& description) {
    SessionInfo* site = SessionInfo::GetSiteSession(-1);
    if (!site) return 0;
    TagRegistry registry(site->GetTagRegistry(), nullptr, site);
    icu::UnicodeString m(module), n(name), d(description);
    registry.RegTag(m.getTerminatedBuffer(), n.getTerminatedBuffer(), function, flags,
                    d.getTerminatedBuffer());
    return 0;
}

}  // namespace

extern "C" {

int orvik_registerTagModule(char const* moduleName, char const* tagName, orvik_tag_func_t function, int flags,
                            char const* description) {
    if (!tagName) return 0;
    capi::Guard([&]() -> int {
        return Register(capi::FromUTF8(moduleName), capi::FromUTF8(tagName), function, flags,
                        capi::FromUTF8(description));
    });
    return 0;
}

int orvik_registerTagModuleW(unsigned short const* moduleName, unsigned short const* tagName,
                             orvik_tag_func_t function, int flags, unsigned short const* description) {
    if (!tagName) return 0;
    capi::Guard([&]() -> int {
        return Register(capi::FromUTF16(moduleName), capi::FromUTF16(tagName), function, flags,
                        capi::FromUTF16(description));
    });
    return 0;
}

}  // extern "C"

}  // namespace orvik
