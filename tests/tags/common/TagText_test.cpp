#include "tags/common/TagText.h"

#include <gtest/gtest.h>

#include <string>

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

// A text's UTF-8 bytes, whether it is ASCII throughout (short, or long enough for the wide steps),
// holds a zero, or turns to other characters anywhere, an unpaired surrogate among them.
TEST(TagText, ATextsUtf8Bytes) {
    std::u16string const ascii40(40, u'k');
    std::string const bytes40(40, 'k');
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    Case const cases[] = {
        {u"", ""},
        {u"shop", "shop"},
        {ascii40, bytes40},
        {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {ascii40 + u"\u20ac", bytes40 + "\xe2\x82\xac"},
        {ascii40.substr(0, 20) + u"\U0001F600" + ascii40.substr(0, 3),
         bytes40.substr(0, 20) + "\xf0\x9f\x98\x80kkk"},
        {std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xef\xbf\xbdy"},
    };
    for (Case const& c : cases) {
        icu::UnicodeString const text(c.text.data(), static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(tag_text::Utf8(text), c.utf8) << c.utf8;
    }
    icu::UnicodeString bogus;
    bogus.setToBogus();
    EXPECT_EQ(tag_text::Utf8(bogus), "");
}

}  // namespace
}  // namespace orvik
