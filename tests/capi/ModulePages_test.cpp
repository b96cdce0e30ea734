// Module pages: every page under tests/capi/pages/ runs in a request of the module site (the test
// modules loaded through the module folder, their tags called by the real compiler and
// interpreter), and its transcript must equal the ".expected" file beside it: the page output, then
// "=== result CODE" and the message when the request ends with a result code.
// ORVIK_GOLDEN_UPDATE=1 writes the transcripts as the expected files instead (to review).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capi/support/ModuleSite.h"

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

class ModulePage : public testing::TestWithParam<std::string> {};

TEST_P(ModulePage, TranscriptMatches) {
    fs::path const source = PagesRoot() / (GetParam() + ".orvik");
    ModuleRequest::User user = GetParam().find("admin") != std::string::npos
                                   ? ModuleRequest::User::kAdministrator
                                   : ModuleRequest::User::kAnonymous;
    ModuleRequest request(user);
    std::string const transcript = request.Run(ReadFile(source)).Text();
    fs::path expected = source;
    expected.replace_extension(".expected");
    if (char const* update = std::getenv("ORVIK_GOLDEN_UPDATE"); update && *update == '1') {
        std::ofstream(expected, std::ios::binary | std::ios::trunc) << transcript;
        return;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected << " is missing; the transcript is:\n" << transcript;
    EXPECT_EQ(transcript, ReadFile(expected)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Pages, ModulePage, testing::ValuesIn(Pages()),
                         [](testing::TestParamInfo<std::string> const& info) { return info.param; });

}  // namespace
}  // namespace orvik::test
