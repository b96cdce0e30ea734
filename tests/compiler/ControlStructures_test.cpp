// Byte-exact compilation of the control structures, checked through the code listing: layout,
// jump targets, handler records and constants, and that no placeholder or marker is left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/OrvikPage.h"
#include "compiler/support/CompileInContext.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik::test {

namespace {

struct Case {
    char const* source;
    char const* listing;
};

class ControlStructuresTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterTag(fSession.Get(), u"box", 0x8);      // a container tag
        RegisterTag(fSession.Get(), u"items", 0x100);  // a looping container tag
    }

    CompiledInContext Compile(std::string const& source) { return CompileInContext(source, fSession.Get()); }

    void ExpectListings(std::vector<Case> const& cases) {
        for (Case const& c : cases) {
            SCOPED_TRACE(c.source);
            CompiledInContext got = Compile(c.source);
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.errors, "");
            EXPECT_EQ(got.listing, c.listing);
            EXPECT_EQ(got.unresolved, "");
        }
    }

    // Spellings that must compile to the same code.
    void ExpectSame(std::vector<std::pair<char const*, char const*>> const& pairs) {
        for (auto const& [a, b] : pairs) {
            SCOPED_TRACE(std::string(a) + " / " + b);
            CompiledInContext first = Compile(a), second = Compile(b);
            EXPECT_EQ(first.result, 0);
            EXPECT_EQ(first.errors, "");
            EXPECT_EQ(first.listing, second.listing);
            EXPECT_NE(first.listing, "");
            EXPECT_EQ(first.unresolved, "");
        }
    }

    TExecState fState{nullptr};
    StSessionInfo fSession{nullptr};
};

}  // namespace

TEST_F(ControlStructuresTest, Conditionals) {
    ExpectListings({
        // One clause: the failed test jumps past the body's closing jump.
        {"[if: true]a[/if]",
         R"(0 bc_pushtrue
1 bc_ctrlifnot 14 # 8
6 bc_pushconst1 'a' # 0
8 bc_output
9 bc_ctrl 14 # 0
)"},
        // Tests first, bodies from the last clause to the first; an [else] has no test.
        {"[if: true]a[else if: false]b[else]c[/if]",
         R"(0 bc_pushtrue
1 bc_ctrlif 28 # 22
6 bc_pushfalse
7 bc_ctrlif 20 # 8
12 bc_pushconst1 'c' # 2
14 bc_output
15 bc_ctrl 36 # 16
20 bc_pushconst1 'b' # 1
22 bc_output
23 bc_ctrl 36 # 8
28 bc_pushconst1 'a' # 0
30 bc_output
31 bc_ctrl 36 # 0
)"},
        {"[if: true]a[else if: false]b[/if]",
         R"(0 bc_pushtrue
1 bc_ctrlif 20 # 14
6 bc_pushfalse
7 bc_ctrlifnot 28 # 16
12 bc_pushconst1 'b' # 1
14 bc_output
15 bc_ctrl 28 # 8
20 bc_pushconst1 'a' # 0
22 bc_output
23 bc_ctrl 28 # 0
)"},
        // Three [else if] and no [else]: each bc_ctrlif lands on its own clause's body.
        {"[if: $a]1[else if: $b]2[else if: $c]3[else if: $d]4[/if]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevar
3 bc_lsave2 0
6 bc_ctrlif 68 # 57
11 bc_pushconst1 'b' # 2
13 bc_pushpagevar
14 bc_lsave2 1
17 bc_ctrlif 60 # 38
22 bc_pushconst1 'c' # 4
24 bc_pushpagevar
25 bc_lsave2 2
28 bc_ctrlif 52 # 19
33 bc_pushconst1 'd' # 6
35 bc_pushpagevar
36 bc_lsave2 3
39 bc_ctrlifnot 76 # 32
44 bc_pushconst1 '4' # 7
46 bc_output
47 bc_ctrl 76 # 24
52 bc_pushconst1 '3' # 5
54 bc_output
55 bc_ctrl 76 # 16
60 bc_pushconst1 '2' # 3
62 bc_output
63 bc_ctrl 76 # 8
68 bc_pushconst1 '1' # 1
70 bc_output
71 bc_ctrl 76 # 0
)"},
        // A slot cached in one clause is not used in the next (body 2 is laid out first).
        {"[if: true][$y][else][$y][/if]",
         R"(0 bc_pushtrue
1 bc_ctrlif 18 # 12
6 bc_pushconst1 'y' # 0
8 bc_pushpagevar
9 bc_lsave2 1
12 bc_output
13 bc_ctrl 30 # 12
18 bc_pushconst1 'y' # 0
20 bc_pushpagevar
21 bc_lsave2 0
24 bc_output
25 bc_ctrl 30 # 0
)"},
        // A [handle] inside the [else] body covers that body only; its code follows the body.
        {"[if: true]a[else]b[handle]c[/handle][/if]",
         R"(0 bc_pushtrue
1 bc_ctrlif 17 # 11
6 bc_pushconst1 'b' # 1
8 bc_output
9 bc_pushconst1 'c' # 2
11 bc_output
12 bc_ctrl 25 # 8
17 bc_pushconst1 'a' # 0
19 bc_output
20 bc_ctrl 25 # 0

HANDLERS
begin	end		start	length
6		9		9		3
)"},
        // [select] stores the value in a slot; each [case] compares it; a default [case] has no test.
        {"[select: 2][case: 1]a[case: 2]b[case]c[/select]",
         R"(0 bc_pushconst1 '2' # 0
2 bc_lsave 0
5 bc_lpush 0
8 bc_pushconst1 '1' # 1
10 bc_tsteq
11 bc_ctrlif 43 # 27
16 bc_lpush 0
19 bc_pushconst1 '2' # 0
21 bc_tsteq
22 bc_ctrlif 35 # 8
27 bc_pushconst1 'c' # 4
29 bc_output
30 bc_ctrl 51 # 16
35 bc_pushconst1 'b' # 3
37 bc_output
38 bc_ctrl 51 # 8
43 bc_pushconst1 'a' # 2
45 bc_output
46 bc_ctrl 51 # 0
)"},
        // Without a match nothing runs.
        {"[select: 2][case: 1]a[/select]",
         R"(0 bc_pushconst1 '2' # 0
2 bc_lsave 0
5 bc_lpush 0
8 bc_pushconst1 '1' # 1
10 bc_tsteq
11 bc_ctrlifnot 24 # 8
16 bc_pushconst1 'a' # 2
18 bc_output
19 bc_ctrl 24 # 0
)"},
        // Text before the first [case] produces no code.
        {"[select: 2]junk[case(2)]b[/select]",
         R"(0 bc_pushconst1 '2' # 0
2 bc_lsave 0
5 bc_lpush 0
8 bc_pushconst1 '2' # 0
10 bc_tsteq
11 bc_ctrlifnot 24 # 8
16 bc_pushconst1 'b' # 2
18 bc_output
19 bc_ctrl 24 # 0
)"},
        {"[select: 2][/select]",
         R"(0 bc_pushconst1 '2' # 0
2 bc_lsave 0
)"},
        // The same structures in script blocks and markup tags.
        {"<?orvikscript if: true; 'a'; else; 'b'; /if ?>",
         R"(0 bc_pushtrue
1 bc_ctrlif 14 # 8
6 bc_pushconst1 'b' # 1
8 bc_output
9 bc_ctrl 22 # 8
14 bc_pushconst1 'a' # 0
16 bc_output
17 bc_ctrl 22 # 0
)"},
    });
    ExpectSame({
        {"[If(true)]a[/IF]", "[if: true]a[/if]"},
        {"<ODML 'if: true'>a[/if]", "[if: true]a[/if]"},
        {"[if: true]a[ELSE IF(false)]b[/if]", "[if: true]a[else if: false]b[/if]"},
    });
}

TEST_F(ControlStructuresTest, Loops) {
    ExpectListings({
        // Counter from 1 on the stack; the first pass enters at the test without incrementing.
        {"[loop: 3]x[/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '3' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 23 # 4
19 bc_pushconst1 'x' # 1
21 bc_output
22 bc_addpre
23 bc_dup
24 bc_lpush 1
27 bc_tstlteq
28 bc_ctrlif 19 # -14
33 bc_pop
)"},
        {"[loop: -from=2, -to=4]x[/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_dup
8 bc_pushconst1 '2' # 0
10 bc_integerize
11 bc_addasn
12 bc_pop
13 bc_pushconst1 '4' # 1
15 bc_integerize
16 bc_lsave 1
19 bc_ctrl 28 # 4
24 bc_pushconst1 'x' # 2
26 bc_output
27 bc_addpre
28 bc_dup
29 bc_lpush 1
32 bc_tstlteq
33 bc_ctrlif 24 # -14
38 bc_pop
)"},
        // A step: the increment adds it, and the test compares the other way round when it is
        // negative (bc_ctrlifnot over the bc_swap).
        {"[loop: -by=2, 5]x[/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '5' # 1
10 bc_integerize
11 bc_lsave 1
14 bc_pushconst1 '2' # 0
16 bc_integerize
17 bc_lsave 2
20 bc_ctrl 34 # 9
25 bc_pushconst1 'x' # 2
27 bc_output
28 bc_dup
29 bc_lpush 2
32 bc_addasn
33 bc_pop
34 bc_dup
35 bc_lpush 1
38 bc_lpush 2
41 bc_pushinteger
42 bc_tstlt
43 bc_ctrlifnot 49 # 1
48 bc_swap
49 bc_tstlteq
50 bc_ctrlif 25 # -30
55 bc_pop
)"},
        {"[loop: -from=5, -to=1, -by=-2]x[/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_dup
8 bc_pushconst1 '5' # 0
10 bc_integerize
11 bc_addasn
12 bc_pop
13 bc_pushconst1 '1' # 1
15 bc_integerize
16 bc_lsave 1
19 bc_pushconst1 '2' # 2
21 bc_neg
22 bc_integerize
23 bc_lsave 2
26 bc_ctrl 40 # 9
31 bc_pushconst1 'x' # 3
33 bc_output
34 bc_dup
35 bc_lpush 2
38 bc_addasn
39 bc_pop
40 bc_dup
41 bc_lpush 1
44 bc_lpush 2
47 bc_pushinteger
48 bc_tstlt
49 bc_ctrlifnot 55 # 1
54 bc_swap
55 bc_tstlteq
56 bc_ctrlif 31 # -30
61 bc_pop
)"},
        // The limit expression takes its slot first; loop_count reads the counter slot.
        {"[loop: $n][loop_count][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 1
4 bc_lpush 1
7 bc_addpre
8 bc_pushconst1 'n' # 0
10 bc_pushpagevar
11 bc_lsave2 0
14 bc_integerize
15 bc_lsave 2
18 bc_ctrl 28 # 5
23 bc_lpush 1
26 bc_output
27 bc_addpre
28 bc_dup
29 bc_lpush 2
32 bc_tstlteq
33 bc_ctrlif 23 # -15
38 bc_pop
)"},
        // Collection, variable and index slots 0 to 2; the entry jump's opcode ends the prologue.
        {"[iterate: $a, $v]x[/iterate]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevar
3 bc_lsave2 3
6 bc_lsave2 0
9 bc_pop
10 bc_pushconst1 'v' # 1
12 bc_pushpagevar
13 bc_lsave2 4
16 bc_ref
17 bc_lsave 1
20 bc_pushinteger
21 bc_lsave 2
24 bc_lpush 0
27 bc_execsize
28 bc_ctrl 49 # 16
33 bc_lpush 1
36 bc_lpush 0
39 bc_lpush 2
42 bc_execget
43 bc_ref
44 bc_assign
45 bc_pop
46 bc_pushconst1 'x' # 2
48 bc_output
49 bc_dup
50 bc_lpush 2
53 bc_addpre
54 bc_tstgteq
55 bc_ctrlif 33 # -27
60 bc_pop
61 bc_lpush 1
64 bc_detachref
)"},
        // loop_count inside [iterate] is the index.
        {"[iterate: $a, $v][loop_count][/iterate]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevar
3 bc_lsave2 3
6 bc_lsave2 0
9 bc_pop
10 bc_pushconst1 'v' # 1
12 bc_pushpagevar
13 bc_lsave2 4
16 bc_ref
17 bc_lsave 1
20 bc_pushinteger
21 bc_lsave 2
24 bc_lpush 0
27 bc_execsize
28 bc_ctrl 50 # 17
33 bc_lpush 1
36 bc_lpush 0
39 bc_lpush 2
42 bc_execget
43 bc_ref
44 bc_assign
45 bc_pop
46 bc_lpush 2
49 bc_output
50 bc_dup
51 bc_lpush 2
54 bc_addpre
55 bc_tstgteq
56 bc_ctrlif 33 # -28
61 bc_pop
62 bc_lpush 1
65 bc_detachref
)"},
        {"[while: $c]x[/while]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 'c' # 0
10 bc_pushpagevar
11 bc_lsave2 1
14 bc_ctrlifnot 27 # 8
19 bc_pushconst1 'x' # 1
21 bc_output
22 bc_ctrl 7 # -20
27 bc_pop
)"},
        // loop_count inside [while] is the pass number.
        {"[while: $c][loop_count][/while]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 'c' # 0
10 bc_pushpagevar
11 bc_lsave2 1
14 bc_ctrlifnot 28 # 9
19 bc_lpush 0
22 bc_output
23 bc_ctrl 7 # -21
28 bc_pop
)"},
    });
    ExpectSame({
        {"[loop(3)]x[/loop]", "[loop: 3]x[/loop]"},
        {"[LOOP: -LoopFrom=2, -loopTo=4]x[/Loop]", "[loop: -from=2, -to=4]x[/loop]"},
        {"[loop: -loopincrement=2, 5]x[/loop]", "[loop: -by=2, 5]x[/loop]"},
        {"[loop(-from=5, -to=1, -by=-2)]x[/loop]", "[loop: -from=5, -to=1, -by=-2]x[/loop]"},
        {"[iterate($a, $v)]x[/iterate]", "[iterate: $a, $v]x[/iterate]"},
        {"[while($c)]x[/while]", "[while: $c]x[/while]"},
    });
}

TEST_F(ControlStructuresTest, LoopExits) {
    ExpectListings({
        // Continue jumps to the increment, abort to the final bc_pop.
        {"[loop: 2][loop_continue][loop_abort][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '2' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 30 # 11
19 bc_ctrl2 29 # 5
24 bc_ctrl2 40 # 11
29 bc_addpre
30 bc_dup
31 bc_lpush 1
34 bc_tstlteq
35 bc_ctrlif 19 # -21
40 bc_pop
)"},
        // In [while] continue jumps back to the bc_addpre at the loop start.
        {"[while: $c][loop_continue][/while]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 'c' # 0
10 bc_pushpagevar
11 bc_lsave2 1
14 bc_ctrlifnot 29 # 10
19 bc_ctrl2 7 # -17
24 bc_ctrl 7 # -22
29 bc_pop
)"},
        // In [iterate] continue jumps to the test.
        {"[iterate: $a, $v][loop_continue][loop_abort][/iterate]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevar
3 bc_lsave2 3
6 bc_lsave2 0
9 bc_pop
10 bc_pushconst1 'v' # 1
12 bc_pushpagevar
13 bc_lsave2 4
16 bc_ref
17 bc_lsave 1
20 bc_pushinteger
21 bc_lsave 2
24 bc_lpush 0
27 bc_execsize
28 bc_ctrl 56 # 23
33 bc_lpush 1
36 bc_lpush 0
39 bc_lpush 2
42 bc_execget
43 bc_ref
44 bc_assign
45 bc_pop
46 bc_ctrl2 56 # 5
51 bc_ctrl2 67 # 11
56 bc_dup
57 bc_lpush 2
60 bc_addpre
61 bc_tstgteq
62 bc_ctrlif 33 # -34
67 bc_pop
68 bc_lpush 1
71 bc_detachref
)"},
        // Each abort leaves its own loop.
        {"[loop: 2][loop: 3][loop_abort][/loop][loop_abort][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '2' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 61 # 42
19 bc_pushinteger
20 bc_lsave 2
23 bc_lpush 2
26 bc_addpre
27 bc_pushconst1 '3' # 1
29 bc_integerize
30 bc_lsave 3
33 bc_ctrl 44 # 6
38 bc_ctrl2 54 # 11
43 bc_addpre
44 bc_dup
45 bc_lpush 3
48 bc_tstlteq
49 bc_ctrlif 38 # -16
54 bc_pop
55 bc_ctrl2 71 # 11
60 bc_addpre
61 bc_dup
62 bc_lpush 1
65 bc_tstlteq
66 bc_ctrlif 19 # -52
71 bc_pop
)"},
        {"[loop: 2][while: $c][loop_continue][/while][loop_continue][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '2' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 55 # 36
19 bc_pushinteger
20 bc_lsave 2
23 bc_lpush 2
26 bc_addpre
27 bc_pushconst1 'c' # 1
29 bc_pushpagevar
30 bc_lsave2 3
33 bc_ctrlifnot 48 # 10
38 bc_ctrl2 26 # -17
43 bc_ctrl 26 # -22
48 bc_pop
49 bc_ctrl2 54 # 0
54 bc_addpre
55 bc_dup
56 bc_lpush 1
59 bc_tstlteq
60 bc_ctrlif 19 # -46
65 bc_pop
)"},
        // Inside an [if] inside the loop.
        {"[loop: 2][if: true][loop_abort][/if][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '2' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 36 # 17
19 bc_pushtrue
20 bc_ctrlifnot 35 # 10
25 bc_ctrl2 46 # 16
30 bc_ctrl 35 # 0
35 bc_addpre
36 bc_dup
37 bc_lpush 1
40 bc_tstlteq
41 bc_ctrlif 19 # -27
46 bc_pop
)"},
        // Inside a [protect]: the jump leaves the protected range, whose handler runs first.
        {"[loop: 1][protect][loop_abort][/protect][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '1' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 26 # 7
19 bc_ctrl2 36 # 12
24 bc_failclear
25 bc_addpre
26 bc_dup
27 bc_lpush 1
30 bc_tstlteq
31 bc_ctrlif 19 # -17
36 bc_pop

HANDLERS
begin	end		start	length
19		24		24		1
)"},
        // Inside a container body: bc_loopabort2 leaves the body run, then lands on the bc_pop.
        {"[loop: 2][box][loop_abort][/box][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '2' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 36 # 17
19 bc_ctrlpc 30 # 6
24 bc_loopabort2 46 # 17
29 bc_returncontainer
30 bc_pushconst1 box # 1
32 bc_exec
33 bc_output
34 bc_pop
35 bc_addpre
36 bc_dup
37 bc_lpush 1
40 bc_tstlteq
41 bc_ctrlif 19 # -27
46 bc_pop
)"},
        // In a looping container: the pass counter, ending the pass, ending the passes.
        {"[items][loop_count][loop_continue][loop_abort][/items]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_ctrlpc 22 # 13
9 bc_lpush 0
12 bc_addpre
13 bc_pop
14 bc_lpush 0
17 bc_output
18 bc_pushnull
19 bc_returncontainer
20 bc_loopabort
21 bc_returncontainer
22 bc_pushconst1 items # 0
24 bc_exec
25 bc_output
26 bc_pop
)"},
        // A [loop] inside a container inside a [loop]: the abort leaves the inner loop only.
        {"[loop: 1][box][loop: 1][loop_abort][/loop][/box][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '1' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 67 # 48
19 bc_ctrlpc 61 # 37
24 bc_pushinteger
25 bc_lsave 2
28 bc_lpush 2
31 bc_addpre
32 bc_pushconst1 '1' # 0
34 bc_integerize
35 bc_lsave 3
38 bc_ctrl 49 # 6
43 bc_ctrl2 59 # 11
48 bc_addpre
49 bc_dup
50 bc_lpush 3
53 bc_tstlteq
54 bc_ctrlif 43 # -16
59 bc_pop
60 bc_returncontainer
61 bc_pushconst1 box # 1
63 bc_exec
64 bc_output
65 bc_pop
66 bc_addpre
67 bc_dup
68 bc_lpush 1
71 bc_tstlteq
72 bc_ctrlif 19 # -58
77 bc_pop
)"},
    });
}

TEST_F(ControlStructuresTest, Protection) {
    ExpectListings({
        // One handler record: the protected code, then bc_failclear right after it.
        {"[protect][fail: 5, 'x'][/protect]",
         R"(0 bc_pushconst1 '5' # 0
2 bc_pushconst1 'x' # 1
4 bc_fail
5 bc_failclear

HANDLERS
begin	end		start	length
0		5		5		1
)"},
        // Two [handle] blocks and the protect's own handler: same range, in that order.
        {"[protect]a[handle]b[/handle][handle]c[/handle][/protect]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_output
3 bc_pushconst1 'b' # 1
5 bc_output
6 bc_pushconst1 'c' # 2
8 bc_output
9 bc_failclear

HANDLERS
begin	end		start	length
0		3		3		3
0		3		6		3
0		3		9		1
)"},
        // Nested: the inner record first, rebased; the outer covers the inner's handler code too.
        {"[protect]a[protect]b[/protect][/protect]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_output
3 bc_pushconst1 'b' # 1
5 bc_output
6 bc_failclear
7 bc_failclear

HANDLERS
begin	end		start	length
3		6		6		1
0		7		7		1
)"},
        {"[protect]a[protect]b[handle]h[/handle][/protect]c[handle]i[/handle][/protect]",
         R"(0 bc_pushconst1 'a' # 0
2 bc_output
3 bc_pushconst1 'b' # 1
5 bc_output
6 bc_pushconst1 'h' # 2
8 bc_output
9 bc_failclear
10 bc_pushconst1 'c' # 3
12 bc_output
13 bc_pushconst1 'i' # 4
15 bc_output
16 bc_failclear

HANDLERS
begin	end		start	length
3		6		6		3
3		6		9		1
0		13		13		3
0		13		16		1
)"},
        // A [handle] at page level covers the whole text; its condition skips to its end.
        {"[handle: $e]x[/handle]y",
         R"(0 bc_pushconst1 'y' # 2
2 bc_output
3 bc_pushconst1 'e' # 0
5 bc_pushpagevar
6 bc_lsave2 0
9 bc_ctrlifnot 17 # 3
14 bc_pushconst1 'x' # 1
16 bc_output

HANDLERS
begin	end		start	length
0		3		3		14
)"},
        {"[handle_error]x[/handle_error]",
         R"(0 bc_pushconst1 '__result_code__' # 0
2 bc_pushpagevarc
3 bc_lsave2 0
6 bc_ctrlifnot 14 # 3
11 bc_pushconst1 'x' # 1
13 bc_output

HANDLERS
begin	end		start	length
0		0		0		14
)"},
        // A [handle] in a loop body protects the loop record's code.
        {"[loop: 1]a[handle]b[/handle][/loop]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_lpush 0
7 bc_addpre
8 bc_pushconst1 '1' # 0
10 bc_integerize
11 bc_lsave 1
14 bc_ctrl 26 # 7
19 bc_pushconst1 'a' # 1
21 bc_output
22 bc_pushconst1 'b' # 2
24 bc_output
25 bc_addpre
26 bc_dup
27 bc_lpush 1
30 bc_tstlteq
31 bc_ctrlif 19 # -17
36 bc_pop

HANDLERS
begin	end		start	length
14		22		22		3
)"},
        {"[fail: 5]",
         R"(0 bc_pushconst1 '5' # 0
2 bc_pushnull
3 bc_fail
)"},
        // The failure is skipped when the condition is false.
        {"[fail_if: $x, 1, 'bad']",
         R"(0 bc_pushconst1 'x' # 0
2 bc_pushpagevar
3 bc_lsave2 0
6 bc_ctrlifnot 16 # 5
11 bc_pushconst1 '1' # 1
13 bc_pushconst1 'bad' # 2
15 bc_fail
)"},
        {"[return]",
         R"(0 bc_pushnull
1 bc_return
)"},
        {"[return: 1 + 2]",
         R"(0 bc_pushconst1 '1' # 0
2 bc_pushconst1 '2' # 1
4 bc_add
5 bc_return
)"},
        {"[abort][dump_code]",
         R"(0 bc_abort
1 bc_dumpcode
)"},
    });
    ExpectSame({
        {"[fail(5, 'm')]", "[fail: 5, 'm']"},
        {"[fail if: $x, 1, 'bad']", "[fail_if: $x, 1, 'bad']"},
        {"[fail_if($x, 1, 'bad')]", "[fail_if: $x, 1, 'bad']"},
        {"[return(1 + 2)]", "[return: 1 + 2]"},
        {"[abort: 'ignored'][dump_code: 1]", "[abort][dump_code]"},
    });
}

TEST_F(ControlStructuresTest, OutputEncoding) {
    ExpectListings({
        // A bare tag name is encoded with the innermost [encode_set]'s encoding, HTML outside.
        {"[encode_set: encodeNone][foo][/encode_set][foo]",
         R"(0 bc_pushconst1 foo # 0
2 bc_exec
3 bc_output
4 bc_pushconst1 foo # 0
6 bc_exec
7 bc_encode 4
9 bc_output
)"},
        {"[encode_set: encodeXML][encode_set: -EncodeNone][local: 'x'][/encode_set][foo][/encode_set]",
         R"(0 bc_pushconst1 'x' # 0
2 bc_pushlocalvarc
3 bc_lsave2 0
6 bc_output
7 bc_pushconst1 foo # 1
9 bc_exec
10 bc_encode 6
12 bc_output
)"},
    });
    ExpectSame({
        {"[encode_set: encodenone][foo][/encode_set]", "[encode_set: encodeNone][foo][/encode_set]"},
        {"[encode_set(encodeNone)][foo][/encode_set]", "[encode_set: encodeNone][foo][/encode_set]"},
        // An unknown word or none keeps HTML.
        {"[encode_set: foo][foo][/encode_set]", "[foo]"},
        {"[encode_set][foo][/encode_set]", "[foo]"},
        {"[encode_set: -][foo][/encode_set]", "[foo]"},
    });
}

TEST_F(ControlStructuresTest, ContainerCalls) {
    ExpectListings({
        // The body is skipped over by bc_ctrlpc, which pushes its position for the call.
        {"[box]x[/box]",
         R"(0 bc_ctrlpc 9 # 4
5 bc_pushconst1 'x' # 1
7 bc_output
8 bc_returncontainer
9 bc_pushconst1 box # 0
11 bc_exec
12 bc_output
13 bc_pop
)"},
        {"[box: 1]x[/box]",
         R"(0 bc_ctrlpc 9 # 4
5 bc_pushconst1 'x' # 2
7 bc_output
8 bc_returncontainer
9 bc_pushconst1 box # 0
11 bc_pusharray
12 bc_pushconst1 '1' # 1
14 bc_appendarrayref
15 bc_execp
16 bc_output
17 bc_pop
)"},
        // A looping container counts its passes in a slot, from 1.
        {"[items]x[/items]",
         R"(0 bc_pushinteger
1 bc_lsave 0
4 bc_ctrlpc 18 # 9
9 bc_lpush 0
12 bc_addpre
13 bc_pop
14 bc_pushconst1 'x' # 1
16 bc_output
17 bc_returncontainer
18 bc_pushconst1 items # 0
20 bc_exec
21 bc_output
22 bc_pop
)"},
        // A name that is no container tag is an ordinary call.
        {"[plain]",
         R"(0 bc_pushconst1 plain # 0
2 bc_exec
3 bc_encode 4
5 bc_output
)"},
    });
    ExpectSame({
        {"[box]x[/BOX]", "[box]x[/box]"},
        {"<?orvikscript box; 'x'; /box ?>", "[box]['x'][/box]"},
    });
}

TEST_F(ControlStructuresTest, ContainerTagsAreFoundUpTheParentChain) {
    // Registered in the parent only; the compile-time decision follows the tag map chain.
    StSessionInfo child(fSession.Get());
    CompiledInContext inChild = CompileInContext("[box]x[/box]", child.Get());
    EXPECT_EQ(inChild.result, 0);
    EXPECT_EQ(inChild.listing, Compile("[box]x[/box]").listing);
    // Without a request context the name is an ordinary tag, and its end tag has no opener.
    CompiledInContext alone = CompileInContext("[box]x[/box]", nullptr);
    EXPECT_EQ(alone.result, -9951);
    EXPECT_EQ(alone.errors,
              "Expected: end of tag but got: \"/box\".\r\n at: test.page on line 1 at position 7.");
}

TEST_F(ControlStructuresTest, SourcePositionsOfTheWrittenCode) {
    using Debug = std::vector<std::pair<std::int32_t, std::int32_t>>;
    struct Row {
        char const* source;
        Debug debug;  // instruction offset, source position
    };
    std::vector<Row> const rows = {
        // The tail of [/iterate] carries the closer's position; [loop]'s bookkeeping carries none.
        {"[iterate: $a, $v]x[/iterate]",
         {{0, 10},
          {2, 10},
          {10, 14},
          {12, 14},
          {46, 17},
          {48, 17},
          {49, 19},
          {50, 19},
          {53, 19},
          {54, 19},
          {55, 19},
          {60, 19},
          {61, 19},
          {64, 19}}},
        {"[loop: 1][/loop]", {{8, 7}}},
        {"[while: $c][/while]", {{8, 8}, {10, 8}, {19, 12}, {24, 12}}},
        // [select]'s slot store at the keyword, the case test at [case], the jumps at the closer.
        {"[select: 1][case: 2][/select]", {{0, 9}, {2, 1}, {5, 12}, {8, 18}, {10, 12}, {11, 21}, {16, 21}}},
        {"[fail: 5][return][protect][/protect]", {{0, 7}, {3, 1}, {5, 10}, {6, 27}}},
        {"[box]x[/box]", {{0, 1}, {5, 5}, {7, 5}, {9, 1}, {11, 1}, {12, 7}, {13, 7}}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.source);
        CompiledInContext c = CompileInContext(row.source, fSession.Get(), OrvikPage::kFlagDebug);
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.debug, row.debug);
    }
}

}  // namespace orvik::test
