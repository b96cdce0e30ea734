/*
 * Tests the look-ups of users, groups and rights against rows written straight into the security
 * tables. Users are found by site and name, groups by id, and rights by group together with a
 * database or table. What was found is kept in caches, while a miss is asked for again, and the
 * tests tell the two apart by counting the statements sent to the database. Changes made by SQL
 * therefore stay unseen until an administrator's session flushes the caches.
 */
#include "data/OXSecurity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "data/support/TestDatabase.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// Each test works on a site of its own, so the caches of tests sharing one process do not meet.
std::atomic<int> gNextSite{200};

class OXSecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestDatabase();
        fSite = gNextSite++;
        // Each site gets a block of 100 ids: site 200 uses 20000 to 20099, site 201 starts at
        // 20100. The numbers passed to ID and UID must stay below 100, or they would reach into
        // the next test's block.
        fIDs = fSite * 100;  // ids of this test's users and groups
    }

    std::string S() { return std::to_string(fSite); }
    // The same id comes in two forms: ID gives the text for an SQL statement, UID the number to
    // compare results with.
    std::string ID(int n) { return std::to_string(fIDs + n); }
    std::uint32_t UID(int n) { return static_cast<std::uint32_t>(fIDs + n); }

    // The values are pasted into the statement as they are, so names and passwords given here must
    // not contain quotes.
    void User(int n, char const* name, char const* enabled, char const* password = "") {
        Exec(
            "INSERT INTO orvik_internal.security_users (id, id_site, name, password, created, enabled) "
            "VALUES (" +
            ID(n) + ", " + S() + ", '" + name + "', '" + password + "', NOW(), '" + enabled + "')");
    }
    void Group(int n, char const* name, char const* enabled = "Y") {
        Exec("INSERT INTO orvik_internal.security_groups (id, id_site, name, created, enabled) VALUES (" +
             ID(n) + ", " + S() + ", '" + name + "', NOW(), '" + enabled + "')");
    }
    // The group is passed as text because it may be one of this test's ids or the fixed group "1".
    // The precedence is 1 in each row, so it cannot influence the order of the groups.
    void Member(int user, std::string const& group, char const* admin) {
        Exec("INSERT INTO orvik_internal.security_ug_map (id_user, id_group, precedence, admin) VALUES (" +
             ID(user) + ", " + group + ", 1, '" + admin + "')");
    }

    // A request context of the test's site with the given groups as its user's.
    struct Request {
        SessionInfo site{nullptr};
        SessionInfo* request = nullptr;
        // The site id is stored in the outer session before the request is made as its child, so
        // the request has to find it through its parent.
        Request(int siteID, std::vector<std::uint32_t> groups) {
            (*site.GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(siteID);
            request = new SessionInfo(&site);
            // The user id is the same for each such request, so the groups alone make one an
            // administrator.
            request->GetOwnUser().fID = 77;
            request->GetOwnUser().fGroups = std::move(groups);
        }
    };

    int fSite = 0;
    int fIDs = 0;
};

TEST_F(OXSecurityTest, UserGroupsComeInGroupNameOrderWithAnyUserLast) {
    User(1, "alice", "Y", "0123456789abcdef0123456789abcdef");
    // The group with the lower id has the later name, so ordering by id would give a different
    // list from ordering by name.
    Group(1, "zeta");
    Group(2, "alpha");
    Member(1, ID(1), "N");
    Member(1, ID(2), "Y");
    OXUser user;
    ASSERT_TRUE(OXFindUser(fSite, "alice", &user));
    EXPECT_EQ(user.fID, UID(1));
    EXPECT_EQ(user.fSiteID, static_cast<std::uint32_t>(fSite));
    EXPECT_STREQ(user.fName.Data(), "alice");
    EXPECT_STREQ(user.fPassword.Data(), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(user.fEnabled);
    std::vector<std::uint32_t> const groups = {UID(2), UID(1), 1};
    EXPECT_EQ(user.fGroups, groups);
    // The flags follow the sorted groups, not the order of the inserts: alpha is "Y", zeta is "N",
    // and the added ANYUSER is false.
    std::vector<bool> const admin = {true, false, false};
    EXPECT_EQ(user.fAdminFlags, admin);
}

TEST_F(OXSecurityTest, AnyUserMembershipAndEnabledRules) {
    User(1, "explicit", "Y");
    // A stored membership in group 1 keeps its admin flag and is not added a second time. Without
    // such a row the group is appended with a false flag, as for loner.
    Member(1, "1", "Y");
    User(2, "loner", "N");
    // An empty enabled column counts as disabled, just like "N".
    User(3, "blank", "");
    OXUser user;
    ASSERT_TRUE(OXFindUser(fSite, "explicit", &user));
    EXPECT_EQ(user.fGroups, std::vector<std::uint32_t>{1});
    EXPECT_EQ(user.fAdminFlags, std::vector<bool>{true});
    OXUser loner;
    ASSERT_TRUE(OXFindUser(fSite, "loner", &loner));
    EXPECT_FALSE(loner.fEnabled);
    EXPECT_EQ(loner.fGroups, std::vector<std::uint32_t>{1});
    EXPECT_EQ(loner.fAdminFlags, std::vector<bool>{false});
    OXUser blank;
    ASSERT_TRUE(OXFindUser(fSite, "blank", &blank));
    EXPECT_FALSE(blank.fEnabled);
    // ANONYMOUS is enabled whatever its row says.
    Exec("UPDATE orvik_internal.security_users SET enabled='N' WHERE id=1");
    OXUser anonymous;
    ASSERT_TRUE(OXFindUser(1, "ANONYMOUS", &anonymous));
    EXPECT_EQ(anonymous.fID, 1u);
    EXPECT_TRUE(anonymous.fEnabled);
    // Row 1 is shared by all tests and lies outside the id blocks, so the change has to be undone
    // here.
    Exec("UPDATE orvik_internal.security_users SET enabled='Y' WHERE id=1");
}

TEST_F(OXSecurityTest, CachedUsersIssueNoStatementAndUnknownOnesAreAskedAgain) {
    User(1, "admin", "Y");
    OXUser user;
    ASSERT_TRUE(OXFindUser(fSite, "admin", &user));
    long const before = StatementCount();
    OXUser again;
    // Both spellings are answered from the entry made for "admin": the cache ignores letter case,
    // and the statement count does not move.
    ASSERT_TRUE(OXFindUser(fSite, "Admin", &again));
    ASSERT_TRUE(OXFindUser(fSite, "ADMIN", &again));
    EXPECT_EQ(StatementCount(), before);
    EXPECT_EQ(again.fID, UID(1));
    {
        // The look-up only reads the cache and hands out a pointer, so the lock is held for as
        // long as the pointer is used.
        osCriticalSectionGuard hold(OXUserCacheLock());
        OXUser const* cached = OXLookupUser(fSite, "admin");
        ASSERT_NE(cached, nullptr);
        EXPECT_EQ(cached->fID, UID(1));
    }
    // Another site has its own users.
    EXPECT_FALSE(OXFindUser(fSite + 1000, "admin", &again));

    long const missBefore = StatementCount();
    EXPECT_FALSE(OXFindUser(fSite, "nobody", &again));
    EXPECT_FALSE(OXFindUser(fSite, "nobody", &again));
    // Two misses cost one statement each. If the first were remembered, the difference would be 1.
    EXPECT_EQ(StatementCount() - missBefore, 2);
    // A name is data, never SQL.
    EXPECT_FALSE(OXFindUser(fSite, "x' OR '1'='1", &again));
    // A closing backslash would escape the quote after it if the name were put into the statement
    // unchanged.
    EXPECT_FALSE(OXFindUser(fSite, "admin\\", &again));
}

TEST_F(OXSecurityTest, NamesMatchedBeyondLetterCaseAddNoCacheEntries) {
    // The database also matches a name followed by spaces: each such spelling, sent from outside,
    // must not stay in the cache as an entry of its own.
    User(1, "carol", "Y");
    OXUser user;
    ASSERT_TRUE(OXFindUser(fSite, "carol", &user));
    std::string name = "carol";
    for (int i = 0; i < 3; ++i) {
        name += ' ';
        long const before = StatementCount();
        ASSERT_TRUE(OXFindUser(fSite, name.c_str(), &user));
        EXPECT_EQ(user.fID, UID(1));
        EXPECT_STREQ(user.fName.Data(), "carol");
        ASSERT_TRUE(OXFindUser(fSite, name.c_str(), &user));
        // A look-up takes two statements, one for the user and one for the groups, so two uncached
        // ones make 4. Had the first been cached under this spelling, the difference would be 2.
        EXPECT_EQ(StatementCount() - before, 4) << "the spelling was cached";
    }
    long const before = StatementCount();
    // The plain name must still be served from the cache after the padded spellings.
    ASSERT_TRUE(OXFindUser(fSite, "CAROL", &user));
    EXPECT_EQ(StatementCount(), before);
}

TEST_F(OXSecurityTest, UserByIDComesStraightFromTheDatabase) {
    User(1, "direct", "Y");
    Group(1, "g");
    Member(1, ID(1), "N");
    Request r(fSite, {1});
    OXUser user;
    long const before = StatementCount();
    ASSERT_TRUE(OXGetUser(r.request, UID(1), &user));
    // The second call uses the same object on purpose. The groups are appended and not replaced,
    // so a caller who wants one clean list has to pass an empty user.
    ASSERT_TRUE(OXGetUser(r.request, UID(1), &user));
    EXPECT_EQ(StatementCount() - before, 4);  // the user and its groups, twice: nothing cached
    EXPECT_STREQ(user.fName.Data(), "direct");
    std::vector<std::uint32_t> const twice = {UID(1), 1, UID(1), 1};  // appended to what was passed in
    EXPECT_EQ(user.fGroups, twice);
    OXUser none;
    EXPECT_FALSE(OXGetUser(r.request, UID(2), &none));
    EXPECT_EQ(OXGetSiteID(r.request), static_cast<std::uint32_t>(fSite));
    EXPECT_EQ(OXGetAnyUserGroupID(r.request), 1u);
}

TEST_F(OXSecurityTest, GroupsWithAndWithoutRights) {
    Group(1, "plain");
    Group(2, "rich");
    Group(3, "off", "N");
    Exec(
        "INSERT INTO orvik_internal.security_group_generic_perms (id_group, email_allowed, schedule_allowed) "
        "VALUES (" +
        ID(2) + ", 'Y', 'N')");
    Exec(
        "INSERT INTO orvik_internal.security_group_file_perms (id_group, allow_root, allow_create, "
        "allow_read, "
        "allow_write, allow_move, allow_copy, allow_delete, allow_inspect, allow_out_of_root) VALUES (" +
        ID(2) + ", '/srv/files', 'Y', 'Y', 'N', 'N', 'Y', 'N', 'Y', 'N')");
    OXGroup plain;
    ASSERT_TRUE(OXGetGroup(UID(1), &plain));
    EXPECT_STREQ(plain.fName.Data(), "plain");
    EXPECT_EQ(plain.fSiteID, static_cast<std::uint32_t>(fSite));
    // A group with no row in either rights table is still found, with the rights false and an
    // empty file root.
    EXPECT_FALSE(plain.fEmailAllowed || plain.fScheduleAllowed || plain.fFileCreate || plain.fFileRead);
    EXPECT_EQ(plain.fFileRoot.Length(), 0);
    OXGroup rich;
    ASSERT_TRUE(OXGetGroup(UID(2), &rich));
    EXPECT_TRUE(rich.fEmailAllowed);
    EXPECT_FALSE(rich.fScheduleAllowed);
    EXPECT_STREQ(rich.fFileRoot.Data(), "/srv/files");
    bool const flags[8] = {rich.fFileCreate, rich.fFileRead,   rich.fFileWrite,   rich.fFileMove,
                           rich.fFileCopy,   rich.fFileDelete, rich.fFileInspect, rich.fFileOutOfRoot};
    // The order is that of the columns in the insert above, from create to out of root, so each
    // entry matches one "Y" or "N".
    bool const expected[8] = {true, true, false, false, true, false, true, false};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(flags[i], expected[i]) << i;
    // A disabled group is cached but still answers false.
    OXGroup off;
    EXPECT_FALSE(OXGetGroup(UID(3), &off));
    long const before = StatementCount();
    // The group was read once before the count was taken. This second refusal and the repeated
    // look-up of rich send no statement.
    EXPECT_FALSE(OXGetGroup(UID(3), &off));
    EXPECT_TRUE(OXGetGroup(UID(2), &rich));
    EXPECT_EQ(StatementCount(), before);
    EXPECT_FALSE(OXGetGroup(UID(9), &off));
    EXPECT_FALSE(OXGetGroup(UID(9), &off));
    // The unknown id was asked for twice and cost a statement each time, in contrast to the
    // disabled group.
    EXPECT_EQ(StatementCount() - before, 2);
}

TEST_F(OXSecurityTest, DatabaseAndTableRights) {
    Exec("INSERT INTO orvik_internal.security_group_db_map (id_database, id_group, allow, deny) VALUES (" +
         ID(5) + ", " + ID(1) + ", 'S,Q', 'X')");
    Exec("INSERT INTO orvik_internal.security_group_table_map (id_table, id_group, allow, deny) VALUES (" +
         ID(6) + ", " + ID(1) + ", 'A,U,I', '')");
    OXDBPerms db;
    ASSERT_TRUE(OXGetGroupDBPerms(UID(1), UID(5), &db));
    // Each letter has a fixed slot: "S,Q" sets slots 0 and 5 of the allow list, and the "X" in the
    // other column sets slot 6 of the deny list. A letter in one list leaves the other list alone.
    bool const allow[7] = {true, false, false, false, false, true, false};
    bool const deny[7] = {false, false, false, false, false, false, true};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(db.fAllow[i], allow[i]) << i;
        EXPECT_EQ(db.fDeny[i], deny[i]) << i;
    }
    EXPECT_EQ(db.fDatabaseID, UID(5));
    EXPECT_EQ(db.fGroupID, UID(1));
    EXPECT_NE(db.fRowID, 0u);

    OXTablePerms table;
    ASSERT_TRUE(OXGetGroupTablePerms(UID(1), UID(5), UID(6), &table));
    // The three letters "A,U,I" set slots 1, 2 and 4. The empty deny column leaves the whole deny
    // list false.
    bool const tableAllow[6] = {false, true, true, false, true, false};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(table.fAllow[i], tableAllow[i]) << i;
        EXPECT_FALSE(table.fDeny[i]) << i;
    }
    EXPECT_EQ(table.fTableID, UID(6));

    long const before = StatementCount();
    OXDBPerms again;
    ASSERT_TRUE(OXGetGroupDBPerms(UID(1), UID(5), &again));
    EXPECT_TRUE(again.fAllow[kPermScripts]);
    OXTablePerms tableAgain;
    ASSERT_TRUE(OXGetGroupTablePerms(UID(1), UID(5), UID(6), &tableAgain));
    EXPECT_EQ(StatementCount(), before);
    // Missing rows are asked for every time; the database id keys the table cache too.
    EXPECT_FALSE(OXGetGroupDBPerms(UID(1), UID(7), &again));
    EXPECT_FALSE(OXGetGroupDBPerms(UID(1), UID(7), &again));
    EXPECT_TRUE(OXGetGroupTablePerms(UID(1), UID(8), UID(6), &tableAgain));
    // The two look-ups of the missing database row cost one statement each. The third is for table
    // 6 under database 8: its row is found, as rows are stored by table id, but the entry cached
    // under database 5 does not serve it.
    EXPECT_EQ(StatementCount() - before, 3);
}

TEST_F(OXSecurityTest, OnlyAnAdministratorFlushes) {
    User(1, "changing", "Y");
    Group(1, "before");
    Exec("INSERT INTO orvik_internal.security_group_db_map (id_database, id_group, allow) VALUES (" + ID(5) +
         ", " + ID(1) + ", 'S')");
    OXUser user;
    OXGroup group;
    OXDBPerms perms;
    // The three look-ups fill the caches before the rows change, so an old answer later on can
    // only come from a cache.
    ASSERT_TRUE(OXFindUser(fSite, "changing", &user));
    ASSERT_TRUE(OXGetGroup(UID(1), &group));
    ASSERT_TRUE(OXGetGroupDBPerms(UID(1), UID(5), &perms));
    Exec("UPDATE orvik_internal.security_users SET enabled='N' WHERE id=" + ID(1));
    Exec("UPDATE orvik_internal.security_groups SET name='after' WHERE id=" + ID(1));
    Exec("UPDATE orvik_internal.security_group_db_map SET allow='D' WHERE id_group=" + ID(1));

    Request visitor(fSite, {1});
    // The visitor belongs to group 1 only, so the call has no effect: the user still reads as
    // enabled and the group as "before".
    OXFlushCaches(visitor.request);
    ASSERT_TRUE(OXFindUser(fSite, "changing", &user));
    EXPECT_TRUE(user.fEnabled);
    ASSERT_TRUE(OXGetGroup(UID(1), &group));
    EXPECT_STREQ(group.fName.Data(), "before");
    EXPECT_FALSE(OXIsAdministratorSession(visitor.request));

    // Membership in group 2 makes this session an administrator, and its flush must empty the
    // user, group and rights caches alike.
    Request admin(fSite, {2, 1});
    EXPECT_TRUE(OXIsAdministratorSession(admin.request));
    OXFlushCaches(admin.request);
    OXUser fresh;
    ASSERT_TRUE(OXFindUser(fSite, "changing", &fresh));
    EXPECT_FALSE(fresh.fEnabled);
    ASSERT_TRUE(OXGetGroup(UID(1), &group));
    EXPECT_STREQ(group.fName.Data(), "after");
    OXDBPerms changed;
    ASSERT_TRUE(OXGetGroupDBPerms(UID(1), UID(5), &changed));
    // The row now allows "D" in place of "S". Both are checked, so old rights merely added to the
    // new ones would be noticed.
    EXPECT_FALSE(changed.fAllow[kPermSearch]);
    EXPECT_TRUE(changed.fAllow[kPermDelete]);
}

}  // namespace
}  // namespace orvik::test
