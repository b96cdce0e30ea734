// Misplaced and malformed control structures: the exact syntax errors, and that compilation goes
// on after each of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/support/CompileInContext.h"
#include "runtime/OPExecState.h"

namespace orvik::test {

namespace {

// The message of one syntax error in test.page, on line 1.
std::string Error(char const* expected, char const* got, int position) {
    return std::string("Expected: ") + expected + " but got: \"" + got +
           "\".\r\n at: test.page on line 1 at position " + std::to_string(position) + ".";
}

constexpr char kEndOfTag[] = "end of tag";
constexpr char kTagName[] = "a tag name";
constexpr char kLiteral[] = "a literal value";
constexpr char kColon[] = "a colon";
constexpr char kValueStart[] = "a = (value start)";
constexpr char kComma[] = "a comma";

struct Case {
    char const* source;
    std::string errors;
};

void ExpectErrors(std::vector<Case> const& cases) {
    TExecState state(nullptr);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.source);
        CompiledInContext got = CompileInContext(c.source, nullptr);
        EXPECT_EQ(got.result, -9951);
        EXPECT_EQ(got.errors, c.errors);
        EXPECT_EQ(got.code, "");
    }
}

}  // namespace

TEST(ControlErrorsTest, StructuresOutOfPlace) {
    ExpectErrors({
        {"[case: 1]", Error(kEndOfTag, "case", 1)},
        {"[else]", Error(kEndOfTag, "else", 1)},
        {"[else if: true]", Error(kEndOfTag, "else if", 1)},
        {"[loop: 1][case][/loop]", Error(kEndOfTag, "case", 10)},
        // An end tag with no opener, or of another kind than the innermost record (which stays open).
        {"[/if]", Error(kEndOfTag, "/if", 1)},
        {"[/foo]", Error(kEndOfTag, "/foo", 1)},
        {"[/]", Error(kEndOfTag, "/", 1)},
        {"[if: true][/loop][/if]", Error(kEndOfTag, "/loop", 11)},
        {"[define_tag: 'a'][/define_type][/define_tag]", Error(kEndOfTag, "/define_type", 18)},
        {"[define_tag: 'box', -container][/define_tag][box]a[/other][/box]", Error(kEndOfTag, "/other", 51)},
        {"[protect][/handle][/protect]", Error(kEndOfTag, "/handle", 10)},
        // Unclosed at the end of the text.
        {"[if: true]a", "Container was not closed.\r\n"},
        {"[loop: 2][protect]", "Container was not closed.\r\n"},
        {"<?orvikscript define_tag: 'x'; ?>", "Container was not closed.\r\n"},
        // Loop words outside any loop.
        {"[loop_abort]", Error(kEndOfTag, "loop_abort", 1)},
        {"[loop_continue]", Error(kEndOfTag, "loop_continue", 1)},
        {"[loop_count]", Error(kEndOfTag, "loop_count", 1)},
        {"[if: true][loop_abort][/if]", Error(kEndOfTag, "loop_abort", 11)},
    });
}

TEST(ControlErrorsTest, LoopWordsDoNotReachOutOfDefinitionsAndBlocks) {
    // The body runs apart from the loop around the definition: rejected at compile time.
    ExpectErrors({
        {"[loop: 1][define_tag: 'a'][loop_abort][/define_tag][/loop]", Error(kEndOfTag, "loop_abort", 27)},
        {"[loop: 1][define_type: 't'][loop_continue][/define_type][/loop]",
         Error(kEndOfTag, "loop_continue", 28)},
        {"[loop: 1][define_tag: 'a'][loop_count][/define_tag][/loop]", Error(kEndOfTag, "loop_count", 27)},
        {"[loop: 1][$f = {loop_count}][/loop]", Error(kEndOfTag, "loop_count", 16)},
        {"[loop: 1][$f = {loop_abort}][/loop]", Error(kEndOfTag, "loop_abort", 16)},
    });
    // A loop inside the definition is its own.
    TExecState state(nullptr);
    EXPECT_EQ(CompileInContext("[loop: 1][define_tag: 'a'][loop: 2][loop_abort][/loop][/define_tag][/loop]",
                               nullptr)
                  .result,
              0);
}

TEST(ControlErrorsTest, MalformedHeadsAndParameters) {
    ExpectErrors({
        {"[if]", Error(kColon, "if", 1)},
        {"[select]", Error(kColon, "select", 1)},
        {"[loop]", Error(kColon, "loop", 1)},
        {"[loop 'x']", Error(kColon, "loop", 1)},
        {"[loop:]", Error(kTagName, "loop", 1)},
        {"[loop: 3,]", Error(kTagName, "loop", 1)},
        {"[loop: 3, 4]", Error(kEndOfTag, "4", 10)},
        {"[loop: -to=3, 4]", Error(kEndOfTag, "4", 14)},
        {"[loop: -from=1, -from=2, 3]", Error(kEndOfTag, "-from", 16)},
        {"[loop: -step=2, 3]", Error(kLiteral, "-step", 7)},
        {"[loop: -from, 3]", Error(kValueStart, ",", 12)},
        {"[loop: -from=, 3]", Error(kEndOfTag, ",", 13)},
        {"[loop: -from=1]", Error(kTagName, "", 14)},
        {"[iterate]", Error(kColon, "iterate", 1)},
        {"[iterate:]", Error(kTagName, "iterate", 1)},
        // A missing comma between parameters is reported where they end.
        {"[iterate: $a]", Error(kComma, "", 12)},
        {"[iterate($a)]", Error(kComma, "", 11)},
        {"[while]", Error(kColon, "while", 1)},
        {"[while:]", Error(kTagName, "while", 1)},
        {"[fail]", Error(kColon, "fail", 1)},
        {"[fail_if: 1]", Error(kComma, "", 11)},
        {"[fail_if: 1, 2]", Error(kComma, "", 14)},
        {"[handle_error: 1]", Error(kEndOfTag, "handle_error", 1)},
        {"[define_tag]", Error(kColon, "define_tag", 1)},
        {"[define_tag:]", Error(kTagName, "define_tag", 1)},
        // The definition never opened, so its end tag has no opener either.
        {"[define_tag: 'a', -criteria][/define_tag]",
         Error(kValueStart, "-criteria", 18) + "\r\n" + Error(kEndOfTag, "/define_tag", 29)},
        {"[define_tag: 'a', -x=][/define_tag]",
         Error(kTagName, "=", 20) + "\r\n" + Error(kEndOfTag, "/define_tag", 23)},
        {"[define_type]", Error(kColon, "define_type", 1)},
    });
}

TEST(ControlErrorsTest, ClausesAfterTheUnconditionalOne) {
    // The broken clause leaves a test without a body, so the closer reports the record as well.
    ExpectErrors({
        {"[if: true][else][else][/if]", Error(kEndOfTag, "else", 17) + "\r\n" + Error(kEndOfTag, "/if", 23)},
        {"[if: true][else]x[else if: 1][/if]",
         Error(kEndOfTag, ":", 25) + "\r\n" + Error(kEndOfTag, "/if", 30)},
        {"[select: 1][case][case][/select]",
         Error(kEndOfTag, "case", 18) + "\r\n" + Error(kEndOfTag, "/select", 24)},
        {"[select: 1][case]x[case: 2][/select]",
         Error(kEndOfTag, ":", 23) + "\r\n" + Error(kEndOfTag, "/select", 28)},
        // An [if] whose condition failed to compile is dropped by its closer.
        {"[if: ,]a[/if]", Error(kLiteral, ",", 5) + "\r\n" + Error(kEndOfTag, "/if", 9)},
        // The closing text follows the last error without a separator of its own.
        {"[if(]", Error(kLiteral, "(", 3) + "Container was not closed.\r\n"},
    });
}

TEST(ControlErrorsTest, StructureLeftOpenInsideABraceBlockIsDroppedWithItsConstants) {
    // The statements after the block write into the enclosing constant list again.
    ExpectErrors({
        {"[$f = { define_tag: 'x' }][1]", Error(kEndOfTag, "}", 24)},
        {"[$f = { loop: 2 }][1][loop_count]",
         Error(kEndOfTag, "}", 16) + "\r\n" + Error(kEndOfTag, "loop_count", 22)},
        {"[$f = { if: true }]a[/if][1]", Error(kEndOfTag, "}", 17) + "\r\n" + Error(kEndOfTag, "/if", 21)},
    });
}

// Nothing bounded how many control structures could be open at once, and each closer copied all the
// code inside it again.
TEST(ControlErrorsTest, MoreThanAThousandOpenStructuresIsASyntaxError) {
    auto nest = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += "[if: true]";
        text += "x";
        for (int i = 0; i < n; ++i) text += "[/if]";
        return text;
    };
    CompiledInContext fine = CompileInContext(nest(1000), nullptr, 1);
    EXPECT_EQ(fine.result, 0) << fine.errors.substr(0, 200);
    CompiledInContext deep = CompileInContext(nest(1001), nullptr);
    EXPECT_EQ(deep.result, -9951);
    // The refused opener and then the closer that finds nothing to close.
    std::string const refused =
        "Expected: end of tag but got: \"if\".\r\n at: Too deeply nested on line 1 at position " +
        std::to_string(1000 * 10 + 1) + ".";
    EXPECT_EQ(deep.errors.substr(0, refused.size()), refused);

    // Brace blocks and other structures count alike.
    std::string mixed;
    for (int i = 0; i < 500; ++i) mixed += "[loop: 1][protect]";
    mixed += "[{ if: true; /if; }]";
    CompiledInContext blocks = CompileInContext(mixed, nullptr);
    EXPECT_NE(blocks.errors.find("Too deeply nested"), std::string::npos);
}

}  // namespace orvik::test
