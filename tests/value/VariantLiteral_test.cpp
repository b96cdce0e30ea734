/*
 * Checks how literal text is given a type and a value. IsHex, IsFloat and IsInteger each judge
 * whether the whole text has one form, and Variant::Make turns text into an integer, decimal,
 * boolean or, when nothing else fits, a string. The remaining tests cover what Make records or
 * obeys besides the value: the digits after the point, the length and charset of strings, and a
 * target that is frozen or null.
 */
#include "value/VariantLiteral.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "support/ValueTest.h"
#include "value/Variant.h"

using namespace orvik;
using orvik::test::ValueTest;

namespace {

using VariantLiteralTest = ValueTest;

// No text here belongs to two classes, and many belong to none. A decimal needs a point with
// something valid after it, so 1e5 and 5. are refused, while 1.5e with an empty exponent passes
// and 1.5e+3 does not. A sign is accepted for decimals and integers but not before 0x.
TEST(LiteralClassifiers, Tables) {
    struct Row {
        char const* text;
        bool hex, decimal, integer;
    } const rows[] = {
        {"0x1F", true, false, false},   {"0X1f", true, false, false},    {"0x", false, false, false},
        {"0x1G", false, false, false},  {"-0x1", false, false, false},   {" 0x1", false, false, false},
        {"1.5", false, true, false},    {".5", false, true, false},      {"-.5", false, true, false},
        {"1.5e10", false, true, false}, {"1.e5", false, true, false},    {"1.5e", false, true, false},
        {"1.5D3", false, true, false},  {"5.", false, false, false},     {"1e5", false, false, false},
        {"1.2.3", false, false, false}, {"1.5e+3", false, false, false}, {"+", false, false, false},
        {"1.e", false, false, false},   {"1.5e3e", false, false, false}, {"", false, false, false},
        {"007", false, false, true},    {"-010", false, false, true},    {"+5", false, false, true},
        {"-", false, false, false},     {"12a", false, false, false},    {" 1", false, false, false},
    };
    for (Row const& r : rows) {
        EXPECT_EQ(IsHex(r.text), r.hex) << r.text;
        EXPECT_EQ(IsFloat(r.text), r.decimal) << r.text;
        EXPECT_EQ(IsInteger(r.text), r.integer) << r.text;
    }
}

TEST_F(VariantLiteralTest, MakeTable) {
    struct Row {
        char const* text;
        unsigned int type;
        // This column is compared for integers and booleans and the next one for decimals;
        // elsewhere the zeros are fillers. Numbers out of range are held at the nearest limit, and
        // a leading zero means octal, so -010 gives -8.
        long long integer;
        double decimal;
        char const* rendering;
    } const rows[] = {
        {"0x1F", kIntegerType, 31, 0, "31"},
        {"0X1f", kIntegerType, 31, 0, "31"},
        {"0xFFFFFFFFFFFFFFFFFF", kIntegerType, LLONG_MAX, 0, "9223372036854775807"},
        {"0x", kStringType, 0, 0, "0x"},
        {"0x1G", kStringType, 0, 0, "0x1G"},
        {"1.50", kDecimalType, 0, 1.5, "1.50"},
        {"1.", kStringType, 0, 0, "1."},
        {".5", kDecimalType, 0, 0.5, "0.5"},
        {"1.5e3", kDecimalType, 0, 1500.0, "1500.000"},
        {"1e3", kStringType, 0, 0, "1e3"},
        {"-2.25", kDecimalType, 0, -2.25, "-2.25"},
        {"007", kIntegerType, 7, 0, "7"},
        {"0", kIntegerType, 0, 0, "0"},
        {"000", kIntegerType, 0, 0, "0"},
        {"-010", kIntegerType, -8, 0, "-8"},
        {"+5", kIntegerType, 5, 0, "5"},
        {"9223372036854775808", kIntegerType, LLONG_MAX, 0, "9223372036854775807"},
        {"-9223372036854775809", kIntegerType, LLONG_MIN, 0, "-9223372036854775808"},
        {"TRUE", kBoolType, 1, 0, "true"},
        {"False", kBoolType, 0, 0, "false"},
        {"yes", kStringType, 0, 0, "yes"},
        {"", kStringType, 0, 0, ""},
    };
    for (Row const& r : rows) {
        Variant v;
        // A length of -1 takes the text up to its terminating zero.
        Variant::Make(&v, r.text, -1, nullptr);
        // The type is asserted first, because it selects which column is checked below.
        ASSERT_EQ(v.type, r.type) << r.text;
        if (r.type == kIntegerType || r.type == kBoolType) {
            EXPECT_EQ(v.GetInt64(), r.integer) << r.text;
        }
        if (r.type == kDecimalType) {
            EXPECT_EQ(v.GetDouble(), r.decimal) << r.text;
        }
        std::string rendered;
        icu::UnicodeString(v.GetString(nullptr)).toUTF8String(rendered);
        EXPECT_EQ(rendered, r.rendering) << r.text;
    }
}

// The count covers all characters after the point, the exponent included: 1.5e10 has 5e10 there
// and gives 4. This is also why 1.5e3 renders as 1500.000 in the table above.
TEST_F(VariantLiteralTest, MakeRecordsTheDigitsAfterThePoint) {
    struct Row {
        char const* text;
        long long precision;
    } const rows[] = {{"1.50", 2}, {".5", 1}, {"1.5e10", 4}, {"3.0", 1}};
    for (Row const& r : rows) {
        Variant v;
        Variant::Make(&v, r.text, -1, nullptr);
        // The lookup below goes straight through this pointer, so a missing member table has to
        // end the test here.
        ASSERT_NE(v.dataMembers, nullptr) << r.text;
        var_list_t_* options =
            (*v.dataMembers->GetMap())[icu::UnicodeString(u"op_formatting_flags")]->GetArray();
        ASSERT_EQ(options->size(), 1u);
        EXPECT_EQ((*options)[0]->GetPair()->second->GetInt64(), r.precision) << r.text;
    }
}

TEST_F(VariantLiteralTest, StringsUseLengthAndCharset) {
    // The byte 0xE9 is an accented e in ISO-8859-1 but no complete character in UTF-8, so the
    // result shows that the charset was applied.
    char const text[] = {'c', 'a', 'f', static_cast<char>(0xE9), 0};
    Variant latin;
    Variant::Make(&latin, text, -1, "ISO-8859-1");
    EXPECT_EQ(*latin.text, icu::UnicodeString(u"caf\u00e9"));
    Variant cut;
    // An explicit length ends the text early, although the array goes on.
    Variant::Make(&cut, "abcdef", 3, nullptr);
    EXPECT_EQ(*cut.text, icu::UnicodeString(u"abc"));
}

TEST_F(VariantLiteralTest, FrozenTargetIsRefusedByTheSetter) {
    Variant v(1LL);
    v.flags |= kVarFrozenValue;
    // Make itself returns nothing to check, so the refusal shows in the unchanged 1 and in the
    // failure flag of the root state.
    Variant::Make(&v, "42", -1, nullptr);
    EXPECT_EQ(v.GetInt64(), 1);
    EXPECT_TRUE(Root()->flags.load() & kExecFailed);
    // A null target has nothing to receive the value; the call passes by returning.
    Variant::Make(nullptr, "1", -1, nullptr);
}

}  // namespace
