/*
 * Checks that PreEscape edits its text in place, dropping a backslash together with the white
 * space run after it and leaving other backslashes alone.
 */
#include "text/PreEscape.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

TEST(PreEscape, RemovesBackslashAndTheWhiteSpaceAfterIt) {
    // Backslashes pair from the left: two before a space both stay, while of three before a
    // newline only the last goes.
    std::pair<char16_t const*, char16_t const*> cases[] = {
        {u"a\\\n   b", u"ab"},
        {u"a\\ \t\r\nb", u"ab"},
        {u"a\\\\ b", u"a\\\\ b"},
        {u"a\\nb", u"a\\nb"},
        {u"a\\", u"a\\"},
        {u"\\  ", u""},
        {u"", u""},
        {u"x\\\\\\\n y", u"x\\\\y"},
        {u"a\\\u00A0\u2028b", u"ab"},    // every Unicode white space counts
        {u"a\\\u0001b", u"a\\\u0001b"},  // control characters are not white space
    };
    for (auto const& c : cases) {
        icu::UnicodeString text(c.first);
        PreEscape(&text);
        EXPECT_EQ(text, icu::UnicodeString(c.second));
    }
    // Null has to be accepted; returning is the whole check.
    PreEscape(nullptr);
}

}  // namespace
}  // namespace orvik
