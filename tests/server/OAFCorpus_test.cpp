// Replays the packaged-application fuzz target's corpus through the same checks the fuzz target
// applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/OAFFuzz.h"

namespace orvik {
namespace {

TEST(OAFCorpus, EveryInputLoadsCleanlyOrIsRefusedAndTheSeedsLoad) {
    std::filesystem::path const corpus =
        std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/oaf";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::string const data = bytes.str();
        bool const loaded =
            fuzz::CheckOAFReaders(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
        // The seeds are valid applications of both forms; inputs the fuzzer adds may be anything.
        std::string const name = entry.path().filename().string();
        if (name.rfind("binary-", 0) == 0 || name.find("-archive") != std::string::npos) {
            EXPECT_TRUE(loaded) << name;
        }
        ++count;
    }
    EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace orvik
