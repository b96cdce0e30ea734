/*
 * Checks how the level-one generator cuts a page into typed tokens: 1 for plain text, 2 for an
 * opener or a separator between statements, 3 for a statement's body and 4 for a closer. Pieces
 * registers handlers on a generator, draws tokens until none are left and turns them into pairs of
 * type and text, which the two table-driven suites hold against expected lists. Further tests
 * cover the error for a comment that never ends, the lookup of identifiers, and the order in which
 * handlers are added and removed and the lookup table is built.
 */
#include "compiler/PLevelOneGenerator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/OrvikPage.h"
#include "compiler/PTokenHandlers.h"

namespace orvik {
namespace {

struct Piece {
    int type;
    std::string text;
    // Lets EXPECT_EQ compare whole lists. The text must agree byte for byte, so a space that lands
    // in the neighbouring token is a failure.
    bool operator==(Piece const& o) const { return type == o.type && text == o.text; }
};

// gtest prints pieces through this when lists differ; the quotes make an empty text or a trailing
// space visible.
std::ostream& operator<<(std::ostream& os, Piece const& p) {
    return os << "{" << p.type << ",'" << p.text << "'}";
}

// The no-process handlers go in ahead of the bracket handler because their identifiers also begin
// with "[" and the lookup takes the first one registered. The other way round, "[noprocess]" would
// open an ordinary bracket.
void AddStandardHandlers(PLevelOneGenerator& gen) {
    (new PScriptBlockTokenHandler)->AddToGenerator(gen);
    gen.AddHandler(new PNoProcessTokenHandler);
    gen.AddHandler(new PNoProcessEndTokenHandler);
    gen.AddHandler(new PBracketTokenHandler);
    gen.AddHandler(new PCommentTokenHandler);
    gen.AddHandler(new PODMLTagTokenHandler);
    gen.AddHandler(new PODMLTagEndTokenHandler);
    // Comes last, as the table answers with positions in the order of registration and so depends
    // on the full set of handlers.
    gen.InitTokenLookupTable();
}

// All level-one pieces of `text`, the trailing empty text token left out.
std::vector<Piece> Pieces(std::string const& text,
                          void (*addHandlers)(PLevelOneGenerator&) = AddStandardHandlers) {
    // Spans the whole text with an exclusive end, so the start of each token drawn from it indexes
    // text directly.
    PToken src{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    PLevelOneGenerator gen(src);
    addHandlers(gen);
    std::vector<Piece> out;
    // Turns a generator that stops advancing into a failed comparison instead of a hung test.
    int guard = 0;
    while (gen.HasMore() && ++guard < 1000) {
        PToken t = gen.GetNext();
        out.push_back({t.type, std::string(text, t.start, t.Length())});
    }
    // Looks at the last piece alone, so empty text tokens elsewhere stay and belong in the
    // expected lists. For "[x]" the {1, ""} before the bracket is kept, while one after "]" is
    // dropped.
    if (!out.empty() && out.back().type == 1 && out.back().text.empty()) out.pop_back();
    return out;
}

TEST(PLevelOneGenerator, EmptySourceHasNothing) {
    std::string text;
    PToken src{text.c_str(), 0, 0, 0, 0};
    PLevelOneGenerator gen(src);
    AddStandardHandlers(gen);
    EXPECT_FALSE(gen.HasMore());
    // Drawing a token past the end is allowed and gives an empty text token, not an error.
    PToken t = gen.GetNext();
    EXPECT_EQ(t.type, 1);
    EXPECT_EQ(t.Length(), 0);
}

// A "<" opens nothing unless a registered identifier starts there, so the markup stays in one
// token.
TEST(PLevelOneGenerator, PlainTextIsOneToken) {
    EXPECT_EQ(Pieces("<p>hello</p>"), (std::vector<Piece>{{1, "<p>hello</p>"}}));
}

struct StreamCase {
    // Also becomes the suffix of the test's name, so it must be unique within the suite and keep
    // to letters and digits.
    char const* name;
    std::string text;
    std::vector<Piece> pieces;
};

// Without this, gtest would show the parameter as a dump of its raw bytes.
void PrintTo(StreamCase const& c, std::ostream* os) {
    *os << c.name;
}

class TokenStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TokenStream, Pieces) {
    EXPECT_EQ(Pieces(GetParam().text), GetParam().pieces);
}

// In the first case, "a[x; y]b" gives text "a", opener "[", body "x", separator "; " with the
// space that follows it, body "y", closer "]" and text "b". Separators and closers count only
// outside strings and comments. The no-process tags leave no token with their own text, while what
// they enclose comes out as text, brackets included. Literals with \xD2 or \xD3 before an "a" are
// written in two parts because a hex escape takes in every hex digit after it, and "a" is one.
INSTANTIATE_TEST_SUITE_P(
    Constructs, TokenStream,
    ::testing::Values(
        StreamCase{"TwoStatementsInOneBracket",
                   "a[x; y]b",
                   {{1, "a"}, {2, "["}, {3, "x"}, {2, "; "}, {3, "y"}, {4, "]"}, {1, "b"}}},
        StreamCase{"BracketAtStartGivesEmptyTextFirst", "[x]", {{1, ""}, {2, "["}, {3, "x"}, {4, "]"}}},
        StreamCase{"EmptyBracket", "[]", {{1, ""}, {2, "["}, {3, ""}, {4, "]"}}},
        StreamCase{"QuotedSeparatorsStayInTheBody",
                   "[';]' + \"a;b\"]",
                   {{1, ""}, {2, "["}, {3, "';]' + \"a;b\""}, {4, "]"}}},
        StreamCase{"BraceBlockEndingInAString", "[{'a'}]", {{1, ""}, {2, "["}, {3, "{'a'}"}, {4, "]"}}},
        StreamCase{"CurlyQuotes",
                   "[\xD2"
                   "a]\xD3]",
                   {{1, ""},
                    {2, "["},
                    {3,
                     "\xD2"
                     "a]\xD3"},
                    {4, "]"}}},
        StreamCase{"CurlyCloserOnlyClosesItself",
                   "[\xD3"
                   "a\xD2]\xD3]",
                   {{1, ""},
                    {2, "["},
                    {3,
                     "\xD3"
                     "a\xD2]\xD3"},
                    {4, "]"}}},
        StreamCase{"BlockCommentWithLoneStar", "[/* a * b */ x]", {{1, ""}, {2, "["}, {3, "x"}, {4, "]"}}},
        StreamCase{
            "LineCommentDropsTheTextBeforeIt", "[x // note\n]", {{1, ""}, {2, "["}, {3, ""}, {4, "]"}}},
        StreamCase{"ScriptBlockTwoStatements",
                   "<?orvikscript a; b ?>t",
                   {{1, ""}, {2, "<?orvikscript "}, {3, "a"}, {2, "; "}, {3, "b "}, {4, "?>"}, {1, "t"}}},
        StreamCase{"ScriptBlockEmpty", "<?ORVIKSCRIPT   ?>", {{1, ""}, {2, "<?ORVIKSCRIPT   "}, {4, "?>"}}},
        StreamCase{
            "ScriptBlockEmptyStatement",
            "<?orvikscript a;; b?>",
            {{1, ""}, {2, "<?orvikscript "}, {3, "a"}, {2, ";"}, {3, ""}, {2, "; "}, {3, "b"}, {4, "?>"}}},
        StreamCase{"ScriptBlockCommentsStayInTheBody",
                   "<?orvikscript a /* ?> */ ?>",
                   {{1, ""}, {2, "<?orvikscript "}, {3, "a /* ?> */ "}, {4, "?>"}}},
        StreamCase{"HtmlCommentIsText", "x<!-- [a] -->y", {{1, "x"}, {1, "<!-- [a] -->"}, {1, "y"}}},
        StreamCase{"NoProcessInMixedCase",
                   "a[NoProcess][b][/NOPROCESS]c",
                   {{1, "a"}, {1, "[b]"}, {1, ""}, {1, ""}, {1, "c"}}},
        StreamCase{"StrayNoProcessEnd", "a[/noprocess]b", {{1, "a"}, {1, ""}, {1, "b"}}},
        StreamCase{"MarkupTagAndEndTag",
                   "<odml expr=\"loop: 2\">x</ODML>",
                   {{1, ""},
                    {2, "<odml expr=\""},
                    {3, "loop: 2"},
                    {4, "\">"},
                    {1, "x"},
                    {2, "<"},
                    {3, "/ODML"},
                    {4, ">"}}},
        StreamCase{"MarkupTagEscapedQuote",
                   "<ODML x='a\\'b'>",
                   {{1, ""}, {2, "<ODML x='"}, {3, "a\\'b"}, {4, "'>"}}},
        StreamCase{"HighBytesNeverOpen", "\xC3[x]", {{1, "\xC3"}, {2, "["}, {3, "x"}, {4, "]"}}},
        // Many "<" that open nothing, in one sixteen bytes and across them, before and after a construct.
        StreamCase{"ConstructAmongMarkup",
                   "<p><b>x</b><i>[y]</i> <u>a</u> <s>b</s> <q>[z]</q>",
                   {{1, "<p><b>x</b><i>"},
                    {2, "["},
                    {3, "y"},
                    {4, "]"},
                    {1, "</i> <u>a</u> <s>b</s> <q>"},
                    {2, "["},
                    {3, "z"},
                    {4, "]"},
                    {1, "</q>"}}}),
    [](auto const& info) { return std::string(info.param.name); });

struct UnterminatedCase {
    char const* name;
    std::string text;
    std::vector<Piece> pieces;
};

void PrintTo(UnterminatedCase const& c, std::ostream* os) {
    *os << c.name;
}

class Unterminated : public ::testing::TestWithParam<UnterminatedCase> {};

// A missing closer must not throw here: Pieces has no catch, so an exception would fail the test.
// The opener still comes out as type 2, and an unfinished body as type 1 instead of 3.
TEST_P(Unterminated, FallsBackToText) {
    EXPECT_EQ(Pieces(GetParam().text), GetParam().pieces);
}

// A body counts as soon as its own end is found. In "[b;" the separator finishes "b", which is
// type 3 although no "]" follows; in "a[b c" nothing ends the body, so "b c" is type 1. A list
// that ends in a type 2 piece does not tell whether an empty text token came after it, because
// Pieces would have removed it.
INSTANTIATE_TEST_SUITE_P(
    Constructs, Unterminated,
    ::testing::Values(
        UnterminatedCase{"Bracket", "a[b c", {{1, "a"}, {2, "["}, {1, "b c"}}},
        UnterminatedCase{"BracketAfterSeparator", "[b;", {{1, ""}, {2, "["}, {3, "b"}, {2, ";"}}},
        UnterminatedCase{"ScriptBlock", "<?orvikscript a", {{1, ""}, {2, "<?orvikscript "}, {1, "a"}}},
        UnterminatedCase{"ScriptBlockAtTheEnd", "<?orvikscript ", {{1, ""}, {2, "<?orvikscript "}}},
        UnterminatedCase{"ScriptBlockLineComment",
                         "<?orvikscript a // x",
                         {{1, ""}, {2, "<?orvikscript "}, {1, "a // x"}}},
        UnterminatedCase{"MarkupTagWithoutQuote", "<ODML x", {{1, ""}, {2, "<ODML x"}}},
        UnterminatedCase{"MarkupTagWithoutEndQuote", "<ODML 'x", {{1, ""}, {2, "<ODML '"}, {1, "x"}}},
        UnterminatedCase{
            "MarkupTagWithoutClosingByte", "<ODML 'x' ", {{1, ""}, {2, "<ODML '"}, {3, "x"}, {2, "' "}}},
        UnterminatedCase{"EndTag", "</ODML x", {{1, ""}, {2, "<"}, {1, "/ODML x"}}}),
    [](auto const& info) { return std::string(info.param.name); });

// Inside a bracket a comment that never ends throws, whereas the script block with "// x" above
// falls back to text. The message quotes the text from the start of the statement, and the
// expected position equals the zero-based offset of that start: 1 for the "a" after "[", 2 for the
// "a" after a line break and "[".
TEST(PLevelOneGenerator, UnterminatedCommentInBracketIsASyntaxError) {
    struct Case {
        std::string text;
        char const* message;
    } cases[] = {
        {"[a // x",
         "Expected: a tag name but got: \"a // x\".\r\n at: Unterminated // comment on line 1 at position "
         "1."},
        {"\n[a /* x",
         "Expected: a tag name but got: \"a /* x\".\r\n at: Unterminated /* comment on line 2 at position "
         "2."},
    };
    for (auto const& c : cases) {
        PToken src{c.text.c_str(), 0, static_cast<int>(c.text.size()), 0, 0};
        PLevelOneGenerator gen(src);
        AddStandardHandlers(gen);
        std::string message;
        // The try sits inside the loop, so the generator is used again after the throw and must
        // still reach its end. If it stayed on the same spot, guard would reach 100 and fail the
        // check after the loop.
        int guard = 0;
        while (gen.HasMore() && ++guard < 100) {
            try {
                gen.GetNext();
            } catch (OrvikPage::TagSyntaxException const& e) {
                EXPECT_TRUE(message.empty()) << "only one error";
                message = e.Message();
                EXPECT_EQ(e.Code(), -9951);
            }
        }
        EXPECT_LT(guard, 100);
        EXPECT_EQ(message, c.message);
    }
}

// FindEntry gives the index of an identifier in the constructor's list, or -1. "[NOprocess]"
// matches entries 0 and 1 and gets the lower; "[noproces" lacks the last two bytes of entry 0 and
// so matches just "[".
TEST(PLevelOneGenerator, LookupMatchesAsciiWithoutCaseAndFirstRegisteredWins) {
    PLevelOneGenerator::PTokenLookupTable table({"[noprocess]", "[", "\xC4x"});
    EXPECT_EQ(table.FindEntry("[NOprocess]"), 0);
    EXPECT_EQ(table.FindEntry("[noproces"), 1);
    EXPECT_EQ(table.FindEntry("[x"), 1);
    EXPECT_EQ(table.FindEntry("\xC4x"), 2);
    // 0xE4 is 0xC4 plus 0x20, the step between the two cases of an ASCII letter, so folding case
    // on every byte would find entry 2 here.
    EXPECT_EQ(table.FindEntry("\xE4x"), -1);  // bytes of 128 and above compare exactly
    EXPECT_EQ(table.FindEntry("y"), -1);
}

// The table is kept per thread: a generator with other identifiers, here the same two in the other
// order, must not get the last one's.
TEST(PLevelOneGenerator, GeneratorsWithOtherHandlersOnOneThreadEachFindTheirOwn) {
    std::string const text = "a[b]<!--[c]-->";
    std::vector<Piece> const pieces{{1, "a"}, {2, "["}, {3, "b"}, {4, "]"}, {1, ""}, {1, "<!--[c]-->"}};
    // Captures nothing, so that it converts to the plain function pointer Pieces takes.
    auto const bracketFirst = [](PLevelOneGenerator& gen) {
        gen.AddHandler(new PBracketTokenHandler);
        gen.AddHandler(new PCommentTokenHandler);
        gen.InitTokenLookupTable();
    };
    auto const commentFirst = [](PLevelOneGenerator& gen) {
        gen.AddHandler(new PCommentTokenHandler);
        gen.AddHandler(new PBracketTokenHandler);
        gen.InitTokenLookupTable();
    };
    // The second round runs bracketFirst straight after commentFirst, so each order follows the
    // other on this thread. Index 0 means "[" in one and "<!--" in the other, and a stale table
    // would pick the wrong handler.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Pieces(text, bracketFirst), pieces);
        EXPECT_EQ(Pieces(text, commentFirst), pieces);
    }
}

// Handlers can be removed before InitTokenLookupTable or after DisposeTokenLookupTable; in
// between, the call throws.
TEST(PLevelOneGenerator, RemoveHandlerRefusedOnceTheTableExists) {
    std::string text = "[a]";
    PToken src{text.c_str(), 0, 3, 0, 0};
    PLevelOneGenerator gen(src);
    gen.AddHandler(new PBracketTokenHandler);
    gen.AddHandler(new PCommentTokenHandler);
    gen.RemoveHandlerMatching("<!--");
    gen.InitTokenLookupTable();
    try {
        gen.RemoveHandlerMatching("[");
        FAIL() << "expected osException";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), -10000);
        EXPECT_STREQ(
            e.Message(),
            "PTokenGenerator::RemoveHandlerMatching - Can't remove a TokenHandler while the token lookup "
            "table is initialized.");
    }
    gen.DisposeTokenLookupTable();
    gen.RemoveHandlerMatching("[");
    gen.InitTokenLookupTable();
    // With both handlers gone no identifier is left to match, so "[a]" comes out as one text token
    // of length 3.
    PToken t = gen.GetNext();
    EXPECT_EQ(t.type, 1);
    EXPECT_EQ(t.Length(), 3);
}

}  // namespace
}  // namespace orvik
