// The mail and schedule queues against the tables the site's start-up makes in its database: what a
// page queues is stored byte for byte, absent keywords as empty texts; queueing is a right of the
// user's groups; a site id that is no number or a row that cannot be stored fails the tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/support/PageSite.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {
namespace {

// A failed ASSERT returns from this helper only: the test is marked as failed, but the caller
// carries on with its next statement.
void Exec(std::string const& sql) {
    ASSERT_EQ(StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr), 0) << sql;
}

// Uses EXPECT because ASSERT needs a function returning void. Cells are copied by length, so zero
// bytes inside them survive, and a cell without data reads as an empty text.
std::vector<std::vector<std::string>> Rows(std::string const& sql) {
    StorageRows rows;
    EXPECT_EQ(StorageManager::Instance()->Execute(sql.c_str(), &rows, nullptr), 0) << sql;
    std::vector<std::vector<std::string>> out;
    for (StorageRow const& row : rows) {
        auto& line = out.emplace_back();
        for (CharBuffer const* cell : row)
            line.emplace_back(cell->Data() ? cell->Data() : "", cell->Length());
    }
    // The strings in out are copies, so the rows can be released before returning.
    StorageManager::KillRows(rows);
    return out;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::TagSite();
        // Dropping the tables first gives each test empty ones. _OutgoingEmailPrefs stays missing
        // afterwards, which the preferences test relies on.
        Exec(
            "DROP TABLE IF EXISTS orvik_site_1._OutgoingEmail, orvik_site_1._Schedule, "
            "orvik_site_1._OutgoingEmailPrefs");
        ASSERT_EQ(StorageManager::Instance()->CreateSiteDatabase(1), 0);
        // Tests queue under this session unless they overwrite its user id and groups, as the
        // rights test does.
        OXMakeAdminSession(fRequest.Session());
    }
    // Later tests of the process share the site's database, the groups and the site's variables.
    void TearDown() override {
        // The rights rows go before their group, because the subquery finds them through the
        // group's name. In the other order it would match nothing and leave them behind.
        Exec(
            "DELETE FROM orvik_internal.security_group_generic_perms WHERE id_group IN "
            "(SELECT id FROM orvik_internal.security_groups WHERE id_site=1 AND name='queuers')");
        Exec("DELETE FROM orvik_internal.security_groups WHERE id_site=1 AND name='queuers'");
        Exec(
            "DROP TABLE IF EXISTS orvik_site_1._OutgoingEmail, orvik_site_1._Schedule, "
            "orvik_site_1._OutgoingEmailPrefs");
        // Brings back the queue tables empty, including a _Schedule that a test dropped. The site
        // id is then an integer again, since SiteID leaves a string in it.
        EXPECT_EQ(StorageManager::Instance()->CreateSiteDatabase(1), 0);
        (*test::TagSite()->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(1);
    }

    // A request of a user in one group of the site with the given rights.
    void AsGroupMember(char const* email, char const* schedule) {
        Exec(
            "INSERT INTO orvik_internal.security_groups (id_site,name,created,enabled) VALUES "
            "(1,'queuers',NOW(),'Y')");
        // LAST_INSERT_ID belongs to the connection and changes with later inserts, so it is read
        // before the rights row is added.
        std::string const group = Rows("SELECT LAST_INSERT_ID()")[0][0];
        Exec(
            "INSERT INTO orvik_internal.security_group_generic_perms "
            "(id_group,email_allowed,schedule_allowed) "
            "VALUES (" +
            group + ",'" + email + "','" + schedule + "')");
        OXUser& user = fRequest.Session()->GetUser();
        user.fID = 99;
        user.fGroups = {static_cast<std::uint32_t>(std::stoul(group)), 1};
    }

    // The rows of a queue table without their ids.
    std::vector<std::vector<std::string>> Queued(char const* table, char const* order) {
        // SELECT * keeps the table's column order, and dropping the id shifts it by one: index 3
        // in a test is the table's fifth column. The caller names a sort column because SQL
        // promises no row order without one.
        auto rows = Rows(std::string("SELECT * FROM orvik_site_1.") + table + " ORDER BY " + order);
        for (auto& row : rows) row.erase(row.begin());
        return rows;
    }

    // Folds output and failure into one string, so a single comparison covers both: a quiet
    // success is "", a denied tag is " => -9961 ..." with its message. The request is shared by
    // all runs of a test, so the earlier result is cleared first.
    std::string Run(std::string const& page) {
        fRequest.ClearResult();
        test::EvalResult const r = fRequest.EvaluateText(page);
        std::string out = r.output;
        if (r.code != 0) out += " => " + std::to_string(r.code) + " " + r.message;
        return out;
    }

    // Sets a variable of the site, not of the request, so the value lasts until it is set again or
    // TearDown resets it.
    void SiteID(char16_t const* text) {
        (*test::TagSite()->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetString(text, -1);
    }

    test::PageRequest fRequest{test::TagSite()};
};

TEST_F(QueueTest, MailRowsKeepEveryByteAndLeaveAbsentColumnsEmpty) {
    // After the C++ and page escapes, the subject is it's, a backslash, then a and break parted by
    // CR LF. -TOEMAIL shows that keyword case does not matter, and -Format leaves no trace in the
    // first row.
    EXPECT_EQ(Run("[_olemail_send: -toEmail='a@b.example', -body='x', -Format='html']"
                  "[_olemail_send: -subject='it\\'s \\\\ a\\r\\nbreak', -TOEMAIL='c@d.example', -retries=3]"),
              "");
    auto const rows = Queued("_OutgoingEmail", "toEmail");
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> first(13, "");
    first[3] = "a@b.example";
    first[8] = "x";
    EXPECT_EQ(rows[0], first);
    EXPECT_EQ(rows[1][3], "c@d.example");
    EXPECT_EQ(rows[1][4], "it's \\ a\r\nbreak");
    EXPECT_EQ(rows[1][11], "3");
}

TEST_F(QueueTest, ScheduleRowsDespiteReservedColumnNames) {
    // The URL's b value ends in a single backslash, which would swallow the closing quote of an
    // SQL literal if it were not escaped. The second tag has no keywords and still queues a row,
    // whose empty URL sorts first.
    EXPECT_EQ(Run("[_olevent_schedule: -executeURL='http://h.example/x?a=\\'1\\'&b=\\\\', -repeat='daily', "
                  "-pass='s3cret'][_olevent_schedule]"),
              "");
    auto const rows = Queued("_Schedule", "executeURL");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], std::vector<std::string>(9, ""));
    EXPECT_EQ(rows[1][3], "http://h.example/x?a='1'&b=\\");
    EXPECT_EQ(rows[1][4], "daily");
    EXPECT_EQ(rows[1][8], "s3cret");
}

TEST_F(QueueTest, PreferencesAreReadRowByRow) {
    EXPECT_EQ(Run("[_olgetmaxretries]|[_olgetdefaulthost]|"), "5||");  // the table is missing
    Exec("CREATE TABLE orvik_site_1._OutgoingEmailPrefs (MaxRetries TEXT, DefaultHost TEXT)");
    EXPECT_EQ(Run("[_olgetmaxretries]|[_olgetdefaulthost]|"), "5||");
    Exec("INSERT INTO orvik_site_1._OutgoingEmailPrefs VALUES ('3', 'smtp.example'), ('4', NULL)");
    // Each row adds its own value: '3' and '4' print as 34 in place of the default 5, while the
    // NULL host adds nothing after smtp.example.
    EXPECT_EQ(Run("[_olgetmaxretries]|[_olgetdefaulthost]|"), "34|smtp.example|");
}

TEST_F(QueueTest, ASiteIDThatIsNoNumberFailsTheTagAndQueuesNothing) {
    // "1x" and "1; DROP TABLE x" start with a valid id, so reading only the leading digits would
    // pick site 1. 99999999999 is above the 32-bit limit of 4294967295.
    for (char16_t const* id : {u"1x", u"", u"-1", u"0", u"1; DROP TABLE x", u"99999999999"}) {
        SiteID(id);
        for (char const* page :
             {"[_olemail_send: -toEmail='a@b.example']", "[_olevent_schedule: -executeURL='u']"})
            EXPECT_EQ(Run(page), " => -3000 The site has no database to queue the row in.") << page;
        // Reading a preference does not fail on such an id; it falls back to the default.
        EXPECT_EQ(Run("[_olgetmaxretries]"), "5");
    }
    SiteID(u"1");
    // Site 1 is where a half-read id would have put the rows, so its tables are the ones checked.
    EXPECT_TRUE(Rows("SELECT * FROM orvik_site_1._OutgoingEmail").empty());
    EXPECT_TRUE(Rows("SELECT * FROM orvik_site_1._Schedule").empty());
}

TEST_F(QueueTest, ARowThatIsNotStoredFailsTheTag) {
    // Without the table the insert fails with 1146, the server's number for a missing table. The
    // exact comparison also shows that the message does not carry the queued password.
    Exec("DROP TABLE orvik_site_1._Schedule");
    EXPECT_EQ(Run("[_olevent_schedule: -executeURL='u', -pass='s3cret']"),
              " => -3000 The queue statement on table _Schedule failed with error 1146.");
    // Inside protect the failure is handled: the page prints the code and goes on to " after", and
    // Run adds no suffix.
    EXPECT_EQ(Run("[protect][_olevent_schedule][handle][error_code][/handle][/protect] after"),
              "-3000 after");
}

TEST_F(QueueTest, QueueingIsARightOfTheUsersGroups) {
    // The anonymous visitor's only group, ANYUSER, has no rights row: neither right.
    OXUser& user = fRequest.Session()->GetUser();
    user.fID = 1;
    user.fGroups = {1};
    for (char const* page :
         {"[_olemail_send: -toEmail='a@b.example']", "[_olevent_schedule: -executeURL='u']"})
        EXPECT_EQ(Run(page), " => -9961 Permission to execute the tag was denied.") << page;
    // The two rights are set apart from each other, so allowing mail must not allow scheduling.
    AsGroupMember("Y", "N");
    EXPECT_EQ(Run("[_olemail_send: -toEmail='a@b.example']"), "");
    EXPECT_EQ(Run("[_olevent_schedule: -executeURL='u']"),
              " => -9961 Permission to execute the tag was denied.");
    // Mail was tried twice, first as the visitor and then as the group member; the single row
    // shows that the denied try stored nothing.
    EXPECT_EQ(Rows("SELECT toEmail FROM orvik_site_1._OutgoingEmail").size(), 1u);
    EXPECT_TRUE(Rows("SELECT * FROM orvik_site_1._Schedule").empty());
}

}  // namespace
}  // namespace orvik
