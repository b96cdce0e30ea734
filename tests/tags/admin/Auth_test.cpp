// Users and memberships on the real security tables: who may create, change, assign, remove and list,
// what the current user sees, and that a change reaches the next login at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "compiler/support/PageSite.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/support/TestDatabase.h"

namespace orvik {
namespace {

using test::Exec;
using test::QueryOne;

// The digest is 32 hexadecimal digits, and the 33rd char holds the terminating NUL.
std::string Digest(char const* password) {
    char digest[33];
    MD5String(password, digest);
    return digest;
}

// A user of site 1 with a password, in the listed groups (the flag: administrator of that group).
void AddUser(char const* name, char const* password,
             std::initializer_list<std::pair<char const*, bool>> groups) {
    Exec(
        StorageFormat("INSERT INTO orvik_internal.security_users (id_site,name,password,created) VALUES "
                      "(1,'%s','%s',NOW())",
                      name, Digest(password).c_str()));
    // The ids are looked up by name in the SELECT. A misspelt or not yet inserted user or group
    // therefore matches no row and adds no membership, without an SQL error.
    for (auto const& [group, admin] : groups)
        Exec(StorageFormat(
            "INSERT INTO orvik_internal.security_ug_map (id_user,id_group,precedence,admin) SELECT "
            "u.id,g.id,1,'%s' FROM orvik_internal.security_users u, orvik_internal.security_groups g "
            "WHERE u.name='%s' AND g.name='%s'",
            admin ? "Y" : "N", name, group));
}

// What admin_listgroups answers the administrator: every group of site 1 (other tests of the process
// may have made some of their own).
std::string AllGroups() {
    // The bare word doubles as the mark that no row has been added yet: the first name follows a
    // colon, later ones a comma, as in "array: (a), (b)". With no rows it stays "array", the text
    // of an empty array.
    std::string list = "array";
    for (auto const& row :
         test::Query("SELECT name FROM orvik_internal.security_groups WHERE id_site=1 ORDER BY id"))
        list += (list == "array" ? ": (" : ", (") + row[0] + ")";
    return list;
}

void AddGroup(char const* name) {
    Exec(StorageFormat(
        "INSERT INTO orvik_internal.security_groups (id_site,name,created) VALUES (1,'%s',NOW())", name));
}

// The users and groups these tests make; each test starts without any of them.
constexpr char kMadeUsers[] = "'lead','plain','ann','o\\'brien','new','other'";
// Both lists are ready SQL text, quotes and escapes included, to be pasted between the parentheses
// of IN.
constexpr char kMadeGroups[] = "'editors','writers'";

// Each test starts from the same two groups and two users, written straight to the tables, and
// then acts through pages run by Run, each in a request of its own.
class AuthTags : public ::testing::Test {
protected:
    void SetUp() override {
        test::TagSite();
        // Memberships go first, because they are found through the ids of the user and group rows
        // deleted next. Matching on either side also catches a membership whose group a test has
        // already deleted, as long as its user is still there.
        Exec(std::string("DELETE FROM orvik_internal.security_ug_map WHERE id_user IN (SELECT id FROM "
                         "orvik_internal.security_users WHERE id_site=1 AND name IN (") +
             kMadeUsers +
             ")) OR id_group IN (SELECT id FROM orvik_internal.security_groups WHERE id_site=1 " +
             "AND name IN (" + kMadeGroups + "))");
        Exec(std::string("DELETE FROM orvik_internal.security_users WHERE id_site=1 AND name IN (") +
             kMadeUsers + ")");
        Exec(std::string("DELETE FROM orvik_internal.security_groups WHERE id_site=1 AND name IN (") +
             kMadeGroups + ")");
        {
            test::PageRequest admin(test::TagSite());
            OXMakeAdminSession(admin.Session());
            // The rows above were deleted by plain SQL, so users and groups cached by an earlier
            // test are dropped here before the same names are inserted again.
            OXFlushCaches(admin.Session());
        }
        // Groups come before users, since AddUser finds them by name when it writes the
        // memberships.
        AddGroup("editors");
        AddGroup("writers");
        // The two users differ in what they may manage: lead administers editors but is a plain
        // member of writers, while plain administers nothing.
        AddUser("lead", "lead-pw", {{"editors", true}, {"writers", false}});
        AddUser("plain", "plain-pw", {{"writers", false}});
    }
    // The page's output for a request of the user (none: anonymous).
    std::string Run(char const* user, char const* password, std::string const& page) {
        // A new request for each call keeps one user's login from carrying over into the next
        // page.
        test::PageRequest request(test::TagSite());
        // The administrator's session is made directly, without a login, so the password argument
        // is not used and callers pass null.
        if (user && std::string(user) == "ADMINISTRATOR") {
            OXMakeAdminSession(request.Session());
        } else if (user) {
            // An ASSERT cannot be used in a function that returns a value, so a failed login is
            // recorded and the page still runs.
            EXPECT_EQ(OXAuthenticateToUser(request.Session(), user, password), 0) << user;
        }
        test::EvalResult const r = request.EvaluateText(page);
        // The code is appended only when it is not zero: an empty output with code -9963 becomes "
        // rc=-9963", while a page that succeeds gives its bare output.
        return r.output + (r.code ? " rc=" + std::to_string(r.code) : "");
    }
    test::PageSiteRoot fRoot;
};

TEST_F(AuthTags, AuthDemandsALoginAndAuthAdminAnAdministrator) {
    EXPECT_EQ(Run(nullptr, nullptr, "[auth]"), " rc=-9963");
    EXPECT_EQ(Run("plain", "plain-pw", "[auth]ok"), "ok");
    EXPECT_EQ(Run("plain", "plain-pw", "[auth_admin]"), " rc=-9963");
    EXPECT_EQ(Run("ADMINISTRATOR", nullptr, "[auth_admin]ok"), "ok");
}

TEST_F(AuthTags, AdministratorsCreateAssignRemoveAndList) {
    // ANN is refused because names are compared without case and ann exists by then. An empty
    // password is accepted for o'brien, but leaving the password out, as for 'one', is refused.
    EXPECT_EQ(Run("ADMINISTRATOR", nullptr,
                  "[admin_createuser: 'ann', 'pw'] [admin_createuser: 'ANN', 'other'] [admin_createuser: "
                  "'o\\'brien', ''] "
                  "[admin_createuser: 'one']"),
              "true false true false");
    // Still the digest of the first password, so the refused ANN did not overwrite ann.
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE name='ann'"), Digest("pw"));
    // An empty password is stored as empty text, not as the digest of an empty text. The brackets
    // make that a visible value, "[]".
    EXPECT_EQ(
        QueryOne(
            "SELECT CONCAT('[', password, ']') FROM orvik_internal.security_users WHERE name='o\\'brien'"),
        "[]");
    // Assigning a member again answers false, as do an unknown group and an unknown user.
    EXPECT_EQ(Run("ADMINISTRATOR", nullptr,
                  "[admin_groupassignuser: 'editors', 'ann'] [admin_groupassignuser: 'editors', 'ann'] "
                  "[admin_groupassignuser: 'editors', 'o\\'brien'] [admin_groupassignuser: 'nobody', 'ann'] "
                  "[admin_groupassignuser: 'editors', 'nobody']|[admin_grouplistusers: 'editors']"),
              "true false true false false|array: (lead), (ann), (o'brien)");
    // Removing is more lenient than assigning: the second removal of ann also answers true.
    // Listing an unknown group, or naming no group, answers false rather than an empty array.
    EXPECT_EQ(Run("ADMINISTRATOR", nullptr,
                  "[admin_groupremoveuser: 'editors', 'ann'] [admin_groupremoveuser: 'editors', 'ann']|"
                  "[admin_grouplistusers: 'editors']|[admin_grouplistusers: 'nobody'] [admin_grouplistusers]|"
                  "[admin_listgroups]"),
              "true true|array: (lead), (o'brien)|false false|" + AllGroups());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also pins the helper's own text, which the check above used as its expected value.
    EXPECT_EQ(AllGroups().rfind("array: (ANYUSER), (ADMINISTRATORS), ", 0), 0u) << AllGroups();
    EXPECT_NE(AllGroups().find("(editors), (writers)"), std::string::npos) << AllGroups();
}

TEST_F(AuthTags, GroupAdministratorsManageTheirOwnGroupsOnly) {
    // Administering one group is enough to create users, but lead can assign and list only in
    // editors. Being a member of writers gives no such right, and writers is missing from the
    // listed groups.
    EXPECT_EQ(
        Run("lead", "lead-pw",
            "[admin_createuser: 'new', 'pw'] [admin_groupassignuser: 'editors', 'plain'] "
            "[admin_groupassignuser: 'writers', 'new'] [admin_grouplistusers: 'writers']|[admin_listgroups]"),
        "true true false false|array: (editors)");
    // Without a group to administer, plain is refused even for itself, and its group list is an
    // empty array.
    EXPECT_EQ(Run("plain", "plain-pw",
                  "[admin_createuser: 'other', 'pw'] [admin_groupassignuser: 'writers', 'plain'] "
                  "[admin_groupremoveuser: 'editors', 'plain']|[admin_listgroups]"),
              "false false false|array");
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.security_users WHERE name='other'"), "0");
}

TEST_F(AuthTags, APasswordChangesOnlyWithTheOldOneAndCountsAtOnce) {
    // Each attempt uses a request of its own, so the answer depends on the stored or cached user
    // and not on an earlier login in the same session.
    auto login = [](char const* password) {
        test::PageRequest probe(test::TagSite());
        return OXAuthenticateToUser(probe.Session(), "plain", password);
    };
    EXPECT_EQ(login("plain-pw"), 0);  // the user is cached now
    // In turn: a wrong old password, no new password, the right old one with the name in another
    // case, and an unknown user. Only the third changes anything.
    EXPECT_EQ(Run("plain", "plain-pw",
                  "[admin_changeuser: 'plain', 'wrong', 'new-pw'] [admin_changeuser: 'plain', 'plain-pw'] "
                  "[admin_changeuser: 'PLAIN', 'plain-pw', 'new-pw'] [admin_changeuser: 'nobody', '', 'x']"),
              "false false true false");
    // The login above had cached plain, so a cache left untouched by the change would still accept
    // the old password here.
    EXPECT_EQ(login("plain-pw"), -9963);
    EXPECT_EQ(login("new-pw"), 0);

    // A membership removed by a group administrator counts at once too.
    EXPECT_EQ(Run("lead", "lead-pw",
                  "[admin_groupassignuser: 'editors', 'plain'][admin_groupremoveuser: 'editors', 'plain']"),
              "truetrue");
    // ANYUSER comes last although AddUser wrote no membership for it.
    EXPECT_EQ(Run("plain", "new-pw", "[admin_currentgroups]"), "array: (writers), (ANYUSER)");
    EXPECT_EQ(
        Run("ADMINISTRATOR", nullptr,
            "[admin_changeuser: 'lead', 'wrong', 'x'] [admin_changeuser: 'lead', 'lead-pw', 'lead-new']"),
        "false true")
        << "the administrator changes anyone's, given the old one";
    EXPECT_EQ(Run("lead", "lead-new", "[auth]ok"), "ok");
}

// Anyone else could learn from the answer whether a guess was right.
TEST_F(AuthTags, OnlyTheUserAndTheAdministratorMayTryAUsersPassword) {
    // Twenty wrong guesses run with their output suppressed, then the right password is tried. It
    // must answer false as well, or the answer would tell a right guess from a wrong one.
    std::string const guesses =
        "[output_none][loop: 20][admin_changeuser: 'plain', 'guess' + loop_count, 'x'][/loop][/output_none]"
        "[admin_changeuser: 'plain', 'plain-pw', 'x'] [admin_changeuser: 'ANONYMOUS', '', 'x']";
    EXPECT_EQ(Run(nullptr, nullptr, guesses), "false false") << "an anonymous visitor";
    EXPECT_EQ(Run("lead", "lead-pw", guesses), "false false") << "another user, a group administrator too";
    // The last guess carried the right old password, so the stored digest shows that it was
    // refused and not merely answered with false.
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE name='plain'"),
              Digest("plain-pw"));
    EXPECT_EQ(Run("plain", "plain-pw", "[auth]ok"), "ok") << "and no guess slowed the user's own login";
}

TEST_F(AuthTags, TheCurrentUserItsGroupsAndTheServicePath) {
    EXPECT_EQ(Run("plain", "plain-pw", "[admin_currentusername]|[admin_currentgroups]"),
              "plain|array: (writers), (ANYUSER)");
    // A group whose row is gone (and was never read) leaves its place empty.
    Exec("DELETE FROM orvik_internal.security_groups WHERE name='editors'");
    // The membership row of lead still holds the deleted group's id, so the entry remains with an
    // empty name and the array keeps three places.
    EXPECT_EQ(Run("lead", "lead-pw", "[admin_currentgroups]"), "array: (), (writers), (ANYUSER)");
    EXPECT_EQ(Run(nullptr, nullptr, "[admin_currentusername]"), "ANONYMOUS");
    char folder[PATH_MAX];
    ASSERT_NE(::getcwd(folder, sizeof folder), nullptr);
    // The working directory is absolute and brings its own slash, so a folder /srv/site is
    // answered as ///srv/site.
    EXPECT_EQ(Run(nullptr, nullptr, "[admin_orvikservicepath]"), std::string("//") + folder);
}

}  // namespace
}  // namespace orvik
