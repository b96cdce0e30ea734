#include "text/hashUString.h"

#include <gtest/gtest.h>

using namespace orvik;

namespace {

icu::UnicodeString U(UChar const* s) {
    return icu::UnicodeString(s);
}

TEST(HashUString, FoldsCaseAndMatchesTheFormula) {
    EXPECT_EQ(hashUString(U(u"")), 0u);
    EXPECT_EQ(hashUString(U(u"a")), 97u);
    EXPECT_EQ(hashUString(U(u"ab")), 97u * 5 + 98);
    EXPECT_EQ(hashUString(U(u"Hello")), hashUString(U(u"hELLO")));
    // A surrogate pair adds its whole code point at both of its positions (U+10428 is the lower case
    // of U+10400).
    std::uint32_t const cp = 0x10428;
    EXPECT_EQ(hashUString(U(u"\U00010400")), cp * 5 + cp);
    // Long texts wrap without fault.
    icu::UnicodeString longText;
    for (int i = 0; i < 1000; ++i) longText += u"Z";
    EXPECT_EQ(hashUString(longText), hashUString(longText.toLower()));
}

}  // namespace
