/*
 * These tests pin the wording, line numbers and positions of tag syntax errors. Tokens are built
 * by hand to check single exceptions, and whole texts go through test::Compile to check how a
 * page's errors are joined into one text. GetLineAndPosition, which is checked against fixed
 * values first, then acts as the reference for FindLineAndPosition, whose lookups run under a
 * CountLinesOf object for the same text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compiler/OrvikPage.h"
#include "compiler/support/Compile.h"

namespace orvik {
namespace {

// The token keeps a pointer into text and copies nothing, so the string passed in must outlive the
// token. The range is half open: start 12 and end 15 cover three characters.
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
    // The error code is the index into texts, so the order of that array is part of what is
    // tested.
    for (int code = 0; code < 10; ++code) {
        OrvikPage::TagSyntaxException e(nullptr, "p", At(text, 0, 1), code);
        EXPECT_EQ(std::string(e.GetDetail()), std::string("Expected: ") + texts[code] + " but got: \"x\".");
    }
    // A code outside 0 to 9 is printed as the character itself, which lets a caller name a single
    // expected character.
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

    // A null file name replaces the " at: " part with a fixed sentence, and the empty range 12 to
    // 12 yields empty quotes.
    OrvikPage::TagSyntaxException noName(nullptr, nullptr, At(text, 12, 12), 0);
    EXPECT_STREQ(noName.Message(),
                 "Expected: end of tag but got: \"\".\r\n No file name given. on line 2 at position 4.");

    OrvikPage::TagSyntaxException copy(noName);
    EXPECT_STREQ(copy.Message(), noName.Message());
    EXPECT_STREQ(copy.GetDetail(), noName.GetDetail());
    EXPECT_EQ(copy.GetLine(), 2u);
}

TEST(TagSyntaxException, LongTokensAreShortened) {
    // The limit lies between these two lengths: 25 characters are quoted whole, while 26 are cut
    // to the first 12 plus "...".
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
    // EXPECT_THROW catches by reference to the named type, so this passes because the exception
    // can also be caught as an osException.
    EXPECT_THROW(OrvikPage::TagSyntaxException::Throw(nullptr, "p", At(text, 1, 2), 3), osException);
}

// Each error counted its line from the start of the text again, and every error was listed, so a
// page of errors took quadratic time and made an error text without bound.
TEST(TagSyntaxException, ErrorsPastAHundredAreCountedNotListed) {
    std::string text;
    for (int i = 0; i < 150; ++i) text += "[)]\n";
    test::Compiled got = test::Compile(text, 0, "t.page");
    EXPECT_EQ(got.result, -9951);
    std::size_t listed = 0;
    for (std::size_t at = got.errors.find("Expected:"); at != std::string::npos;
         at = got.errors.find("Expected:", at + 1))
        ++listed;
    EXPECT_EQ(listed, 100u);
    EXPECT_NE(got.errors.find(" at: t.page on line 100 at position 2.\r\nAnd 50 more errors."),
              std::string::npos);
    // The closing sentence is 19 characters long, so this also proves that nothing follows it.
    EXPECT_EQ(got.errors.substr(got.errors.size() - 19), "And 50 more errors.");

    // Exactly a hundred: nothing more to say.
    text.resize(100 * 4);
    got = test::Compile(text, 0, "t.page");
    EXPECT_EQ(got.errors.find("more errors"), std::string::npos);
}

TEST(TagSyntaxException, LinesCountedOnFromTheLastErrorMatchACountFromTheStart) {
    // A fixed seed with plain rng() % n produces the same texts on each run, so a failing round
    // can be repeated from the number in its message.
    std::mt19937 rng(3);
    char const pieces[] = {'a', '\r', '\n', ' ', 'b'};
    for (int round = 0; round < 200; ++round) {
        std::string text;
        int length = 1 + round % 50;
        for (int i = 0; i < length; ++i) text += pieces[rng() % sizeof pieces];
        // An embedded NUL ends the text early for code that reads c_str(), so many of the offsets
        // below then lie beyond that end.
        if (round % 7 == 0) text[text.size() / 2] = '\0';
        OrvikPage::TagSyntaxException::CountLinesOf scope(text.c_str());
        std::vector<unsigned> offsets;
        // The ascending pass goes up to size() + 1, one past the terminator. The random offsets
        // after it force lookups behind the previous one, where counting on from the last result
        // is not enough.
        for (unsigned n = 0; n <= text.size() + 1; ++n) offsets.push_back(n);
        for (int i = 0; i < 40; ++i) offsets.push_back(rng() % (text.size() + 2));  // back and forth
        for (unsigned n : offsets) {
            unsigned line = 0, position = 0, wantLine = 0, wantPosition = 0;
            OrvikPage::TagSyntaxException::FindLineAndPosition(text.c_str(), n, &line, &position);
            OrvikPage::GetLineAndPosition(text.c_str(), n, &wantLine, &wantPosition);
            ASSERT_EQ(line, wantLine) << round << " @" << n;
            ASSERT_EQ(position, wantPosition) << round << " @" << n;
        }
    }
    // Long texts use the marks left behind.
    std::string big;
    for (int i = 0; i < 20000; ++i) big += (i % 3 == 0) ? "\r\n" : (i % 3 == 1 ? "x\r" : "yy\n");
    OrvikPage::TagSyntaxException::CountLinesOf scope(big.c_str());
    // The pieces add 7 characters per three steps, 46666 in all, so 49999, 50000 and 51000 lie
    // past the end. The order jumps backwards and forwards, and 4096 is asked for right after
    // 4097.
    for (unsigned n : {50000u, 10u, 49999u, 30001u, 4097u, 4096u, 8191u, 0u, 51000u}) {
        unsigned line = 0, position = 0, wantLine = 0, wantPosition = 0;
        OrvikPage::TagSyntaxException::FindLineAndPosition(big.c_str(), n, &line, &position);
        OrvikPage::GetLineAndPosition(big.c_str(), n, &wantLine, &wantPosition);
        EXPECT_EQ(line, wantLine) << n;
        EXPECT_EQ(position, wantPosition) << n;
    }
}

}  // namespace
}  // namespace orvik
