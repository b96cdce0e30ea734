/*
 * Checks how the level-two lexer splits the body of a statement into tokens and how operator
 * tokens map to numeric codes. Lex draws tokens one at a time and LexAll takes them in one
 * AppendAll call; the table of bodies holds both to the same expected list. Both helpers place the
 * body inside a longer text, which shows whether the lexer keeps to the offsets it was given.
 * Further tests cover comments cut off by the end of the body, bodies with nothing but comments,
 * and rereading after Reset.
 */
#include "compiler/PLevelTwoGenerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/OrvikPage.h"

namespace orvik {
namespace {

struct Lexeme {
    int type;
    std::string text;
    bool operator==(Lexeme const& o) const { return type == o.type && text == o.text; }
};

// The quotes keep the empty text of an end token visible in a failure message.
std::ostream& operator<<(std::ostream& os, Lexeme const& l) {
    return os << "{" << l.type << ",'" << l.text << "'}";
}

// Lexes `body`, which stands inside a larger page text between `before` and `after`.
std::vector<Lexeme> Lex(std::string const& body, std::string const& before = "[",
                        std::string const& after = "]") {
    std::string text = before + body + after;
    // Offsets count from the start of the whole text, not of the body: with "[" before it, "a+b"
    // runs from 1 to 4. The tokens' own offsets are of the same kind, so they index text too.
    PToken b{text.c_str(), static_cast<int>(before.size()), static_cast<int>(before.size() + body.size()), 3,
             0};
    PStandardLevelTwoGenerator lexer(b);
    std::vector<Lexeme> out;
    while (lexer.HasMore()) {
        PToken t = lexer.GetNext();
        out.push_back({t.type, std::string(text, t.start, t.Length())});
        // Stops a lexer that never runs out; the list then differs from the expected one.
        if (out.size() > 100) break;
    }
    return out;
}

// The same through AppendAll, the way the compiler reads a body.
std::vector<Lexeme> LexAll(std::string const& body, std::string const& before = "[",
                           std::string const& after = "]") {
    std::string text = before + body + after;
    PToken b{text.c_str(), static_cast<int>(before.size()), static_cast<int>(before.size() + body.size()), 3,
             0};
    PStandardLevelTwoGenerator lexer(b);
    std::vector<PToken> tokens{PToken{}};  // appended after what is there
    lexer.AppendAll(tokens);
    std::vector<Lexeme> out;
    // Starts at 1 to leave out the token that was in the vector before the call.
    for (std::size_t i = 1; i < tokens.size(); ++i)
        out.push_back({tokens[i].type, std::string(text, tokens[i].start, tokens[i].Length())});
    // AppendAll must use up the body, leaving nothing for a later GetNext.
    EXPECT_FALSE(lexer.HasMore());
    return out;
}

struct LexCase {
    char const* name;
    std::string body;
    std::vector<Lexeme> lexemes;
};

void PrintTo(LexCase const& c, std::ostream* os) {
    *os << c.name;
}

class Lexer : public ::testing::TestWithParam<LexCase> {};

// One expected list serves both ways of reading, so a difference between GetNext and AppendAll
// fails the case. Bodies of comments alone, where the two do differ, have a test of their own
// below.
TEST_P(Lexer, Tokens) {
    EXPECT_EQ(Lex(GetParam().body), GetParam().lexemes);
    EXPECT_EQ(LexAll(GetParam().body), GetParam().lexemes);
}

// Neighbouring bytes decide a token's type. In "a -b" the dash begins the keyword "-b" of type 2,
// but in "a -1" a digit follows, so "-" is an operator of type 10 and "1" a word of type 1. A
// slash belongs to the name at the start of the body or after ";", and is an operator after "a". A
// lone "=" is type 5, while "==" and ":=" are type 10. "!>>" is one operator, whereas "!>" comes
// out as "!" and ">". Strings lose their quotes and share type 2 with keywords.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Lexer,
    ::testing::Values(
        LexCase{"NamesAroundPlus", "a+b", {{1, "a"}, {10, "+"}, {1, "b"}}},
        LexCase{"SpacesAroundPlus", "a  +  b", {{1, "a"}, {10, "+"}, {1, "b"}}},
        LexCase{"SpacesInsideAWord", "else if x", {{1, "else if x"}}},
        LexCase{"KeywordAfterName", "a -b", {{1, "a"}, {2, "-b"}}},
        LexCase{"MinusBeforeDigit", "a -1", {{1, "a"}, {10, "-"}, {1, "1"}}},
        LexCase{"TagWithColonAndString", "tag: 'x y'", {{1, "tag"}, {4, ":"}, {2, "x y"}}},
        LexCase{"VariableAssignment", "$x = 1", {{10, "$"}, {1, "x"}, {5, "="}, {1, "1"}}},
        LexCase{"VariableComparison", "$x == 1", {{10, "$"}, {1, "x"}, {10, "=="}, {1, "1"}}},
        LexCase{"StrictOperators", "a===b!==c", {{1, "a"}, {10, "==="}, {1, "b"}, {10, "!=="}, {1, "c"}}},
        LexCase{"NotContainsAndNotGreater",
                "a!>>b!>c",
                {{1, "a"}, {10, "!>>"}, {1, "b"}, {10, "!"}, {10, ">"}, {1, "c"}}},
        LexCase{"SlashNameAtStatementStart", "/if", {{1, "/if"}}},
        LexCase{"SlashAfterAToken", "a/b", {{1, "a"}, {10, "/"}, {1, "b"}}},
        LexCase{"SlashAfterSemicolon", "a;/b", {{1, "a"}, {11, ";"}, {1, "/b"}}},
        LexCase{"CurlyQuotes",
                "\xD2"
                "a b\xD3",
                {{2, "a b"}}},
        LexCase{"EscapesStayAsWritten", "'a\\'b'", {{2, "a\\'b"}}},
        LexCase{"KeywordEqualsString", "-name='v'", {{2, "-name"}, {5, "="}, {2, "v"}}},
        LexCase{"Punctuation",
                "f(a,{b}):=c",
                {{1, "f"},
                 {6, "("},
                 {1, "a"},
                 {3, ","},
                 {8, "{"},
                 {1, "b"},
                 {9, "}"},
                 {7, ")"},
                 {10, ":="},
                 {1, "c"}}},
        LexCase{"TwoByteOperators",
                "a+=b->c>>d<=e>=f&&g||h",
                {{1, "a"},
                 {10, "+="},
                 {1, "b"},
                 {10, "->"},
                 {1, "c"},
                 {10, ">>"},
                 {1, "d"},
                 {10, "<="},
                 {1, "e"},
                 {10, ">="},
                 {1, "f"},
                 {10, "&&"},
                 {1, "g"},
                 {10, "||"},
                 {1, "h"}}},
        LexCase{"IncrementsAndCascade", "a++ & --b", {{1, "a"}, {10, "++"}, {10, "&"}, {10, "--"}, {1, "b"}}},
        LexCase{"BlockComment", "a /* x */ b", {{1, "a"}, {1, "b"}}},
        LexCase{"LineCommentInside", "{a // x\n b}", {{8, "{"}, {1, "a"}, {1, "b"}, {9, "}"}}},
        LexCase{"CommentAtTheEndGivesAnEndToken", "a /* x */", {{1, "a"}, {0, ""}}},
        LexCase{"UnterminatedLiteralDropsTheLastByte", "'abc", {{2, "ab"}}},
        LexCase{"DottedNumber", "1.5*2", {{1, "1.5"}, {10, "*"}, {1, "2"}}}),
    [](auto const& info) { return std::string(info.param.name); });

// Some spellings share a code: "+>" gives 1 like "+", and "*>" gives 4 like "*". Text that is no
// operator gives 0 even in a token of type 10; a single "|" does too, though "||" is 13.
TEST(PLevelTwoGenerator, OpTypes) {
    struct Case {
        char const* text;
        int op;
    } cases[] = {
        {"+", 1},  {"-", 2},   {"/", 3},   {"*", 4},   {"%", 5},    {"==", 6},   {"<", 7},    {">", 8},
        {"<=", 9}, {">=", 10}, {"!=", 11}, {"&&", 12}, {"||", 13},  {"!", 14},   {">>", 15},  {"->", 16},
        {"=", 17}, {"+=", 18}, {"-=", 19}, {"*=", 20}, {"/=", 21},  {"%=", 22},  {"++", 23},  {"--", 25},
        {"$", 27}, {"#", 28},  {"@", 31},  {"\\", 32}, {"===", 33}, {"!==", 34}, {"!>>", 35}, {":=", 36},
        {"&", 37}, {"*>", 4},  {"+>", 1},  {"|", 0},   {":", 0},    {"x", 0},
    };
    for (auto const& c : cases) {
        PToken t{c.text, 0, static_cast<int>(std::string(c.text).size()), 10, 0};
        EXPECT_EQ(PLevelTwoGenerator::GetOpType(t), c.op) << c.text;
    }
}

TEST(PLevelTwoGenerator, CommentsMustEndInsideTheBody) {
    // The page text after the body holds the comment's end; the lexer must not read it.
    for (auto lex : {Lex, LexAll}) {
        for (std::string body : {"{a // x", "a /* x"}) {
            try {
                // All three arguments are given because default arguments do not carry over to a
                // function pointer.
                lex(body, "<ODML '", "\n*/'>");
                FAIL() << body;
            } catch (OrvikPage::TagSyntaxException const& e) {
                EXPECT_NE(std::string(e.Message()).find(" at: THIS IS BAD on line 1"), std::string::npos)
                    << e.Message();
                // Searching backwards from position 0 can match only at the very beginning, so
                // this checks how the detail starts.
                EXPECT_EQ(std::string(e.GetDetail()).rfind("Expected: a tag name but got: \"", 0), 0u);
            }
        }
    }
}

TEST(PLevelTwoGenerator, AppendAllOfOnlyCommentsGivesNothing) {
    // One by one the end token comes first; the compiler takes that as an empty statement.
    EXPECT_EQ(Lex("/* x */ // y\n"), (std::vector<Lexeme>{{0, ""}}));
    EXPECT_TRUE(LexAll("/* x */ // y\n").empty());
    EXPECT_TRUE(LexAll("  ").empty());
}

// In "[a;b]" the body runs from 1 to 4. Two tokens are drawn, "a" and ";", and a plain Reset goes
// back to offset 1, so the next token is "a" again, from 1 to 2.
TEST(PLevelTwoGenerator, ResetRereadsTheBody) {
    std::string text = "[a;b]";
    PToken body{text.c_str(), 1, 4, 3, 0};
    PStandardLevelTwoGenerator lexer(body);
    EXPECT_EQ(lexer.GetNext().type, 1);
    EXPECT_EQ(lexer.GetNext().type, 11);
    lexer.Reset();
    PToken t = lexer.GetNext();
    EXPECT_EQ(t.start, 1);
    EXPECT_EQ(t.end, 2);
    // Passing a token to Reset moves the same lexer to another body, here just the "b" at offset
    // 3. Once that is read, GetNext gives a type 0 token instead of an error.
    PToken other{text.c_str(), 3, 4, 3, 0};
    lexer.Reset(other);
    t = lexer.GetNext();
    EXPECT_EQ(std::string(text, t.start, t.Length()), "b");
    EXPECT_FALSE(lexer.HasMore());
    EXPECT_EQ(lexer.GetNext().type, 0);
}

}  // namespace
}  // namespace orvik
