// Replays the compiler fuzz target's corpus, and inputs that push the compiler's limits, through the
// same checks the fuzz target applies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace orvik
