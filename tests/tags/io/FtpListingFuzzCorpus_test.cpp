// Replays the FTP listing fuzz target's corpus through the same checks the fuzz target applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/FtpListingFuzz.h"

namespace orvik {
namespace {

TEST(FtpListingCorpus, EveryInputKeepsTheParserPromises) {
    std::filesystem::path corpus =
        std::filesystem::path(__FILE__).parent_path() / "../../../fuzz/corpus/ftp_listing";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string const input = bytes.str();
        fuzz::CheckFtpListingInput(reinterpret_cast<std::uint8_t const*>(input.data()), input.size());
        ++count;
    }
    EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace orvik
