// The driver over page text: plain text, constructs, source character set, debug offsets, syntax errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"
#include "compiler/support/Compile.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik::test {
namespace {

// The three code bytes are 07 for bc_pushconst1, 00 for the constant's index and 01 for bc_output.
// The expected string is given its length, because the zero index byte would otherwise end it.
TEST(StatementCompiler, PlainTextIsOneConstantAndOneOutput) {
    Compiled c = Compile("<p>hello</p>");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.listing, "0 bc_pushconst1 '<p>hello</p>' # 0\n2 bc_output\n");
    EXPECT_EQ(c.code, std::string("\x07\x00\x01", 3));
}

// An empty text is dropped, not pushed and put out as an empty string constant.
TEST(StatementCompiler, EmptyTextCompilesToNothing) {
    Compiled c = Compile("");
    EXPECT_EQ(c.result, 0);
    EXPECT_TRUE(c.code.empty());
    EXPECT_TRUE(c.constants.empty());
}

// Each run of text and each statement ends in its own bc_output, also the two statements of one
// script block. The HTML comment and the noprocess body become text, so the brackets in them are
// not compiled. Offsets follow from the instruction lengths: bc_pushconst1 takes 2 bytes,
// bc_pushpagevar 1 and bc_lsave2 3, which puts the output of $x at 3 + 2 + 1 + 3 = 9.
TEST(StatementCompiler, TextAndConstructsInTurn) {
    Compiled c = Compile("a[$x]b<?orvikscript 'c'; 'd' ?><!-- [e] -->[noprocess][f][/noprocess]");
    EXPECT_EQ(c.result, 0) << c.errors;
    EXPECT_EQ(
        c.listing,
        "0 bc_pushconst1 'a' # 0\n2 bc_output\n3 bc_pushconst1 'x' # 1\n5 bc_pushpagevar\n6 bc_lsave2 0\n"
        "9 bc_output\n10 bc_pushconst1 'b' # 2\n12 bc_output\n13 bc_pushconst1 'c' # 3\n15 bc_output\n"
        "16 bc_pushconst1 'd' # 4\n18 bc_output\n19 bc_pushconst1 '<!-- [e] -->' # 5\n21 bc_output\n"
        "22 bc_pushconst1 '[f]' # 6\n24 bc_output\n");
}

// Blanks, semicolons and comments make no statement, so not even a lone bc_output may appear,
// which would have no value to put out.
TEST(StatementCompiler, EmptyConstructsCompileToNothing) {
    for (char const* text : {"[]", "[ ]", "[;]", "<?orvikscript ?>", "<?orvikscript ;; ?>", "[/* only */]"}) {
        Compiled c = Compile(text);
        EXPECT_EQ(c.result, 0) << text << c.errors;
        EXPECT_TRUE(c.code.empty()) << text << c.listing;
    }
}

// The expression is the quoted attribute value, and it compiles to the same instructions as $x in
// brackets.
TEST(StatementCompiler, MarkupTagCompilesItsExpression) {
    Compiled c = Compile("<ODML expr=\"$x\">");
    EXPECT_EQ(c.result, 0) << c.errors;
    EXPECT_EQ(c.listing, "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_output\n");
}

TEST(StatementCompiler, SourceCharacterSetComesFromTheByteOrderMark) {
    // "\xC3\xA9" is e-acute in UTF-8, and two characters in ISO-8859-1.
    Compiled utf8 = Compile(
        "\xEF\xBB\xBF"
        "\xC3\xA9['\xC3\xA9']");
    // There is one entry and not two, because the page text and the quoted string decode to the
    // same character and share a constant.
    EXPECT_EQ(utf8.constants, (std::vector<std::string>{"str:\xC3\xA9"}));
    Compiled latin = Compile("\xC3\xA9['\xC3\xA9']");
    // Without the mark each byte is a character: C3 becomes U+00C3, which is C3 83 in UTF-8, and
    // A9 becomes U+00A9, which is C2 A9.
    EXPECT_EQ(latin.constants, (std::vector<std::string>{"str:\xC3\x83\xC2\xA9"}));
    // The mark alone is three bytes of ISO-8859-1 text.
    Compiled markOnly = Compile("\xEF\xBB\xBF");
    EXPECT_EQ(markOnly.constants, (std::vector<std::string>{"str:\xC3\xAF\xC2\xBB\xC2\xBF"}));
}

TEST(StatementCompiler, ByteOrderMarkMovesTheSourceStart) {
    std::string text = "\xEF\xBB\xBFhi";
    OrvikPage page;
    CharBuffer code;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    EXPECT_EQ(page.BuildByteStream(&code, nullptr, &constants, &handlers, "p", source, nullptr, 0), 0);
    // BuildByteStream changes the caller's token: its start has moved past the three bytes of the
    // mark. Code that needs the original start afterwards must keep its own copy.
    EXPECT_EQ(source.start, 3);
}

// Each pair holds a code offset and the source position it came from, counted from 0. In ab[foo]
// the name starts at position 3: its constant is pushed at offset 3, bc_exec is at 5 and bc_output
// at 8. The bc_encode at 6 gets no pair.
TEST(StatementCompiler, DebugOffsetsOnlyWithTheDebugFlag) {
    Compiled plain = Compile("ab[foo]", 0);
    EXPECT_TRUE(plain.debug.empty());
    Compiled debug = Compile("ab[foo]", OrvikPage::kFlagDebug);
    // Text at position 0 is never recorded; the call records its constant, its call and its output.
    EXPECT_EQ(debug.debug, (std::vector<std::pair<int, int>>{{3, 3}, {5, 3}, {8, 3}}));
    EXPECT_EQ(debug.listing,
              "0 bc_pushconst1 'ab' # 0\n2 bc_output\n3 bc_pushconst1 foo # 1\n5 bc_exec\n"
              "6 bc_encode 4\n8 bc_output\n");
}

// Source positions need not rise with the code offsets. The operands at positions 2 and 6 are
// pushed first, at offsets 3 and 5. The operator at offset 7 then points back to 4, and the output
// at 8 to position 2, where the expression starts.
TEST(StatementCompiler, OperatorsRecordTheirPositions) {
    Compiled c = Compile("x[1 + 2]", OrvikPage::kFlagDebug);
    EXPECT_EQ(c.debug, (std::vector<std::pair<int, int>>{{3, 2}, {5, 6}, {7, 4}, {8, 2}}));
}

// The first use looks the variable up by name and saves it in slot 0; later uses push the slot
// with bc_lpush. $A finds the slot of $a, since names match without case, and adds no constant.
// Text between the constructs and the change to a script block do not end the caching.
TEST(StatementCompiler, VariablesStayCachedAcrossStatements) {
    Compiled c = Compile("[$a]x[$A]<?orvikscript $a ?>");
    EXPECT_EQ(c.listing,
              "0 bc_pushconst1 'a' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_output\n"
              "7 bc_pushconst1 'x' # 1\n9 bc_output\n10 bc_lpush 0\n13 bc_output\n14 bc_lpush 0\n"
              "17 bc_output\n");
}

// The first 256 statements take three bytes each, two for the push and one for the output, so the
// statement of constant i starts at byte 3 * i for every i up to 256. From 256 on a statement
// takes four bytes.
TEST(StatementCompiler, ConstantIndexWidths) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "['s" + std::to_string(i) + "']";
    Compiled c = Compile(text + "['s0']");
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(c.constants.size(), 300u);
    // 255 is the last one-byte index; 256 takes two bytes, big-endian; a repeated string is shared.
    auto at = [&](int i) { return static_cast<unsigned char>(c.code[static_cast<std::size_t>(i)]); };
    EXPECT_EQ(at(255 * 3), bc_pushconst1);
    EXPECT_EQ(at(255 * 3 + 1), 255);
    EXPECT_EQ(at(256 * 3), bc_pushconst2);
    EXPECT_EQ(at(256 * 3 + 1), 0x01);
    EXPECT_EQ(at(256 * 3 + 2), 0x00);
    // The closing ['s0'] is again a three-byte statement, since it reuses index 0 although 300
    // constants exist by then.
    std::size_t last = c.code.size() - 3;
    EXPECT_EQ(at(static_cast<int>(last)), bc_pushconst1);
    EXPECT_EQ(at(static_cast<int>(last) + 1), 0);
}

// Only an equal constant of the same type is shared: a decimal's precision is part of it, text is
// compared code unit by code unit, and a keyword stays apart from a quoted string.
TEST(StatementCompiler, EqualConstantsShareOneEntry) {
    struct Case {
        char const* text;
        std::vector<std::string> constants;
        // The braces in the cases fill this string byte by byte, so an index of 0 is kept as a
        // byte; a string literal would end at it.
        std::string pushed;  // the index byte of every push, in order
    } const cases[] = {
        {"[1.5; 1.5; 1.50; 1; 1; 1.0]", {"dec:1.5", "dec:1.50", "int:1", "dec:1.0"}, {0, 0, 1, 2, 2, 3}},
        {"[f('a', 'a', -a, -a, 'A', '-a')]",
         {"key:f", "str:a", "key:-a", "str:A", "str:-a"},
         {0, 1, 1, 2, 2, 3, 4}},
        {"[12; 012; 0xC]", {"int:12"}, {0, 0, 0}},
        // An integer from another spelling first: its decimal word met later finds it.
        {"[0xC; 12; 012; 12; 7; 07; 0x7; 7]", {"int:12", "int:7"}, {0, 0, 0, 0, 1, 1, 1, 1}},
        {"[1.5; 3; 2; 1.5; 0x2; 3; 1.5]", {"dec:1.5", "int:3", "int:2"}, {0, 1, 2, 0, 2, 1, 0}},
        // A literal met again is pushed from the constant its first spelling gave.
        {"[012; 12; 012; 1.50; 1.5; 1.50; 'x'; x; 'x']",
         {"int:12", "dec:1.50", "dec:1.5", "str:x", "key:x"},
         {0, 0, 0, 1, 2, 1, 3, 4, 3}},
        // Page text, names and quoted strings of one text share it, whichever comes first, also
        // when an escape spells it.
        {"a['a']a[$a]x[x]x", {"str:a", "str:x", "key:x"}, {0, 0, 0, 0, 1, 2, 1}},
        {"['a'; $a]a", {"str:a"}, {0, 0, 0}},
        {"A['\\x41']A['\\x42']B", {"str:A", "str:B"}, {0, 0, 0, 1, 1}},
        // Two integers whose hashes fall on one slot of the index and look alike there.
        {"[1; 4191503623896225243; 1; 4191503623896225243]",
         {"int:1", "int:4191503623896225243"},
         {0, 1, 0, 1}},
    };
    for (Case const& k : cases) {
        SCOPED_TRACE(k.text);
        Compiled c = Compile(k.text);
        ASSERT_EQ(c.result, 0) << c.errors;
        EXPECT_EQ(c.constants, k.constants);
        std::string pushed;
        // The walk steps by whole instructions, using the length in opBCNames, so that an operand
        // byte equal to bc_pushconst1 is not taken for an opcode. Looking for the one-byte push is
        // enough here, as no case has more than five constants.
        for (std::size_t at = 0; at < c.code.size();
             at += opBCNames[static_cast<unsigned char>(c.code[at])].length)
            if (static_cast<unsigned char>(c.code[at]) == bc_pushconst1) pushed += c.code[at + 1];
        EXPECT_EQ(pushed, k.pushed);
    }
}

// Thousands of distinct text runs, names, strings and numbers, met again after the compiler's tables
// of them have grown many times over: every one met again pushes the constant it gave the first time,
// in an ISO 8859-1 page and in a UTF-8 one.
TEST(StatementCompiler, ConstantsMetAgainAfterManyOthersAreShared) {
    // Each round adds five new constants: the text run, the keyword, the quoted string, the
    // integer and the decimal. The tag name f is shared by all rounds. Decimals such as 1.1 and
    // 1.10 stay apart because precision counts.
    std::string part;
    for (int i = 0; i < 4000; ++i) {
        std::string const n = std::to_string(i);
        part += "row " + n + "[f(-k" + n + ", 'q" + n + "', " + n + ", 1." + n + ")]";
    }
    for (char const* bom : {"", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(*bom ? "UTF-8" : "ISO 8859-1");
        Compiled once = Compile(bom + part);
        // The part starts with text and ends with a bracket, so putting two together does not
        // merge text runs across the seam, and the second half holds just the constants of the
        // first.
        Compiled twice = Compile(bom + part + part);
        ASSERT_EQ(once.result, 0) << once.errors;
        ASSERT_EQ(twice.result, 0) << twice.errors;
        // Five for each of the 4000 rounds and one for the name f give 20001.
        EXPECT_EQ(once.constants.size(), 5u * 4000 + 1);
        EXPECT_EQ(twice.constants, once.constants);
        // The indexes pushed, in order.
        auto pushes = [](std::string const& code) {
            // Reads the constant indexes back out of the code, whatever their width, so that they
            // can be compared as numbers. Instructions other than the three pushes have width 0
            // and are stepped over.
            std::vector<std::uint32_t> out;
            for (std::size_t at = 0; at < code.size();
                 at += opBCNames[static_cast<unsigned char>(code[at])].length) {
                int const op = static_cast<unsigned char>(code[at]);
                int const width = op == bc_pushconst1   ? 1
                                  : op == bc_pushconst2 ? 2
                                  : op == bc_pushconst4 ? 4
                                                        : 0;
                // The operand is big-endian: the bytes 01 00 give 0, then 1, then 1 << 8 | 0 =
                // 256.
                std::uint32_t index = 0;
                for (int i = 1; i <= width; ++i)
                    index = index << 8 | static_cast<unsigned char>(code[at + i]);
                if (width) out.push_back(index);
            }
            return out;
        };
        std::vector<std::uint32_t> const first = pushes(once.code);
        // The doubled page must push the indexes of the single page twice over. Comparing the
        // constants alone would not show a push that picked the wrong existing entry.
        std::vector<std::uint32_t> expected = first;
        expected.insert(expected.end(), first.begin(), first.end());
        EXPECT_EQ(pushes(twice.code), expected);
    }
}

// Variables get slots in the order they are first met, so $v300 has slot 300, which needs both
// operand bytes.
TEST(StatementCompiler, SlotOperandsAreBigEndian) {
    std::string text;
    for (int i = 0; i <= 300; ++i) text += "[$v" + std::to_string(i) + "]";
    Compiled c = Compile(text + "[$v300]");
    ASSERT_EQ(c.result, 0);
    EXPECT_NE(c.listing.find("bc_lsave2 300\n"), std::string::npos);
    // The last four bytes are the three of bc_lpush and the one of bc_output; 01 2C is 1 * 256 +
    // 44 = 300.
    std::string tail = c.code.substr(c.code.size() - 4);
    EXPECT_EQ(tail, std::string("\x45\x01\x2C\x01", 4));  // bc_lpush 300, bc_output
}

TEST(StatementCompiler, TooManySlotsIsASyntaxError) {
    std::string text;
    text.reserve(70000 * 9);
    // The loop runs up to and including kMaxSlots, so the page uses one variable more than there
    // are slots.
    for (int i = 0; i <= OrvikPage::kMaxSlots; ++i) text += "[$v" + std::to_string(i) + "]";
    Compiled c = Compile(text);
    EXPECT_EQ(c.result, -9951);
    EXPECT_NE(c.errors.find(" at: Too many variables on line 1"), std::string::npos)
        << c.errors.substr(0, 200);
    // One message holds a single line break, before its place. A second break would separate it
    // from a further message, so none may follow the first.
    EXPECT_EQ(c.errors.find("\r\n", c.errors.find("\r\n") + 2), std::string::npos) << "one error only";
}

// The size counts the index bytes without the opcode. There is no three-byte form: 65536 already
// takes four bytes, and the four-byte form ends at 16777215, the largest 24-bit number.
TEST(StatementCompiler, ConstantIndexEncoding) {
    EXPECT_EQ(OrvikPage::GetConstantIndexSize(255), 1);
    EXPECT_EQ(OrvikPage::GetConstantIndexSize(256), 2);
    EXPECT_EQ(OrvikPage::GetConstantIndexSize(65535), 2);
    EXPECT_EQ(OrvikPage::GetConstantIndexSize(65536), 4);
    EXPECT_EQ(OrvikPage::GetConstantIndexSize(16777215), 4);
    EXPECT_EQ(OrvikPage::GetConstantIndexSize(16777216), 8);
    CodeBuffer out;
    OrvikPage::WriteConstantIndex(&out, 0x123456);
    // An index beyond 24 bits appends nothing, so the buffer still holds just the four bytes of
    // the index before it.
    OrvikPage::WriteConstantIndex(&out, 16777216);
    ASSERT_EQ(out.Length(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(out.Bytes()), 4), std::string("\x00\x12\x34\x56", 4));
}

struct ErrorCase {
    // The name becomes the last part of the test's name, so it must be unique in the list and made
    // of letters and digits only.
    char const* name;
    // Backslashes are doubled for C++: \\\\x in a case below is two backslashes and an x in the
    // page.
    std::string source;
    std::string errors;
};

// GoogleTest finds this function through the namespace of ErrorCase and uses it to print a failing
// parameter. Without it the struct would be shown as raw bytes.
void PrintTo(ErrorCase const& c, std::ostream* os) {
    *os << c.name;
}

class SyntaxError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SyntaxError, Message) {
    Compiled c = Compile(GetParam().source);
    EXPECT_EQ(c.result, -9951);
    // A syntax error leaves no code at all, not even for text in front of it, such as the ab of
    // the first case.
    EXPECT_TRUE(c.code.empty());
    EXPECT_EQ(c.errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, SyntaxError,
    ::testing::Values(
        ErrorCase{"UnterminatedBracket", "ab[foo: 1",
                  "Expected: a tag name but got: \"foo: 1\".\r\n at: test.page on line 1 at position 3."},
        ErrorCase{"UnterminatedScriptBlock", "<?orvikscript $x",
                  "Expected: a tag name but got: \"$x\".\r\n at: test.page on line 1 at position 14."},
        ErrorCase{"UnterminatedLineComment", "[a // x",
                  "Expected: a tag name but got: \"a // x\".\r\n at: Unterminated // comment on line 1 at "
                  "position 1."},
        ErrorCase{"UnterminatedBlockComment", "[a /* x",
                  "Expected: a tag name but got: \"a /* x\".\r\n at: Unterminated /* comment on line 1 at "
                  "position 1."},
        ErrorCase{"CommentOutsideTheMarkupExpression", "<ODML '$x // c'>\n*/",
                  "Expected: a tag name but got: \"// c\".\r\n at: THIS IS BAD on line 1 at position 10."},
        ErrorCase{"CommentAtTheEndOfAStatement", "<?orvikscript $x // c\n?>",
                  "Expected: end of tag but got: \"\".\r\n at: test.page on line 2 at position 1."},
        ErrorCase{"EmptyGroup", "[()]",
                  "Expected: a literal value but got: \"(\".\r\n at: test.page on line 1 at position 1."},
        ErrorCase{"StartsWithComma", "[, x]",
                  "Expected: a literal value but got: \",\".\r\n at: test.page on line 1 at position 1."},
        ErrorCase{"StrayComma", "[a, b]",
                  "Expected: end of tag but got: \",\".\r\n at: test.page on line 1 at position 2."},
        ErrorCase{"NumberBeforeAString", "[1 'a']",
                  "Expected: end of tag but got: \"a\".\r\n at: test.page on line 1 at position 4."},
        ErrorCase{"VariableWithoutName", "[$ 'x']",
                  "Expected: a tag name but got: \"$\".\r\n at: test.page on line 1 at position 1."},
        ErrorCase{"OperatorWithoutOperand", "[1 +]",
                  "Expected: a tag name but got: \"\".\r\n at: test.page on line 1 at position 3."},
        ErrorCase{
            "KeywordAfterALiteral", "[foo: 'a' -b]",
            "Expected: a comma or end of tag but got: \"-b\".\r\n at: test.page on line 1 at position 10."},
        ErrorCase{"MissingParenthesis", "[foo(1]",
                  "Expected: closing parenthesis but got: \"1\".\r\n at: test.page on line 1 at position 5."},
        ErrorCase{"MissingBrace", "[foo: {a]",
                  "Expected: a tag name but got: \"foo: {a]\".\r\n at: test.page on line 1 at position 1."},
        ErrorCase{"NamedParameterWithoutValue", "[foo: a = ]",
                  "Expected: end of tag but got: \"=\".\r\n at: test.page on line 1 at position 8."},
        ErrorCase{"EncodingKeywordFollowedByMore", "[foo: -encodeurl 'x']",
                  "Expected: end of tag but got: \"x\".\r\n at: test.page on line 1 at position 18."},
        // After "->" and a backslash only a member's name or string.
        ErrorCase{"MemberReferenceOfAReference", "[$r->\\\\x]",
                  "Expected: a tag name but got: \"\\\".\r\n at: test.page on line 1 at position 6."},
        ErrorCase{"MemberReferenceOfAString", "[$r->\\\\'x']",
                  "Expected: a tag name but got: \"\\\".\r\n at: test.page on line 1 at position 6."},
        ErrorCase{"MemberReferenceOfAGroup", "[r->\\(x)]",
                  "Expected: a tag name but got: \"(\".\r\n at: test.page on line 1 at position 5."},
        ErrorCase{"MemberReferenceCascaded", "[r->\\'x'&y]",
                  "Expected: end of tag but got: \"&\".\r\n at: test.page on line 1 at position 8."},
        // A binary operator standing first is not made up for by a value joined on without one.
        ErrorCase{"LeadingMemberCall", "[->i+3$P]",
                  "Expected: a literal value but got: \"->\".\r\n at: test.page on line 1 at position 1."},
        ErrorCase{"LeadingProduct", "[* 2 $x]",
                  "Expected: a literal value but got: \"*\".\r\n at: test.page on line 1 at position 1."},
        ErrorCase{
            "LongBodyIsShortened", "[abcdefghijklmnopqrstuvwxyz",
            "Expected: a tag name but got: \"abcdefghijkl...\".\r\n at: test.page on line 1 at position 1."}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(StatementCompiler, CompilationGoesOnAfterAnError) {
    Compiled c = Compile("x\n[foo: 'a' -b]\r\n[, x][good]\n[1 'a']");
    EXPECT_EQ(c.result, -9951);
    EXPECT_EQ(
        c.errors,
        "Expected: a comma or end of tag but got: \"-b\".\r\n at: test.page on line 2 at position 11.\r\n"
        "Expected: a literal value but got: \",\".\r\n at: test.page on line 3 at position 2.\r\n"
        "Expected: end of tag but got: \"a\".\r\n at: test.page on line 4 at position 5.");
    EXPECT_TRUE(c.code.empty());
}

// With a null name the whole " at: name" part is replaced, not just the name.
TEST(StatementCompiler, NoNameGiven) {
    Compiled c = Compile("[,]", 0, nullptr);
    EXPECT_EQ(c.errors,
              "Expected: a literal value but got: \",\".\r\n No file name given. on line 1 at position 1.");
}

// The page object keeps its error text from one call to the next, but the result of each call
// depends on the errors of that call alone.
TEST(StatementCompiler, ErrorTextCollectsAcrossCompilationsButOnlyNewErrorsFail) {
    OrvikPage page;
    std::string bad = "[,]", good = "ok";
    CharBuffer code;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken src1{bad.c_str(), 0, 3, 0, 0};
    EXPECT_EQ(page.BuildByteStream(&code, nullptr, &constants, &handlers, "a", src1, nullptr, 0), -9951);
    // The constant list belongs to the caller and is emptied here, so that the next text starts
    // with a list of its own.
    constants.clear(nullptr);
    PToken src2{good.c_str(), 0, 2, 0, 0};
    EXPECT_EQ(page.BuildByteStream(&code, nullptr, &constants, &handlers, "b", src2, nullptr, 0), 0);
    // A push of two bytes and an output of one: the failed compilation before it left nothing in
    // the code buffer.
    EXPECT_EQ(code.Length(), 3);
    PToken src3{bad.c_str(), 0, 3, 0, 0};
    EXPECT_EQ(page.BuildByteStream(&code, nullptr, &constants, &handlers, "c", src3, nullptr, 0), -9951);
    // Messages of separate compilations are joined by a line break, and each keeps the page name
    // given to its own call.
    EXPECT_EQ(page.GetErrorText(),
              "Expected: a literal value but got: \",\".\r\n at: a on line 1 at position 1.\r\n"
              "Expected: a literal value but got: \",\".\r\n at: c on line 1 at position 1.");
}

TEST(StatementCompiler, SourceNeedNotBeTerminated) {
    // Only the designated bytes are compiled; the rest of the buffer is never read.
    std::string text = "[$x]tail[unterminated";
    // Serves as the reference: the same four bytes in a string that ends after them. If the second
    // compilation read on, it would add the text and report the open bracket.
    Compiled whole = Compile(text.substr(0, 4));
    OrvikPage page;
    CharBuffer code;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken source{text.c_str(), 0, 4, 0, 0};
    EXPECT_EQ(page.BuildByteStream(&code, nullptr, &constants, &handlers, "p", source, nullptr, 0), 0);
    // The length is passed because the code contains zero bytes, such as the index of the first
    // constant.
    EXPECT_EQ(std::string(code.Data(), static_cast<std::size_t>(code.Length())), whole.code);
}

}  // namespace
}  // namespace orvik::test

#include <thread>

#include "runtime/OPExecState.h"

namespace orvik::test {
namespace {

// PopCtrl appends the record's code pieces to the output, then its handler blocks, and turns
// offsets within the record into offsets within the output. The output already holds one byte, so
// the record's code lands at 1 and 2 and the handler blocks at 3 and at 4 to 5.
TEST(StatementCompiler, ClosingARecordLaysOutItsHandlersAfterItsCode) {
    OrvikPage page;
    page.ControlStack().emplace_back(kCtrlBase);
    page.ControlStack().emplace_back(kCtrlProtect);
    CtrlRec& rec = page.ControlStack().back();
    rec.code.back().AppendByte(bc_pushnull);
    rec.code.emplace_back();
    rec.code.back().AppendByte(bc_pop);
    // These offsets are relative to the record's own code. Closing adds 1, the length of the
    // output so far, to the three offsets and leaves the length alone: 0, 1, 1, 0 becomes 1, 2, 2,
    // 0.
    rec.handlers.push_back({0, 1, 1, 0});
    rec.handlerCode.emplace_back();
    rec.handlerCode.back().AppendByte(bc_failclear);
    rec.handlerCode.emplace_back();
    rec.handlerCode.back().AppendByte(bc_pushtrue);
    rec.handlerCode.back().AppendByte(bc_pop);

    CodeBuffer out;
    out.AppendByte(bc_noop);
    std::list<handler_rec_t> handlers;
    page.PopCtrl(out, handlers);
    // Only the innermost record is taken off; the base record stays.
    EXPECT_EQ(page.ControlStack().size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(out.Bytes()), 6),
              std::string({char(bc_noop), char(bc_pushnull), char(bc_pop), char(bc_failclear),
                           char(bc_pushtrue), char(bc_pop)}));
    // One entry was put in the record by hand, and each of the two handler blocks gives another.
    // The existing entry comes first.
    ASSERT_EQ(handlers.size(), 3u);
    auto h = handlers.begin();
    EXPECT_EQ((std::vector<unsigned>{h->begin, h->end, h->start, h->length}),
              (std::vector<unsigned>{1, 2, 2, 0}));
    ++h;
    // A block's entry covers all of the record's code, from 1 up to but not including 3, and its
    // start and length say where the block itself was laid out.
    EXPECT_EQ((std::vector<unsigned>{h->begin, h->end, h->start, h->length}),
              (std::vector<unsigned>{1, 3, 3, 1}));
    ++h;
    EXPECT_EQ((std::vector<unsigned>{h->begin, h->end, h->start, h->length}),
              (std::vector<unsigned>{1, 3, 4, 2}));
}

TEST(StatementCompiler, DefaultEncodingComesFromTheInnermostEncodingRecord) {
    OrvikPage page;
    std::string text = "x";
    CharBuffer code;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken source{text.c_str(), 0, 1, 0, 0};
    EXPECT_EQ(page.BuildByteStream(&code, nullptr, &constants, &handlers, "p", source, nullptr, 0), 0);
    EXPECT_EQ(OrvikPage::GetDefaultEncoding(page.ControlStack()), encodeHTML);
    std::list<CtrlRec> stack;
    stack.emplace_back(kCtrlBase);
    // The base record's value must not count: only a record of kind kCtrlEncoding sets the
    // default, and without one it is encodeHTML.
    stack.back().auxA = encodeXML;
    EXPECT_EQ(OrvikPage::GetDefaultEncoding(stack), encodeHTML);
    stack.emplace_back(kCtrlEncoding);
    stack.back().auxA = encodeNone;
    // The loop record lies inside the encoding record and says nothing about encoding, so the
    // search has to pass over it.
    stack.emplace_back(kCtrlLoop);
    EXPECT_EQ(OrvikPage::GetDefaultEncoding(stack), encodeNone);
}

TEST(StatementCompiler, ConstantsFromThePoolLeaveLargeTextBuffersBehind) {
    // Constants are taken from the thread's value pool; what a long text left there must not stay
    // with the code.
    TExecState root(nullptr);
    // Each round takes a value, grows its text to 10000 characters and gives it back, so that the
    // compiler may be handed a value with a large buffer.
    for (int i = 0; i < 3; ++i) {
        Variant* used = Variant::_NewUChars(nullptr, 0);
        used->text->append(icu::UnicodeString(10000, u'x', 10000));
        ReleaseVariant(&root, &used);
    }
    std::string text = "abc[7]['a text longer than a short string']";
    OrvikPage page;
    CharBuffer code;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    ASSERT_EQ(page.BuildByteStream(&code, nullptr, &constants, &handlers, "p", source, nullptr, 0), 0)
        << page.GetErrorText();
    ASSERT_EQ(constants.size(), 3u);
    std::string texts[2];
    // toUTF8String appends to its argument, so each text is read into a string of its own that is
    // still empty.
    constants[0].Get()->text->toUTF8String(texts[0]);
    constants[2].Get()->text->toUTF8String(texts[1]);
    EXPECT_EQ(texts[0], "abc");
    EXPECT_EQ(constants[1].Get()->type, kIntegerType);
    EXPECT_EQ(constants[1].Get()->value.integer, 7);
    EXPECT_EQ(texts[1], "a text longer than a short string");
    for (unsigned int i = 0; i < constants.size(); ++i) {
        Variant const* v = constants[i].Get();
        // The integer constant is checked too: its type does not use the text, but a text object
        // left in a reused value could still hold the large buffer. A value may also have no text
        // object.
        EXPECT_TRUE(!v->text || v->text->getCapacity() <= 256) << i << ": " << v->text->getCapacity();
    }
}

TEST(StatementCompiler, NameSlotsMatchNamesWithoutCaseInListAndTable) {
    // Up to a dozen names are searched in a list, more through a table: both answer alike.
    for (int count : {3, 40}) {
        NameSlots slots;
        for (int i = 0; i < count; ++i) slots.Set("Name_" + std::to_string(i), i);
        for (int i = 0; i < count; ++i) {
            int const* found = slots.Find("nAME_" + std::to_string(i));
            ASSERT_NE(found, nullptr) << count << " " << i;
            EXPECT_EQ(*found, i);
        }
        // A name must match over its whole length: neither a shorter beginning of a stored name
        // nor a longer name that starts with one is found.
        EXPECT_EQ(slots.Find("name_"), nullptr);
        EXPECT_EQ(slots.Find("name_1x"), nullptr);
        // Case is folded for letters only: '[' is no '{'.
        slots.Set("a[", 100);
        // The two brackets differ in the same single bit, 0x20, as the two cases of a letter, so
        // folding by that bit alone would make them equal.
        EXPECT_EQ(slots.Find("A{"), nullptr);
        EXPECT_EQ(*slots.Find("A["), 100);

        // Setting a name again in another case replaces its value and does not add a second entry.
        slots.Set("NAME_1", 7);
        EXPECT_EQ(*slots.Find("name_1"), 7);
        slots.Erase("name_2");
        EXPECT_EQ(slots.Find("Name_2"), nullptr);
        slots.Set("name_2", 9);
        EXPECT_EQ(*slots.Find("NAME_2"), 9);
        // After an erase and a new entry, the other names must still be found.
        EXPECT_EQ(*slots.Find("name_0"), 0);

        // Clearing must leave the object usable: old names are gone, and new ones can be set at
        // once.
        slots.Clear();
        EXPECT_EQ(slots.Find("name_0"), nullptr);
        slots.Set("name_0", 5);
        EXPECT_EQ(*slots.Find("name_0"), 5);
    }
}

TEST(StatementCompiler, NameSlotsAnswerMissingNamesWhenNamesCrowdOnePartOfTheTable) {
    // Names whose hashes all fall in the table's first sixteen places, as many as the first table
    // holds without growing: a probe for a name not there must still find the table's end of that run.
    std::vector<std::string> crowded, missing;
    // Fills the first list and then the second, so the 16 missing names differ from the stored
    // ones but start in the same part of the table.
    for (int i = 0; crowded.size() < 16 || missing.size() < 16; ++i) {
        std::string name = "v" + std::to_string(i);
        // The mask 63 gives the place in a table of 64. If the size of the first table changes,
        // this mask must change too, or the names no longer crowd together.
        if ((NameSlots::Hash(name) & 63) >= 16) continue;
        (crowded.size() < 16 ? crowded : missing).push_back(name);
    }
    NameSlots slots;
    for (std::size_t i = 0; i < crowded.size(); ++i) slots.Set(crowded[i], static_cast<int>(i));
    for (std::string const& name : missing) EXPECT_EQ(slots.Find(name), nullptr) << name;
    for (std::size_t i = 0; i < crowded.size(); ++i) EXPECT_EQ(*slots.Find(crowded[i]), static_cast<int>(i));
}

// The page is compiled once alone, and eight threads must then each get the same listing,
// constants and debug pairs 50 times. State shared between compilations would show up as a
// difference.
TEST(StatementCompiler, CompilationsRunConcurrently) {
    std::string text = "<p>[foo: 'a', -b = $c][$x->size + #y * 2]{[{z}]}</p>";
    Compiled reference = Compile(text, 1);
    ASSERT_EQ(reference.result, 0) << reference.errors;
    std::vector<std::thread> threads;
    // Each thread adds to its own int, so no lock is needed. A vector of bool would pack the
    // elements into shared bytes and make the writes collide.
    std::vector<int> same(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, since the loop variable goes on changing while
        // the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Compiled c = Compile(text, 1);
                same[t] += c.listing == reference.listing && c.constants == reference.constants &&
                           c.debug == reference.debug;
            }
        });
    }
    // All threads must have ended before the counts are read and before the locals they refer to
    // go out of scope.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(same[t], 50);
}

}  // namespace
}  // namespace orvik::test
