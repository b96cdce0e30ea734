/*
 * Checks how Variant values are read as another type and how they are turned into one. The getters
 * run over a table of value texts and must leave the value as it was, which is shown by comparing
 * Describe() before and after. SetType, by code or by name, and SetPair change the value in place,
 * so their tests look at Describe() afterwards. A type that is frozen must refuse, keep its
 * content and record -9941 in the state. For types chosen by name, a native function is put into
 * the session's tag registry and plays the defining tag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "support/ValueText.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using namespace orvik::test;

namespace {

using ConvertTest = ValueTextTest;

// Besides being a limit, this is what GetInt64 is expected to return for a decimal outside the
// range, on either side, and for nan.
long long const kMin = std::numeric_limits<long long>::min();
long long const kMax = std::numeric_limits<long long>::max();

// The three readings do not follow from one another. The text 'inf' is true, infinite as a decimal
// and 0 as an integer, so each column has to be stated.
struct ReadCase {
    char const* value;
    // Text is false when it is empty or exactly false in lower case; 'False' and '0' are true.
    // Arrays and maps are true once they hold something, even a 0, while a pair is false whatever
    // its parts are.
    bool asBool;
    // A double cannot hold 9223372036854775807 and rounds it up to 2^63. That is why the integer
    // max reads back as kMax, while the decimal written with the same digits is already out of
    // range and gives kMin.
    double asDouble;
    // Decimals round half away from zero, 2.5 to 3 and -2.5 to -3, but text stops at the first
    // character that does not fit, so '  7.5kg' gives 7 and '1e3' gives 1. Text beyond the range
    // is held at the nearer limit, unlike a decimal. A leading zero after a sign or a space means
    // octal, so '-010' is -8, yet a bare '010' is 10.
    long long asInt;
};

ReadCase const kReadCases[] = {
    {"null", false, 0.0, 0},
    {"true", true, 1.0, 1},
    {"false", false, 0.0, 0},
    {"0", false, 0.0, 0},
    {"-3", true, -3.0, -3},
    {"max", true, 9223372036854775807.0, kMax},
    {"0.0", false, 0.0, 0},
    {"2.5", true, 2.5, 3},
    {"-2.5", true, -2.5, -3},
    {"2.4999", true, 2.4999, 2},
    {"0.4", true, 0.4, 0},
    {"nan", true, std::nan(""), kMin},
    {"1e19", true, 1e19, kMin},
    {"-1e19", true, -1e19, kMin},
    {"9223372036854775807.0", true, 9223372036854775807.0, kMin},
    {"-9223372036854775808.0", true, -9223372036854775808.0, kMin},
    {"''", false, 0.0, 0},
    {"'false'", false, 0.0, 0},
    {"'False'", true, 0.0, 0},
    {"'FALSE'", true, 0.0, 0},
    {"'0'", true, 0.0, 0},
    {"'x'", true, 0.0, 0},
    {"'010'", true, 10.0, 10},
    {"'-010'", true, -10.0, -8},
    {"' 010'", true, 10.0, 8},
    {"'+010'", true, 10.0, 8},
    {"'0x10'", true, 16.0, 16},
    {"'0x1G'", true, 1.0, 0},
    {"' 0x1F'", true, 31.0, 31},
    {"'12abc'", true, 12.0, 12},
    {"'abc'", true, 0.0, 0},
    {"'1e3'", true, 1000.0, 1},
    {"'  7.5kg'", true, 7.5, 7},
    {"'99999999999999999999'", true, 1e20, kMax},
    {"'-99999999999999999999'", true, -1e20, kMin},
    {"'inf'", true, HUGE_VAL, 0},
    {"'00'", true, 0.0, 0},
    {"[]", false, 0.0, 0},
    {"[0]", true, 0.0, 0},
    {"{}", false, 0.0, 0},
    {"{a: 0}", true, 0.0, 0},
    {"(=)", false, 0.0, 0},
    {"(true = 1)", false, 0.0, 0},
    {"&2.5", true, 2.5, 3},
    {"&&'12'", true, 12.0, 12},
    {"custom'point'", true, 0.0, 0},
};

TEST_F(ConvertTest, GettersReadEveryTypeByTheirRules) {
    for (ReadCase const& c : kReadCases) {
        SCOPED_TRACE(c.value);
        Variant* v = V(c.value);
        // The rendering is taken before the reads, because a getter that converted the value in
        // place would still return the right number.
        std::string const before = Describe(*v);
        EXPECT_EQ(v->GetBool(), c.asBool);
        // nan is unequal to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(v->GetDouble()));
        } else {
            EXPECT_EQ(v->GetDouble(), c.asDouble);
        }
        EXPECT_EQ(v->GetInt64(), c.asInt);
        EXPECT_EQ(Describe(*v), before);
    }
}

// Each ancestor gets another type, and each getter has to pass over those of the wrong type.
// GetDouble goes by the integer 7 and the boolean false before it finds 2.5. The boolean is false
// because a custom value without such an ancestor reads as true.
TEST_F(ConvertTest, GettersReadTheNearestParentOfTheirType) {
    Variant* v = V("custom'point'");
    Variant* parent = v->GetParent();
    parent->SetInt64(7);
    Variant* grandparent = parent->GetParent();
    grandparent->SetBool(false);
    grandparent->GetParent()->SetDouble(2.5, 0);
    EXPECT_EQ(v->GetInt64(), 7);
    EXPECT_FALSE(v->GetBool());
    EXPECT_EQ(v->GetDouble(), 2.5);
}

// Describe() of the value after SetType by code.
struct SetTypeCase {
    char const* value;
    unsigned int code;
    // The part before the colon is the type and the rest is the rendering. A bare array or map
    // after the colon is an empty container, as opposed to array: (1).
    char const* expected;
};

// Turning a value into an array, map or pair does not wrap the old content: 5 becomes an empty
// array. Turning one into text keeps its rendering, including the digits after the point, so
// 1.50p2 becomes 1.50.
SetTypeCase const kSetTypeCases[] = {
    {"5", kArrayType, "arry:array"},
    {"'12abc'", kIntegerType, "long:12"},
    {"0.5", kStringType, "TEXT:0.5"},
    {"1.50p2", kStringType, "TEXT:1.50"},
    {"2.5", kIntegerType, "long:3"},
    {"true", kDecimalType, "doub:1"},
    {"'abc'", kBoolType, "bool:true"},
    {"'false'", kBoolType, "bool:false"},
    {"[1, 2]", kStringType, "TEXT:array: (1), (2)"},
    {"[1, 2]", kBoolType, "bool:true"},
    {"[1]", kMapType, "map_:map"},
    {"{a: 1}", kPairType, "pair:pair: ()=()"},
    {"'x'", kNullType, "null:"},
    {"('a' = 1)", kArrayType, "arry:array"},
    {"null", kStringType, "TEXT:"},
    {"null", kIntegerType, "long:0"},
    {"null", kDecimalType, "doub:0"},
    {"null", kBoolType, "bool:false"},
    {"null", kArrayType, "arry:array"},
    {"null", kPairType, "pair:pair: ()=()"},
    {"null", kCodeType, "code:<tag>"},
    {"'x'", kCustomType, "Yers:"},
    // the same code changes nothing
    {"[1]", kArrayType, "arry:array: (1)"},
    {"'x'", kStringType, "TEXT:x"},
    // a reference converts its target and stays a reference
    {"&'7'", kIntegerType, "ref_:7"},
    // conversions that would leave a value without its payload are refused
    {"5", kReferenceType, "long:5"},
    {"5", kDBInputType, "long:5"},
    {"null", kDBOutputType, "null:"},
    {"5", 0x12345678u, "long:5"},
};

TEST_F(ConvertTest, SetTypeByCodeConvertsInPlace) {
    for (SetTypeCase const& c : kSetTypeCases) {
        SCOPED_TRACE(std::string(c.value) + " to " + TypeCode(c.code));
        Variant* v = V(c.value);
        v->SetType(c.code, Root());
        EXPECT_EQ(Describe(*v), c.expected);
        // This holds for the refused rows as well: an impossible target type leaves the value
        // alone without marking the state as failed, unlike a frozen type.
        EXPECT_FALSE(Failed());
    }
}

TEST_F(ConvertTest, SetTypeGivesEmptyContainers) {
    Variant* m = V("null");
    m->SetType(kMapType, Root());
    ASSERT_NE(m->GetMap(), nullptr);
    EXPECT_EQ(m->GetMap()->bucket_count(), 193u);
    Variant* tag = V("5");
    tag->SetType(kCodeType, Root());
    ASSERT_NE(tag->GetCode(), nullptr);
    // The new payload has to point back at the value that holds it.
    EXPECT_EQ(tag->GetCode()->owner, tag);
    Variant* reference = V("&'7'");
    Variant* target = reference->GetReference();
    reference->SetType(kArrayType, Root());
    // The reference must still lead to the very same value, now an array, and not to a new one.
    EXPECT_EQ(reference->GetReference(), target);
    EXPECT_EQ(target->type, kArrayType);
}

// The formatting members belong to the decimal. 1.5 becomes the integer 2, and a member table left
// behind would carry decimal settings into a value of another type.
TEST_F(ConvertTest, SetTypeDropsMembersOfTheOldType) {
    Variant* v = V("1.5p2");
    ASSERT_NE(v->dataMembers, nullptr);
    v->SetType(kIntegerType, Root());
    EXPECT_EQ(Describe(*v), "long:2");
    EXPECT_EQ(v->dataMembers, nullptr);
}

TEST_F(ConvertTest, FrozenTypesRefuseConversion) {
    for (char const* text : {"5", "'x'", "[1]", "null", "&5"}) {
        SCOPED_TRACE(text);
        // The failure is cleared for each value, as one left over from the previous round would
        // satisfy the checks below.
        ClearFailure();
        Variant* v = V(text);
        std::string const before = Describe(*v);
        v->flags |= kVarFrozenType;
        EXPECT_EQ(v->SetType(kDecimalType, Root()), -9941);
        EXPECT_EQ(Describe(*v), before);
        EXPECT_TRUE(Failed());
        EXPECT_EQ(ResultCode(), -9941);
    }
    // The message is the one from the last round, so it depends on &5 standing at the end of the
    // list. It names the integer 5 that the reference leads to, not the reference.
    EXPECT_EQ(ResultMessage(),
              "Attempt to modify a frozen type. The value was \"5\" of type \"integer\". (Variant::SetType)");
    ClearFailure();
    Variant* same = V("5");
    // Asking for the type the value already has is no change, so it succeeds with both freeze
    // flags set.
    same->flags |= kVarFrozenType | kVarFrozenValue;
    EXPECT_EQ(same->SetType(kIntegerType, Root()), 0);
    EXPECT_FALSE(Failed());
}

TEST_F(ConvertTest, SetPairReplacesOrMakesBothParts) {
    Variant* pair = V("('a' = 1)");
    // SetPair goes through in spite of both flags and records no failure. The null second argument
    // gives an empty second part instead of keeping the old 1.
    pair->flags |= kVarFrozenValue | kVarFrozenType;
    pair->SetPair(Root(), V("'b'"), nullptr);
    EXPECT_EQ(Describe(*pair), "pair:pair: (b)=()");
    EXPECT_FALSE(Failed());

    Variant* v = V("5");
    v->SetPair(Root(), V("'k'"), V("[1]"));
    EXPECT_EQ(Describe(*v), "pair:pair: (k)=(array: (1))");

    // The parts may be held only by the old content.
    Variant* swap = V("('first' = 'second')");
    var_pair_t_* parts = swap->GetPair();
    // The arguments are the pair's own parts in reverse. Storing the new first part drops the old
    // one, which is also the argument for the second part, so both have to be held before anything
    // is released.
    swap->SetPair(Root(), parts->second.Get(), parts->first.Get());
    EXPECT_EQ(Describe(*swap), "pair:pair: (second)=(first)");
    Variant* holder = V("['only']");
    // The same danger in another shape: the array that holds the argument goes away when its
    // holder becomes a pair.
    holder->SetPair(Root(), (*holder->GetArray())[0].Get(), nullptr);
    EXPECT_EQ(Describe(*holder), "pair:pair: (only)=()");

    var_ref_t_ first(V("1"));
    var_ref_t_ second(V("2"));
    Variant* byHandles = V("null");
    byHandles->SetPair(Root(), first, second);
    EXPECT_EQ(Describe(*byHandles), "pair:pair: (1)=(2)");
}

// BuildSeven is a plain function with nowhere to keep what it saw, so it leaves the state's flags
// here for the test.
int gBuilderFlags = 0;

// Stands for a type-defining tag: builds its instance into the value it is run for.
int BuildSeven(void* token, int) {
    OPExecState* state = static_cast<OPExecState*>(token);
    gBuilderFlags = static_cast<int>(state->flags.load());
    state->self->SetInt64(7);
    // The flag is raised on purpose, so that the test can tell that SetType has taken it off the
    // finished value.
    state->self->flags |= kVarMakeReference;
    return 0;
}

TEST_F(ConvertTest, SetTypeByNameBuildsAnInstanceOfTheNamedTag) {
    Variant* builder = Maker().Fresh();
    // The type has to be set first, since that creates the code payload which GetCode returns.
    builder->SetType(kCodeType, nullptr);
    builder->GetCode()->SetCode(&BuildSeven);
    (*Session()->GetTagRegistry()->GetMap())[u"seven"].Set(builder, nullptr);

    Variant* v = V("'x'");
    // The registry key is lower case and the name is not. The 8 has to arrive in the flags of the
    // state the builder runs with; the check masks it because other bits may be set there.
    v->SetType(Root(), u"SEVEN", 8);
    EXPECT_EQ(Describe(*v), "long:7");
    EXPECT_EQ(gBuilderFlags & 8, 8);
    EXPECT_FALSE(v->flags & kVarMakeReference);

    // A value of the named type is left as it is; names compare without case.
    Variant* n = V("1.50p2");
    n->SetType(Root(), u"DECIMAL", 0);
    EXPECT_EQ(Describe(*n), "doub:1.50");
    Variant* p = V("custom'point'");
    p->SetType(Root(), u"Point", 0);
    EXPECT_EQ(p->type, kCustomType);

    // A name no tag bears leaves null.
    Variant* u = V("5");
    u->SetType(Root(), u"nothing", 0);
    EXPECT_EQ(Describe(*u), "null:");
    EXPECT_FALSE(Failed());

    Variant* frozen = V("5");
    frozen->flags |= kVarFrozenType;
    // The name is registered and was built above, so the refusal can come from nothing but the
    // frozen type.
    frozen->SetType(Root(), u"seven", 0);
    EXPECT_EQ(Describe(*frozen), "long:5");
    EXPECT_EQ(ResultCode(), -9941);
}

}  // namespace
