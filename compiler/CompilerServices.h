// What the compiler needs from the runtime above it. Declared here so that the compiler does not
// include the request context; runtime/ defines it (runtime/SessionInfoLookup.cpp).
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class SessionInfo;

// The code flags of the substitution tag `name` as the request context finds it (its own tag map,
// then its parents'), for the container-tag decision; 0 when there is none, it is no code or there is
// no context. They are read while the map that holds the tag is locked: another thread may remove a
// site's tag at any time.
unsigned int RegisteredTagFlags(SessionInfo* session, icu::UnicodeString const& name);

}  // namespace orvik
