// What the compiler needs from the runtime above it. Declared here so that the compiler does not
// include the request context; runtime/ defines it (runtime/SessionInfoLookup.cpp).
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class SessionInfo;
class Variant;

// The substitution tag `name` as the request context finds it (its own tag map, then its parents'),
// for the container-tag decision; null when there is none or no context. Registered tags are frozen:
// the compiler reads only their flags.
Variant* FindRegisteredTag(SessionInfo* session, icu::UnicodeString const& name);

}  // namespace orvik
