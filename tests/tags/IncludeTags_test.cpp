// Nested includes stop at the site's recursion limit, and at the ceiling whatever the limit says, with
// the limit named in the message and logged; the nesting count is back where it was afterwards.
#include "tags/language/IncludeTags.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/support/PageSite.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "value/Variant.h"

namespace orvik {
namespace {

// The page self.orvik adds one to $runs and then includes itself, so the counter tells how many
// levels ran before an include was refused. One request serves all limits in turn, and each pass
// checks the error code, the message, the console log and the counter.
class IncludeRecursion : public ::testing::Test {
protected:
    void SetUp() override {
        fRoot.Write("self.orvik", "[var: 'runs' = $runs + 1][include: '/self.orvik']");
        GetSiteSettings(nullptr)->Set(SiteSettings::kLogCritical, 1);  // the console
    }
    void TearDown() override {
        GetSiteSettings(nullptr)->Set(SiteSettings::kRecursionLimit, 0);
        GetSiteSettings(nullptr)->Set(SiteSettings::kLogCritical, 0);
    }

    test::PageSiteRoot fRoot;
    test::PageRequest fRequest{test::TagSite()};
};

TEST_F(IncludeRecursion, StopsAtTheLimitOrTheCeiling) {
    // The word is what the setting holds and the limit is what takes effect: 0, -1 and 100000 all
    // end at kIncludeCeiling.
    struct Case {
        int word;
        unsigned int limit;
    } const cases[] = {
        {3, 3}, {1, 1}, {0, kIncludeCeiling}, {-1, kIncludeCeiling}, {100000, kIncludeCeiling}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.word);
        GetSiteSettings(nullptr)->Set(SiteSettings::kRecursionLimit, c.word);
        // The request is shared by the cases, so its result and the counter must start afresh each
        // time.
        fRequest.ClearResult();
        ASSERT_EQ(fRequest.EvaluateText("[var: 'runs' = 0]").rc, 0);
        ::testing::internal::CaptureStdout();
        test::EvalResult const r = fRequest.Evaluate("/self.orvik");
        std::string const console = ::testing::internal::GetCapturedStdout();
        std::string const message = "Recursion depth limit (" + std::to_string(c.limit) +
                                    ") exceeded while trying to include file '/self.orvik'.";
        EXPECT_EQ(r.code, kErrOutOfStack);
        EXPECT_EQ(r.message, message);
        EXPECT_NE(console.find(message), std::string::npos) << console;
        // The page itself runs once before any include. With a limit of 3 it runs four times, and
        // the fourth include is refused.
        EXPECT_EQ(fRequest.EvaluateText("[$runs]").output, std::to_string(c.limit + 1))
            << "the page and its includes";
        EXPECT_EQ(fRequest.State().GetRecursionDepth(), 0u);
    }
}

}  // namespace
}  // namespace orvik
