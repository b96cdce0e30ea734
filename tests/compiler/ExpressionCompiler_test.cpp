// Compiled code of expressions, checked byte for byte through the listing.
#include <gtest/gtest.h>

#include <string>

#include "compiler/support/Compile.h"

namespace orvik::test {
namespace {

// One row of the tables below: a page's source and the exact listing that its code must give. The
// rows reach a single test body as googletest parameters, so a new case is a new row and needs no
// new code.
struct ExprCase {
    // Becomes the last part of the test's name through the lambda that closes each table.
    // Googletest accepts only letters, digits and underscores there, and a name must not occur
    // twice within one table.
    char const* name;
    std::string source;
    // One line per instruction, ended by a newline: byte offset, instruction, operand. After
    // bc_pushconst1 the # number is the index in the constant table; after a jump it is the
    // distance from the next instruction. In "3 bc_ctrlif 20 # 12" the jump takes 5 bytes, so the
    // next instruction is at 8, and 8 + 12 = 20. Text, numbers and variable names are printed in
    // quotes, tag names and keywords without, which tells 'foo' from foo. Changing an
    // instruction's size therefore moves the offsets of the rows that use it.
    std::string listing;
};

// Googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ExprCase. Without it a failure would show the parameter as raw bytes instead of the case's name.
void PrintTo(ExprCase const& c, std::ostream* os) {
    *os << c.name;
}

// Carries no state of its own; it ties the tables to the TEST_P body, and their INSTANTIATE lines
// must name this class.
class Expression : public ::testing::TestWithParam<ExprCase> {};

// Runs once for each row of the four tables. Both checks are EXPECT, so a case that fails to
// compile reports its error text and also how far its listing got from the wanted one.
TEST_P(Expression, Listing) {
    Compiled c = Compile(GetParam().source);
    EXPECT_EQ(c.result, 0) << c.errors;
    EXPECT_EQ(c.listing, GetParam().listing);
}

// Operand order and instruction order together show the grouping: in 1 + 2 * 3 the three constants
// take bytes 0 to 5, then bc_mul at 6 runs before bc_add at 7. For || and && the left value is
// duplicated before the test, so it remains as the result when the jump is taken, and bc_pop drops
// it when the right side has to run. In 1 || 2 && 3 both jumps land on 20, the output. An
// assignment chain groups from the left: $a = $b is assigned at 12, before $c is even pushed.
INSTANTIATE_TEST_SUITE_P(
    Precedence, Expression,
    ::testing::Values(
        ExprCase{
            "MultiplyBeforeAdd", "[1 + 2 * 3]",
            "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_pushconst1 '3' # 2\n6 bc_mul\n7 bc_add\n"
            "8 bc_output\n"},
        ExprCase{
            "SubtractFromTheLeft", "[1 - 2 - 3]",
            "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_sub\n5 bc_pushconst1 '3' # 2\n7 bc_sub\n"
            "8 bc_output\n"},
        ExprCase{
            "GroupFirst", "[(1 + 2) * 3]",
            "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_add\n5 bc_pushconst1 '3' # 2\n7 bc_mul\n"
            "8 bc_output\n"},
        ExprCase{
            "DivideModulo", "[6 / 3 % 2]",
            "0 bc_pushconst1 '6' # 0\n2 bc_pushconst1 '3' # 1\n4 bc_div\n5 bc_pushconst1 '2' # 2\n7 bc_mod\n"
            "8 bc_output\n"},
        ExprCase{"ComparisonsBelowArithmetic", "[1 + 2 < 3 * 4]",
                 "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_add\n5 bc_pushconst1 '3' # 2\n"
                 "7 bc_pushconst1 '4' # 3\n9 bc_mul\n10 bc_tstlt\n11 bc_output\n"},
        ExprCase{"EqualityBelowOrder", "[1 < 2 == 3 >= 4]",
                 "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_tstlt\n5 bc_pushconst1 '3' # 2\n"
                 "7 bc_pushconst1 '4' # 3\n9 bc_tstgteq\n10 bc_tsteq\n11 bc_output\n"},
        ExprCase{"TheOtherComparisons", "[1 > 2 != 3 <= 4]",
                 "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_tstgt\n5 bc_pushconst1 '3' # 2\n"
                 "7 bc_pushconst1 '4' # 3\n9 bc_tstlteq\n10 bc_tstneq\n11 bc_output\n"},
        ExprCase{
            "StrictAndContainment", "[1 === 2 !== 3 >> 4 !>> 5]",
            "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_tststricteq\n5 bc_pushconst1 '3' # 2\n"
            "7 bc_tstnotstricteq\n8 bc_pushconst1 '4' # 3\n10 bc_tstct\n11 bc_pushconst1 '5' # 4\n"
            "13 bc_tstnotct\n14 bc_output\n"},
        ExprCase{"AndBindsTighterThanOr", "[1 || 2 && 3]",
                 "0 bc_pushconst1 '1' # 0\n2 bc_dup\n3 bc_ctrlif 20 # 12\n8 bc_pop\n9 bc_pushconst1 '2' # 1\n"
                 "11 bc_dup\n12 bc_ctrlifnot 20 # 3\n17 bc_pop\n18 bc_pushconst1 '3' # 2\n20 bc_output\n"},
        ExprCase{
            "NotAndUnaryMinus", "[!1 + -2]",
            "0 bc_pushconst1 '1' # 0\n2 bc_not\n3 bc_pushconst1 '2' # 1\n5 bc_neg\n6 bc_add\n7 bc_output\n"},
        ExprCase{
            "UnaryMinusBeforeAMultipliedVariable", "[-$x * 2]",
            "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_neg\n7 bc_pushconst1 '2' # 1\n"
            "9 bc_mul\n10 bc_output\n"},
        ExprCase{"UnaryPlusAfterAnOperator", "[1 * +2]",
                 "0 bc_pushconst1 '1' # 0\n2 bc_pushconst1 '2' # 1\n4 bc_pos\n5 bc_mul\n6 bc_output\n"},
        ExprCase{
            "PostfixIncrementInASum", "[$x++ + 1]",
            "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_addpst\n7 bc_pushconst1 '1' # 1\n"
            "9 bc_add\n10 bc_output\n"},
        ExprCase{
            "PrefixForms", "[++$x + --$y]",
            "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_addpre\n7 bc_pushconst1 'y' # 1\n"
            "9 bc_pushpagevar\n10 bc_lsave2 1\n13 bc_subpre\n14 bc_add\n15 bc_output\n"},
        ExprCase{"PostfixDecrement", "[$x--]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_subpst\n7 bc_output\n"},
        ExprCase{
            "AssignmentsChainFromTheLeft", "[$a = $b = $c]",
            "0 bc_pushconst1 'a' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 'b' # 1\n"
            "8 bc_pushpagevar\n9 bc_lsave2 1\n12 bc_assign\n13 bc_pushconst1 'c' # 2\n15 bc_pushpagevar\n"
            "16 bc_lsave2 2\n19 bc_assign\n20 bc_output\n"},
        ExprCase{
            "CompoundAssignments", "[$a += 1; $a -= 2; $a *= 3; $a /= 4; $a %= 5; $a := 6]",
            "0 bc_pushconst1 'a' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 '1' # 1\n8 bc_addasn\n"
            "9 bc_output\n10 bc_lpush 0\n13 bc_pushconst1 '2' # 2\n15 bc_subasn\n16 bc_output\n"
            "17 bc_lpush 0\n20 bc_pushconst1 '3' # 3\n22 bc_mulasn\n23 bc_output\n24 bc_lpush 0\n"
            "27 bc_pushconst1 '4' # 4\n29 bc_divasn\n30 bc_output\n31 bc_lpush 0\n34 bc_pushconst1 '5' # 5\n"
            "36 bc_modasn\n37 bc_output\n38 bc_lpush 0\n41 bc_pushconst1 '6' # 6\n43 bc_assignprod\n"
            "44 bc_output\n"},
        ExprCase{"ReferenceOperator", "[@$x]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_ref\n7 bc_output\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// The first use of a variable looks it up by name and stores it in a slot with bc_lsave2; later
// uses in the same brackets take bc_lpush of that slot. Slots and constants are numbered apart: #x
// and $x share constant 0 but need slots 0 and 1. The right side of && may be skipped, which would
// leave its slot unfilled, so $b there is looked up without bc_lsave2 and gets slot 1 only in the
// next statement. In the escape case \x41 gives A, and a backslash at the line's end swallows the
// break and the spaces after it.
INSTANTIATE_TEST_SUITE_P(
    Operands, Expression,
    ::testing::Values(
        ExprCase{"AdjacentStringsAreAdded", "['a' 'b']",
                 "0 bc_pushconst1 'a' # 0\n2 bc_pushconst1 'b' # 1\n4 bc_add\n5 bc_output\n"},
        ExprCase{
            "StringThenVariable", "['a' $b]",
            "0 bc_pushconst1 'a' # 0\n2 bc_pushconst1 'b' # 1\n4 bc_pushpagevar\n5 bc_lsave2 0\n8 bc_add\n"
            "9 bc_output\n"},
        ExprCase{"PageVariableUsedTwice", "[$x + $x]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_lpush 0\n9 bc_add\n10 "
                 "bc_output\n"},
        ExprCase{"VariableNamesIgnoreCase", "[$Abc; $aBC]",
                 "0 bc_pushconst1 'Abc' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_output\n7 bc_lpush 0\n"
                 "10 bc_output\n"},
        ExprCase{"LocalAndPageVariablesAreApart", "[#x = $x]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushlocalvar\n3 bc_lsave2 0\n6 bc_pushconst1 'x' # 0\n"
                 "8 bc_pushpagevar\n9 bc_lsave2 1\n12 bc_assign\n13 bc_output\n"},
        ExprCase{
            "AndStopsCachingForTheStatement", "[$a && $b; $b]",
            "0 bc_pushconst1 'a' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_dup\n7 bc_ctrlifnot 16 # 4\n"
            "12 bc_pop\n13 bc_pushconst1 'b' # 1\n15 bc_pushpagevar\n16 bc_output\n17 bc_pushconst1 'b' # 1\n"
            "19 bc_pushpagevar\n20 bc_lsave2 1\n23 bc_output\n"},
        ExprCase{"NumbersAndBooleans", "[0x1F; 007; 1.50; TRUE]",
                 "0 bc_pushconst1 '31' # 0\n2 bc_output\n3 bc_pushconst1 '7' # 1\n5 bc_output\n"
                 "6 bc_pushconst1 '1.50' # 2\n8 bc_output\n9 bc_pushtrue\n10 bc_output\n"},
        ExprCase{"EscapesAndLineContinuation", "['a\\x41\\\n   b\\\\n']",
                 "0 bc_pushconst1 'aAb\\n' # 0\n2 bc_output\n"},
        ExprCase{"CurlyQuotedString", "[\xD2x y\xD3]", "0 bc_pushconst1 'x y' # 0\n2 bc_output\n"},
        ExprCase{"KeywordAfterAnOperandEncodesIt", "[$x -encodeurl]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_encode 0\n8 bc_output\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// A call without parameters is bc_exec; with them, bc_pusharray opens a list, each parameter is
// appended and bc_execp runs it. A call that is a whole statement gets bc_encode 4, unless an
// encoding keyword selects otherwise or the tag is encode_html or include; as an operand it gets
// none. Encoding keywords steer the compiler and never enter the list. In foo: bar: 1, 2 the inner
// colon call takes only the 1, so foo receives bar's result and 2. For a map of pairs, one
// bc_appendentry replaces bc_pushpairref and bc_appendarrayref, and bc_execmap replaces bc_execp.
INSTANTIATE_TEST_SUITE_P(
    Calls, Expression,
    ::testing::Values(
        ExprCase{"BareTagIsEncodedAsHtml", "[foo]",
                 "0 bc_pushconst1 foo # 0\n2 bc_exec\n3 bc_encode 4\n5 bc_output\n"},
        ExprCase{"TagInASumIsNotEncoded", "[foo + 1]",
                 "0 bc_pushconst1 foo # 0\n2 bc_exec\n3 bc_pushconst1 '1' # 1\n5 bc_add\n6 bc_output\n"},
        ExprCase{
            "PositionalAndKeywordParameters", "[foo: 'a', -name='b', 3]",
            "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_appendarrayref\n"
            "6 bc_pushconst1 -name # 2\n8 bc_pushconst1 'b' # 3\n10 bc_pushpairref\n11 bc_appendarrayref\n"
            "12 bc_pushconst1 '3' # 4\n14 bc_appendarrayref\n15 bc_execp\n16 bc_encode 4\n18 bc_output\n"},
        ExprCase{
            "ParenthesisedParameters", "[foo('a', -flag)]",
            "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_appendarrayref\n"
            "6 bc_pushconst1 -flag # 2\n8 bc_appendarrayref\n9 bc_execp\n10 bc_encode 4\n12 bc_output\n"},
        ExprCase{"ParenthesisedCallInASum", "[foo(1) + 2]",
                 "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 '1' # 1\n5 bc_appendarrayref\n"
                 "6 bc_execp\n7 bc_pushconst1 '2' # 2\n9 bc_add\n10 bc_output\n"},
        ExprCase{"EncodeNoneKeywordIsNoParameter", "[foo: 'a', -encodeNone]",
                 "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_appendarrayref\n"
                 "6 bc_execp\n7 bc_output\n"},
        ExprCase{"EncodingKeywordSelectsTheEncoding", "[foo: -EncodeXML, 'a']",
                 "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_appendarrayref\n"
                 "6 bc_execp\n7 bc_encode 6\n9 bc_output\n"},
        ExprCase{
            "EncodeNamedTagsAreNotEncoded", "[encode_html: 'x'; include: 'y']",
            "0 bc_pushconst1 encode_html # 0\n2 bc_pusharray\n3 bc_pushconst1 'x' # 1\n5 bc_appendarrayref\n"
            "6 bc_execp\n7 bc_output\n8 bc_pushconst1 include # 2\n10 bc_pusharray\n"
            "11 bc_pushconst1 'y' # 3\n13 bc_appendarrayref\n14 bc_execp\n15 bc_output\n"},
        ExprCase{
            "NestedCallsInParameters", "[foo: bar: 1, 2]",
            "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 bar # 1\n5 bc_pusharray\n"
            "6 bc_pushconst1 '1' # 2\n8 bc_appendarrayref\n9 bc_execp\n10 bc_appendarrayref\n"
            "11 bc_pushconst1 '2' # 3\n13 bc_appendarrayref\n14 bc_execp\n15 bc_encode 4\n17 bc_output\n"},
        ExprCase{"ColonListEndsAtABinaryOperatorInAnExpression", "[$x = foo: 1 + 2 == 3]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 foo # 1\n"
                 "8 bc_pusharray\n9 bc_pushconst1 '1' # 2\n11 bc_pushconst1 '2' # 3\n13 bc_add\n"
                 "14 bc_appendarrayref\n15 bc_execp\n16 bc_pushconst1 '3' # 4\n18 bc_tsteq\n19 bc_assign\n"
                 "20 bc_output\n"},
        ExprCase{"PairsAreTagCalls", "[foo: 'a' = 1, 'b' = 2]",
                 "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_pushconst1 '1' # 2\n"
                 "7 bc_pushpairref\n8 bc_appendarrayref\n9 bc_pushconst1 'b' # 3\n11 bc_pushconst1 '2' # 4\n"
                 "13 bc_pushpairref\n14 bc_appendarrayref\n15 bc_execp\n16 bc_encode 4\n18 bc_output\n"},
        // A map of names and values passes them by turns, without the pairs; the nested call and a
        // map with a parameter that is no "name = value" keep the pairs.
        ExprCase{
            "MapPassesNamesAndValues", "[Map('a' = 1, 'b' = foo('c' = 2))]",
            "0 bc_pushconst1 Map # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_pushconst1 '1' # 2\n"
            "7 bc_appendentry\n8 bc_pushconst1 'b' # 3\n10 bc_pushconst1 foo # 4\n12 bc_pusharray\n"
            "13 bc_pushconst1 'c' # 5\n15 bc_pushconst1 '2' # 6\n17 bc_pushpairref\n18 bc_appendarrayref\n"
            "19 bc_execp\n20 bc_appendentry\n21 bc_execmap\n22 bc_encode 4\n24 bc_output\n"},
        ExprCase{"MapWithAPlainParameterKeepsPairs", "[map: 'a' = 1, 'b']",
                 "0 bc_pushconst1 map # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_pushconst1 '1' # 2\n"
                 "7 bc_pushpairref\n8 bc_appendarrayref\n9 bc_pushconst1 'b' # 3\n11 bc_appendarrayref\n"
                 "12 bc_execp\n13 bc_encode 4\n15 bc_output\n"},
        ExprCase{"MapInAMapPassesNamesAndValues", "[map: 'a' = map('b' = 1), 'c' = 2]",
                 "0 bc_pushconst1 map # 0\n2 bc_pusharray\n3 bc_pushconst1 'a' # 1\n5 bc_pushconst1 map # 0\n"
                 "7 bc_pusharray\n8 bc_pushconst1 'b' # 2\n10 bc_pushconst1 '1' # 3\n12 bc_appendentry\n"
                 "13 bc_execmap\n14 bc_appendentry\n15 bc_pushconst1 'c' # 4\n17 bc_pushconst1 '2' # 5\n"
                 "19 bc_appendentry\n20 bc_execmap\n21 bc_encode 4\n23 bc_output\n"},
        ExprCase{"TagReference", "[\\foo]", "0 bc_pushconst1 foo # 0\n2 bc_pushtag\n3 bc_output\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// The target is pushed first, then the member's name, then the call; none of these results is
// encoded. Some names have an instruction of their own and push no name, but the parameters
// decide: size has its shortcut only without a parameter list, so size() is an ordinary call,
// while get has its shortcut only with one. Detaching a reference leaves no value, so bc_pushnull
// supplies one for bc_output. In $x->a & b the target is duplicated, the result of a is popped,
// and b runs on the copy that is left.
INSTANTIATE_TEST_SUITE_P(
    Members, Expression,
    ::testing::Values(
        ExprCase{"MemberCall", "[$x->foo]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 foo # 1\n"
                 "8 bc_execmember\n9 bc_output\n"},
        ExprCase{"MemberCallWithParameters", "[$x->foo: 1]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 foo # 1\n"
                 "8 bc_pusharray\n9 bc_pushconst1 '1' # 2\n11 bc_appendarrayref\n12 bc_execmemberp\n13 "
                 "bc_output\n"},
        ExprCase{"SizeShortcut", "[$x->size]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_execsize\n7 bc_output\n"},
        ExprCase{"SizeWithParametersIsAMemberCall", "[$x->size()]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 size # 1\n"
                 "8 bc_pusharray\n9 bc_execmemberp\n10 bc_output\n"},
        // A shortcut may run a member of the value's type: the variable is looked up again after it.
        ExprCase{"FirstSecondTypeShortcuts", "[$x->First; $x->SECOND; $x->type]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_execfirst\n7 bc_output\n"
                 "8 bc_pushconst1 'x' # 0\n10 bc_pushpagevar\n11 bc_lsave2 1\n14 bc_execsecond\n"
                 "15 bc_output\n16 bc_pushconst1 'x' # 0\n18 bc_pushpagevar\n19 bc_lsave2 2\n"
                 "22 bc_pushtypename\n23 bc_output\n"},
        ExprCase{"DetachReference", "[$x->detachreference]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_detachref\n7 bc_pushnull\n"
                 "8 bc_output\n"},
        ExprCase{"GetWithParameters", "[$x->get(1)]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pusharray\n"
                 "7 bc_pushconst1 '1' # 1\n9 bc_appendarrayref\n10 bc_execget2\n11 bc_output\n"},
        ExprCase{"GetWithoutParametersIsAMemberCall", "[$x->get]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 get # 1\n"
                 "8 bc_execmember\n9 bc_output\n"},
        ExprCase{"Insert", "[$x->insert: 1]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pusharray\n"
                 "7 bc_pushconst1 '1' # 1\n9 bc_appendarrayref\n10 bc_execinsert\n11 bc_output\n"},
        ExprCase{"Cascade", "[$x->a & b]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_dup\n7 bc_pushconst1 a # 1\n"
                 "9 bc_execmember\n10 bc_pop\n11 bc_pushconst1 b # 2\n13 bc_execmember\n14 bc_output\n"},
        ExprCase{"MemberNamedByAString", "[$x->'m']",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 'm' # 1\n"
                 "8 bc_pushmember\n9 bc_output\n"},
        ExprCase{"MemberReference", "[$x->\\foo]",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 foo # 1\n"
                 "8 bc_pushmember\n9 bc_output\n"},
        ExprCase{"MemberReferenceByAString", "[$x->\\'m']",
                 "0 bc_pushconst1 'x' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_pushconst1 'm' # 1\n"
                 "8 bc_pushmember\n9 bc_output\n"},
        // The backslash marks the operand right after it, not the next name further on.
        ExprCase{
            "ReferenceOfAStringThenAMember", "[\\'t'->m]",
            "0 bc_pushconst1 't' # 0\n2 bc_pushtag\n3 bc_pushconst1 m # 1\n5 bc_execmember\n6 bc_output\n"},
        ExprCase{"ReferenceOfAGroupThenAMember", "[\\(t)->m]",
                 "0 bc_pushconst1 t # 0\n2 bc_exec\n3 bc_pushtag\n4 bc_pushconst1 m # 1\n6 bc_execmember\n"
                 "7 bc_output\n"}),
    [](auto const& info) { return std::string(info.param.name); });

// A constant is shared only when both its kind and its value match, and the table keeps the order
// of first use. The eight mentions here give five entries: the second bare foo, the second 1.5 and
// the last 'foo' reuse earlier ones, while key:foo and str:foo stay apart although their text is
// the same.
TEST(ExpressionCompiler, ConstantsKeepTheirKinds) {
    Compiled c = Compile("[foo: 'foo', -foo, foo, 1.5, 1, 1.5, 'foo']");
    ASSERT_EQ(c.result, 0) << c.errors;
    // The position in this list is the index that bc_pushconst1 carries, so a change of order
    // would also change the listings.
    EXPECT_EQ(c.constants, (std::vector<std::string>{"key:foo", "str:foo", "key:-foo", "dec:1.5", "int:1"}));
}

// Each literal has brackets of its own, yet all seven land in one table, because constants belong
// to the page and not to a pair of brackets.
TEST(ExpressionCompiler, IntegerLiteralValues) {
    // Leading zeros read as decimal; past the 64-bit range the value saturates.
    Compiled c =
        Compile("[0][007][123456789012345678][1234567890123456789][99999999999999999999][0x1F][012]");
    ASSERT_EQ(c.result, 0) << c.errors;
    // The 19-digit literal lies below 9223372036854775807 and must come through exactly, so the
    // number of digits alone cannot decide what is out of range; the 20-digit one ends at that
    // limit. 0x1F is 16 + 15 = 31, and 012 is 12, not the 10 that octal would give.
    EXPECT_EQ(c.constants,
              (std::vector<std::string>{"int:0", "int:7", "int:123456789012345678", "int:1234567890123456789",
                                        "int:9223372036854775807", "int:31", "int:12"}));
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// A block is compiled apart and pushed as a value; the enclosing code neither runs nor encodes it.
// The encoding of a happens inside the block, where the call is a statement of its own.
TEST(BraceBlock, IsOneCodeConstantOutputtingItsStatements) {
    Compiled c = Compile("[{a; 'b'}]");
    ASSERT_EQ(c.result, 0) << c.errors;
    // The listing prints any code constant as the bare word tag, so this check cannot see what is
    // in the block; the constants below do that.
    EXPECT_EQ(c.listing, "0 bc_pushconst1 tag # 0\n2 bc_output\n");
    // A code constant is written as code{...}: first its own listing, then its own constants, each
    // in square brackets with its kind.
    EXPECT_EQ(c.constants,
              (std::vector<std::string>{"code{0 bc_pushconst1 a # 0\n2 bc_exec\n3 bc_encode 4\n5 bc_output\n"
                                        "6 bc_pushconst1 'b' # 1\n8 bc_output\n[key:a][str:b]}"}));
}

// Inside the block $y is looked up afresh and gets constant 0 and slot 0 of the block, although
// the page already holds it in its own slot 0. The page's last $y still uses bc_lpush 0, so
// compiling the block has not disturbed the page's slots. The innermost {1} shows the same for a
// block within a block.
TEST(BraceBlock, HasItsOwnConstantsSlotsAndVariableScope) {
    Compiled c = Compile("[$y; $x = {$y; {1}}; $y]");
    ASSERT_EQ(c.result, 0) << c.errors;
    EXPECT_EQ(
        c.listing,
        "0 bc_pushconst1 'y' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_output\n7 bc_pushconst1 'x' # 1\n"
        "9 bc_pushpagevar\n10 bc_lsave2 1\n13 bc_pushconst1 tag # 2\n15 bc_assign\n16 bc_output\n"
        "17 bc_lpush 0\n20 bc_output\n");
    // Must be an ASSERT: with fewer than three constants, the index below would read past the end
    // of the vector.
    ASSERT_EQ(c.constants.size(), 3u);
    // The page's constants are y, x and the block, in order of first use, so the block is number
    // 2. Its own table holds y and the inner block, which is nested in the text in the same form.
    EXPECT_EQ(c.constants[2],
              "code{0 bc_pushconst1 'y' # 0\n2 bc_pushpagevar\n3 bc_lsave2 0\n6 bc_output\n7 bc_pushconst1 "
              "tag # 1\n"
              "9 bc_output\n[str:y][code{0 bc_pushconst1 '1' # 0\n2 bc_output\n[int:1]}]}");
}

// Adjacent strings are added inside a block just as in plain brackets. The empty block has neither
// code nor constants, yet it is still a constant and is appended as foo's second parameter.
TEST(BraceBlock, AsAParameterAndEmpty) {
    Compiled c = Compile("[foo: {'x' 'y'}, {}]");
    ASSERT_EQ(c.result, 0) << c.errors;
    EXPECT_EQ(c.listing,
              "0 bc_pushconst1 foo # 0\n2 bc_pusharray\n3 bc_pushconst1 tag # 1\n5 bc_appendarrayref\n"
              "6 bc_pushconst1 tag # 2\n8 bc_appendarrayref\n9 bc_execp\n10 bc_encode 4\n12 bc_output\n");
    EXPECT_EQ(c.constants,
              (std::vector<std::string>{"key:foo",
                                        "code{0 bc_pushconst1 'x' # 0\n2 bc_pushconst1 'y' # 1\n4 bc_add\n"
                                        "5 bc_output\n[str:x][str:y]}",
                                        "code{}"}));
}

// Only adjacent strings are joined, so 'a' after the number 1 is a syntax error, and its opening
// quote is the fifth character of the source. Compilation goes on after the error, which is why $z
// is found in the constants.
TEST(BraceBlock, AnErrorInsideLeavesTheEnclosingCodeIntact) {
    Compiled c = Compile("[{1 'a'}; $z][$z]");
    EXPECT_EQ(c.result, -9951);
    // Neither the block's 1 nor a code constant for the failed block is left in the table, and
    // both uses of $z share one entry.
    EXPECT_EQ(c.errors, "Expected: end of tag but got: \"a\".\r\n at: test.page on line 1 at position 5.");
    // The statements after the block compile into the page's constants, not the block's.
    EXPECT_EQ(c.constants, (std::vector<std::string>{"str:z"}));
}

// Compile gets a second argument here, unlike in the tests above. Offsets 0 and 2 are also where
// the two instructions of a page holding just a block begin, as in the first BraceBlock listing.
TEST(BraceBlock, DebugOffsetsTravelWithTheBlock) {
    Compiled c = Compile("[{x}]", 1);
    ASSERT_EQ(c.result, 0);
    ASSERT_EQ(c.constants.size(), 1u);
    EXPECT_EQ(c.debug, (std::vector<std::pair<int, int>>{{0, 1}, {2, 1}}));
}

}  // namespace
}  // namespace orvik::test
