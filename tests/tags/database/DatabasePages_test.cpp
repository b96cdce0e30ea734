// Database pages: every page under tests/tags/database/pages/ runs through page evaluation (the real
// compiler and interpreter) in a request of the database site, whose built-in SQL data source acts on
// the fixture tables of the embedded engine, and its transcript must equal the ".expected" file
// beside it: the page output, then "=== result CODE" and the message when the request ends with a
// code, then the critical and warning log lines written meanwhile.
//
// The page runs as the user "staff"; a page whose name begins with "anonymous_" runs as the anonymous
// user, one beginning with "admin_" as the administrator. The request names the page's own path
// ("/database/NAME.orvik") as its page. ORVIK_GOLDEN_UPDATE=1 writes the transcripts as the expected
// files instead (to review, not to trust).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/support/TestDatabase.h"
#include "tags/support/DatabaseSite.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

fs::path PagesRoot() {
    return fs::path(__FILE__).parent_path() / "pages";
}

std::string ReadFile(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Pages() {
    std::vector<std::string> pages;
    std::error_code ignored;
    for (auto const& entry : fs::directory_iterator(PagesRoot(), ignored))
        if (entry.is_regular_file() && entry.path().extension() == ".orvik")
            pages.push_back(entry.path().stem().string());
    std::sort(pages.begin(), pages.end());
    return pages;
}

SiteUser UserOf(std::string const& page) {
    if (page.rfind("anonymous_", 0) == 0) return SiteUser::kAnonymous;
    if (page.rfind("admin_", 0) == 0) return SiteUser::kAdministrator;
    return SiteUser::kStaff;
}

class DatabasePage : public testing::TestWithParam<std::string> {};

TEST_P(DatabasePage, TranscriptMatches) {
    fs::path const source = PagesRoot() / (GetParam() + ".orvik");
    PageSiteRoot root;
    std::string const path = "/database/" + GetParam() + ".orvik";
    root.Write(path.substr(1), ReadFile(source));
    PageSiteRoot::SetPagePath(path);
    DatabaseRequest request(UserOf(GetParam()));
    request.Request().ClearResult();
    LogCapture log;
    EvalResult const result = request.Request().Evaluate(path.c_str());
    std::string const transcript = Transcript(result, log.Take());
    PageSiteRoot::SetPagePath("");

    fs::path expected = source;
    expected.replace_extension(".expected");
    if (char const* update = std::getenv("ORVIK_GOLDEN_UPDATE"); update && *update == '1') {
        std::ofstream(expected, std::ios::binary | std::ios::trunc) << transcript;
        return;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected << " is missing; the transcript is:\n" << transcript;
    EXPECT_EQ(transcript, ReadFile(expected)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Pages, DatabasePage, testing::ValuesIn(Pages()),
                         [](testing::TestParamInfo<std::string> const& info) { return info.param; });

}  // namespace
}  // namespace orvik::test
