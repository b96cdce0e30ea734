/*
 * Checks the text that values turn into, from plain numbers to nested containers, references and
 * tags. Values are parsed from short texts, formatting options are attached to a number as an
 * array in its member map, and the result is read through GetString, GetStringT or the writable
 * GetStringTNC. Later tests change values between renderings, to show when a kept text is reused
 * and when it is dropped. Others tie values into cycles, which they must undo before the end, or
 * provoke a failure, which they must clear before checking that a later call succeeds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "foundation/osCriticalSection.h"
#include "foundation/osError.h"
#include "support/NoRequestParams.h"
#include "support/ValueText.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using namespace orvik::test;

namespace {

// Both readers are wrapped because they are separate entry points whose results can differ: a tag
// described as foo gives foo through GetString but <tag> through GetStringT.
class RenderTest : public ValueTextTest {
protected:
    // Gives the number the formatting options written as an array text, under the member name.
    Variant* WithOptions(char const* number, char const* options,
                         char16_t const* key = u"op_formatting_flags") {
        Variant* v = V(number);
        Variant* members = v->dataMembers;
        // A number that already has members keeps them and gains one more. Otherwise a new map is
        // made, and Retain counts the reference that dataMembers holds.
        if (members == nullptr) {
            members = Variant::_New();
            members->Retain();
            members->SetType(kMapType, nullptr);
            v->dataMembers = members;
        }
        (*members->GetMap())[icu::UnicodeString(key)].Set(V(options), nullptr);
        return v;
    }
    static std::string String(Variant const& v) { return Utf8(v.GetString(nullptr)); }
    static std::string Typed(Variant const& v) { return Utf8(*v.GetStringT(nullptr)); }
};

// Null options and "[]" are different inputs: 2.5 without the member prints as 2.5, but with an
// empty options array it prints as 2.500000.
struct NumberCase {
    char const* number;
    char const* options;  // null: no option member
    char const* expected;
};

// Without options a decimal prints up to six significant digits, so 1000000.0 becomes 1e+06, while
// a suffix such as p3 fixes the decimals: 1500.0p3 gives 1500.000. An options array switches to
// six decimals unless -precision says otherwise, and it overrides the suffix too. Ties go to the
// even digit: at precision 0, 1.5 gives 2 but 1234.5 gives 1234 before grouping. A later unusable
// value, such as a precision of -3 or an empty decimal character, leaves the earlier one in force,
// and -scientific stays on once set.
NumberCase const kDecimalCases[] = {
    {"3.14159265", nullptr, "3.14159"},
    {"1e20", nullptr, "1e+20"},
    {"1000000.0", nullptr, "1e+06"},
    {"100000.0", nullptr, "100000"},
    {"0.5", nullptr, "0.5"},
    {"0.0001", nullptr, "0.0001"},
    {"0.00001", nullptr, "1e-05"},
    {"-0.0", nullptr, "-0"},
    {"nan", nullptr, "nan"},
    {"-inf", nullptr, "-inf"},
    {"1.50p2", nullptr, "1.50"},
    {"1500.0p3", nullptr, "1500.000"},
    {"2.5", "[]", "2.500000"},
    {"2.5", "[('-padding' = 3)]", "2.500000"},
    {"1.5", "[('-precision' = 0)]", "2"},
    {"1.50p2", "[('-precision' = 0)]", "2"},
    {"2.5", "[('-PRECISION' = 1)]", "2.5"},
    {"2.5", "[('-precision' = '2')]", "2.50"},
    {"2.5", "[('-precision' = -1)]", "2.500000"},
    {"2.5", "[('-precision' = 2), ('-precision' = -3)]", "2.50"},
    {"1234.5", "[('-decimalchar' = ','), ('-groupchar' = '.')]", "1.234,500000"},
    {"1234.5", "[('-scientific' = true)]", "1.234500e+03"},
    {"1234.5", "[('-scientific' = true), ('-scientific' = false), ('-precision' = 2)]", "1.23e+03"},
    {"1234567.5", "[('-groupchar' = ',')]", "1,234,567.500000"},
    {"-1234.0", "[('-groupchar' = ','), ('-precision' = 0)]", "-1,234"},
    {"123.0", "[('-groupchar' = ','), ('-precision' = 0)]", "123"},
    {"1234.5", "[('-groupchar' = ','), ('-decimalchar' = ';'), ('-precision' = 1)]", "1,234;5"},
    {"2.5", "[('-padding' = 10), ('-padchar' = '*'), ('-precision' = 1)]", "*******2.5"},
    {"2.5", "[('-padding' = 10), ('-padchar' = '*'), ('-precision' = 1), ('-padright' = 1)]", "2.5*******"},
    {"2.5", "[('-padding' = 2), ('-precision' = 1)]", "2.5"},
    {"2.5", "[('-decimalchar' = ','), ('-decimalchar' = ''), ('-precision' = 1)]", "2,5"},
    {"2.5", "[('-decimalchar' = ';x'), ('-precision' = 1)]", "2;5"},
    // Characters beyond Latin-1 are kept whole.
    {"1234.5", "[('-groupchar' = '\u2019'), ('-precision' = 0)]", "1\u2019234"},
    // Elements that are not pairs, and pairs naming no option, are ignored.
    {"2.5", "['junk', 5, ('-nothing' = 3), (= 4), ('-precision' =), ('-precision' = 1)]", "2.5"},
};

// Padding is applied to the finished text, sign and prefix included, so -42 padded to 5 with zeros
// is 00-42, and 0xff padded to 8 is 00000xff. Unlike a negative precision, a later padding of 0
// does replace the earlier 5. Hexadecimal shows the 64-bit two's complement pattern, so -1 gives
// sixteen f digits; it ignores the group character, and zero gets no 0x prefix.
NumberCase const kIntegerCases[] = {
    {"42", nullptr, "42"},
    {"-42", nullptr, "-42"},
    {"min", nullptr, "-9223372036854775808"},
    {"42", "[('-padding' = 5), ('-padchar' = '0')]", "00042"},
    {"42", "[('-padding' = 5), ('-padchar' = '0'), ('-padright' = true)]", "42000"},
    {"-42", "[('-padding' = 5), ('-padchar' = '0')]", "00-42"},
    {"42", "[('-padding' = 5), ('-padding' = 0)]", "42"},
    {"42", "[('-precision' = 3), ('-scientific' = true), ('-decimalchar' = ',')]", "42"},
    {"255", "[('-hexadecimal' = true)]", "0xff"},
    {"31", "[('-hexadecimal' = true)]", "0x1f"},
    {"0", "[('-hexadecimal' = true)]", "0"},
    {"4294967296", "[('-hexadecimal' = true)]", "0x100000000"},
    {"4294967301", "[('-hexadecimal' = true)]", "0x100000005"},
    {"-1", "[('-hexadecimal' = true)]", "0xffffffffffffffff"},
    {"255", "[('-hexadecimal' = true), ('-hexadecimal' = false)]", "0xff"},
    {"255", "[('-hexadecimal' = true), ('-padding' = 8), ('-padchar' = '0')]", "00000xff"},
    {"305419896", "[('-hexadecimal' = true), ('-groupchar' = ',')]", "0x12345678"},
    {"-1234567", "[('-groupchar' = ',')]", "-1,234,567"},
    {"1234", "[('-groupchar' = ',')]", "1,234"},
    {"123", "[('-groupchar' = ',')]", "123"},
    {"max", "[('-groupchar' = '.')]", "9.223.372.036.854.775.807"},
};

TEST_F(RenderTest, DecimalsFollowTheirFormattingOptions) {
    for (NumberCase const& c : kDecimalCases) {
        SCOPED_TRACE(std::string(c.number) + " " + (c.options ? c.options : "-"));
        Variant* v = c.options ? WithOptions(c.number, c.options) : V(c.number);
        // Guards the table itself: a row whose text parsed as another type would exercise a
        // different renderer. ASSERT leaves the test at once, so the rows after it are not run.
        ASSERT_EQ(v->type, kDecimalType);
        EXPECT_EQ(String(*v), c.expected);
        EXPECT_EQ(Typed(*v), c.expected);
    }
}

TEST_F(RenderTest, IntegersFollowTheirFormattingOptions) {
    for (NumberCase const& c : kIntegerCases) {
        SCOPED_TRACE(std::string(c.number) + " " + (c.options ? c.options : "-"));
        Variant* v = c.options ? WithOptions(c.number, c.options) : V(c.number);
        ASSERT_EQ(v->type, kIntegerType);
        EXPECT_EQ(String(*v), c.expected);
        EXPECT_EQ(Typed(*v), c.expected);
    }
}

TEST_F(RenderTest, OptionMemberIsFoundWithoutCase) {
    // If the lookup respected case, the option would be missed and the text would be 2.5, not
    // 2.50.
    Variant* v = WithOptions("2.5", "[('-precision' = 2)]", u"OP_Formatting_Flags");
    EXPECT_EQ(String(*v), "2.50");
}

// Every precision whose text fitted the C library's fixed 1,024-byte buffer prints the same text.
TEST_F(RenderTest, DecimalTextMatchesTheCLibraryWhereverItFits) {
    // The values cover a long integer part (1e300 has 301 digits), the smallest positive double
    // and a fraction with no exact binary form.
    double const numbers[] = {0.5, -1234.5678, 1e300, 5e-324, 0.1};
    for (double d : numbers) {
        for (int precision = 0; precision <= 1030; precision += (precision < 40 ? 1 : 37)) {
            for (bool scientific : {false, true}) {
                char expected[1024];
                int const n =
                    std::snprintf(expected, sizeof expected, scientific ? "%.*e" : "%.*f", precision, d);
                // snprintf returns the length the full text needs, so a result of 1024 or more
                // means the expected text was cut off. With these steps that happens for 1e300 in
                // fixed notation from precision 743 on: 301 digits, a point and 743 decimals make
                // 1045 characters.
                if (n >= static_cast<int>(sizeof expected)) continue;
                std::string const options = "[('-precision' = " + std::to_string(precision) + ")" +
                                            (scientific ? ", ('-scientific' = true)]" : "]");
                Variant* v = Maker().Fresh();
                v->SetDouble(d, 0);
                // The number starts as 0.0 just to carry the options. SetDouble then stores d
                // itself, so no parsing of a decimal text can alter it, and the options must
                // survive the change of value.
                Variant* withOptions = WithOptions("0.0", options.c_str());
                withOptions->SetDouble(d, 0);
                SCOPED_TRACE(options + " on " + std::to_string(d));
                EXPECT_EQ(String(*withOptions), expected);
            }
        }
    }
}

TEST_F(RenderTest, HugePrecisionsAreBoundedInsteadOfOverflowing) {
    Variant* v = WithOptions("1e300", "[('-precision' = 5000000)]");
    std::string const text = String(*v);
    // The precision is capped at 1024 decimals: 301 integer digits, the point and 1024 decimals
    // make 1326 characters, with the point at offset 301.
    ASSERT_EQ(text.size(), 301u + 1u + 1024u);
    EXPECT_EQ(text.substr(0, 4), "1000");
    EXPECT_EQ(text.substr(301, 3), ".00");
    Variant* e = WithOptions("-1.5", "[('-precision' = 2000), ('-scientific' = true)]");
    // Sign, one digit, point, 1024 decimals and the four characters of e+00.
    EXPECT_EQ(String(*e).size(), 1u + 1u + 1u + 1024u + 4u);
}

TEST_F(RenderTest, OptionsThatAreNoArrayThrowAndReleaseTheLock) {
    Variant* v = WithOptions("2.5", "'not an array'");
    try {
        v->GetString(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), -9951);
        EXPECT_STREQ(e.Message(), "The formatting flags was not of type array.");
    }
    bool lockFree = false;
    // The lock is tried from another thread because a thread that still holds a lock may be let in
    // again, which would hide a missing release. Joining before lockFree is read keeps the plain
    // bool free of a data race.
    std::thread other([&] {
        lockFree = v->GetLock().Enter(0);
        if (lockFree) v->GetLock().Leave();
    });
    other.join();
    EXPECT_TRUE(lockFree);
    // Integers go through the same check, and a number is refused as options just as a string is.
    EXPECT_THROW(WithOptions("7", "5")->GetString(nullptr), osException);
}

// Each element is wrapped in parentheses and an empty container prints its bare type name. Null
// and the empty string both give empty text, so [null, ''] shows two empty pairs of parentheses.
// Masking depends on the pair's first part, -password or -username in any case, and prints five
// stars whatever the length of the secret; -user is not masked. References are followed to their
// target, however many are stacked.
TEST_F(RenderTest, ValuesRenderByType) {
    struct {
        char const* value;
        char const* string;
        char const* typed;
    } const cases[] = {
        {"null", "", ""},
        {"true", "true", "true"},
        {"false", "false", "false"},
        {"'Abc'", "Abc", "Abc"},
        {"''", "", ""},
        {"[]", "array", "array"},
        {"[1, 'a', []]", "array: (1), (a), (array)", "array: (1), (a), (array)"},
        {"[[1, 2], 3]", "array: (array: (1), (2)), (3)", "array: (array: (1), (2)), (3)"},
        {"[null, '']", "array: (), ()", "array: (), ()"},
        {"{}", "map", "map"},
        {"{user: 5}", "map: (user)=(5)", "map: (user)=(5)"},
        {"{k: [1]}", "map: (k)=(array: (1))", "map: (k)=(array: (1))"},
        {"('a' = 1)", "pair: (a)=(1)", "pair: (a)=(1)"},
        {"('-Password' = 'secret')", "pair: (-Password)=(*****)", "pair: (-Password)=(*****)"},
        {"('-USERNAME' = 'bob')", "pair: (-USERNAME)=(*****)", "pair: (-USERNAME)=(*****)"},
        {"('-user' = 'bob')", "pair: (-user)=(bob)", "pair: (-user)=(bob)"},
        {"(=)", "pair: ()=()", "pair: ()=()"},
        {"[('-password' = 'x')]", "array: (pair: (-password)=(*****))", "array: (pair: (-password)=(*****))"},
        {"&5", "5", "5"},
        {"&&'s'", "s", "s"},
        {"&[1]", "array: (1)", "array: (1)"},
        {"custom'point'", "point", "point"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        Variant* v = V(c.value);
        EXPECT_EQ(String(*v), c.string);
        EXPECT_EQ(Typed(*v), c.typed);
    }
}

TEST_F(RenderTest, TagsAndParameterSetsRenderTheirNames) {
    Variant* tag = Maker().Fresh();
    tag->SetType(kCodeType, nullptr);
    EXPECT_EQ(String(*tag), "<tag>");
    tag->GetCode()->description = u"foo";
    // A second tag is used so that its description is in place before its first rendering; the tag
    // above has already been rendered without one.
    Variant* described = Maker().Fresh();
    described->SetType(kCodeType, nullptr);
    described->GetCode()->description = u"foo";
    EXPECT_EQ(String(*described), "foo");
    EXPECT_EQ(Typed(*described), "<tag>");
    Variant* input = Maker().Keep(Variant::_NewIParams(new test::NoRequestParams()));
    EXPECT_EQ(String(*input), "<dbinput>");
    EXPECT_EQ(Typed(*input), "<dbinput>");
}

TEST_F(RenderTest, ValuesWithAStringParentRenderItsText) {
    Variant* v = V("custom'point'");
    v->GetParent()->SetString(u"inherited", -1);
    EXPECT_EQ(String(*v), "inherited");
    // Compares pointers, not contents: GetStringT hands out the parent's own text object instead
    // of a copy.
    EXPECT_EQ(v->GetStringT(nullptr), v->parent->text);
    // The parent's text wins even over a value that has a number of its own to print.
    Variant* n = V("5");
    n->GetParent()->SetString(u"five", -1);
    EXPECT_EQ(String(*n), "five");
}

TEST_F(RenderTest, WritableRenderingShowsMaskedPartsAndEditsStrings) {
    Variant* pair = V("('-Password' = 'secret')");
    EXPECT_EQ(Utf8(*pair->GetStringTNC(nullptr)), "pair: (-Password)=(secret)");
    Variant* s = V("'ab'");
    // For a string the returned pointer is the value's own text, so appending to it edits the
    // value. Through a reference, as below, the edit shows when the reference is read again.
    s->GetStringTNC(nullptr)->append(u"c");
    EXPECT_EQ(Describe(*s), "TEXT:abc");
    Variant* r = V("&'x'");
    r->GetStringTNC(nullptr)->append(u"y");
    EXPECT_EQ(String(*r), "xy");
}

TEST_F(RenderTest, WritableRenderingRefusesAFrozenValue) {
    Variant* v = V("[1]");
    v->flags |= kVarFrozenValue;
    icu::UnicodeString* text = v->GetStringTNC(nullptr);
    EXPECT_TRUE(Failed());
    // The refusal is recorded as a failure rather than thrown, and the caller still gets the
    // value's text pointer. The failure must be cleared before the last check, which shows that
    // plain reading of a frozen value raises none.
    EXPECT_EQ(text, v->text);
    ClearFailure();
    EXPECT_EQ(Typed(*v), "array: (1)");
    EXPECT_FALSE(Failed());
}

TEST_F(RenderTest, WritableRenderingDoesNotHandOutAFrozenStringItReaches) {
    // A page constant reached through a reference or as a parent must not be edited in place.
    for (char const* how : {"reference", "parent"}) {
        SCOPED_TRACE(how);
        Variant* constant = V("'constant'");
        constant->flags |= kVarFrozenValue | kVarFrozenType;
        Variant* v = nullptr;
        if (std::string(how) == "reference") {
            v = Maker().Keep(Variant::_NewRef(constant));
        } else {
            v = V("custom'point'");
            v->parent = constant;
            // The parent field is set directly, so the reference it now holds has to be counted by
            // hand.
            constant->Retain();
        }
        // The append must have somewhere to go even though the edit is refused, so the returned
        // text has to be usable and yet not be the constant's own.
        v->GetStringTNC(nullptr)->append(u"!");
        EXPECT_EQ(Utf8(constant->GetString(nullptr)), "constant");
        EXPECT_TRUE(Failed());
        EXPECT_EQ(ResultCode(), -9941);
        EXPECT_EQ(ResultMessage(),
                  "Attempt to modify a frozen value. The value was \"constant\" of type \"string\". "
                  "(Variant::GetStringTNC)");
        ClearFailure();
    }
}

TEST_F(RenderTest, NumberRenderingsAreKeptUntilTheValueChanges) {
    Variant* v = V("12");
    EXPECT_EQ(String(*v), "12");
    EXPECT_TRUE(v->flags & kVarTextCached);
    // Setting a new number must drop the kept text, or 12 would be printed again.
    v->SetInt64(13);
    EXPECT_EQ(String(*v), "13");
    Variant* a = V("[1]");
    EXPECT_EQ(String(*a), "array: (1)");
    EXPECT_FALSE(a->flags & kVarTextCached);
    // An ordinary array is not cached by rendering, since its elements can change later.
    // CacheStringvalue keeps the text on request, and the element pushed next therefore does not
    // show. A frozen container, further down, is cached by rendering alone.
    a->CacheStringvalue();
    a->GetArray()->push_back(nullptr, var_ref_t_(V("2")));
    EXPECT_EQ(String(*a), "array: (1)");
    Variant* frozen = V("[1]");
    frozen->flags |= kVarFrozenValue;
    EXPECT_EQ(Typed(*frozen), "array: (1)");
    EXPECT_TRUE(frozen->flags & kVarTextCached);
}

// A container that holds a reference to itself renders the inner occurrence by its type name.
TEST_F(RenderTest, SelfContainingContainersRenderOnce) {
    Variant* array = V("[1]");
    Variant* self = Maker().Fresh();
    self->SetReference(array);
    array->GetArray()->push_back(nullptr, var_ref_t_(self));
    EXPECT_EQ(String(*array), "array: (1), (array)");
    // Rendering a second time shows that whatever stopped the first recursion was reset
    // afterwards; otherwise the outer array would shrink to its type name too.
    EXPECT_EQ(Typed(*array), "array: (1), (array)");

    Variant* map = V("{a: 1}");
    (*map->GetMap())[u"me"].Set(Maker().Keep(Variant::_NewRef(map)), nullptr);
    // Searches for the one entry, so the test does not depend on the order in which the map lists
    // its keys.
    EXPECT_NE(String(*map).find("(me)=(map)"), std::string::npos);

    Variant* pair = V("('x' = 1)");
    pair->GetPair()->second.Set(Maker().Keep(Variant::_NewRef(pair)), nullptr);
    EXPECT_EQ(String(*pair), "pair: (x)=(pair)");

    // Two arrays holding each other.
    Variant* first = V("['a']");
    Variant* second = V("['b']");
    first->GetArray()->push_back(nullptr, var_ref_t_(Maker().Keep(Variant::_NewRef(second))));
    second->GetArray()->push_back(nullptr, var_ref_t_(Maker().Keep(Variant::_NewRef(first))));
    // The cycle is cut where first comes round again, not at second: first prints a, second prints
    // b inside it, and the inner first is reduced to its type name.
    EXPECT_EQ(String(*first), "array: (a), (array: (b), (array))");

    Variant* sum = Maker().Fresh();
    Variant::OpPlus(Root(), sum, *V("'x'"), *array);
    EXPECT_EQ(Describe(*sum), "TEXT:xarray: (1), (array)");

    // Break the cycles so that the values can go.
    array->GetArray()->clear(nullptr);
    map->GetMap()->clear(nullptr);
    pair->GetPair()->second.Remove(nullptr);
    // Clearing one of the two arrays is enough, because second's reference to first then no longer
    // closes a loop.
    first->GetArray()->clear(nullptr);
}

TEST_F(RenderTest, ANumberWhoseOptionsReferToItselfRendersItsTypeName) {
    Variant* v = WithOptions("42", "[('-padding' = 6)]");
    Variant* options = (*v->dataMembers->GetMap())[u"op_formatting_flags"].Get();
    Variant* padchar = Maker().Fresh();
    // The pad character is a reference to the number being rendered. Reading it in the middle of
    // that rendering gives the type name, whose first character, i, fills the four places left
    // before 42 in a width of 6.
    padchar->SetPair(nullptr, V("'-padchar'"), Maker().Keep(Variant::_NewRef(v)));
    options->GetArray()->push_back(nullptr, var_ref_t_(padchar));
    EXPECT_EQ(String(*v), "iiii42");
    // Emptying the pair removes the reference back to the number and so breaks the cycle from
    // number to options to pair.
    padchar->SetPair(nullptr, nullptr, nullptr);
}

}  // namespace
