// Replays the value readers' fuzz corpora through the same checks the fuzz targets apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/ValueFuzz.h"

namespace orvik {
namespace {

// Runs `check` on the bytes of each entry in one corpus folder and answers how many it ran. The
// callers expect more than 0, so an empty folder fails instead of passing with nothing checked.
template <typename Check>
int Replay(char const* folder, Check check) {
    std::filesystem::path corpus =
        std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus" / folder;
    EXPECT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        // An empty file inserts nothing and sets failbit on `bytes`, but str() still gives an
        // empty string, so a zero-length input is checked and counted too.
        bytes << in.rdbuf();
        std::string const input = bytes.str();
        check(reinterpret_cast<std::uint8_t const*>(input.data()), input.size());
        ++count;
    }
    return count;
}

TEST(ValueCorpus, EveryXMLInputIsRefusedOrWritesBackFaithfully) {
    EXPECT_GT(Replay("value_xml", fuzz::CheckValueXML), 0);
}

TEST(ValueCorpus, EveryOldStreamInputIsRefusedOrWritesBackFaithfully) {
    EXPECT_GT(Replay("value_stream", fuzz::CheckOldStream), 0);
}

}  // namespace
}  // namespace orvik
