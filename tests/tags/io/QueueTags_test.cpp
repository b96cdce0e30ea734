// The mail and schedule queues against real tables of the site's database (all TEXT, made by the
// test as the consumers would): what a page queues is stored byte for byte, absent keywords as empty
// texts, and a site id that is no number queues nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/support/PageSite.h"
#include "data/StorageManager.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"

namespace orvik {
namespace {

void Exec(std::string const& sql) {
    ASSERT_EQ(StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr), 0) << sql;
}

std::vector<std::vector<std::string>> Rows(std::string const& sql) {
    StorageRows rows;
    EXPECT_EQ(StorageManager::Instance()->Execute(sql.c_str(), &rows, nullptr), 0) << sql;
    std::vector<std::vector<std::string>> out;
    for (StorageRow const& row : rows) {
        auto& line = out.emplace_back();
        for (CharBuffer const* cell : row)
            line.emplace_back(cell->Data() ? cell->Data() : "", cell->Length());
    }
    StorageManager::KillRows(rows);
    return out;
}

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::TagSite();
        Exec("CREATE DATABASE IF NOT EXISTS orvik_site_1");
        Exec(
            "DROP TABLE IF EXISTS orvik_site_1._OutgoingEmail, orvik_site_1._Schedule, "
            "orvik_site_1._OutgoingEmailPrefs");
        Exec(
            "CREATE TABLE orvik_site_1._OutgoingEmail (date_time_sub TEXT, SMTPServer TEXT, fromEmail TEXT, "
            "toEmail TEXT, subject TEXT, cc TEXT, bcc TEXT, ExtraMIME TEXT, body TEXT, attachments TEXT, "
            "date_time_sent TEXT, retries TEXT, SMTPErr TEXT)");
        Exec(
            "CREATE TABLE orvik_site_1._Schedule (date_time_start TEXT, date_time_end TEXT, next_execute "
            "TEXT, "
            "executeURL TEXT, `repeat` TEXT, restart TEXT, `delay` TEXT, user TEXT, pass TEXT)");
    }

    std::string Run(std::string const& page) {
        fRequest.ClearResult();
        test::EvalResult const r = fRequest.EvaluateText(page);
        std::string out = r.output;
        if (r.code != 0) out += " => " + std::to_string(r.code) + " " + r.message;
        return out;
    }

    void SiteID(char16_t const* text) {
        (*test::TagSite()->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetString(text, -1);
    }

    test::PageRequest fRequest{test::TagSite()};
};

TEST_F(QueueTest, MailRowsKeepEveryByteAndLeaveAbsentColumnsEmpty) {
    EXPECT_EQ(Run("[_olemail_send: -toEmail='a@b.example', -body='x', -Format='html']"
                  "[_olemail_send: -subject='it\\'s \\\\ a\\r\\nbreak', -TOEMAIL='c@d.example', -retries=3]"),
              "");
    auto const rows = Rows("SELECT * FROM orvik_site_1._OutgoingEmail ORDER BY toEmail");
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
    EXPECT_EQ(Run("[_olevent_schedule: -executeURL='http://h.example/x?a=\\'1\\'&b=\\\\', -repeat='daily', "
                  "-pass='s3cret'][_olevent_schedule]"),
              "");
    auto const rows = Rows("SELECT * FROM orvik_site_1._Schedule ORDER BY executeURL");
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
    EXPECT_EQ(Run("[_olgetmaxretries]|[_olgetdefaulthost]|"), "34|smtp.example|");
}

TEST_F(QueueTest, ASiteIDThatIsNoNumberQueuesNothing) {
    for (char16_t const* id : {u"1x", u"", u"-1", u"0", u"1; DROP TABLE x", u"99999999999"}) {
        SiteID(id);
        Run("[_olemail_send: -toEmail='a@b.example'][_olevent_schedule: -executeURL='u']");
        EXPECT_EQ(Run("[_olgetmaxretries]"), "5");
    }
    SiteID(u"1");
    EXPECT_TRUE(Rows("SELECT * FROM orvik_site_1._OutgoingEmail").empty());
    EXPECT_TRUE(Rows("SELECT * FROM orvik_site_1._Schedule").empty());
}

}  // namespace
}  // namespace orvik
