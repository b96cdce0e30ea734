// Tag and type definitions: the call of the definition tag in the enclosing code, the body compiled
// into a code value of its own (constants, slots, handler records), criteria, compile-time binding,
// and definitions that declare container tags.
#include <gtest/gtest.h>

#include <string>

#include "compiler/OrvikPage.h"
#include "compiler/support/CompileInContext.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/var_list_t_.h"

namespace orvik::test {

namespace {

// Compares whole disassembly listings, so an expected text pins the address, operand and constant
// number of each instruction. A change in the length of one instruction shifts the addresses after
// it.
class DefinitionsTest : public ::testing::Test {
protected:
    // Compiles one source and returns its listings. The checks are EXPECT, not ASSERT, so a source
    // that fails to compile still returns its result and the calling test goes on; the source is
    // printed to tell which one failed.
    CompiledInContext Compile(std::string const& source) {
        CompiledInContext c = CompileInContext(source, nullptr);
        EXPECT_EQ(c.result, 0) << source;
        EXPECT_EQ(c.errors, "") << source;
        EXPECT_EQ(c.unresolved, "") << source;
        return c;
    }

    TExecState fState{nullptr};
};

}  // namespace

TEST_F(DefinitionsTest, TagDefinitionIsACallOfTheDefinitionTagAndIsBound) {
    CompiledInContext c = Compile("[define_tag: 'ex'][return: 1][/define_tag][ex]");
    // After the definition call and its pop, 'ex' is pushed again from constant 1, bc_pushtag
    // runs, and the result is saved in slot 0. The later [ex] loads that slot with bc_lpush 0 and
    // calls through bc_execl. The quoted 'ex' and the call's bare ex are separate constants, 1 and
    // 3.
    EXPECT_EQ(c.listing, R"(0 bc_pushconst1 'define_tagp' # 0
2 bc_pusharray
3 bc_pushconst1 'ex' # 1
5 bc_appendarray
6 bc_pushconst1 tag # 2
8 bc_appendarray
9 bc_execp
10 bc_pop
11 bc_pushconst1 'ex' # 1
13 bc_pushtag
14 bc_lsave2 0
17 bc_pop
18 bc_lpush 0
21 bc_pushconst1 ex # 3
23 bc_execl
24 bc_encode 4
26 bc_output
)");
    // The body has its own constant list, numbered from 0.
    ASSERT_EQ(c.codeValues.size(), 1u);
    EXPECT_EQ(c.codeValues[0], R"(0 bc_pushconst1 '1' # 0
2 bc_return
)");
}

TEST_F(DefinitionsTest, ParametersCriteriaAndOptions) {
    CompiledInContext c = Compile(
        "[define_tag: 'ex', -required='a', -criteria=$a > 1, -container][return: $a][/define_tag][ex]y[/ex]");
    // The criteria and the body are both tag constants in the argument array, 5 as the value of
    // the -criteria pair and 7 as the last element. In the container call, bc_ctrlpc at 33 takes
    // five bytes and its operand 4 counts from the next instruction: 38 + 4 = 42, just past
    // bc_returncontainer. The call's name is constant 8 and the 'y' inside it 9, so the name is
    // entered before the contents are compiled.
    EXPECT_EQ(c.listing, R"(0 bc_pushconst1 'define_tagp' # 0
2 bc_pusharray
3 bc_pushconst1 'ex' # 1
5 bc_appendarray
6 bc_pushconst1 -required # 2
8 bc_pushconst1 'a' # 3
10 bc_pushpair
11 bc_appendarray
12 bc_pushconst1 -criteria # 4
14 bc_pushconst1 tag # 5
16 bc_pushpair
17 bc_appendarray
18 bc_pushconst1 -container # 6
20 bc_appendarray
21 bc_pushconst1 tag # 7
23 bc_appendarray
24 bc_execp
25 bc_pop
26 bc_pushconst1 'ex' # 1
28 bc_pushtag
29 bc_lsave2 0
32 bc_pop
33 bc_ctrlpc 42 # 4
38 bc_pushconst1 'y' # 9
40 bc_output
41 bc_returncontainer
42 bc_lpush 0
45 bc_pushconst1 ex # 8
47 bc_execl
48 bc_output
49 bc_pop
)");
    // Criteria come first and the body second, in source order. The count is asserted because the
    // indexing below would otherwise run past the end.
    ASSERT_EQ(c.codeValues.size(), 2u);
    // The criteria: no variable caching, its constants in the definition's list.
    EXPECT_EQ(c.codeValues[0], R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevar
3 bc_pushconst1 '1' # 1
5 bc_tstgt
6 bc_return
)");
    // The body shares the definition's list and starts its slots at 0.
    EXPECT_EQ(c.codeValues[1], R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevar
3 bc_lsave2 0
6 bc_return
)");
}

TEST_F(DefinitionsTest, NotBoundInsideProtectOrAsRemoteProcedure) {
    CompiledInContext inProtect = Compile("[protect][define_tag: 'ex'][/define_tag][/protect]");
    // The listing goes from bc_pop straight to bc_failclear, with no bc_pushtag or slot save
    // between. The handler record covers 0 up to 11 and points at the one-byte bc_failclear there.
    EXPECT_EQ(inProtect.listing, R"(0 bc_pushconst1 'define_tagp' # 0
2 bc_pusharray
3 bc_pushconst1 'ex' # 1
5 bc_appendarray
6 bc_pushconst1 tag # 2
8 bc_appendarray
9 bc_execp
10 bc_pop
11 bc_failclear

HANDLERS
begin	end		start	length
0		11		11		1
)");
    for (char const* option : {"-rpc", "-SOAP"}) {
        SCOPED_TRACE(option);
        CompiledInContext c = Compile(std::string("[define_tag: 'ex', ") + option + "][/define_tag]");
        // Only the absence of bc_pushtag matters here, so the rest of the listing is left
        // unchecked.
        EXPECT_EQ(c.listing.find("bc_pushtag"), std::string::npos);
    }
    // A name that is more than one token is not bound either.
    EXPECT_EQ(Compile("[define_tag: 'e' + 'x'][/define_tag]").listing.find("bc_pushtag"), std::string::npos);
}

TEST_F(DefinitionsTest, BodyHasItsOwnSlotsAndHandlers) {
    // The enclosing code goes on with its own slot counter: a 0, the binding 1, c 2.
    CompiledInContext c = Compile("[$a][define_tag: 'x'][$b][/define_tag][$c]");
    // The enclosing constants run from 'a' at 0 to 'c' at 4 without a gap for 'b', which is found
    // only in the body's own list.
    EXPECT_EQ(c.listing, R"(0 bc_pushconst1 'a' # 0
2 bc_pushpagevar
3 bc_lsave2 0
6 bc_output
7 bc_pushconst1 'define_tagp' # 1
9 bc_pusharray
10 bc_pushconst1 'x' # 2
12 bc_appendarray
13 bc_pushconst1 tag # 3
15 bc_appendarray
16 bc_execp
17 bc_pop
18 bc_pushconst1 'x' # 2
20 bc_pushtag
21 bc_lsave2 1
24 bc_pop
25 bc_pushconst1 'c' # 4
27 bc_pushpagevar
28 bc_lsave2 2
31 bc_output
)");
    ASSERT_EQ(c.codeValues.size(), 1u);
    EXPECT_EQ(c.codeValues[0], R"(0 bc_pushconst1 'b' # 0
2 bc_pushpagevar
3 bc_lsave2 0
6 bc_output
)");

    // Records closed inside the body and handler code waiting in it both land in the body's list.
    CompiledInContext h =
        Compile("[define_tag: 'p'][protect][fail: 1][/protect][handle]h[/handle][/define_tag]");
    ASSERT_EQ(h.codeValues.size(), 1u);
    // Handler addresses count from the start of the body. The protect record covers 0 to 4 and
    // runs bc_failclear; the handle record covers 0 to 5 and has length 3, two bytes for
    // bc_pushconst1 and one for bc_output. The inner record comes first.
    EXPECT_EQ(h.codeValues[0], R"(0 bc_pushconst1 '1' # 0
2 bc_pushnull
3 bc_fail
4 bc_failclear
5 bc_pushconst1 'h' # 1
7 bc_output

HANDLERS
begin	end		start	length
0		4		4		1
0		5		5		3
)");
}

TEST_F(DefinitionsTest, TypeDefinition) {
    CompiledInContext c = Compile("[define_type: 'pt', -prototype][$x][/define_type]");
    // Unlike a tag definition, the code ends at the bc_pop: no bc_pushtag and no slot follow for
    // the type.
    EXPECT_EQ(c.listing, R"(0 bc_pushconst1 'define_typep' # 0
2 bc_pusharray
3 bc_pushconst1 'pt' # 1
5 bc_appendarray
6 bc_pushconst1 -prototype # 2
8 bc_appendarray
9 bc_pushconst1 tag # 3
11 bc_appendarray
12 bc_execp
13 bc_pop
)");
    ASSERT_EQ(c.codeValues.size(), 1u);
    EXPECT_EQ(c.codeValues[0], R"(0 bc_pushconst1 'x' # 0
2 bc_pushpagevar
3 bc_lsave2 0
6 bc_output
)");
    EXPECT_EQ(Compile("[define_type('pt', -prototype)][$x][/define_type]").listing, c.listing);
    // Member tags defined inside a type are not bound at compile time.
    CompiledInContext member = Compile("[define_type: 'pt'][define_tag: 'm'][/define_tag][/define_type]");
    ASSERT_EQ(member.codeValues.size(), 1u);
    EXPECT_EQ(member.codeValues[0].find("bc_pushtag"), std::string::npos);
    // Shows that the inner definition was really compiled into the type's body, so the missing
    // bc_pushtag is not just the result of an empty body.
    EXPECT_NE(member.codeValues[0].find("'define_tagp'"), std::string::npos);
}

TEST_F(DefinitionsTest, DeclaredContainerTagsCompileAsContainerCalls) {
    CompiledInContext looping = Compile("[define_tag: 'lp', -looping][/define_tag][lp][loop_count][/lp]");
    // Slot 0 holds the bound tag and slot 1 the loop counter, set up before bc_ctrlpc. The
    // contents start at 30 by incrementing the counter, and [loop_count] is compiled as a plain
    // load of slot 1 rather than a call. The operand 10 skips from 30 to 40, where the tag is
    // called.
    EXPECT_EQ(looping.listing, R"(0 bc_pushconst1 'define_tagp' # 0
2 bc_pusharray
3 bc_pushconst1 'lp' # 1
5 bc_appendarray
6 bc_pushconst1 -looping # 2
8 bc_appendarray
9 bc_pushconst1 tag # 3
11 bc_appendarray
12 bc_execp
13 bc_pop
14 bc_pushconst1 'lp' # 1
16 bc_pushtag
17 bc_lsave2 0
20 bc_pop
21 bc_pushinteger
22 bc_lsave 1
25 bc_ctrlpc 40 # 10
30 bc_lpush 1
33 bc_addpre
34 bc_pop
35 bc_lpush 1
38 bc_output
39 bc_returncontainer
40 bc_lpush 0
43 bc_pushconst1 lp # 4
45 bc_execl
46 bc_output
47 bc_pop
)");
}

TEST_F(DefinitionsTest, ContainerDeclarationsLastOneCompilation) {
    OrvikPage page;
    // Code, constants and handlers are new for each call, so the page is the only object that
    // could carry a declaration from one build to the next. The token points into text, which must
    // outlive the call.
    auto build = [&page](std::string const& text) {
        CharBuffer code;
        var_list_t_ constants;
        std::list<handler_rec_t> handlers;
        PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
        return page.BuildByteStream(&code, nullptr, &constants, &handlers, "t", source, nullptr, 0);
    };
    EXPECT_EQ(build("[define_tag: 'box', -container][/define_tag][box]x[/box]"), 0);
    // The same page has just compiled box as a container, yet without the definition in this
    // source the build returns an error.
    EXPECT_EQ(build("[box]x[/box]"), -9951);
}

TEST_F(DefinitionsTest, ParenthesisedForm) {
    EXPECT_EQ(Compile("[define_tag('ex', -optional='b')][/define_tag]").listing,
              Compile("[define_tag: 'ex', -optional='b'][/define_tag]").listing);
}

}  // namespace orvik::test

namespace orvik::test {

// The calls of a tag the compilation defines (not bound in a protect) pass one or two positional
// arguments on the stack; any other list, and any other tag, keeps the argument array.
TEST_F(DefinitionsTest, CallsOfADefinedTagPassOneOrTwoArgumentsOnTheStack) {
    // Returns the opcode names of the call alone, without addresses or operands. Defining ex
    // inside a protect leaves it known to the compilation but unbound, so calls push its name
    // instead of loading a slot.
    auto ops = [this](std::string const& call) {
        std::string const listing =
            Compile("[protect][define_tag: 'ex'][/define_tag][/protect]" + call).listing;
        std::string names;
        // The bc_failclear closing the protect is the last instruction before the call, so reading
        // starts on the line after it.
        std::size_t at = listing.find("bc_failclear\n");
        // A blank line separates the code from the HANDLERS table that the protect produces;
        // stopping there keeps the table's rows out of the names.
        for (at = listing.find('\n', at) + 1; at < listing.size() && listing[at] != '\n';) {
            // A line such as "24 bc_encode 4" gives "bc_encode": the name starts after the first
            // space and ends at the next space or at the line end.
            std::size_t const name = listing.find(' ', at) + 1;
            std::size_t const end = listing.find_first_of(" \n", name);
            names += (names.empty() ? "" : " ") + listing.substr(name, end - name);
            at = listing.find('\n', at) + 1;
        }
        return names;
    };
    // The cases cover both sides of the rule: tag names match without regard to case, a nested
    // call is counted as one argument, and an empty list, three arguments or a named pair use the
    // array. -EncodeNone drops bc_encode and is not appended, but still forces the array although
    // one positional argument remains. A member call through -> keeps the array even when the name
    // is ex.
    struct Case {
        char const* call;
        char const* ops;
    } const cases[] = {
        {"[ex(1)]", "bc_pushconst1 bc_pushconst1 bc_execp1 bc_encode bc_output"},
        {"[EX: 1, $a]",
         "bc_pushconst1 bc_pushconst1 bc_pushconst1 bc_pushpagevar bc_lsave2 bc_execp2 bc_encode bc_output"},
        {"[ex(ex(1), 2)]",
         "bc_pushconst1 bc_pushconst1 bc_pushconst1 bc_execp1 bc_pushconst1 bc_execp2 bc_encode bc_output"},
        {"[ex(1, 2, 3)]",
         "bc_pushconst1 bc_pusharray bc_pushconst1 bc_appendarrayref bc_pushconst1 bc_appendarrayref "
         "bc_pushconst1 bc_appendarrayref bc_execp bc_encode bc_output"},
        {"[ex()]", "bc_pushconst1 bc_pusharray bc_execp bc_encode bc_output"},
        {"[ex(-a = 1)]",
         "bc_pushconst1 bc_pusharray bc_pushconst1 bc_pushconst1 bc_pushpairref bc_appendarrayref bc_execp "
         "bc_encode bc_output"},
        {"[ex(1, -EncodeNone)]",
         "bc_pushconst1 bc_pusharray bc_pushconst1 bc_appendarrayref bc_execp bc_output"},
        {"[other(1)]",
         "bc_pushconst1 bc_pusharray bc_pushconst1 bc_appendarrayref bc_execp bc_encode bc_output"},
        {"[$a->ex(1)]",
         "bc_pushconst1 bc_pushpagevar bc_lsave2 bc_pushconst1 bc_pusharray bc_pushconst1 bc_appendarrayref "
         "bc_execmemberp bc_output"},
    };
    for (Case const& c : cases) EXPECT_EQ(ops(c.call), c.ops) << c.call;
}

}  // namespace orvik::test
