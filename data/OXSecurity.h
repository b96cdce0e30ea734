// Security questions about the user of a request context.
#pragma once

#include "data/OXUser.h"

namespace orvik {

class SessionInfo;

// True when the effective user of the session (found up its parent chain) belongs to group 2, the
// administrators. The per-group administrator flags are not consulted. False for a null session.
bool OXIsAdministratorSession(SessionInfo* session);

// Loads user `userId` of the session's site, with its group memberships, into `out` (passed empty).
// False when there is no such user or it cannot be read.
bool OXGetUser(SessionInfo* session, unsigned int userId, OXUser* out);

}  // namespace orvik
