#include <gtest/gtest.h>

#include <string>

#include "compiler/OrvikPage.h"

namespace orvik {
namespace {

PToken At(std::string const& text, int start, int end) {
    return PToken{text.c_str(), start, end, 1, 0};
}

TEST(TagSyntaxException, LineAndPosition) {
    struct Case {
        std::string text;
        unsigned offset, line, position;
    } cases[] = {
        {"abcdefgh", 5, 1, 5}, {"ab\ncd", 3, 2, 1}, {"ab\r\ncd", 4, 2, 1}, {"ab\r\ncd", 5, 2, 2},
        {"a\n\nb", 3, 3, 1},   {"a\r\rb", 3, 3, 1}, {"ab\0cd", 4, 1, 2},   {"", 0, 1, 0},
    };
    for (auto const& c : cases) {
        unsigned line = 0, position = 0;
        OrvikPage::GetLineAndPosition(c.text.c_str(), c.offset, &line, &position);
        EXPECT_EQ(line, c.line) << c.text << " @" << c.offset;
        EXPECT_EQ(position, c.position) << c.text << " @" << c.offset;
    }
}

TEST(TagSyntaxException, ExpectedTexts) {
    char const* texts[] = {"end of tag",
                           "a tag name",
                           "a literal value",
                           "a comma or end of tag",
                           "a colon",
                           "a = (value start)",
                           "opening parenthesis",
                           "closing parenthesis",
                           "opening curly bracket",
                           "closing curly bracket"};
    std::string text = "x";
    for (int code = 0; code < 10; ++code) {
        OrvikPage::TagSyntaxException e(nullptr, "p", At(text, 0, 1), code);
        EXPECT_EQ(std::string(e.GetDetail()), std::string("Expected: ") + texts[code] + " but got: \"x\".");
    }
    OrvikPage::TagSyntaxException other(nullptr, "p", At(text, 0, 1), 'Q');
    EXPECT_STREQ(other.GetDetail(), "Expected: Q but got: \"x\".");
}

TEST(TagSyntaxException, FullMessage) {
    std::string text = "line one\n  [foo: bar]";
    OrvikPage::TagSyntaxException e(nullptr, "/docs/a.page", At(text, 12, 15), 1);
    EXPECT_EQ(e.Code(), -9951);
    EXPECT_EQ(e.GetLine(), 2u);
    EXPECT_EQ(e.GetPosition(), 4u);
    EXPECT_STREQ(e.Message(),
                 "Expected: a tag name but got: \"foo\".\r\n at: /docs/a.page on line 2 at position 4.");

    OrvikPage::TagSyntaxException noName(nullptr, nullptr, At(text, 12, 12), 0);
    EXPECT_STREQ(noName.Message(),
                 "Expected: end of tag but got: \"\".\r\n No file name given. on line 2 at position 4.");

    OrvikPage::TagSyntaxException copy(noName);
    EXPECT_STREQ(copy.Message(), noName.Message());
    EXPECT_STREQ(copy.GetDetail(), noName.GetDetail());
    EXPECT_EQ(copy.GetLine(), 2u);
}

TEST(TagSyntaxException, LongTokensAreShortened) {
    std::string t25(25, 'a'), t26 = "abcdefghijklmnopqrstuvwxyz";
    OrvikPage::TagSyntaxException whole(nullptr, "p", At(t25, 0, 25), 0);
    EXPECT_EQ(std::string(whole.GetDetail()), "Expected: end of tag but got: \"" + t25 + "\".");
    OrvikPage::TagSyntaxException cut(nullptr, "p", At(t26, 0, 26), 0);
    EXPECT_STREQ(cut.GetDetail(), "Expected: end of tag but got: \"abcdefghijkl...\".");
}

TEST(TagSyntaxException, ThrowThrowsIt) {
    std::string text = "abc";
    EXPECT_THROW(OrvikPage::TagSyntaxException::Throw(nullptr, "p", At(text, 1, 2), 3),
                 OrvikPage::TagSyntaxException);
    EXPECT_THROW(OrvikPage::TagSyntaxException::Throw(nullptr, "p", At(text, 1, 2), 3), osException);
}

}  // namespace
}  // namespace orvik
