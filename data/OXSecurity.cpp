/*
 * Answers who a user is and what a group may do from the internal database, keeping the records in
 * maps shared by the whole process. A cached look-up searches its map under that map's lock; on a
 * miss it runs a statement, builds a record from the columns by position, stores it and answers
 * it. OXGetUser goes straight to the database instead. OXLookupUser hands out a pointer into the
 * user map, so its caller holds OXUserCacheLock until done with the record. OXForgetUser and
 * OXFlushCaches remove entries, and later look-ups load them again.
 */
#include "data/OXSecurity.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "data/FilePolicy.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// FillUser reads the columns by position, so this list and the one in kSelectUserByIDSQL must keep
// the same order.
constexpr char kSelectUserSQL[] =
    "SELECT id,name,password,enabled FROM orvik_internal.security_users WHERE id_site=%d AND name='%s'";
constexpr char kSelectUserByIDSQL[] =
    "SELECT id,name,password,enabled FROM orvik_internal.security_users WHERE id_site=%d AND id=%d";
// The order by group name carries through to fGroups, and the permission check takes the groups in
// that order, so it can settle which group decides. The left join keeps a membership whose group
// has no row.
constexpr char kSelectUserGroupsSQL[] =
    "SELECT id_group,admin FROM orvik_internal.security_ug_map LEFT JOIN orvik_internal.security_groups ON "
    "orvik_internal.security_ug_map.id_group=orvik_internal.security_groups.id WHERE id_user=%d ORDER BY "
    "orvik_internal.security_groups.name";
constexpr char kSelectGroupSQL[] =
    "SELECT id_site,name,enabled FROM orvik_internal.security_groups WHERE id=%d";
constexpr char kSelectPermsGenericSQL[] =
    "SELECT email_allowed,schedule_allowed FROM orvik_internal.security_group_generic_perms WHERE "
    "id_group=%d";
constexpr char kSelectPermsFileSQL[] =
    "SELECT allow_root,allow_create,allow_read,allow_write,allow_move,allow_copy,allow_delete,allow_inspect,"
    "allow_out_of_root FROM orvik_internal.security_group_file_perms WHERE id_group=%d";
constexpr char kSelectGroupDBPermsSQL[] =
    "SELECT id,allow,deny FROM orvik_internal.security_group_db_map WHERE id_group=%d AND id_database=%d";
constexpr char kSelectGroupTablePermsSQL[] =
    "SELECT id,allow,deny FROM orvik_internal.security_group_table_map WHERE id_group=%d AND id_table=%d";

using UserNameMap = std::unordered_map<CharBuffer, OXUser, charbuffer_hash_compare, charbuffer_hash_compare>;
using TableKey = std::pair<std::uint32_t, std::uint32_t>;  // database, table

// The caches live as long as the process; they are made on first use so that threads still running
// while static objects are destroyed never meet a destroyed map.
struct Caches {
    osCriticalSection siteUserMapLock;
    std::unordered_map<std::uint32_t, UserNameMap> siteUserMap;  // guarded by siteUserMapLock
    osCriticalSection idGroupMapLock;
    std::unordered_map<std::uint32_t, OXGroup> idGroupMap;  // guarded by idGroupMapLock
    osCriticalSection groupDBMapLock;
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, OXDBPerms>>
        groupDBMap;  // groupDBMapLock
    osCriticalSection groupTableMapLock;
    std::unordered_map<std::uint32_t, std::map<TableKey, OXTablePerms>> groupTableMap;  // groupTableMapLock

    Caches() {
        siteUserMap.reserve(100);
        idGroupMap.reserve(100);
        groupDBMap.reserve(100);
        groupTableMap.reserve(100);
    }
};

Caches& C() {
    static Caches* caches = new Caches();
    return *caches;
}

// Only a leading capital Y counts: "Yes" is true, while "y", "N", empty text and null are false.
bool IsYes(CharBuffer const* text) {
    return text && text->Length() > 0 && text->Data()[0] == 'Y';
}

// Reads the leading number: "12abc" gives 12, and text without a number gives 0, as null does.
std::uint32_t AsID(CharBuffer const* text) {
    return text && text->Data() ? static_cast<std::uint32_t>(std::strtoll(text->Data(), nullptr, 10)) : 0;
}

// Runs a statement; the rows (empty when it failed).
StorageRows Select(std::string const& sql) {
    StorageRows rows;
    if (StorageManager::Instance()->Execute(sql.c_str(), &rows, nullptr) != 0) StorageManager::KillRows(rows);
    return rows;
}

struct RowsHolder {
    StorageRows rows;
    ~RowsHolder() { StorageManager::KillRows(rows); }
};

// The record of a user row (columns id, name, password, enabled) and its groups.
void FillUser(StorageRow const& row, std::uint32_t siteID, OXUser* user) {
    // The id comes first because the enabled test and the group statement below use it. Groups and
    // flags are appended, so the record handed in should have none yet.
    user->fID = AsID(row[0]);
    user->fSiteID = siteID;
    user->fName = *row[1];
    user->fPassword = *row[2];
    // ANONYMOUS is always enabled.
    user->fEnabled = IsYes(row[3]) || user->fID == 1;
    RowsHolder groups{Select(StorageFormat(kSelectUserGroupsSQL, static_cast<int>(user->fID)))};
    bool anyUser = false;
    for (StorageRow const& g : groups.rows) {
        std::uint32_t const id = AsID(g[0]);
        user->fGroups.push_back(id);
        user->fAdminFlags.push_back(IsYes(g[1]));
        if (id == kAnyUserGroupID) anyUser = true;
    }
    // Group 1 goes last, without the admin flag, when the database lists no such membership. A
    // user mapped to groups 5 and 3, in name order, ends with 5, 3, 1; a user without rows ends
    // with 1 alone.
    if (!anyUser) {
        user->fGroups.push_back(kAnyUserGroupID);
        user->fAdminFlags.push_back(false);
    }
}

// The SET text lists single letters separated by commas.
template <std::size_t N>
void ParseLetters(CharBuffer const* text, bool (&flags)[N]) {
    // A letter's place in this string is its flag index and must match OXPermission. Steps of two
    // skip the commas: in "S,U", i=0 finds S and sets flag 0, i=2 finds U and sets flag 2. A space
    // after a comma would upset that count.
    static char const kLetters[] = "SAUDIQX";
    if (!text || !text->Data()) return;
    for (int i = 0; i < text->Length(); i += 2) {
        char const* at = std::strchr(kLetters, text->Data()[i]);
        // strchr also matches the closing zero of kLetters when given a zero byte; the second test
        // drops that match.
        if (!at || !*at) continue;
        std::size_t const index = static_cast<std::size_t>(at - kLetters);
        if (index < N) flags[index] = true;
    }
}

}  // namespace

bool OXIsAdministratorSession(SessionInfo* session) {
    return session && OXIsAdministrator(session->GetUser());
}

// Membership of group 2 alone decides; neither fEnabled nor fAdminFlags is looked at.
bool OXIsAdministrator(OXUser const& user) {
    return std::find(user.fGroups.begin(), user.fGroups.end(), kAdministratorsGroupID) != user.fGroups.end();
}

std::uint32_t OXGetSiteID(SessionInfo* session) {
    if (!session) return 0;
    while (session->GetParent()) session = session->GetParent();
    // Looked up by every request.
    static var_hash_key_t_ const kSiteID(u"__site_id__", var_hash_key_t_::Lasting{});
    FoundVar const site = session->FindVarDeep(kSiteID);
    return site ? static_cast<std::uint32_t>(site->GetInt64()) : 0;
}

std::uint32_t OXGetAnyUserGroupID(SessionInfo*) {
    return kAnyUserGroupID;
}

// An id that belongs to another site than the session's is not found. The user cache is neither
// read nor filled, so its lock is not needed here.
bool OXGetUser(SessionInfo* session, unsigned int id, OXUser* user) {
    if (!user) return false;
    std::uint32_t const site = OXGetSiteID(session);
    RowsHolder found{Select(StorageFormat(kSelectUserByIDSQL, static_cast<int>(site), static_cast<int>(id)))};
    if (found.rows.empty()) return false;
    FillUser(found.rows[0], site, user);
    return true;
}

osCriticalSection& OXUserCacheLock() {
    return C().siteUserMapLock;
}

// With the lock held through the statement, a second thread asking for the same name waits and
// then finds the entry. Map nodes do not move when the map grows, so the pointer lasts until the
// entry is erased or the cache is flushed.
OXUser const* OXLookupUser(std::uint32_t siteID, char const* name) {
    if (!name) return nullptr;
    UserNameMap& names = C().siteUserMap[siteID];
    CharBuffer key(name, -1);
    auto hit = names.find(key);
    if (hit != names.end()) return &hit->second;

    // Only this copy is escaped for the statement; key stays as asked because it serves the cache.
    CharBuffer escaped(key);
    StorageManager::Instance()->EncodeData(escaped);
    RowsHolder found{Select(StorageFormat(kSelectUserSQL, static_cast<int>(siteID), escaped.Data()))};
    if (found.rows.empty()) return nullptr;
    OXUser user;
    FillUser(found.rows[0], siteID, &user);
    // Cached under the name as asked for when that is the stored name in other letter case. The
    // database matches more (trailing spaces): such a spelling is cached under the stored name, so
    // names sent from outside cannot add entry after entry for one user.
    CharBuffer const cacheKey =
        strcasecmp(user.fName.Data() ? user.fName.Data() : "", name) == 0 ? key : user.fName;
    // emplace keeps an entry that is already there. Asked for "bob " with "Bob" stored, the key
    // becomes "Bob"; if that entry exists, its record is answered and the one just read is
    // dropped.
    return &names.emplace(cacheKey, std::move(user)).first->second;
}

bool OXFindUser(std::uint32_t siteID, char const* name, OXUser* user) {
    osCriticalSectionGuard guard(OXUserCacheLock());
    OXUser const* found = OXLookupUser(siteID, name);
    if (!found || !user) return found != nullptr;
    *user = *found;
    return true;
}

bool OXGetGroup(unsigned int id, OXGroup* group) {
    Caches& c = C();
    osCriticalSectionGuard guard(c.idGroupMapLock);
    auto hit = c.idGroupMap.find(id);
    if (hit == c.idGroupMap.end()) {
        RowsHolder found{Select(StorageFormat(kSelectGroupSQL, static_cast<int>(id)))};
        if (found.rows.empty()) return false;
        OXGroup record;
        record.fID = id;
        record.fSiteID = AsID(found.rows[0][0]);
        record.fName = *found.rows[0][1];
        record.fEnabled = IsYes(found.rows[0][2]);
        RowsHolder generic{Select(StorageFormat(kSelectPermsGenericSQL, static_cast<int>(id)))};
        // Without a row the defaults of OXGroup stand, so these rights stay off; the file flags
        // below work the same way.
        if (!generic.rows.empty()) {
            record.fEmailAllowed = IsYes(generic.rows[0][0]);
            record.fScheduleAllowed = IsYes(generic.rows[0][1]);
        }
        RowsHolder file{Select(StorageFormat(kSelectPermsFileSQL, static_cast<int>(id)))};
        if (!file.rows.empty()) {
            StorageRow const& f = file.rows[0];
            record.fFileRoot = *f[0];
            record.fFileCreate = IsYes(f[1]);
            record.fFileRead = IsYes(f[2]);
            record.fFileWrite = IsYes(f[3]);
            record.fFileMove = IsYes(f[4]);
            record.fFileCopy = IsYes(f[5]);
            record.fFileDelete = IsYes(f[6]);
            record.fFileInspect = IsYes(f[7]);
            record.fFileOutOfRoot = IsYes(f[8]);
        }
        hit = c.idGroupMap.emplace(id, std::move(record)).first;
    }
    // Tested after the cache is filled, so a disabled group is kept too and goes on being refused
    // from memory until a flush.
    if (!hit->second.fEnabled) return false;
    if (group) *group = hit->second;
    return true;
}

// As the lock is free during the statement, two threads may both miss and load the same row; the
// later one overwrites the entry.
bool OXGetGroupDBPerms(unsigned int group, unsigned int database, OXDBPerms* perms) {
    if (!perms) return false;
    Caches& c = C();
    {
        osCriticalSectionGuard guard(c.groupDBMapLock);
        auto& inner = c.groupDBMap[group];
        auto hit = inner.find(database);
        if (hit != inner.end()) {
            *perms = hit->second;
            return true;
        }
    }
    RowsHolder found{
        Select(StorageFormat(kSelectGroupDBPermsSQL, static_cast<int>(group), static_cast<int>(database)))};
    if (found.rows.empty()) return false;
    perms->fRowID = AsID(found.rows[0][0]);
    perms->fDatabaseID = database;
    perms->fGroupID = group;
    ParseLetters(found.rows[0][1], perms->fAllow);
    ParseLetters(found.rows[0][2], perms->fDeny);
    osCriticalSectionGuard guard(c.groupDBMapLock);
    // The inner map is looked up again because a flush may have destroyed it since the first
    // search.
    c.groupDBMap[group][database] = *perms;
    return true;
}

bool OXGetGroupTablePerms(unsigned int group, unsigned int database, unsigned int table,
                          OXTablePerms* perms) {
    if (!perms) return false;
    Caches& c = C();
    // The statement asks by group and table only, so table 30 requested under databases 12 and 1
    // makes two entries from the same row.
    TableKey const key{database, table};
    {
        osCriticalSectionGuard guard(c.groupTableMapLock);
        auto& inner = c.groupTableMap[group];
        auto hit = inner.find(key);
        if (hit != inner.end()) {
            *perms = hit->second;
            return true;
        }
    }
    RowsHolder found{
        Select(StorageFormat(kSelectGroupTablePermsSQL, static_cast<int>(group), static_cast<int>(table)))};
    if (found.rows.empty()) return false;
    perms->fRowID = AsID(found.rows[0][0]);
    perms->fTableID = table;
    perms->fGroupID = group;
    ParseLetters(found.rows[0][1], perms->fAllow);  // "X" falls outside the table level's six flags
    ParseLetters(found.rows[0][2], perms->fDeny);
    osCriticalSectionGuard guard(c.groupTableMapLock);
    c.groupTableMap[group][key] = *perms;
    return true;
}

void OXForgetUser(std::uint32_t siteID, char const* name) {
    if (!name) return;
    Caches& c = C();
    osCriticalSectionGuard guard(c.siteUserMapLock);
    auto site = c.siteUserMap.find(siteID);
    if (site == c.siteUserMap.end()) return;
    // The whole site is walked because a user's key can differ in letter case from the stored
    // name, and several keys may hold the same user. erase answers the next iterator, which keeps
    // the loop valid. Pointers to erased records end here, hence the lock.
    for (auto it = site->second.begin(); it != site->second.end();) {
        char const* stored = it->second.fName.Data() ? it->second.fName.Data() : "";
        char const* key = it->first.Data() ? it->first.Data() : "";
        if (strcasecmp(stored, name) == 0 || strcasecmp(key, name) == 0)
            it = site->second.erase(it);
        else
            ++it;
    }
}

void OXFlushCaches(SessionInfo* session) {
    if (!OXIsAdministratorSession(session)) return;
    Caches& c = C();
    {
        // Each block frees its lock before the next begins, so the four maps are not emptied as
        // one step and another thread may already be refilling the first.
        osCriticalSectionGuard guard(c.siteUserMapLock);
        c.siteUserMap.clear();
    }
    {
        osCriticalSectionGuard guard(c.idGroupMapLock);
        c.idGroupMap.clear();
    }
    {
        osCriticalSectionGuard guard(c.groupDBMapLock);
        c.groupDBMap.clear();
    }
    {
        osCriticalSectionGuard guard(c.groupTableMapLock);
        c.groupTableMap.clear();
    }
    FlushPermittedExtensions();
    SessionInfo* top = session;
    while (top->GetParent()) top = top->GetParent();
    // This comes after the caches are emptied, so rights that the refresh asks them for are read
    // from the database again.
    TagRegistry registry(top->GetTagRegistry(), top->GetCommandTagRegistry());
    registry.RefreshSecurity(top);
}

}  // namespace orvik
