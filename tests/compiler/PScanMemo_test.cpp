// The remembered scans of the construct handlers answer exactly what the plain scans answer, for
// every start and in any order, so remembering changes nothing but the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "compiler/PTokenHandlers.h"
#include "compiler/support/Compile.h"

namespace orvik {
namespace {

// Texts over the bytes the scanners react to, in runs so that openers and closers pair up at times.
std::string RandomText(std::mt19937& rng, int length) {
    static char const* const pieces[] = {"[",
                                         "]",
                                         ";",
                                         "{",
                                         "}",
                                         "\"",
                                         "'",
                                         "\\",
                                         "/",
                                         "*",
                                         "//",
                                         "/*",
                                         "*/",
                                         "\n",
                                         "\r",
                                         " ",
                                         "?>",
                                         "<",
                                         ">",
                                         "a",
                                         "\xD2",
                                         "\xD3",
                                         "<?orvikscript",
                                         "</ODML",
                                         "<ODML",
                                         "x y"};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::string text;
    while (static_cast<int>(text.size()) < length) text += pieces[pick(rng)];
    return text;
}

void ExpectSameScans(std::string const& text, std::mt19937& rng) {
    char const* t = text.c_str();
    int const n = static_cast<int>(text.size());
    std::vector<int> starts;
    for (int i = 0; i <= n; ++i) starts.push_back(i);
    // Forward first (as the tokenizer goes), then all again in a random order.
    std::vector<int> order = starts;
    std::shuffle(starts.begin(), starts.end(), rng);
    order.insert(order.end(), starts.begin(), starts.end());
    // One memo per construct, as each handler keeps its own; the scans inside statements are shared.
    PScanMemo memo(t), script(t);
    for (int s : order) {
        SCOPED_TRACE(testing::Message() << "start " << s << " of \"" << text << "\"");
        PStatementScan plain = ScanBracketStatement(t, s, nullptr);
        PStatementScan kept = ScanBracketStatement(t, s, &memo);
        EXPECT_EQ(kept.end, plain.end);
        EXPECT_EQ(kept.kind, plain.kind);
        EXPECT_EQ(kept.start, plain.start);
        plain = ScanScriptStatement(t, s, nullptr);
        kept = ScanScriptStatement(t, s, &script);
        EXPECT_EQ(kept.end, plain.end);
        EXPECT_EQ(kept.kind, plain.kind);
        EXPECT_EQ(kept.start, plain.start);

        int block = s, keptBlock = s;
        EXPECT_EQ(memo.MovePastBlock(keptBlock), MovePastBlock(t, block));
        EXPECT_EQ(keptBlock, block);
        unsigned char c = static_cast<unsigned char>(t[s]);
        if (IsQuote(c, 0)) {
            EXPECT_EQ(memo.SkipQuotedString(s), SkipQuotedString(t, s));
        }
        int line = s, comment = s, tag = s;
        while (t[line] && t[line] != '\r' && t[line] != '\n') ++line;
        while (t[comment] && !(t[comment] == '*' && t[comment + 1] == '/')) ++comment;
        while (t[tag] && t[tag] != '>') ++tag;
        EXPECT_EQ(memo.LineCommentEnd(s), line);
        EXPECT_EQ(memo.BlockCommentEnd(s), comment);
        EXPECT_EQ(memo.TagEnd(s), tag);
        for (unsigned char open : {0x22, 0x27, 0xD2, 0xD3}) {
            // The plain form: the markup tag's expression scan.
            int pos = s;
            char const* p = t + s;
            while (*p) {
                if (IsTerm(p, pos, open)) break;
                if (*p == 0) break;
                ++p;
                ++pos;
            }
            bool closed = false;
            EXPECT_EQ(memo.QuoteBody(s, open, closed), pos) << static_cast<int>(open);
            EXPECT_EQ(closed, *p != 0) << static_cast<int>(open);
        }
    }
}

TEST(PScanMemo, RememberedScansAnswerWhatPlainScansAnswer) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) ExpectSameScans(RandomText(rng, 1 + round % 60), rng);
    // Texts where every opener lacks its closer.
    std::mt19937 again(5);
    for (std::string unit :
         {"[", "['", "[{", "[(", "[\"a", "[\\\"", "[{\"", "x\n[//", "<?orvikscript//", "{{}"}) {
        std::string text;
        for (int i = 0; i < 40; ++i) text += unit;
        ExpectSameScans(text, again);
    }
}

// Pages whose openers find no closer compile as they did when every opener scanned to the end
// again: the same errors in the same places.
TEST(PScanMemo, UnclosedOpenersGiveTheSameErrorsAsBefore) {
    auto errors = [](char const* got, std::vector<int> positions) {
        std::string text;
        for (int p : positions) {
            if (!text.empty()) text += "\r\n";
            text += std::string("Expected: a tag name but got: \"") + got +
                    "\".\r\n at: t.page on line 1 at position " + std::to_string(p) + ".";
        }
        return text;
    };
    auto repeat = [](std::string const& unit, int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += unit;
        return text;
    };
    struct Case {
        std::string text, errors;
    } const cases[] = {
        {repeat("[", 3), errors("", {1, 2, 3})},
        {repeat("[\"a", 2), errors("\"a", {1, 4})},
        {repeat("['", 5), errors("'", {1, 3, 5, 7, 9})},
        {repeat("[{", 4), errors("{", {1, 3, 5, 7})},
        {repeat("<?orvikscript", 3), errors("", {13, 26, 39})},
        {repeat("<?orvikscript//", 3), errors("//", {13, 28, 43})},
        {repeat("</ODML", 3), errors("/ODML", {1, 7, 13})},
        {repeat("<ODML\xD2", 2), errors("", {6, 12})},
        {repeat("[//", 3),
         "Expected: a tag name but got: \"//[//[//\".\r\n at: Unterminated // comment on line 1 at position "
         "1."},
        {"['[' ]x", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        test::Compiled got = test::Compile(c.text, 0, "t.page");
        EXPECT_EQ(got.result, c.errors.empty() ? 0 : -9951);
        EXPECT_EQ(got.errors, c.errors);
    }
}

}  // namespace
}  // namespace orvik
