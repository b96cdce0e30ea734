// Built-in operand words: each compiles to code of its own instead of a tag call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/support/CompileInContext.h"
#include "runtime/OPExecState.h"

namespace orvik::test {

namespace {

struct Case {
    char const* source;
    char const* listing;
};

class OperandSymbolsTest : public ::testing::Test {
protected:
    void ExpectListings(std::vector<Case> const& cases) {
        for (Case const& c : cases) {
            SCOPED_TRACE(c.source);
            CompiledInContext got = CompileInContext(c.source, nullptr);
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.errors, "");
            EXPECT_EQ(got.listing, c.listing);
            EXPECT_EQ(got.unresolved, "");
        }
    }

    std::string ErrorsOf(char const* source) { return CompileInContext(source, nullptr).errors; }

    TExecState fState{nullptr};
};

std::string Error(char const* expected, char const* got, int position) {
    return std::string("Expected: ") + expected + " but got: \"" + got +
           "\".\r\n at: test.page on line 1 at position " + std::to_string(position) + ".";
}

}  // namespace

TEST_F(OperandSymbolsTest, Constants) {
    ExpectListings({
        {"[true][false][self][params][run_children]",
         R"(0 bc_pushtrue
1 bc_output
2 bc_pushfalse
3 bc_output
4 bc_pushself
5 bc_output
6 bc_pushparms
7 bc_output
8 bc_execchildren
9 bc_output
)"},
        {"[NULL]",
         R"(0 bc_pushnull
1 bc_output
)"},
        // With a head the rest runs for its effects and the value is still null.
        {"[null: $x = 5]",
         R"(0 bc_pushnull
1 bc_pushconst1 'x' # 0
3 bc_pushpagevar
4 bc_lsave2 0
7 bc_pushconst1 '5' # 1
9 bc_assign
10 bc_pop
11 bc_output
)"},
        {"[array]",
         R"(0 bc_pusharray
1 bc_output
)"},
        // With a head the parameters are the elements.
        {"[array: 1, 'b']",
         R"(0 bc_pusharray
1 bc_pushconst1 '1' # 0
3 bc_appendarray
4 bc_pushconst1 'b' # 1
6 bc_appendarray
7 bc_output
)"},
        {"[pair: 'k' = 'v']",
         R"(0 bc_pushconst1 'k' # 0
2 bc_pushconst1 'v' # 1
4 bc_pushpair
5 bc_output
)"},
        {"[pair]",
         R"(0 bc_pushnull
1 bc_pushnull
2 bc_pushpair
3 bc_output
)"},
    });
    EXPECT_EQ(CompileInContext("[pair('k' = 'v')]", nullptr).listing,
              CompileInContext("[pair: 'k' = 'v']", nullptr).listing);
    EXPECT_EQ(CompileInContext("[array(1)]", nullptr).listing,
              CompileInContext("[array: 1]", nullptr).listing);
    EXPECT_EQ(CompileInContext("[null(5)]", nullptr).listing, CompileInContext("[null: 5]", nullptr).listing);
}

TEST_F(OperandSymbolsTest, LoopCountIsAnOperand) {
    ExpectListings({
        {"[loop: 1][loop_count + 1][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '1' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 27 # 8
19 bc_lpush 0
22 bc_pushconst1 '1' # 0
24 bc_add
25 bc_output
26 bc_addpre
27 bc_dup
28 bc_lpush 1
31 bc_tstlteq
32 bc_ctrlif 19 # -18
37 bc_pop
)"},
        // Written next to another operand it is added to it.
        {"[loop: 1][loop_count 'a'][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '1' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 27 # 8
19 bc_lpush 0
22 bc_pushconst1 'a' # 1
24 bc_add
25 bc_output
26 bc_addpre
27 bc_dup
28 bc_lpush 1
31 bc_tstlteq
32 bc_ctrlif 19 # -18
37 bc_pop
)"},
    });
    EXPECT_EQ(CompileInContext("[loop: 1][LoopCount][/loop]", nullptr).listing,
              CompileInContext("[loop: 1][loop_count][/loop]", nullptr).listing);
    EXPECT_EQ(ErrorsOf("[loop: 1][loop_count -x][/loop]"), Error("a comma or end of tag", "-x", 21));
}

TEST_F(OperandSymbolsTest, VariableDeclarations) {
    ExpectListings({
        // Each variable gets a slot; the statement's value is the last variable's.
        {"[var: 'a' = 1, 'b' = 2]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevarc
3 bc_lsave2 0
6 bc_pushconst1 '1' # 1
8 bc_assign
9 bc_pop
10 bc_pushconst1 'b' # 2
12 bc_pushpagevarc
13 bc_lsave2 1
16 bc_pushconst1 '2' # 3
18 bc_assign
19 bc_output
)"},
        // A second declaration in the same scope uses the slot.
        {"[var: 'a' = 1][var: 'a' = 3]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevarc
3 bc_lsave2 0
6 bc_pushconst1 '1' # 1
8 bc_assign
9 bc_output
10 bc_lpush 0
13 bc_pushconst1 '3' # 2
15 bc_assign
16 bc_output
)"},
        // Alone as a statement the value is encoded with the default encoding.
        {"[local: 'x'][encode_set: encodeNone][local: 'y'][/encode_set]",
         R"(0 bc_pushconst1 'x' # 0
2 bc_pushlocalvarc
3 bc_lsave2 0
6 bc_encode 4
8 bc_output
9 bc_pushconst1 'y' # 1
11 bc_pushlocalvarc
12 bc_lsave2 1
15 bc_output
)"},
        // After var_remove the name is looked up again.
        {"[var: 'a' = 1][var_remove: 'a'][var: 'a']",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevarc
3 bc_lsave2 0
6 bc_pushconst1 '1' # 1
8 bc_assign
9 bc_output
10 bc_pushconst1 var_remove # 2
12 bc_pusharray
13 bc_pushconst1 'a' # 0
15 bc_appendarrayref
16 bc_execp
17 bc_encode 4
19 bc_output
20 bc_pushconst1 'a' # 0
22 bc_pushpagevarc
23 bc_lsave2 1
26 bc_encode 4
28 bc_output
)"},
        // An encoding keyword after a variable encodes its value; a plain word only sets it.
        {"[var: 'a', -encodeXML]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevarc
3 bc_lsave2 0
6 bc_encode 6
8 bc_output
)"},
        {"[var: 'a', 'b' = 2, encodeXML]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevarc
3 bc_lsave2 0
6 bc_pop
7 bc_pushconst1 'b' # 1
9 bc_pushpagevarc
10 bc_lsave2 1
13 bc_pushconst1 '2' # 2
15 bc_assign
16 bc_output
)"},
        // A name that is an expression is pushed by value and not cached.
        {"[var(($n) = 1)]",
         R"(0 bc_pushconst1 'n' # 0
2 bc_pushpagevar
3 bc_lsave2 0
6 bc_pushpagevarc
7 bc_pushconst1 '1' # 1
9 bc_assign
10 bc_output
)"},
    });
    for (char const* alias : {"variable", "var_set", "Variable_Set"}) {
        SCOPED_TRACE(alias);
        EXPECT_EQ(CompileInContext(std::string("[") + alias + ": 'a' = 1]", nullptr).listing,
                  CompileInContext("[var: 'a' = 1]", nullptr).listing);
    }
    EXPECT_EQ(CompileInContext("[local_remove: 'a']", nullptr).listing.find("pushlocalvarc"),
              std::string::npos);
}

TEST_F(OperandSymbolsTest, Errors) {
    EXPECT_EQ(ErrorsOf("[var]"), Error("a colon", "var", 1));
    EXPECT_EQ(ErrorsOf("[local 'x']"), Error("a colon", "local", 1));
    EXPECT_EQ(ErrorsOf("[var_remove]"), Error("a colon", "var_remove", 1));
    EXPECT_EQ(ErrorsOf("[var: 'a' =]"), Error("a tag name", ":", 4));
    EXPECT_EQ(ErrorsOf("[var: 'a' = 1, 'b' =]"), Error("a tag name", ",", 13));
    EXPECT_EQ(ErrorsOf("[pair: 'k']"), Error("a = (value start)", "", 9));
}

}  // namespace orvik::test
