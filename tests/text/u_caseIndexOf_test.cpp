#include "text/u_caseIndexOf.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(CaseIndexOf, FindsCodePointsAfterLowerCasingInsideTheRange) {
    struct Case {
        char16_t const* text;
        char16_t const* pattern;
        int patternStart, patternLength, start, length;
        int expected;
    };
    Case const cases[] = {
        {u"aB", u"b", 0, 1, 0, 2, 1},
        {u"aB", u"b", 0, 1, 1, 1, 1},  // an index of the text, not of the range
        {u"abcabc", u"BC", 0, 2, 0, 6, 1},
        {u"abcabc", u"BC", 0, 2, 2, 4, 4},
        {u"abcabc", u"BC", 0, 2, 2, 2, -1},    // the range holds only "ca"
        {u"abc", u"bc", 0, 2, 0, 2, -1},       // the match must end inside the range
        {u"xABC", u"zabcz", 1, 3, 0, 4, 1},    // a slice of the pattern
        {u"ab", u"b", 0, 0, 0, 2, -1},         // empty pattern
        {u"ab", u"", 0, -1, 0, 2, -1},         // negative length at U+0000
        {u"xabc", u"bc\0zz", 0, -1, 0, 4, 2},  // negative length: up to the pattern's U+0000
        {u"ab", u"b", -1, 1, 0, 2, -1},
        {u"ab", u"b", 0, 1, 5, 2, -1},   // start past the end
        {u"ab", u"a", 0, 1, -4, 2, 0},   // start below 0
        {u"ab", u"a", 0, 1, 0, -1, -1},  // negative range length: empty
        {u"ab", u"b", 0, 1, 0, 99, 1},   // length past the end
        {u"x\U00010400", u"\U00010428", 0, 2, 0, 3, 1},
        {u"Stra\u00DFe", u"SS", 0, 2, 0, 6, -1},  // per code point: sharp s is no "ss"
        {u"\u017F", u"s", 0, 1, 0, 1, -1},        // long s folds to s but lower-cases to itself
        {u"I\u0307", u"i\u0307", 0, 2, 0, 2, 0},
    };
    for (Case const& c : cases) {
        icu::UnicodeString const text(c.text);
        EXPECT_EQ(u_caseIndexOf(text, c.pattern, c.patternStart, c.patternLength, c.start, c.length),
                  c.expected)
            << "pattern start " << c.patternStart << ", length " << c.patternLength << ", range " << c.start
            << ", " << c.length << " in text of " << text.length() << " units";
    }
    EXPECT_EQ(u_caseIndexOf(icu::UnicodeString(u"ab"), nullptr, 0, 1, 0, 2), -1);
    icu::UnicodeString bogus;
    bogus.setToBogus();
    EXPECT_EQ(u_caseIndexOf(bogus, u"a", 0, 1, 0, 2), -1);
}

TEST(CaseIndexOf, PinIndicesClampsToTheText) {
    struct Case {
        int start, length, pinnedStart, pinnedLength;
    };
    Case const cases[] = {{-3, 2, 0, 2}, {5, 1, 3, 0}, {1, -2, 1, 0}, {1, 9, 1, 2}, {3, 0, 3, 0}};
    icu::UnicodeString const text(u"abc");
    for (Case const& c : cases) {
        int start = c.start, length = c.length;
        myPinIndices(text, start, length);
        EXPECT_EQ(start, c.pinnedStart);
        EXPECT_EQ(length, c.pinnedLength);
    }
}

}  // namespace
}  // namespace orvik
