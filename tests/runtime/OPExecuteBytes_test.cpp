// Compiled pages through the interpreter: output, variables of each scope, operators, control
// structures, protected ranges, failures and returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/support/RunPage.h"

namespace orvik::test {
namespace {

TEST(ExecutePages, OperatorsThroughTheValueModel) {
    RunTable({
        {"[1 + 2 * 3]", "7"},
        {"['a' + 'b'][' '][1 + 'b'][' '][1.5 + 1]", "ab 1b 2.5"},
        {"[10 / 4][' '][10 % 4][' '][7 - 9][' '][2 * 'x']", "2 2 -2 0"},
        {"[var: 'x' = 5][$x += 2][$x][$x -= 1][$x][$x *= 3][$x][$x /= 2][$x][$x %= 4][$x]", "761891"},
        {"[var: 'x' = 1][$x++][$x][++$x][$x--][$x][--$x]", "123321"},
        {"[var: 's' = 'ab'][$s++][$s][++$s][$s]", "abab1ab11ab11"},
        {"[var: 's' = '7'][--$s][' '][$s->type]", "6 integer"},
        {"[1 == 1.0][' '][1 === 1.0][' '][1 != 2][' '][1 !== '1'][' '][1 === 1]",
         "true false true true true"},
        {"[3 < 4][3 > 4][3 <= 3][4 >= 5]['b' < 'a']", "truefalsetruefalsefalse"},
        {"['abc' >> 'B'][' '][array(1, 2) >> 2][' '][array(1) !>> 1][' '][!true][' '][-5][+5]",
         "true true false false -55"},
        {"[var: 'r' = 1][var: 'q' = @$r][$q = 7][$r]", "7"},
    });
}

// Operators whose operands are variables and constants run without pushing them, tests followed by
// a jump branch without a truth value, and integer results are written straight into the output:
// every such form must give what the stack forms give.
TEST(ExecutePages, OperatorsOnVariablesAndConstants) {
    RunTable({
        {"[var: 'x' = 7, 'y' = 3][$x + $y][' '][$x - 10][' '][$x * $y][' '][$x / 2][' '][$x % $y][' '][-7 % "
         "3]",
         "10 -3 21 3 1 -1"},
        {"[var: 'x' = 9223372036854775807][$x + 1][' '][$x * 2]", "-9223372036854775808 -2"},
        {"[var: 'x' = -9223372036854775807][$x -= 1][$x / -1][' '][$x % -1]", "-9223372036854775808 0"},
        {"[var: 'x' = 1.5, 'n' = 2][$x * $n][' '][$n + 0.25][' '][$n / 4]", "3 2.25 0"},
        {"[var: 's' = 'ab', 'n' = 2][$s + $n][' '][$s * $n][' '][$s - 'B'][' '][$n + 'c']", "ab2 abab a 2c"},
        {"[var: 'x' = 3][if: $x == 3]eq[/if][if: $x != 3]ne[/if][if: $x < 4]lt[/if][if: $x >= 4]ge[/if]",
         "eqlt"},
        {"[var: 'x' = 3][$x == 3][$x < 2][$x <= 3][$x > 'a']", "truefalsetruetrue"},
        {"[var: 's' = 'b'][if: $s == 'B']same[/if][if: $s < 'c']before[/if][if: $s >> 'B']in[/if]",
         "samebeforein"},
        {"[var: 'x' = 1, 'b' = true][if: $x == $b]t[else]f[/if][if: $b]b[/if]", "tb"},
        {"[var: 'x' = 2][$x = 5][$x][$x += 'a'][' '][$x][$x = 'q'][$x *= 3][$x]", "5 5aqqq"},
        {"[var: 'x' = 4][var: 'y' = $x * $x][$y][' '][$y->type]", "16 integer"},
        {"[var: 's' = 'a', 't' = 5][loop: 3][$s += 'bc'][$t += 'd'][/loop][$s][$s += ''][$s->size][' '][$t]",
         "abcbcbc7 5ddd"},
    });
    // Iteration steps and element reads on variables.
    RunTable({
        {"[var: 'a' = array(1, 2, 3)][iterate: $a, var: 'e'][$e *= 10][/iterate][$a]",
         "array: (10), (20), (30)"},
        {"[var: 'a' = array(1, 2, 3)][iterate: $a, var: 'e'][$e][$a->insert(9)][if: $a->size > "
         "5][loop_abort][/if]"
         "[/iterate]|[$a]",
         "123|array: (1), (2), (3), (9), (9), (9)"},
        {"[iterate: 'abc', var: 'c'][$c]-[/iterate]", "a-b-c-"},
        {"[var: 'e' = array(7), 'a' = array('p', 'q')][iterate: $a, var: 'e'][$e += '!'][$e][/iterate][$a]",
         "p!q!array: (p!), (q!)"},
        {"[var: 'a' = array('x', 'y'), 'i' = 2][$a->get($i)][var: 'i' = 2.0][$a->get($i)]", "yy"},
        // The loop variable bound to each element, as the plain instructions bind it: seen through a
        // variable referring to it, through one made a reference in each pass, and in nested passes.
        {"[var: 'e' = 0][var: 'w' = @$e][iterate: array(1, 2), var: 'e'][$w][/iterate]", "12"},
        {"[var: 'a' = array(1, 2)][iterate: $a, var: 'e'][var: 'k' = @$e][$k += 5][/iterate][$k][$a]",
         "7array: (7), (7)"},
        {"[var: 'a' = array(1, 2)][iterate: $a, var: 'e'][iterate: $a, var: 'f'][$e][$f][/iterate][/iterate]",
         "11122122"},
    });
    PageRunner run;
    PageResult tooLarge = run.Run("[var: 'a' = array('x', 'y'), 'i' = 3]a[$a->get($i)]b");
    EXPECT_EQ(tooLarge.output, "a");
    EXPECT_EQ(tooLarge.message, "The position passed to \"get\" was too large.");
    for (char const* page : {"[var: 'x' = 5]a[$x % 0]b", "[var: 'x' = 5]a[$x / 0]b",
                             "[var: 'x' = 0]a[5 / $x]b", "[var: 'x' = 10]a[$x %= 0]b"}) {
        PageResult r = run.Run(page);
        EXPECT_EQ(r.output, "a") << page;
        EXPECT_EQ(r.code, kErrDivideByZero) << page;
        EXPECT_EQ(r.message, "Attempt to divide by zero.") << page;
    }
    PageResult r = run.Run("[var: 'x' = 5][protect]a[$x % 0]b[handle]h[/handle][/protect]c");
    EXPECT_EQ(r.output, "ahc");
}

// A local slot or a constant followed by each kind of instruction a fused form begins with (output,
// a test and its jump, arithmetic, another slot or constant, an element read, a size, an insert, a
// variable by name), on values each fused form takes and on values it leaves to the plain
// instructions.
TEST(ExecutePages, SlotsAndConstantsBeforeEachFollowingInstruction) {
    RunTable({
        {"[local: 'n' = 1][#n][' '][#n < 2][#n + 1][#n - #n][if: #n < 2]lt[else]ge[/if]", "1 true20lt"},
        {"[local: 'n' = 'b'][#n][' '][#n < 'c'][#n + 1][#n + #n][#n->size][if: #n < 'a']lt[else]ge[/if]",
         "b trueb1bb1ge"},
        {"[local: 'n' = 2.5][#n < 3][#n * 2][if: #n > 2]gt[/if]", "true5gt"},
        {"[local: 'a' = array(3, 4), 'i' = 2][#a->size][#a->get(1)][#a->get(#i)][#a->insert(5)][#a]",
         "234array: (3), (4), (5)"},
        {"[2 < 3][if: 4 > 3]y[/if][5 - 1]['x' + 'y'][var: 'v' = 7][$v][$v + 1]", "truey4xy78"},
    });
}

// Runs of output instructions are written into the output at once: what failures, handlers and
// other values write in between must land in page order, across runs longer than what is collected.
TEST(ExecutePages, OutputKeepsPageOrder) {
    std::string const x(150, 'x');
    std::string const y(200, 'y');
    RunTable({
        {("[var: 'n' = 7]" + x + "[$n][$n * 3]" + y + "[-5][$n - 10][1.5][true]").c_str(),
         (x + "721" + y + "-5-31.5true").c_str()},
        {"[var: 'n' = 7]a[-name][$n]b[array(1)][$n % 4]", "a-name7barray: (1)3"},
        {"[var: 'n' = 2]a[if: $n == 2]b[else]c[/if]d[$n + 1]e", "abd3e"},
        // Output collected across element bindings, integer tests and steps of loops, also once
        // the loop is decoded.
        {"[var: 'a' = array][loop: 40][$a->insert(loop_count)][/loop][iterate: $a, var: "
         "'e'][if: $e % 10 == 0]<[$e]>[/if][/iterate].",
         "<10><20><30><40>."},
    });
    PageRunner run;
    PageResult r =
        run.Run("[var: 'x' = 5]a[$x * 2][protect]b[fail: -1, 'f']c[handle]h[$x][/handle][/protect]d");
    EXPECT_EQ(r.output, "a10bh5d");
    r = run.Run(
        "[var: 'a' = array(1, 2, 3)][protect][iterate: $a, var: 'e']<[if: $e % 2 == 0]e[else]o[/if][$e * "
        "$e][if: $e == 3][fail: -1, 'f'][/if]>[/iterate][handle]h[/handle][/protect]");
    EXPECT_EQ(r.output, "<o1><e4><o9h");
}

TEST(ExecutePages, ControlStructures) {
    RunTable({
        {"[if: 1 > 2]a[else: 2 > 1]b[else]c[/if]", "b"},
        {"[select: 2][case: 1]one[case: 2]two[case]other[/select]", "two"},
        {"[var: 'i' = 0][while: $i < 3][$i += 1][$i][/while]", "123"},
        {"[loop: 3][loop_count][/loop]", "123"},
        {"[loop: -from=5, -to=3][loop_count][/loop]", ""},
        {"[loop: -from=5, -to=1, -by=-2][loop_count][/loop]", "531"},
        {"[loop: 5][if: loop_count == 3][loop_continue][/if][loop_count][/loop]", "1245"},
        {"[loop: 5][if: loop_count == 3][loop_abort][/if][loop_count][/loop]", "12"},
        {"[var: 'i' = 0][while: $i < 5][$i += 1][if: $i == 2][loop_continue][/if][$i][/while]", "1345"},
        {"[loop: 2][loop: 3][if: loop_count == 2][loop_abort][/if]x[/loop]y[/loop]", "xyxy"},
        {"[iterate: array(1, 2, 3), var: 'e'][$e][/iterate]", "123"},
        {"[iterate: array, var: 'e'][$e][/iterate]done", "done"},
    });
}

// A loop's steps are decoded when it first jumps back; each pass must still do what the
// instructions do: a variable that stops being a plain integer, a reference, loops side by side and
// nested, and loops left early all take the plain way from there on.
TEST(ExecutePages, DecodedLoopsKeepWhatEachPassDoes) {
    RunTable({
        {"[var: 'x' = 0][loop: 5][$x += 1][if: loop_count == 3][$x = 'a'][/if][/loop][$x]", "a11"},
        {"[var: 'x' = 0][loop: 4][$x -= 2][if: loop_count == 2][$x = 0.5][/if][/loop][$x]", "-3.5"},
        {"[var: 'r' = 1][var: 'q' = @$r][loop: 3][$q += 1][/loop][$r]", "4"},
        {"[var: 'x' = 0, 'y' = 0][loop: 3][loop: 2][$x += 1][/loop][loop: 4][$y -= 1][/loop][/loop][$x][$y]",
         "6-12"},
        {"[var: 'x' = 0][loop: 9][$x += 1][if: $x == 4][loop_abort][/if][/loop][$x]", "4"},
        {"[var: 'x' = 0][loop: 6][$x += 300][/loop][iterate: array(1, 2, 3), var: 'e'][$x += "
         "$e][/iterate][$x]",
         "1806"},
    });
}

// Loops long enough to be decoded whole (outputs, arithmetic, tests and jumps ahead, element
// bindings, inserts): values that change type or fail part-way take the plain way from there on,
// and output written before a failure stays in front of its handler's.
TEST(ExecutePages, DecodedLoopBodiesKeepWhatEachPassDoes) {
    std::string decimals;
    for (int i = 0; i < 35; ++i) decimals += "a12";
    for (int i = 0; i < 5; ++i) decimals += "a1.53";
    RunTable({
        {"[var: 'a' = array, 'v' = 1][loop: 40][$a->insert($v)][if: loop_count == 35][$v = 1.5][/if][/loop]"
         "[$a->size]:[iterate: $a, var: 'e'][if: $e < 2]a[else]b[/if][$e][$e * 2][/iterate]",
         ("40:" + decimals).c_str()},
        {"[var: 'x' = 0, 'y' = 0][loop: 50][$x += 2][if: loop_count == 45][$x = 'a'][/if][if: $y > "
         "20]-[else]+"
         "[/if][$y += 1][/loop][$x][$y]",
         "+++++++++++++++++++++-----------------------------a2222250"},
        {"[var: 'a' = array, 'n' = 0][loop: 60][$a->insert(loop_count)][/loop][iterate: $a, var: 'e'][if: $e "
         "== 44][loop_abort][/if][$n += $e][/iterate][$n]",
         "946"},
    });
    // Integer results of every length and both signs, the most negative among them, collected across
    // the point where what was collected is written out.
    std::string powers;
    long long power = 1;
    for (int i = 0; i < 19; ++i) {
        powers += std::to_string(-power) + "," + std::to_string(power) + ";";
        if (i < 18) power *= 10;  // 10^19 is past the largest integer
    }
    RunTable({
        {"[var: 'v' = 1, 'm' = -1][loop: 19][$v * $m],[$v];[$v *= 10][/loop]", powers.c_str()},
        {"[var: 'v' = -9223372036854775807, 'm' = 1][loop: 5][$v - $m]|[/loop]",
         "-9223372036854775808|-9223372036854775808|-9223372036854775808|-9223372036854775808|"
         "-9223372036854775808|"},
    });
    // Constant texts of the lengths around each way they are copied, between collected integers.
    std::string texts;
    std::string textRows;
    for (int length : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
        std::string text;
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + (length + i) % 26);
        texts += text + "[loop_count]";
    }
    for (int pass = 1; pass <= 6; ++pass) {
        for (int length : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40}) {
            for (int i = 0; i < length; ++i) textRows += static_cast<char>('a' + (length + i) % 26);
            textRows += std::to_string(pass);
        }
    }
    RunTable({{("[loop: 6]" + texts + "[/loop]").c_str(), textRows.c_str()}});
    // Constant text longer than what is collected at once, between collected pieces.
    std::string const wide(300, 'w');
    std::string wideRows;
    for (int i = 1; i <= 6; ++i) wideRows += wide + std::to_string(i) + "|";
    RunTable({{("[loop: 6]" + wide + "[loop_count]|[/loop]").c_str(), wideRows.c_str()}});
    PageRunner run;
    PageResult r = run.Run(
        "[var: 'a' = array, 'k' = 7][loop: 39][$a->insert(39 - loop_count)][/loop][protect]"
        "[iterate: $a, var: 'e'][if: $e % 3 == 0]t[/if][$k % $e][/iterate][handle]h[/handle][/protect]");
    EXPECT_EQ(r.output, "77t777t777t777t777t777t777t777t777t777t770t123t110th");
}

TEST(ExecutePages, VariablesOfEachScope) {
    RunTable({
        {"[var: 'A' = 1][$a][var: 'a' = 2][$A]", "12"},
        {"[local: 'l' = 3][#l]", "3"},
        {"[var: 'x' = 1][loop: 3][$x = $x + loop_count][/loop][$x]", "7"},
    });
    PageRunner run;
    PageResult r = run.Run("[$missing]after");
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.code, kErrVariableNotFound);
    EXPECT_EQ(r.message, "Page variable \"missing\" not found");
    EXPECT_TRUE(r.flags & kExecFailed);
    r = run.Run("[#missing]after");
    EXPECT_EQ(r.code, kErrVariableNotFound);
    EXPECT_EQ(r.message, "Local variable \"missing\" not found");
}

TEST(ExecutePages, Shortcuts) {
    RunTable({
        {"[var: 'a' = array(1, 'x', 3)][$a->size][$a->get(2)][$a->first][$a->second]", "3x1x"},
        {"[var: 'p' = pair(1 = 2)][$p->first][$p->second][$p->size][$p->get(2)]", "1222"},
        {"['hello'->size]['hello'->get(2)][''->size]", "5e0"},
        {"[var: 'a' = array][$a->first->type][$a->size]", "null0"},
        {"[var: 'a' = array(1, 2)][$a->insert(9, 1)][$a][$a->insert(8)][$a->size]", "array: (9), (1), (2)4"},
        {"[var: 'a' = array(1)][$a->get(1) = 5][$a]", "array: (5)"},
    });
}

TEST(ExecutePages, ProtectAndHandlers) {
    RunTable({
        {"[protect]a[fail: -1, 'boom']b[/protect]c", "ac"},
        {"[protect][fail: -5, 'x'][handle_error]H[/handle_error][/protect]after", "Hafter"},
        {"[protect]a[handle]h[/handle]b[/protect]c", "abhc"},
        {"[loop: 3][protect][if: loop_count == 2][loop_abort][/if]x[handle]h[/handle][/protect][/loop]e",
         "xhhe"},
    });
}

TEST(ExecutePages, UnhandledFailureEndsThePage) {
    PageRunner run;
    PageResult r = run.Run("a[fail: -7, 'seven']never");
    EXPECT_EQ(r.output, "a");
    EXPECT_EQ(r.code, -7);
    EXPECT_EQ(r.message, "seven");
    EXPECT_TRUE(r.flags & kExecFailed);
}

TEST(ExecutePages, ReturnOutsideACallIsRefused) {
    PageRunner run;
    for (char const* page : {"[return: 1]x", "[local: 'n' = 1][return: #n]x"}) {
        PageResult r = run.Run(page);
        EXPECT_EQ(r.output, "") << page;
        EXPECT_EQ(r.code, kErrIllegalInstruction) << page;
        EXPECT_EQ(r.message, "A return value was not permitted at this location.") << page;
    }
}

TEST(ExecutePages, AbortEndsTheRunAndRunsHandlers) {
    PageRunner run;
    PageResult r = run.Run("[protect]a[abort]b[handle]h[/handle][/protect]c");
    EXPECT_EQ(r.output, "ah");
    EXPECT_TRUE(r.flags & kExecAborted);
}

}  // namespace
}  // namespace orvik::test
