#include "text/OPEncoding.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/CharBuffer.h"

using namespace orvik;

namespace {

std::string Utf8(icu::UnicodeString const& s) {
    std::string out;
    return s.toUTF8String(out);
}

std::string Text(CharBuffer const& b) {
    return std::string(b.Data(), static_cast<std::size_t>(b.Length()));
}

TEST(OPEncodingTest, XMLKeepsOnlyAllowedCharactersAndEscapesMarkup) {
    struct Case {
        icu::UnicodeString in;
        std::string out;
    } const cases[] = {
        {u"a\u0001b", "ab"},
        {u"it's", "it's"},
        {u"\r\n", "&#xD;&#xA;"},
        {u"<a href=\"x\">&</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {u"tab\there", "tab\there"},
        {icu::UnicodeString(u"x\uFFFEy\uFFFF"), "xy"},
        {icu::UnicodeString(u"\U0001D11E"), "\xF0\x9D\x84\x9E"},  // copied once, as one character
        {icu::UnicodeString(u"a").append(static_cast<UChar>(0xD800)).append(u"b"), "ab"},  // lone surrogate
    };
    for (Case const& c : cases) {
        icu::UnicodeString out(u"pre:");
        OPEncodeXML(c.in, out);
        EXPECT_EQ(Utf8(out), "pre:" + c.out) << Utf8(c.in);
    }
}

TEST(OPEncodingTest, Base64EncodesAndDecodesTheStandardVectors) {
    struct Case {
        std::string bytes, text;
    } const cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (Case const& c : cases) {
        CharBuffer in(c.bytes.data(), static_cast<int>(c.bytes.size()));
        CharBuffer out("old content", -1);
        EXPECT_EQ(OPEncodeBase64(in, out), static_cast<int>(c.text.size()));
        EXPECT_EQ(Text(out), c.text);
        CharBuffer back("old", -1);
        EXPECT_EQ(OPDecodeBase64(out, back), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(Text(back), c.bytes);
    }
}

TEST(OPEncodingTest, Base64DecodingStopsAtTheFirstByteOutsideTheAlphabet) {
    struct Case {
        std::string text, bytes;
    } const cases[] = {
        {"  \tZm9v", "foo"},  {"Zm9v\nYmFy", "foo"},
        {"Zm9v YmFy", "foo"}, {"Zm9vY", "foo"},  // a lone sixth of a byte gives nothing
        {"!!!", ""},
    };
    for (Case const& c : cases) {
        CharBuffer in(c.text.data(), static_cast<int>(c.text.size()));
        CharBuffer out;
        OPDecodeBase64(in, out);
        EXPECT_EQ(Text(out), c.bytes) << c.text;
    }
}

TEST(OPEncodingTest, Base64RoundTripsEveryByteValueInOneLine) {
    std::string bytes;
    for (int i = 0; i < 3 * 256 + 1; ++i) bytes += static_cast<char>(i * 7);
    CharBuffer in(bytes.data(), static_cast<int>(bytes.size()));
    CharBuffer text;
    OPEncodeBase64(in, text);
    EXPECT_EQ(Text(text).find_first_of("\r\n"), std::string::npos);
    CharBuffer back;
    OPDecodeBase64(text, back);
    EXPECT_EQ(Text(back), bytes);
}

}  // namespace
