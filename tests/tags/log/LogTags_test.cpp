// Log destinations chosen by a page: only an administrator may change them, the change is stored, and
// a warning then lands in the internal database's table with its text as written.
#include <gtest/gtest.h>

#include <string>

#include "capi/orvik_log.h"
#include "compiler/support/PageSite.h"
#include "data/OXAuthentication.h"
#include "data/support/TestDatabase.h"

namespace orvik {
namespace {

using test::QueryOne;

// Runs pages as a visitor or as an administrator and then reads the internal database directly to
// see what they left there. SetUp empties the error table and the stored destinations, which
// outlive a request, so the exact values expected later start from nothing. Run returns after its
// request has ended, and the queries follow it.
class LogTags : public ::testing::Test {
protected:
    void SetUp() override {
        test::TagSite();
        test::Exec("DELETE FROM orvik_internal._errors");
        // The destinations an earlier run of the process stored.
        test::Exec("DELETE FROM orvik_internal.global_prefs WHERE store_key LIKE 'log\\_%\\_dest'");
    }
    void TearDown() override { orvik_CAPIStaticInitPerSite(); }

    test::EvalResult Run(bool administrator, std::string const& page) {
        test::PageRequest request(test::TagSite());
        // The session must be an administrator's before the page is evaluated, since the tag
        // refuses while the page runs.
        if (administrator) OXMakeAdminSession(request.Session());
        return request.EvaluateText(page);
    }
    test::PageSiteRoot fRoot;
};

TEST_F(LogTags, OnlyAnAdministratorSetsDestinationsAndAWarningReachesTheTable) {
    test::EvalResult const visitor =
        Run(false, "[log_setdestination: LOG_LEVEL_WARNING, LOG_DESTINATION_DATABASE]");
    EXPECT_EQ(visitor.code, -9961);
    EXPECT_EQ(visitor.message, "log_setdestination can only be run by an administrator.");
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.global_prefs WHERE store_key='log_warning_dest'"),
              "0");

    // Two destinations in one call are stored together as one number, 5; a level named without a
    // destination stores 0.
    test::EvalResult const admin = Run(true,
                                       "[log_setdestination: LOG_LEVEL_WARNING, LOG_DESTINATION_CONSOLE, "
                                       "LOG_DESTINATION_DATABASE][log_setdestination: LOG_LEVEL_CRITICAL]"
                                       "[log_warning: 'to the table 100%s'][log_critical: 'to nowhere']"
                                       "[log_warning]done");
    EXPECT_EQ(admin.output, "done");
    EXPECT_EQ(admin.code, 0) << admin.message;
    EXPECT_EQ(QueryOne("SELECT data FROM orvik_internal.global_prefs WHERE store_key='log_warning_dest'"),
              "5");
    EXPECT_EQ(QueryOne("SELECT data FROM orvik_internal.global_prefs WHERE store_key='log_critical_dest'"),
              "0");
    // GROUP_CONCAT joins all rows with commas, so a single entry proves that neither the critical
    // message nor the empty [log_warning] added a row. The %s must survive: the message is not a
    // format.
    EXPECT_EQ(QueryOne("SELECT GROUP_CONCAT(CONCAT(code, ':', message)) FROM orvik_internal._errors"),
              "1:to the table 100%s");
}

}  // namespace
}  // namespace orvik
