// Whether the user of a session may run its pending database action: the database and table rights
// of the user's groups (with the "All Databases" / "All Tables" and all-users fall-backs), then the
// field restrictions of the action's table.
//
// Decisions: 1 allowed, -1 denied, 0 undecided. The user's groups are taken in order and the first
// group whose chain decides ends a level; since every chain ends in the all-users rows, the first
// group without rows of its own already takes the all-users decision.
//
// Threads: runs on the request's thread; the only shared state is the permission caches.
#pragma once

namespace orvik {

class SessionInfo;

// 0 when the action may run; -9961 when refused (result code set; the explicit-denial message too
// when a row denied it); or what CheckFieldPerms answers.
int OXSecurityCheck(SessionInfo* session);
int CheckGroupDBPerms(SessionInfo* session, unsigned group, unsigned database);
int CheckGroupTablePerms(SessionInfo* session, unsigned group, unsigned database, unsigned table);

// The field restrictions of the action's table (OXFieldPerms.cpp): 0, or -9960 with the result code
// and message set (a refusing filter's own code and message stay). May rewrite the action's values.
int CheckFieldPerms(SessionInfo* session);

}  // namespace orvik
