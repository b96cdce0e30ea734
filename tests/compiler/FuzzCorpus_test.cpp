// Replays the compiler fuzz target's corpus, and inputs that push the compiler's limits, through the
// same checks the fuzz target applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/support/Compile.h"
#include "fuzz/CompilerFuzz.h"

namespace orvik {
namespace {

using test::Compiled;

void Check(std::string const& text) {
    fuzz::CompileAndCheck(reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
}

TEST(CompilerCorpus, EveryInputCompilesCleanlyOrFailsWithASyntaxError) {
    std::filesystem::path corpus =
        std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/compiler";
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        Check(text.str());
        ++count;
    }
    EXPECT_GT(count, 0);
}

TEST(CompilerCorpus, DeepNestingIsASyntaxErrorNotACrash) {
    auto repeat = [](std::string const& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    for (std::string const& text :
         {"[" + repeat("(", 20000) + "1" + repeat(")", 20000) + "]",
          "[" + repeat("{", 20000) + repeat("}", 20000) + "]", "[a:" + repeat("b:", 20000) + "1]",
          "[" + repeat("f(", 20000) + repeat(")", 20000) + "]", "[" + repeat("-", 50000) + "1]",
          "[" + repeat("$x=", 20000) + "1]"}) {
        Check(text);
    }
    Compiled deep = test::Compile("[" + repeat("(", 300) + "1" + repeat(")", 300) + "]");
    EXPECT_EQ(deep.result, -9951);
    EXPECT_NE(deep.errors.find(" at: Too deeply nested on line 1"), std::string::npos) << deep.errors;
    Compiled fine = test::Compile("[" + repeat("(", 100) + "1" + repeat(")", 100) + "]");
    EXPECT_EQ(fine.result, 0) << fine.errors;
}

// A short fuzz run with large inputs in every test run: corpus units and the dictionary's words
// spliced, repeated and cut at random (a fixed seed) into 64 KB pages, each compiled and checked like
// the fuzz target's inputs. Small inputs cannot show a scan that costs time quadratic in the page.
TEST(CompilerCorpus, LargeSplicedInputsCompileCleanlyOrFailWithASyntaxError) {
    std::filesystem::path const here = std::filesystem::path(__FILE__).parent_path();
    std::vector<std::string> units;
    for (auto const& entry : std::filesystem::directory_iterator(here / "../../fuzz/corpus/compiler")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        if (!text.str().empty()) units.push_back(text.str());
    }
    std::ifstream dict(here / "../../fuzz/compiler.dict");
    for (std::string line; std::getline(dict, line);)
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
            units.push_back(line.substr(1, line.size() - 2));
    ASSERT_FALSE(units.empty());

    std::mt19937 rng(20261218);
    constexpr std::size_t kSize = 64 * 1024;
    for (int round = 0; round < 24; ++round) {
        std::string page;
        while (page.size() < kSize) {
            std::string const& unit = units[rng() % units.size()];
            std::size_t from = rng() % unit.size(), length = 1 + rng() % unit.size();
            std::string piece = unit.substr(from, length);
            // Now and then a piece many times over, as hostile pages repeat one opener.
            int times = rng() % 8 == 0 ? 1 + static_cast<int>(rng() % 2000) : 1;
            for (int i = 0; i < times && page.size() < kSize; ++i) page += piece;
        }
        page.resize(kSize);
        SCOPED_TRACE(round);
        Check(page);
    }
}

}  // namespace
}  // namespace orvik
