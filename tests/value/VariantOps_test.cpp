/*
 * Runs the arithmetic, compound, sign, text-removal and containment operators of Variant against
 * tables of expected results. Operands are written as short texts that V() turns into values, and
 * results are compared as the text from Describe(), which shows type and content together. Small
 * switch functions lead from a row's enumerator to the operator under test. Failure state belongs
 * to the fixture and lasts until ClearFailure(), so a loop that checks Failed() has to clear it
 * before running the operator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/NoRequestParams.h"
#include "support/ValueText.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using namespace orvik::test;

namespace {

using OpsTest = ValueTextTest;

enum class Op { kPlus, kSub, kMul, kDiv, kMod };

// Gives the operator sign for the trace of a failing row. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a new one; the "?" is reached only by a
// value outside the enumeration.
char const* Name(Op op) {
    switch (op) {
        case Op::kPlus:
            return "+";
        case Op::kSub:
            return "-";
        case Op::kMul:
            return "*";
        case Op::kDiv:
            return "/";
        case Op::kMod:
            return "%";
    }
    return "?";
}

struct BinaryCase {
    Op op;
    char const* a;
    char const* b;
    char const* expected;  // Describe() of the result; "null:" with `zero` set for a refused division
    // Tested in both directions: a row without it also fails when the operator reports an error.
    bool zero = false;
};

// Writes into a result that the caller has prepared and leaves both operands alone. An operator
// missing from the switch would leave the result as it was, so extend this together with Op and
// Name.
void RunBinary(Op op, OPExecState* state, Variant* result, Variant const& a, Variant const& b) {
    switch (op) {
        case Op::kPlus:
            Variant::OpPlus(state, result, a, b);
            break;
        case Op::kSub:
            Variant::OpSub(state, result, a, b);
            break;
        case Op::kMul:
            Variant::OpMul(state, result, a, b);
            break;
        case Op::kDiv:
            Variant::OpDiv(state, result, a, b);
            break;
        case Op::kMod:
            Variant::OpMod(state, result, a, b);
            break;
    }
}

// Each operator takes the first of its rules that matches; the rows walk those rules in order and
// across the operand types they tell apart.
BinaryCase const kBinaryCases[] = {
    // + : integers, then strings, then decimals, then integers read from anything, else text
    {Op::kPlus, "1", "2", "long:3"},
    {Op::kPlus, "max", "1", "long:-9223372036854775808"},
    {Op::kPlus, "min", "-1", "long:9223372036854775807"},
    {Op::kPlus, "1", "2.5", "doub:3.5"},
    {Op::kPlus, "'1'", "2", "TEXT:12"},
    {Op::kPlus, "2", "'1'", "TEXT:21"},
    {Op::kPlus, "1.5", "'x'", "TEXT:1.5x"},
    {Op::kPlus, "'a'", "[1, 2]", "TEXT:aarray: (1), (2)"},
    {Op::kPlus, "'a'", "null", "TEXT:a"},
    {Op::kPlus, "null", "'a'", "TEXT:a"},
    {Op::kPlus, "true", "true", "TEXT:truetrue"},
    {Op::kPlus, "true", "1", "long:2"},
    {Op::kPlus, "true", "0.5", "doub:1.5"},
    {Op::kPlus, "null", "1", "long:1"},
    {Op::kPlus, "null", "null", "TEXT:"},
    {Op::kPlus, "[1]", "2", "long:2"},
    {Op::kPlus, "[1]", "[2]", "TEXT:array: (1)array: (2)"},
    {Op::kPlus, "('a' = 1)", "1.0", "doub:1"},
    {Op::kPlus, "{a: 1}", "'x'", "TEXT:map: (a)=(1)x"},
    {Op::kPlus, "{a: 1}", "1", "long:1"},
    {Op::kPlus, "('-password' = 'x')", "''", "TEXT:pair: (-password)=(*****)"},
    {Op::kPlus, "kw'-a'", "'b'", "TEXT:-ab[kw]"},
    {Op::kPlus, "'a'", "kw'-b'", "TEXT:a-b[kw]"},
    {Op::kPlus, "kw'-a'", "1", "TEXT:-a1[kw]"},
    // - : strings lose the first match of the right side's text, ignoring case
    {Op::kSub, "5", "3", "long:2"},
    {Op::kSub, "min", "1", "long:9223372036854775807"},
    {Op::kSub, "'abcABC'", "'B'", "TEXT:acABC"},
    {Op::kSub, "'Hello World'", "'WORLD'", "TEXT:Hello "},
    {Op::kSub, "'abc'", "''", "TEXT:abc"},
    {Op::kSub, "'abc'", "'x'", "TEXT:abc"},
    {Op::kSub, "5", "'2'", "TEXT:5"},
    {Op::kSub, "'52'", "2", "TEXT:5"},
    {Op::kSub, "'1.5'", "1.5", "TEXT:"},
    {Op::kSub, "5", "2.5", "doub:2.5"},
    {Op::kSub, "2.5", "1", "doub:1.5"},
    {Op::kSub, "true", "1", "long:0"},
    {Op::kSub, "true", "false", "TEXT:true"},
    {Op::kSub, "'true'", "true", "TEXT:"},
    {Op::kSub, "null", "null", "TEXT:"},
    {Op::kSub, "[1, 2]", "[1, 2]", "TEXT:"},
    {Op::kSub, "[1, 2]", "1", "long:-1"},
    {Op::kSub, "{a: 1}", "'(A)'", "TEXT:map: =(1)"},
    {Op::kSub, "('a' = 1)", "('a' = 1)", "TEXT:"},
    {Op::kSub, "kw'-name'", "'e'", "TEXT:-nam[kw]"},
    // * : a string times an integer repeats; a string times anything else reads as a number
    {Op::kMul, "6", "7", "long:42"},
    {Op::kMul, "max", "2", "long:-2"},
    {Op::kMul, "min", "-1", "long:-9223372036854775808"},
    {Op::kMul, "'ab'", "3", "TEXT:ababab"},
    {Op::kMul, "'ab'", "1", "TEXT:ab"},
    {Op::kMul, "'ab'", "0", "TEXT:"},
    {Op::kMul, "'ab'", "-2", "TEXT:"},
    {Op::kMul, "''", "max", "TEXT:"},
    {Op::kMul, "3", "'ab'", "long:0"},
    {Op::kMul, "'ab'", "1.5", "doub:0"},
    {Op::kMul, "'2'", "'3'", "long:6"},
    {Op::kMul, "'2'", "true", "long:2"},
    {Op::kMul, "2.5", "2", "doub:5"},
    {Op::kMul, "true", "5", "long:5"},
    {Op::kMul, "null", "5", "long:0"},
    {Op::kMul, "('a' = 2)", "3", "long:0"},
    {Op::kMul, "['ab']", "2", "long:0"},
    {Op::kMul, "kw'-x'", "2", "TEXT:-x-x[kw]"},
    // / : a zero divisor is refused before anything else, except on a custom left side
    {Op::kDiv, "7", "2", "long:3"},
    {Op::kDiv, "-7", "2", "long:-3"},
    {Op::kDiv, "7", "-2", "long:-3"},
    {Op::kDiv, "min", "-1", "long:-9223372036854775808"},
    {Op::kDiv, "7.0", "2", "doub:3.5"},
    {Op::kDiv, "7", "2.0", "doub:3.5"},
    {Op::kDiv, "1", "0.4", "doub:2.5"},
    {Op::kDiv, "'7'", "'2'", "long:3"},
    {Op::kDiv, "'7'", "0.5", "doub:14"},
    {Op::kDiv, "7.0", "'0'", "doub:inf"},
    {Op::kDiv, "-7.0", "'abc'", "doub:-inf"},
    {Op::kDiv, "7", "true", "long:7"},
    {Op::kDiv, "7", "0", "null:", true},
    {Op::kDiv, "7", "0.0", "null:", true},
    {Op::kDiv, "7", "-0.0", "null:", true},
    {Op::kDiv, "7", "null", "null:", true},
    {Op::kDiv, "0.0", "0.0", "null:", true},
    {Op::kDiv, "7", "'0'", "null:", true},
    {Op::kDiv, "7", "false", "null:", true},
    {Op::kDiv, "7", "[1]", "null:", true},
    {Op::kDiv, "'x'", "0", "null:", true},
    // % : integers only; decimals are rounded first; the sign follows the dividend
    {Op::kMod, "7", "3", "long:1"},
    {Op::kMod, "-7", "3", "long:-1"},
    {Op::kMod, "7", "-3", "long:1"},
    {Op::kMod, "7.6", "3", "long:2"},
    {Op::kMod, "'7'", "'3'", "long:1"},
    {Op::kMod, "min", "-1", "long:0"},
    {Op::kMod, "max", "min", "long:9223372036854775807"},
    {Op::kMod, "7", "0", "null:", true},
    {Op::kMod, "7", "0.4", "null:", true},
    {Op::kMod, "7", "null", "null:", true},
    {Op::kMod, "7", "'abc'", "null:", true},
};

// The order of the rules decides the outcome. '1' + 2 meets the string rule first and gives the
// text 12, while [1] + 2 has no string or decimal, so it is added as integers with the array
// counting as 0 and gives 2. Integers wrap at 64 bits: max + 1 is min, and min / -1 is min again.
TEST_F(OpsTest, BinaryOperatorsFollowTheirRuleTables) {
    for (BinaryCase const& c : kBinaryCases) {
        SCOPED_TRACE(std::string(c.a) + " " + Name(c.op) + " " + c.b);
        ClearFailure();
        // A new null value for each row. A refused division writes nothing, which is why those
        // rows expect "null:".
        Variant* result = Maker().Fresh();
        RunBinary(c.op, Root(), result, *V(c.a), *V(c.b));
        EXPECT_EQ(Describe(*result), c.expected);
        // Compared on every row, so an operation expected to succeed must not leave an error
        // behind.
        EXPECT_EQ(Failed(), c.zero);
        if (c.zero) {
            EXPECT_EQ(ResultCode(), -9950);
            EXPECT_EQ(ResultMessage(), "Attempt to divide by zero.");
        }
    }
}

// Multiplies and then subtracts with the same left operand, so a change made to it by the first
// operator would also reach the second.
TEST_F(OpsTest, OperandsAreNotChanged) {
    Variant* a = V("'ab'");
    Variant* b = V("3");
    Variant* result = Maker().Fresh();
    Variant::OpMul(Root(), result, *a, *b);
    Variant::OpSub(Root(), result, *a, *V("'a'"));
    EXPECT_EQ(Describe(*a), "TEXT:ab");
    EXPECT_EQ(Describe(*b), "long:3");
}

// The left operand is written with a p2 suffix. The sum is a bare decimal 2.5 that has no data
// members at all.
TEST_F(OpsTest, DecimalResultsRecordNoPrecision) {
    Variant* result = Maker().Fresh();
    Variant::OpPlus(Root(), result, *V("1.50p2"), *V("1"));
    EXPECT_EQ(Describe(*result), "doub:2.5");
    EXPECT_EQ(result->dataMembers, nullptr);
}

// The table test starts from a null result and could not tell an untouched result from one reset
// to null. Here it already holds a text, which must still be there after the refusal.
TEST_F(OpsTest, DivisionByZeroLeavesAPreparedResultAsItWas) {
    Variant* result = V("'kept'");
    Variant::OpDiv(Root(), result, *V("1"), *V("0"));
    EXPECT_EQ(Describe(*result), "TEXT:kept");
    EXPECT_TRUE(Failed());
}

// Three characters repeated max times is far beyond any text length. The exception has to come
// before the result is written, so it is still null afterwards.
TEST_F(OpsTest, StringRepetitionBeyondTheLargestTextIsAnAllocationFailure) {
    Variant* result = Maker().Fresh();
    EXPECT_THROW(Variant::OpMul(Root(), result, *V("'abc'"), *V("max")), std::bad_alloc);
    EXPECT_EQ(result->type, kNullType);
}

struct UnaryCase {
    bool negate;
    char const* a;
    char const* expected;
};

// Numbers keep their type, and anything else is rendered as text with a sign in front. Minus also
// makes the text a keyword and does not double a dash that is already there: 'name' and '-name'
// both give -name. Negating min wraps back to min. A referenced 5 takes the text rule under both
// signs, giving +5 and -5 as text.
UnaryCase const kUnaryCases[] = {
    {false, "2.5", "doub:2.5"},
    {false, "5", "long:5"},
    {false, "'x'", "TEXT:+x"},
    {false, "null", "TEXT:+"},
    {false, "true", "TEXT:+true"},
    {false, "[1]", "TEXT:+array: (1)"},
    {false, "&5", "TEXT:+5"},
    {true, "5", "long:-5"},
    {true, "-5", "long:5"},
    {true, "min", "long:-9223372036854775808"},
    {true, "2.5", "doub:-2.5"},
    {true, "'name'", "TEXT:-name[kw]"},
    {true, "'-name'", "TEXT:-name[kw]"},
    {true, "''", "TEXT:-[kw]"},
    {true, "null", "TEXT:-[kw]"},
    {true, "true", "TEXT:-true[kw]"},
    // A reference is no number: its operand is taken as it is, so the rendering becomes a keyword.
    {true, "&5", "TEXT:-5[kw]"},
    {true, "&'x'", "TEXT:-x[kw]"},
};

// Each row gets a fresh result, and OpNeg or OpPos is chosen by the negate field.
TEST_F(OpsTest, UnaryOperatorsFollowTheirRuleTables) {
    for (UnaryCase const& c : kUnaryCases) {
        SCOPED_TRACE(std::string(c.negate ? "-" : "+") + c.a);
        Variant* result = Maker().Fresh();
        if (c.negate) {
            Variant::OpNeg(Root(), result, *V(c.a));
        } else {
            Variant::OpPos(Root(), result, *V(c.a));
        }
        EXPECT_EQ(Describe(*result), c.expected);
    }
}

TEST_F(OpsTest, NegatingZeroFlipsTheSignBit) {
    Variant* result = Maker().Fresh();
    Variant::OpNeg(Root(), result, *V("0.0"));
    ASSERT_EQ(result->type, kDecimalType);
    // 0.0 and -0.0 compare equal, so a comparison by value could not show that the sign changed.
    // Subtracting from zero instead of negating would give 0.0 and fail here.
    EXPECT_TRUE(std::signbit(result->value.decimal));
}

enum class Compound { kPlusEq, kSubEq, kMulEq, kDivEq, kModEq };

// The target is both left operand and result. A refused row therefore expects the old target
// value, where a BinaryCase row expects null.
struct CompoundCase {
    Compound op;
    char const* target;
    char const* right;
    char const* expected;
    bool zero = false;
};

char const* Name(Compound op) {
    switch (op) {
        case Compound::kPlusEq:
            return "+=";
        case Compound::kSubEq:
            return "-=";
        case Compound::kMulEq:
            return "*=";
        case Compound::kDivEq:
            return "/=";
        case Compound::kModEq:
            return "%=";
    }
    return "?";
}

// Changes t in place, so the caller needs a new target for every row.
void RunCompound(Compound op, OPExecState* state, Variant& t, Variant const& r) {
    switch (op) {
        case Compound::kPlusEq:
            t.OpPlusEq(state, r);
            break;
        case Compound::kSubEq:
            t.OpSubEq(state, r);
            break;
        case Compound::kMulEq:
            t.OpMulEq(state, r);
            break;
        case Compound::kDivEq:
            t.OpDivEq(state, r);
            break;
        case Compound::kModEq:
            t.OpModEq(state, r);
            break;
    }
}

// An empty or null right side leaves a += target alone, type included, so 5 += '' stays the
// integer 5. A keyword on the right makes the result a keyword even if nothing is removed: 'abc'
// -= kw'-b' keeps its text. In 10.5 %= 0.2 the divisor rounds to 0, so the operation is refused
// and the target remains the decimal 10.5.
CompoundCase const kCompoundCases[] = {
    {Compound::kPlusEq, "5", "''", "long:5"},
    {Compound::kPlusEq, "5", "null", "long:5"},
    {Compound::kPlusEq, "5", "&null", "long:5"},
    {Compound::kPlusEq, "'ab'", "5", "TEXT:ab5"},
    {Compound::kPlusEq, "'ab'", "[1]", "TEXT:abarray: (1)"},
    {Compound::kPlusEq, "5", "'a'", "TEXT:5a"},
    {Compound::kPlusEq, "[1]", "'a'", "TEXT:array: (1)a"},
    {Compound::kPlusEq, "5", "2", "long:7"},
    {Compound::kPlusEq, "max", "1", "long:-9223372036854775808"},
    {Compound::kPlusEq, "5", "2.5", "doub:7.5"},
    {Compound::kPlusEq, "1.5", "1", "doub:2.5"},
    {Compound::kPlusEq, "true", "true", "TEXT:truetrue"},
    {Compound::kPlusEq, "null", "1", "long:1"},
    {Compound::kPlusEq, "null", "'a'", "TEXT:a"},
    {Compound::kPlusEq, "null", "true", "TEXT:true"},
    {Compound::kPlusEq, "'x'", "kw'-y'", "TEXT:x-y[kw]"},
    {Compound::kPlusEq, "'x'", "&'y'", "TEXT:xy"},
    {Compound::kSubEq, "5", "2", "long:3"},
    {Compound::kSubEq, "'abc'", "'B'", "TEXT:ac"},
    {Compound::kSubEq, "5", "'5'", "TEXT:"},
    {Compound::kSubEq, "5", "2.5", "doub:2.5"},
    {Compound::kSubEq, "true", "false", "TEXT:true"},
    {Compound::kSubEq, "'abc'", "kw'-b'", "TEXT:abc[kw]"},
    // The right side keeps its reference here: it matches no type rule, so the integers subtract.
    {Compound::kSubEq, "5", "&2", "long:3"},
    {Compound::kSubEq, "'abc'", "&'b'", "TEXT:ac"},
    {Compound::kMulEq, "'ab'", "3", "TEXT:ababab"},
    {Compound::kMulEq, "'ab'", "-1", "TEXT:"},
    {Compound::kMulEq, "3", "4", "long:12"},
    {Compound::kMulEq, "2", "1.5", "doub:3"},
    {Compound::kMulEq, "'ab'", "1.5", "doub:0"},
    {Compound::kMulEq, "3", "'ab'", "long:0"},
    {Compound::kMulEq, "'ab'", "&2", "TEXT:abab"},
    {Compound::kDivEq, "10", "4", "long:2"},
    {Compound::kDivEq, "10", "4.0", "doub:2.5"},
    {Compound::kDivEq, "10.0", "4", "doub:2.5"},
    {Compound::kDivEq, "10.0", "'0'", "doub:inf"},
    {Compound::kDivEq, "min", "-1", "long:-9223372036854775808"},
    {Compound::kDivEq, "10", "0", "long:10", true},
    {Compound::kDivEq, "10", "0.0", "long:10", true},
    {Compound::kDivEq, "10", "null", "long:10", true},
    {Compound::kDivEq, "10", "'0'", "long:10", true},
    {Compound::kDivEq, "10", "&0", "long:10", true},
    {Compound::kModEq, "10", "3", "long:1"},
    {Compound::kModEq, "-10", "3", "long:-1"},
    {Compound::kModEq, "min", "-1", "long:0"},
    {Compound::kModEq, "10", "0", "long:10", true},
    {Compound::kModEq, "10.5", "0.2", "doub:10.5", true},
};

TEST_F(OpsTest, CompoundOperatorsFollowTheirRuleTables) {
    for (CompoundCase const& c : kCompoundCases) {
        SCOPED_TRACE(std::string(c.target) + " " + Name(c.op) + " " + c.right);
        ClearFailure();
        Variant* t = V(c.target);
        RunCompound(c.op, Root(), *t, *V(c.right));
        // Checked for refused rows as well, which shows that the divisor is examined before the
        // target is converted or written.
        EXPECT_EQ(Describe(*t), c.expected);
        EXPECT_EQ(Failed(), c.zero);
        if (c.zero) {
            EXPECT_EQ(ResultCode(), -9950);
            EXPECT_EQ(ResultMessage(), "Attempt to divide by zero.");
        }
    }
}

// The variable has to remain a reference while the value behind it changes, even when that value
// changes type: 3 becomes the integer 2, and adding 'x' then turns it into the text 2x.
TEST_F(OpsTest, CompoundOperatorsWriteThroughAReference) {
    Variant* target = V("3");
    Variant* variable = Maker().Fresh();
    variable->SetReference(target);
    variable->OpSubEq(Root(), *V("1"));
    EXPECT_EQ(variable->type, kReferenceType);
    EXPECT_EQ(Describe(*target), "long:2");
    variable->OpPlusEq(Root(), *V("'x'"));
    EXPECT_EQ(variable->type, kReferenceType);
    EXPECT_EQ(Describe(*target), "TEXT:2x");
}

// Compound adds change numbers and strings in place: a rendering made before must not outlive the
// change, and a frozen constant on the right is only read.
TEST_F(OpsTest, CompoundAddInPlaceDropsTheOldRendering) {
    for (char const* target : {"5", "1.5", "'ab'"}) {
        SCOPED_TRACE(target);
        Variant* t = V(target);
        // Copied before the change, since the pointer from GetString may lead to storage that the
        // append rewrites. Asking for the text also makes sure a rendering exists that could go
        // stale.
        icu::UnicodeString const before(t->GetString(Root()));
        t->OpPlusEq(Root(), *V("2"));
        EXPECT_NE(icu::UnicodeString(t->GetString(Root())), before);
    }
    Variant* t = V("'ab'");
    Variant* constant = V("'cd'");
    constant->flags |= kVarFrozenType | kVarFrozenValue | kVarConstant;
    t->OpPlusEq(Root(), *constant);
    // Appended a second time, so a right side that was altered or used up by the first append
    // would show in the result.
    t->OpPlusEq(Root(), *constant);
    EXPECT_EQ(Describe(*t), "TEXT:abcdcd");
    EXPECT_EQ(Describe(*constant), "TEXT:cd");
    Variant* d = V("1.5");
    d->OpPlusEq(Root(), *V("2.25"));
    EXPECT_EQ(Describe(*d), "doub:3.75");
}

TEST_F(OpsTest, CompoundAddOnAStringAppendsItsOwnText) {
    Variant* s = V("'ab'");
    // Source and target are one value, so the append may move or extend the very buffer it is
    // reading from. The text must still be added exactly once.
    s->OpPlusEq(Root(), *s);
    EXPECT_EQ(Describe(*s), "TEXT:abab");
}

TEST_F(OpsTest, AppendsGrowTheTargetAndLeaveTextsSharingItsBufferAlone) {
    // A copy made by assignment may share the original's buffer: appending to either changes only it.
    std::string const long_text(300, 'q');
    // 300 characters do not fit the small buffer inside a UnicodeString, so the text lives in heap
    // storage that ICU can share between copies.
    Variant* original = V(("'" + long_text + "'").c_str());
    Variant* copy = V("null");
    copy->OpAssign(Root(), *original);
    // Each side receives a different ending, so a write into a buffer still shared by the two
    // would show up in the other one's text.
    copy->OpPlusEq(Root(), *V("'x'"));
    original->OpPlusEq(Root(), *V("7"));
    EXPECT_EQ(Describe(*copy), "TEXT:" + long_text + "x");
    EXPECT_EQ(Describe(*original), "TEXT:" + long_text + "7");
    // From the short buffer through many growths, by texts, integers and decimals.
    Variant* s = V("''");
    std::string expected;
    // Every round adds "ab" and the digits of i. Over 400 rounds that is 800 letters and 1090
    // digits, and the closing 0.5 brings the text to 1893 characters, well past several buffer
    // sizes.
    for (int i = 0; i < 400; ++i) {
        s->OpPlusEq(Root(), *V("'ab'"));
        s->OpPlusEq(Root(), *V(std::to_string(i).c_str()));
        expected += "ab" + std::to_string(i);
    }
    s->OpPlusEq(Root(), *V("0.5"));
    EXPECT_EQ(Describe(*s), "TEXT:" + expected + "0.5");
}

// A frozen target keeps its value and the request gets code -9941. The message ends with the name
// of the accessor that refused, which differs by path: appending to a string stops in
// GetStringTNC, adding integers in SetInt64, and repeating or removing text in SetString.
TEST_F(OpsTest, FrozenTargetsRefuseCompoundOperators) {
    struct {
        Compound op;
        char const* target;
        char const* right;
        char const* expected;
        char const* message;
    } const cases[] = {
        {Compound::kPlusEq, "'ab'", "'c'", "TEXT:ab",
         "Attempt to modify a frozen value. The value was \"ab\" of type \"string\". "
         "(Variant::GetStringTNC)"},
        {Compound::kPlusEq, "5", "1", "long:5",
         "Attempt to modify a frozen value. The value was \"5\" of type \"integer\". (Variant::SetInt64)"},
        {Compound::kMulEq, "'ab'", "2", "TEXT:ab",
         "Attempt to modify a frozen value. The value was \"ab\" of type \"string\". (Variant::SetString)"},
        {Compound::kSubEq, "'abc'", "'b'", "TEXT:abc",
         "Attempt to modify a frozen value. The value was \"abc\" of type \"string\". (Variant::SetString)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + Name(c.op) + " " + c.right);
        ClearFailure();
        Variant* t = V(c.target);
        // Set only after V() has built the value. The type is left unfrozen, so the refusal comes
        // from the value flag alone.
        t->flags |= kVarFrozenValue;
        RunCompound(c.op, Root(), *t, *V(c.right));
        EXPECT_EQ(Describe(*t), c.expected);
        EXPECT_TRUE(Failed());
        EXPECT_EQ(ResultCode(), -9941);
        EXPECT_EQ(ResultMessage(), c.message);
    }
}

// The -= form for plain text always leaves a string, whatever the value was: 12345 without 34 is
// the text 125, and 5 without an empty text is the text 5. Only the first match goes, and case is
// ignored.
TEST_F(OpsTest, RemovingTextMakesAString) {
    struct {
        char const* value;
        char16_t const* removed;
        char const* expected;
    } const cases[] = {
        {"12345", u"34", "TEXT:125"},
        {"'abcABC'", u"b", "TEXT:acABC"},
        {"5", u"", "TEXT:5"},
        {"null", u"x", "TEXT:"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        Variant* v = V(c.value);
        // The operator must return the value itself and not a copy, so its address is compared.
        EXPECT_EQ(&(*v -= icu::UnicodeString(c.removed)), v);
        EXPECT_EQ(Describe(*v), c.expected);
    }
    Variant* target = V("'abc'");
    Variant* variable = Maker().Fresh();
    variable->SetReference(target);
    *variable -= icu::UnicodeString(u"B");
    EXPECT_EQ(variable->type, kReferenceType);
    EXPECT_EQ(Describe(*target), "TEXT:ac");
}

struct ContainsCase {
    char const* container;
    char const* item;
    bool expected;
};

// Lists compare elements by equality, so [1, 2] contains 2.0. Maps look only at keys: {'1': 'x'}
// contains 1, but {a: 1} does not. Pairs check both halves. Everything else is searched as text
// without regard to case, so 12345 contains 34 and a custom value is found by its type name. An
// empty text is contained in no text.
ContainsCase const kContainsCases[] = {
    {"'abc'", "'B'", true},
    {"'abc'", "''", false},
    {"'abc'", "null", false},
    {"'abc'", "'d'", false},
    {"''", "''", false},
    {"[1, 2]", "2.0", true},
    {"[1, 2]", "3", false},
    {"[]", "null", false},
    {"['5']", "5", true},
    {"[[1]]", "[1.0]", true},
    // The item is the left side of each element comparison: null equals false, not the reverse.
    {"[null]", "false", true},
    {"[false]", "null", false},
    {"[null]", "''", true},
    {"{a: 1}", "'A'", true},
    {"{a: 1}", "'b'", false},
    {"{a: 1}", "1", false},
    {"{'1': 'x'}", "1", true},
    {"('a' = 'b')", "'b'", true},
    {"('a' = 'b')", "'A'", true},
    {"('a' = 'b')", "'c'", false},
    {"('a' =)", "null", true},
    {"12345", "34", true},
    {"12345", "6", false},
    {"1.5", "'.'", true},
    {"true", "'RU'", true},
    {"null", "''", false},
    {"null", "'a'", false},
    {"&'abc'", "'b'", true},
    {"&[1, 2]", "1", true},
    {"custom'point'", "'OIN'", true},
};

// The container is the left operand and the item is the argument, and the order matters: [null]
// contains false, but [false] does not contain null.
TEST_F(OpsTest, ContainmentFollowsItsRuleTable) {
    for (ContainsCase const& c : kContainsCases) {
        SCOPED_TRACE(std::string(c.container) + " >> " + c.item);
        EXPECT_EQ(V(c.container)->OpContains(Root(), *V(c.item)), c.expected);
    }
}

}  // namespace

namespace {

// Tags and parameter sets cannot be written as operand texts here, so they are built directly.
// Next to a string they appear as <tag> and <dbinput>, and next to a number they count as 0, so
// the tag plus 1 is 1.
TEST_F(OpsTest, TagsAndParameterSetsTakePartByTheirRenderingsAndAsZero) {
    Variant* tag = Maker().Fresh();
    tag->SetType(kCodeType, nullptr);
    // Given a description of its own to show that it is not used as the rendering: the sum with
    // 'x' is still <tag>x.
    tag->GetCode()->description = u"described";
    Variant* input = Maker().Keep(Variant::_NewIParams(new test::NoRequestParams()));
    struct {
        Variant* a;
        char const* b;
        char const* expected;
    } const cases[] = {
        {tag, "1", "long:1"},
        {tag, "'x'", "TEXT:<tag>x"},
        {input, "'x'", "TEXT:<dbinput>x"},
        {input, "2.5", "doub:2.5"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.expected);
        Variant* result = Maker().Fresh();
        Variant::OpPlus(Root(), result, *c.a, *V(c.b));
        EXPECT_EQ(Describe(*result), c.expected);
    }
    // The tag counts as 0 in these comparisons: it equals 0 and is less than 1. Null on the left
    // does not equal the parameter set and is not less than the tag. Containment searches the
    // rendering <tag>, where 'TAG' matches because case is ignored.
    EXPECT_TRUE(tag->OpEquals(Root(), *V("0")));
    EXPECT_FALSE(V("null")->OpEquals(Root(), *input));
    EXPECT_FALSE(V("null")->OpLT(Root(), *tag));
    EXPECT_TRUE(tag->OpLT(Root(), *V("1")));
    EXPECT_TRUE(tag->OpContains(Root(), *V("'TAG'")));
}

}  // namespace
