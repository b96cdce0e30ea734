// Security records of the internal database and the process-wide caches that answer from them.
//
// Four caches, each a map guarded by its own lock, filled on first use and emptied only by an
// administrator's OXFlushCaches: users by site and name, groups by id, group rights on databases and
// on tables. Only positive answers are kept; a user, group or right that is not found is asked for
// again next time. Every database failure reads as "not found". No two cache locks are ever held
// together; the user and group locks stay held while their statements run (the storage connection
// lock is taken inside them), the two rights caches let go of theirs during the statement.
#pragma once

#include <cstdint>

#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "records/OXUser.h"
#include "runtime/RuntimeServices.h"

namespace orvik {

class SessionInfo;

// Group ids the schema gives meaning to.
inline constexpr std::uint32_t kAnyUserGroupID = 1;
inline constexpr std::uint32_t kAdministratorsGroupID = 2;

struct OXGroup {
    std::uint32_t fID = 0;
    std::uint32_t fSiteID = 0;
    CharBuffer fName;
    bool fEnabled = false;
    bool fEmailAllowed = false;
    bool fScheduleAllowed = false;
    CharBuffer fFileRoot;  // the allow_root text
    bool fFileCreate = false;
    bool fFileRead = false;
    bool fFileWrite = false;
    bool fFileMove = false;
    bool fFileCopy = false;
    bool fFileDelete = false;
    bool fFileInspect = false;
    bool fFileOutOfRoot = false;
};

// Permission letters, in the order of the flag arrays.
enum OXPermission : int {
    kPermSearch = 0,         // S
    kPermAdd = 1,            // A
    kPermUpdate = 2,         // U
    kPermDelete = 3,         // D
    kPermShow = 4,           // I
    kPermScripts = 5,        // Q: scripts and SQL
    kPermActionScripts = 6,  // X: actions that carry scripts (database level only)
};

struct OXDBPerms {
    std::uint32_t fRowID = 0;
    std::uint32_t fDatabaseID = 0;
    std::uint32_t fGroupID = 0;
    bool fAllow[7] = {};
    bool fDeny[7] = {};
};

struct OXTablePerms {
    std::uint32_t fRowID = 0;
    std::uint32_t fTableID = 0;
    std::uint32_t fGroupID = 0;
    bool fAllow[6] = {};
    bool fDeny[6] = {};
};

// The site id of a session: "__site_id__" of the topmost session up its parent chain (0 when unset).
std::uint32_t OXGetSiteID(SessionInfo* session);

// 1, the group every user belongs to.
std::uint32_t OXGetAnyUserGroupID(SessionInfo* session);

// The lock of the user cache. OXLookupUser requires it held, and so does every use of the record it
// answers; callers copy what they need before they let go.
osCriticalSection& OXUserCacheLock();
// The user of that name (letter case ignored) on the site, cached; null when not found.
OXUser const* OXLookupUser(std::uint32_t siteID, char const* name);
// OXLookupUser under the lock, the record copied into `user`.
bool OXFindUser(std::uint32_t siteID, char const* name, OXUser* user);

// True and the record copied when the group exists and is enabled.
bool OXGetGroup(unsigned int id, OXGroup* group);
// True and the record copied when the group has a row for the database (or table). The caller clears
// the flags first: loading only sets them. The database id is part of the table cache's key only.
bool OXGetGroupDBPerms(unsigned int group, unsigned int database, OXDBPerms* perms);
bool OXGetGroupTablePerms(unsigned int group, unsigned int database, unsigned int table, OXTablePerms* perms);

// Drops the cached records of the user of that name (letter case ignored) on the site, so that a
// changed password or membership counts from the next look-up. Anyone may cause it.
void OXForgetUser(std::uint32_t siteID, char const* name);

// Administrators only (nothing happens for anyone else): empties the four caches and refreshes the
// tag rights of the session's site.
void OXFlushCaches(SessionInfo* session);

}  // namespace orvik
