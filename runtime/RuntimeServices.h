// What the runtime needs from the services above it (data/). The functions are declared here so that
// page evaluation, the execute check and the privilege switch do not include the security services;
// data/ defines them (data/OXSecurity.cpp), and data/OXSecurity.h includes this header for its callers.
// A request context's action dispatch (SessionInfo::DoDBActivity and Execute, declared in
// runtime/SessionInfo.h) is defined in data/SessionInfoDispatch.cpp in the same way.
#pragma once

namespace orvik {

class SessionInfo;
struct OXUser;

// True when the effective user of the session (found up its parent chain) belongs to group 2, the
// administrators. The per-group administrator flags are not consulted. False for a null session.
bool OXIsAdministratorSession(SessionInfo* session);
// The same test of a user already found.
bool OXIsAdministrator(OXUser const& user);

// Loads user `id` of the session's site, with its groups, straight from the database (no cache, no
// lock) into `user`, which the caller passes empty. False when the statement fails or finds no row.
// The privilege switch of script-defined tags (runtime/VariantCustom.cpp) runs as that user.
bool OXGetUser(SessionInfo* session, unsigned int id, OXUser* user);

}  // namespace orvik
