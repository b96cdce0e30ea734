// Replays the xml fuzz target's corpus through its walk in the real site: every member of both types
// over each input, and the walk reaches its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "compiler/support/PageSite.h"
#include "fuzz/XMLFuzz.h"

namespace orvik {
namespace {

TEST(XMLFuzzCorpus, EveryInputIsWalkedToTheEnd) {
    test::PageSiteRoot root;
    std::filesystem::path const corpus =
        std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus/xml";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int inputs = 0, walkedNodes = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string const shown =
            fuzz::WalkXML(test::TagSite(), reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
        EXPECT_NE(shown.find("walked"), std::string::npos) << entry.path() << ": " << shown;
        ++inputs;
        if (shown.find("ELEMENT_NODE") != std::string::npos) ++walkedNodes;
    }
    EXPECT_GT(inputs, 0);
    EXPECT_GT(walkedNodes, 0) << "the walk reached the members of some document";
}

}  // namespace
}  // namespace orvik
