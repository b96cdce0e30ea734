// Replays the text fuzz target's corpus through the same checks the fuzz target applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/TextFuzz.h"

namespace orvik {
namespace {

void Check(std::string const& bytes) {
    fuzz::CheckTextInput(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
}

TEST(TextCorpus, EveryInputKeepsTheDecodersAndValidatorsPromises) {
    std::filesystem::path corpus = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/text";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        Check(bytes.str());
        ++count;
    }
    EXPECT_GT(count, 0);
}

// Every subject and both text forms over every byte value, so that each branch runs once in the
// plain build too.
TEST(TextCorpus, EverySubjectOverEveryByte) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (int selector = 0; selector < 16; ++selector) Check(static_cast<char>(selector) + all);
}

}  // namespace
}  // namespace orvik
