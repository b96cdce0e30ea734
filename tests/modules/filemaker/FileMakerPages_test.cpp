// FileMaker pages: every page under tests/modules/filemaker/pages/ runs through the real compiler and
// interpreter as the administrator of the FileMaker site, whose connector modules talk to the stand-in
// FileMaker server, and its transcript (output, result, warnings, then every request the stand-in
// received, byte for byte) must equal the ".expected" file beside it. The stand-in is reset before each
// page. A page may begin with lines "#! fault MODE COUNT" (the next COUNT requests answer in that fault
// mode), which are not part of the page. ORVIK_GOLDEN_UPDATE=1 writes the transcripts as the expected
// files instead (to review, not to trust).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/support/FileMakerSite.h"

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

class FileMakerPage : public testing::TestWithParam<std::string> {
protected:
    PageSiteRoot fRoot;
};

TEST_P(FileMakerPage, TranscriptMatches) {
    fs::path const source = PagesRoot() / (GetParam() + ".orvik");
    std::string text = ReadFile(source);
    // The first action on a table also asks for its layouts and fields: done here, so that the page's
    // own requests and faults are the stand-in's first.
    RunFileMakerPage(
        "[inline: -database='Shop', -table='Items', -show][/inline][inline: -database='rShop', "
        "-table='Items', "
        "-show][/inline]");
    FileMakerStub::Reset();
    while (text.rfind("#! ", 0) == 0) {
        std::size_t const end = text.find('\n');
        std::istringstream directive(text.substr(3, end - 3));
        std::string word, mode;
        int count = 1;
        directive >> word >> mode >> count;
        if (word == "fault") FileMakerStub::Fault(mode, count);
        text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    std::string const transcript = RunFileMakerPage(text);

    fs::path expected = source;
    expected.replace_extension(".expected");
    if (char const* update = std::getenv("ORVIK_GOLDEN_UPDATE"); update && *update == '1') {
        std::ofstream(expected, std::ios::binary | std::ios::trunc) << transcript;
        return;
    }
    ASSERT_TRUE(fs::exists(expected)) << expected << " is missing; the transcript is:\n" << transcript;
    EXPECT_EQ(transcript, ReadFile(expected)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Pages, FileMakerPage, testing::ValuesIn(Pages()),
                         [](testing::TestParamInfo<std::string> const& info) { return info.param; });

}  // namespace
}  // namespace orvik::test
