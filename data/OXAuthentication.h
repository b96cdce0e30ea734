// Who the user of a request, inline action or module call is: authentication against the user
// cache, request set-up (the user named by the action's parameter set, then the action's database
// records through the access gate) and the identity questions the rest of the system asks.
//
// Stored user passwords are the MD5 digest of the password as 32 hexadecimal digits (MD5String), or
// empty. A member of the administrators' group never authenticates with an empty stored password.
// Digests are compared in constant time; no password, digest or host secret is ever logged.
//
// Every password check goes through OXCheckPassword, which slows repeated failures of one user
// (LoginThrottle) and logs each failure with the user's name and the client's address.
//
// Threads: request threads call concurrently; the user look-up and its copy happen under the user
// cache's lock, the check (which may wait) on the copy with no lock held. The identity questions read
// only the calling thread's session chain.
#pragma once

namespace orvik {

class SessionInfo;
struct OXUser;

// Whether `password` (null: empty) is the user's. A user with recent failures waits its turn first,
// in the calling thread; the check is refused without being made (false) when the turn lies too far
// ahead, too many checks wait already, the thread holds a server lock or the request is halted
// meanwhile. A failure is logged (never the password); a success ends the user's delay.
bool OXCheckPassword(SessionInfo* session, OXUser const& user, char const* password);

// Writes the digest text of `text` (32 lowercase hexadecimal digits and a NUL) into `digest`, which
// has room for 33 bytes. A null or empty text gives the empty text.
void MD5String(char const* text, char* digest);

// 0 when the user `name` of the session's site exists, `password` (null: empty) matches and the user
// is enabled; the user is then copied into `session` itself. Otherwise -9956 (no name), -9964 (no
// such user), -9963 (wrong password) or -9961 (disabled), with the session unchanged. Sets no result
// code.
int OXAuthenticateToUser(SessionInfo* session, char const* name, char const* password);

// Takes the user named by the action's parameter set (when it holds a name of its own), checking the
// password when `checkPassword`; a refusal leaves -9963, or -9961 with a message, in the session's
// result code and skips the rest. An unknown name changes nothing. With `resolveDatabase`, fills the
// session's data-source, database, table and host records through the installed registry's access
// gate, which sets its own refusals.
void OXRequestSetup(SessionInfo* session, bool checkPassword, bool resolveDatabase);

// The effective user's id is 1.
bool OXIsAnonymousSession(SessionInfo* session);

// Gives the session itself the built-in administrator identity (id 2, group 2).
void OXMakeAdminSession(SessionInfo* session);

}  // namespace orvik
