/*
 * Table tests for two conversions that rewrite a UnicodeString in place: OPValidateHTTPHeader
 * settles line ends and OPNormalizeString composes to NFC. Both change their argument and the
 * tables are const, so each row is copied before the call and the copy is compared with the
 * expected text.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/OPEncoding.h"

namespace orvik {
namespace {

using icu::UnicodeString;

// A run of line ends counts as one, so blank lines vanish: "A: 1\r\r\nB: 2" has three line end
// characters and still gives one CR LF. Text made of line ends alone becomes empty.
TEST(OPValidateHTTPHeaderTest, EveryLineEndsInOneCrLf) {
    struct Case {
        UnicodeString in, out;
    } const cases[] = {
        {u"A: 1\nB: 2", u"A: 1\r\nB: 2\r\n"},
        {u"\r\n\r\nA: 1\r\n\r\n", u"A: 1\r\n"},
        {u"", u""},
        {u"\r\n", u""},
        {u"A: 1\rB: 2\r", u"A: 1\r\nB: 2\r\n"},    // lone CR
        {u"A: 1\r\r\nB: 2", u"A: 1\r\nB: 2\r\n"},  // CR CR LF
        {u"A: 1\n\rB: 2\n", u"A: 1\r\nB: 2\r\n"},
        {u"A: 1", u"A: 1\r\n"},  // last line without a line end
        {u"A: \u00E9\U0001D11E", u"A: \u00E9\U0001D11E\r\n"},
    };
    for (Case const& c : cases) {
        UnicodeString text = c.in;
        OPValidateHTTPHeader(text);
        EXPECT_EQ(text, c.out);
    }
}

TEST(OPNormalizeStringTest, ComposesToNFC) {
    struct Case {
        UnicodeString in, out;
    } const cases[] = {
        {u"e\u0301", u"\u00E9"},
        {u"caf\u00E9", u"caf\u00E9"},
        {u"Ame\u0301lie A\u030A", u"Am\u00E9lie \u00C5"},
        {u"\u212B", u"\u00C5"},                    // a singleton decomposition
        {u"\u1100\u1161", u"\uAC00"},              // Hangul jamo
        {u"\u1E0B\u0323", u"\u1E0D\u0307"},        // marks reordered
        {u"\U0001D15E", u"\U0001D157\U0001D165"},  // excluded from composition
        {u"", u""},
    };
    for (Case const& c : cases) {
        UnicodeString text = c.in;
        OPNormalizeString(text);
        EXPECT_EQ(text, c.out);
    }
    UnicodeString lone = UnicodeString(u"x").append(static_cast<UChar>(0xD800)).append(u"e\u0301");
    OPNormalizeString(lone);
    EXPECT_EQ(lone, UnicodeString(u"x").append(static_cast<UChar>(0xD800)).append(u"\u00E9"));
}

}  // namespace
}  // namespace orvik
