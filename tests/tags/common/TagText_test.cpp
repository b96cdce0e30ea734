#include "tags/common/TagText.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

// Keywords compare as ICU's default folding compares them, whatever the text holds: ASCII letters in
// any case, characters that fold to ASCII letters, and texts that differ only in length.
TEST(TagText, AKeywordIsTheTextThatFoldsToIt) {
    struct Case {
        char16_t const* text;
        int length;  // -1: up to the NUL
        char const* word;
        bool same;
    };
    Case const cases[] = {
        {u"-name", -1, "-name", true},
        {u"-NaMe", -1, "-name", true},
        {u"-nam", -1, "-name", false},
        {u"-names", -1, "-name", false},
        {u"", -1, "", true},
        {u"", -1, "a", false},
        {u"a", -1, "", false},
        {u"name", -1, "-name", false},
        {u"-nam\u00e9", -1, "-name", false},
        {u"\u212aey", -1, "key", true},
        {u"\u017fession", -1, "session", true},
        {u"nam\u00e9", -1, "NAME", false},
        {u"na\0me", 5, "na", false},
        {u"id\u0130", -1, "idi", false},
        {u"[@", -1, "{`", false},
    };
    for (Case const& c : cases) {
        icu::UnicodeString const text(c.text, c.length);
        EXPECT_EQ(tag_text::Is(text, c.word), c.same) << c.word;
        EXPECT_EQ(tag_text::Is(text, c.word),
                  text.caseCompare(icu::UnicodeString(c.word, -1, icu::UnicodeString::kInvariant),
                                   U_FOLD_CASE_DEFAULT) == 0)
            << c.word;
    }
    // A bogus text is no keyword, not even the empty one.
    icu::UnicodeString bogus;
    bogus.setToBogus();
    EXPECT_FALSE(tag_text::Is(bogus, ""));
    EXPECT_FALSE(tag_text::Is(bogus, "name"));
}

}  // namespace
}  // namespace orvik
