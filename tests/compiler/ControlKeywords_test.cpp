// The control-keyword table against the compiler's dispatch and the fuzz dictionary.
#include "compiler/ControlKeywords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "compiler/support/Compile.h"

namespace orvik {
namespace {

// The path starts from __FILE__, so the dictionary is located relative to this source and not to
// the working directory, provided the compiler was given an absolute path. A dictionary that
// cannot be opened yields an empty set, which the caller's ASSERT_FALSE turns into a failure.
std::set<std::string> DictionaryWords() {
    std::filesystem::path dict = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/compiler.dict";
    std::ifstream in(dict);
    std::set<std::string> words;
    std::string line;
    while (std::getline(in, line)) {
        // The size test comes first because front() and back() must not be called on an empty
        // line; it also drops a lone quote.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        words.insert(line.substr(1, line.size() - 2));
    }
    return words;
}

TEST(ControlKeywords, FuzzDictionaryHoldsEveryOpenerAndCloser) {
    std::set<std::string> const words = DictionaryWords();
    ASSERT_FALSE(words.empty());
    for (opControlKeyword const& row : kControlKeywords) {
        std::string const word = row.word;
        // An opener may be listed with its colon, so "if:" covers "if"; a closer has to match
        // exactly, as "/if".
        EXPECT_TRUE(words.count(word) || words.count(word + ":")) << word;
        if (row.close != opControlClose::kNone) {
            EXPECT_TRUE(words.count("/" + word)) << word;
        }
    }
}

TEST(ControlKeywords, LookupIsExactAndIgnoresLetterCase) {
    // ASSERT ends the test on null, before the next line dereferences the same lookup.
    ASSERT_NE(opFindControlKeyword("If", 2), nullptr);
    EXPECT_EQ(opFindControlKeyword("If", 2)->open, opControlOpen::kIf);
    EXPECT_EQ(opFindControlKeyword("ELSE IF", 7)->open, opControlOpen::kElse);
    EXPECT_EQ(opFindControlKeyword("handle_error", 12)->close, opControlClose::kHandle);
    EXPECT_EQ(opFindControlKeyword("iff", 3), nullptr);
    EXPECT_EQ(opFindControlKeyword("i", 1), nullptr);
    EXPECT_EQ(opFindControlKeyword("", 0), nullptr);
}

TEST(ControlKeywords, EveryWordWithACloserCompilesAsAStructure) {
    // A "/word" that the table gives no closer falls through to the container-tag closer, so a
    // closer row that the dispatch dropped would leave its structure open.
    for (opControlKeyword const& row : kControlKeywords) {
        if (row.close == opControlClose::kNone) continue;
        std::string const word = row.word;
        std::map<std::string, std::string> const heads = {
            {"loop", "loop: 1"},
            {"iterate", "iterate: $a, $v"},
            {"define_tag", "define_tag: 't'"},
            {"define_type", "define_type: 't'"},
            {"protect", "protect"},
            {"handle", "handle"},
            {"handle_error", "handle_error"},
            {"encode_set", "encode_set: -encodeNone"},
        };
        auto head = heads.find(word);
        // A word missing from heads gets a plain condition, so "if" is compiled as "[if:
        // true]x[/if]". A new row with a closer whose opener takes other parameters needs its own
        // entry there.
        std::string const open = head != heads.end() ? head->second : word + ": true";
        test::Compiled c = test::Compile("[" + open + "]x[/" + word + "]");
        EXPECT_EQ(c.result, 0) << word << ": " << c.errors;
    }
}

}  // namespace
}  // namespace orvik
