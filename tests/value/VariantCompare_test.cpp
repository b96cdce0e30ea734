/*
 * Compares pairs of Variant values through OpEquals, OpLT and OpGT and checks the answers against
 * fixed tables. Operands are written as value text, which V() turns into values, and the three
 * operators are judged separately because equality and order follow different rules and may
 * disagree. After the tables come values that contain themselves, where a comparison has to end as
 * well as answer. The last tests cover operator==, which takes no execution state and depends on
 * the one of the thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/ValueText.h"
#include "value/Variant.h"

using namespace orvik;
using namespace orvik::test;

namespace {

using CompareTest = ValueTextTest;

// 2^-52 is the gap between 1.0 and the next larger double, so 1.0 + 2^-52 below is one step away
// and 1.0 + 2^-50 is four steps.
double const kEpsilon = std::ldexp(1.0, -52);

// The allowed gap grows with the operands. 0.1 + 0.2 misses 0.3 by 2^-54, a relative error of
// about 1.9e-16, which is under 2^-52 and gives 0. At 1e300 a relative gap of four epsilons is a
// huge absolute distance and still gives -1 because it exceeds the tolerance. Next to 0.0 even
// 1e-300 counts as larger. With nan the answer 0 means that neither side was found larger, not
// that the numbers match.
TEST(Fcmp, ToleranceIsRelativeToTheLargerOperand) {
    struct {
        double x1, x2;
        int expected;
    } const cases[] = {
        {1.0, 1.0 + std::ldexp(1.0, -52), 0},
        {1.0, 1.0 + std::ldexp(1.0, -50), -1},
        {1.0 + std::ldexp(1.0, -50), 1.0, 1},
        {0.0, 1e-300, -1},
        {0.0, 0.0, 0},
        {0.1 + 0.2, 0.3, 0},
        {1e300, 1e300 * (1 + 4 * kEpsilon), -1},
        {-2.0, -1.0, -1},
        {2.0, 1.0, 1},
        {std::nan(""), 1.0, 0},
    };
    for (auto const& c : cases) {
        // to_string prints six decimals, so the rows around 1.0 look alike in a failure trace; the
        // expected value tells them apart.
        SCOPED_TRACE(std::to_string(c.x1) + " vs " + std::to_string(c.x2));
        EXPECT_EQ(fcmp(c.x1, c.x2, kEpsilon), c.expected);
    }
}

// Expected outcomes of a == b, a < b and a > b.
struct CompareCase {
    // The left text becomes the value whose operators are called and the right text their
    // argument, so swapping the two makes a different case. [false] against [null] is equal, while
    // [null] against [false] is greater.
    char const* a;
    char const* b;
    // The flags are independent, and a row may set none or two of them. null against 0.4 is equal
    // and less at once: 0.4 reads as the integer 0, yet as a number it lies above 0.
    bool equal, less, greater;
};

// The types of both sides pick the rule, so the same characters can change order. '10' against 9
// is compared as numbers and is greater, whereas '10' against '9' is compared as text, where the
// character 1 sorts before 9, and is less. When a rule changes, look at the mirrored row too,
// since many pairs are not symmetric.
CompareCase const kCompareCases[] = {
    // same types
    {"0.1", "0.3", false, true, false},
    {"3", "3", true, false, false},
    {"-5", "3", false, true, false},
    {"min", "max", false, true, false},
    {"1.0", "1.0000000000000002", true, false, false},
    {"1.0", "1.000000000000001", false, true, false},
    {"'ABC'", "'abc'", true, false, false},
    {"'abc'", "'abd'", false, true, false},
    {"'b'", "'A'", false, false, true},
    // folding makes these equal in order, but their lengths differ
    {"'stra\u00dfe'", "'STRASSE'", false, false, false},
    {"true", "true", true, false, false},
    {"false", "true", false, true, false},
    {"null", "null", true, false, false},
    // numbers against numbers and strings: the number rules come first
    {"3", "3.0000000000000004", true, false, false},
    {"1", "1.5", false, true, false},
    {"'10'", "9", false, false, true},
    {"'10'", "'9'", false, true, false},
    {"'1'", "1.0", true, false, false},
    {"'1.0'", "1", true, false, false},
    {"'abc'", "0", true, false, false},
    {"'abc'", "0.0", true, false, false},
    // booleans compare as booleans
    {"true", "'yes'", true, false, false},
    {"true", "2", true, false, false},
    {"false", "0.0", true, false, false},
    {"false", "1", false, true, false},
    {"false", "null", true, false, false},
    {"true", "null", false, false, true},
    // null equals what reads as zero or renders empty; only null itself on the left
    {"null", "false", false, false, false},
    {"null", "true", false, true, false},
    {"null", "0", true, false, false},
    {"null", "0.4", true, true, false},
    {"null", "0.5", false, true, false},
    {"null", "''", true, false, false},
    {"null", "'0'", false, true, false},
    {"null", "'a'", false, true, false},
    {"null", "[]", false, false, false},
    {"null", "1", false, true, false},
    {"0", "null", true, false, false},
    {"''", "null", true, false, false},
    // pairs stand for their first part against text and other pairs in equality; the order rules
    // test numbers and text before pairs, and a pair reads as the number 0
    {"('a' = 1)", "'A'", true, false, true},
    {"('a' = 1)", "('A' = 1.0)", true, false, false},
    {"('a' = 1)", "('a' = 2)", false, false, false},
    {"('a' = 1)", "('b' = 0)", false, true, false},
    {"('b' = 0)", "('a' = 1)", false, false, true},
    {"('a' = 5)", "'b'", false, false, true},
    {"'A'", "('a' = 1)", true, true, false},
    {"5", "(5 = 'x')", true, false, true},
    {"(5 = 'x')", "5", false, true, false},
    {"('1' = 'x')", "1", false, true, false},
    // arrays element by element, order lexicographic
    {"[1, 2]", "[1, 2.0]", true, false, false},
    {"[1, 2]", "[1, 3]", false, true, false},
    {"[1, 3]", "[1, 2]", false, false, true},
    {"[1, 2]", "[1, 2, 0]", false, true, false},
    {"[1, 2, 0]", "[1, 2]", false, false, true},
    {"[2]", "[1, 5]", false, false, true},
    {"[]", "[]", true, false, false},
    {"[[1]]", "[[1.0]]", true, false, false},
    {"[1]", "1", false, true, false},
    {"[]", "0", true, false, false},
    {"[1]", "'array: (1)'", true, false, false},
    {"[1]", "{a: 1}", false, false, false},
    // neither element is less than the other, yet the arrays differ: greater
    {"[null]", "[false]", false, false, true},
    {"[false]", "[null]", true, false, false},
    // maps by keys without case, never ordered among themselves
    {"{a: 1}", "{A: 1}", true, false, false},
    {"{a: 1}", "{a: 2}", false, false, false},
    {"{a: 1}", "{b: 1}", false, false, false},
    {"{a: 1}", "{a: 1, b: 2}", false, false, false},
    {"{a: 1}", "1", false, true, false},
    {"{}", "0", true, false, false},
    // references are followed on both sides
    {"&5", "5", true, false, false},
    {"5", "&5", true, false, false},
    {"&1", "&&2", false, true, false},
    {"&'abc'", "'ABC'", true, false, false},
    {"&[1]", "[1.0]", true, false, false},
    {"null", "&null", true, false, false},
    // a custom value without "oncompare" and without a parent type equals only itself
    {"custom'point'", "custom'point'", false, false, false},
    {"custom'point'", "'point'", false, false, false},
    {"'point'", "custom'point'", true, false, false},
};

// The same two values go through all three operators in turn, so a comparison that altered an
// operand could upset the checks after it.
TEST_F(CompareTest, ComparisonFollowsItsRuleTables) {
    for (CompareCase const& c : kCompareCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        Variant* a = V(c.a);
        Variant* b = V(c.b);
        EXPECT_EQ(a->OpEquals(Root(), *b), c.equal);
        EXPECT_EQ(a->OpLT(Root(), *b), c.less);
        EXPECT_EQ(a->OpGT(Root(), *b), c.greater);
    }
}

// Identity is what counts here. Two separate custom'point' values are unequal in kCompareCases,
// but one such value equals itself, and so does nan.
TEST_F(CompareTest, EveryValueEqualsItself) {
    for (char const* text : {"null", "nan", "[1]", "custom'point'", "{a: 1}", "(=)"}) {
        SCOPED_TRACE(text);
        Variant* v = V(text);
        EXPECT_TRUE(v->OpEquals(Root(), *v));
    }
    // Code values have no text form in the tables, so they are made through SetType. Two of them
    // with nothing set in either are still different values, and neither comes before the other.
    Variant* tag = Maker().Fresh();
    tag->SetType(kCodeType, nullptr);
    Variant* other = Maker().Fresh();
    other->SetType(kCodeType, nullptr);
    EXPECT_TRUE(tag->OpEquals(Root(), *tag));
    EXPECT_FALSE(tag->OpEquals(Root(), *other));
    EXPECT_FALSE(tag->OpLT(Root(), *other));
    EXPECT_FALSE(tag->OpGT(Root(), *other));
}

// This overload takes plain UTF-16 text instead of a value. A pair is matched by its first part,
// also through a reference, so the full rendering of the pair does not match. An array is matched
// by its rendering and null by the empty text. The sharp s folds to ss and equals STRASSE here,
// although the same two texts as values are unequal in kCompareCases.
TEST_F(CompareTest, EqualityWithTextIgnoresCase) {
    struct {
        char const* value;
        char16_t const* text;
        bool expected;
    } const cases[] = {
        {"'-username'", u"-USERNAME", true},
        {"('-username' = 'bob')", u"-USERNAME", true},
        {"&('-username' = 'bob')", u"-username", true},
        {"('-username' = 'bob')", u"pair: (-username)=(*****)", false},
        {"5", u"5", true},
        {"5.0", u"5", true},
        {"null", u"", true},
        {"[1]", u"ARRAY: (1)", true},
        {"'stra\u00dfe'", u"STRASSE", true},
        {"'abc'", u"ab", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(V(c.value)->OpEquals(Root(), c.text), c.expected);
    }
}

// Two values of the same shape that lead back to themselves could be walked in step forever. The
// comparison has to stop, and the expected outcome is unequal and, for the arrays, unordered.
TEST_F(CompareTest, ContainersThatHoldThemselvesCompareUnequal) {
    Variant* a = V("[1]");
    Variant* b = V("[1]");
    // Appending a reference to the array itself turns [1] into a list whose second element is the
    // list again.
    a->GetArray()->push_back(nullptr, var_ref_t_(Maker().Keep(Variant::_NewRef(a))));
    b->GetArray()->push_back(nullptr, var_ref_t_(Maker().Keep(Variant::_NewRef(b))));
    // Comparing the array with itself still gives equal, cycle or not.
    EXPECT_TRUE(a->OpEquals(Root(), *a));
    EXPECT_FALSE(a->OpEquals(Root(), *b));
    EXPECT_FALSE(a->OpLT(Root(), *b));
    EXPECT_FALSE(a->OpGT(Root(), *b));

    Variant* m = V("{}");
    Variant* n = V("{}");
    (*m->GetMap())[u"k"].Set(Maker().Keep(Variant::_NewRef(m)), nullptr);
    (*n->GetMap())[u"k"].Set(Maker().Keep(Variant::_NewRef(n)), nullptr);
    EXPECT_FALSE(m->OpEquals(Root(), *n));

    // The loop runs through the second part here, while the first parts are equal, so equality
    // cannot be ruled out before the second part is reached.
    Variant* p = V("('x' =)");
    Variant* q = V("('x' =)");
    p->GetPair()->second.Set(Maker().Keep(Variant::_NewRef(p)), nullptr);
    q->GetPair()->second.Set(Maker().Keep(Variant::_NewRef(q)), nullptr);
    EXPECT_FALSE(p->OpEquals(Root(), *q));

    // Taking the self-references out leaves plain values, so whatever tears them down later meets
    // no cycle.
    a->GetArray()->clear(nullptr);
    b->GetArray()->clear(nullptr);
    m->GetMap()->clear(nullptr);
    n->GetMap()->clear(nullptr);
    p->GetPair()->second.Remove(nullptr);
    q->GetPair()->second.Remove(nullptr);
}

TEST_F(CompareTest, APairNamedAfterItselfComparesWithoutEnd) {
    // The pair's first part stands for the pair in comparisons; here it leads back to the pair.
    Variant* p = V("(= 2)");
    p->GetPair()->first.Set(Maker().Keep(Variant::_NewRef(p)), nullptr);
    for (char const* other : {"1", "null", "'x'", "(1 = 2)", "(=)", "[1]"}) {
        SCOPED_TRACE(other);
        Variant* b = V(other);
        // The looped pair is tried on both sides, since the side decides which operand's rules are
        // entered first.
        EXPECT_FALSE(b->OpEquals(Root(), *p));
        EXPECT_FALSE(p->OpEquals(Root(), *b));
        // Which order holds, if one does, is left open; what is ruled out is being less and
        // greater at the same time.
        EXPECT_FALSE(p->OpLT(Root(), *b) && p->OpGT(Root(), *b));
        // The results are ignored on purpose: these two calls pass by returning at all.
        b->OpLT(Root(), *p);
        b->OpGT(Root(), *p);
    }
    EXPECT_TRUE(p->OpEquals(Root(), *p));
    // Removing the first part opens the loop before the pair is given up.
    p->GetPair()->first.Remove(nullptr);
}

// operator== has no parameter for a state, so under the fixture it finds the thread's own. It must
// give the real answer, 1 equal to 1.0, and also print its notice.
TEST_F(CompareTest, GuardOperatorComparesInTheThreadState) {
    Variant* a = V("1");
    Variant* b = V("1.0");
    testing::internal::CaptureStdout();
    // The result is stored and checked after the capture has ended, because a failure message
    // printed meanwhile would land in the captured text.
    bool const equal = *a == *b;
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(equal);
    EXPECT_EQ(out, "Variant::operator== called. Please report what you were doing so it can be fixed.\n");
}

// This is a plain TEST without the fixture, so no state is set up for the thread. Both values are
// 1 and OpEquals with a null state calls them equal; the false from operator== therefore comes
// from the absent state and not from the values.
TEST(CompareWithoutState, GuardOperatorIsFalseWithoutAThreadState) {
    Variant a(1LL);
    Variant b(1LL);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(a == b);
    // The text is dropped, but the capture must still be ended, as gtest allows one stdout capture
    // at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(a.OpEquals(nullptr, b));
}

}  // namespace
