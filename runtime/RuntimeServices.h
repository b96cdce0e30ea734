// What the runtime needs from the services above it (data/). The functions are declared here so that
// the request context, page evaluation and the execute check do not include the security services;
// data/ defines them (data/OXSecurity.cpp), and data/OXSecurity.h includes this header for its callers.
// A request context's action dispatch (SessionInfo::DoDBActivity and Execute, declared in
// runtime/SessionInfo.h) is defined in data/SessionInfoDispatch.cpp in the same way.
#pragma once

namespace orvik {

class SessionInfo;

// True when the effective user of the session (found up its parent chain) belongs to group 2, the
// administrators. The per-group administrator flags are not consulted. False for a null session.
bool OXIsAdministratorSession(SessionInfo* session);

}  // namespace orvik
