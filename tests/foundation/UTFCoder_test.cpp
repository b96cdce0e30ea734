/*
 * Checks conversion between Latin-1 and UTF-8, and between Latin-1 buffers and 16-bit units,
 * through the static UTFCoder calls and the in-place CharBuffer methods. The static calls append
 * to their output, so many cases start it with a short prefix that must survive. Text and Buf
 * carry bytes by explicit length, which lets embedded NULs take part in the comparisons.
 */
#include "foundation/UTFCoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvik;

namespace {
std::string Text(CharBuffer const& b) {
    return std::string(b.Data(), static_cast<std::size_t>(b.Length()));
}
CharBuffer Buf(std::string const& s) {
    return CharBuffer(s.data(), static_cast<int>(s.size()));
}
}  // namespace

TEST(UTFCoder, Latin1AndUtf8) {
    // Each row runs in both directions. Latin-1 bytes from 0x80 up become two bytes, as e9 becomes
    // c3 a9, and the length of 3 keeps the NUL inside its text.
    struct Case {
        std::string latin1;
        std::string utf8;
    } const cases[] = {
        {"plain", "plain"},
        {"caf\xe9", "caf\xc3\xa9"},
        {"\xff\xa0\x80", "\xc3\xbf\xc2\xa0\xc2\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"", ""},
    };
    for (auto const& c : cases) {
        CharBuffer out("pre:", -1);
        EXPECT_TRUE(UTFCoder::EncodeUTF(Buf(c.latin1), out));
        EXPECT_EQ(Text(out), "pre:" + c.utf8);
        CharBuffer back("pre:", -1);
        EXPECT_TRUE(UTFCoder::DecodeUTF(Buf(c.utf8), back));
        EXPECT_EQ(Text(back), "pre:" + c.latin1);

        // The in-place methods replace the buffer's own text, so no prefix is expected here.
        CharBuffer inPlace = Buf(c.latin1);
        inPlace.EncodeUTF();
        EXPECT_EQ(Text(inPlace), c.utf8);
        inPlace.DecodeUTF();
        EXPECT_EQ(Text(inPlace), c.latin1);
    }
}

// Decoding used to stop at the first invalid byte or non-Latin-1 character and drop the rest.
TEST(UTFCoder, DecodeInvalidSequenceNoLongerDropsTheRestOfTheText) {
    struct Case {
        std::string utf8;
        std::string latin1;
    } const cases[] = {
        {"ab\xe2\x82\xac"
         "cd",
         "ab?cd"},  // the euro sign has no Latin-1 byte
        {"ab\xc3"
         "cd",
         "ab?cd"},                        // truncated sequence
        {"x\xff", "x?"},                  // invalid byte at the end
        {"\xe2\x82z\xc3\xa9", "?z\xe9"},  // a cut three-byte sequence is one character
        {"\xc0\xafok", "??ok"},           // overlong form: each byte on its own
        {"\xed\xa0\x80!",
         "??"
         "?!"},              // an encoded surrogate
        {"\x80\x80", "??"},  // stray continuation bytes
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.latin1);
        CharBuffer out("<", -1);
        // Replacing characters is not a failure: the result is still true.
        EXPECT_TRUE(UTFCoder::DecodeUTF(Buf(c.utf8), out));
        EXPECT_EQ(Text(out), "<" + c.latin1);
        CharBuffer inPlace = Buf(c.utf8);
        inPlace.DecodeUTF();
        EXPECT_EQ(Text(inPlace), c.latin1);
    }
}

TEST(UTFCoder, Ucs2InHostOrder) {
    unsigned short* units = nullptr;
    unsigned long count = 99;
    ASSERT_TRUE(UTFCoder::CharBufferToUnicode(Buf("A\xe9z"), &units, &count));
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(count, 3u);
    // Reads one unit past the count of 3, because the array ends in a zero that is not counted.
    EXPECT_EQ(std::vector<unsigned short>(units, units + 4),
              (std::vector<unsigned short>{0x41, 0xe9, 0x7a, 0}));

    CharBuffer out("<", -1);
    EXPECT_TRUE(UTFCoder::UnicodeToCharBuffer(units, static_cast<long>(count), out));
    EXPECT_EQ(Text(out), "<A\xe9z");
    // The array was allocated for the caller, who must free it with delete[].
    delete[] units;

    // Unlike UTF-8 decoding, this direction stops at the first unit above Latin-1, so the 'x'
    // after 0x20ac is dropped too.
    unsigned short wide[] = {'o', 'k', 0x20ac, 'x'};
    CharBuffer cut;
    UTFCoder::UnicodeToCharBuffer(wide, 4, cut);
    EXPECT_EQ(Text(cut), "ok");

    CharBuffer none;
    // A null array or a negative count is accepted and appends nothing.
    EXPECT_TRUE(UTFCoder::UnicodeToCharBuffer(nullptr, 4, none));
    EXPECT_TRUE(UTFCoder::UnicodeToCharBuffer(wide, -1, none));
    EXPECT_EQ(none.Length(), 0);
    EXPECT_FALSE(UTFCoder::CharBufferToUnicode(Buf("x"), nullptr, &count));

    // Empty input still yields an array, holding just the zero, and it must be freed as well.
    unsigned short* empty = nullptr;
    ASSERT_TRUE(UTFCoder::CharBufferToUnicode(CharBuffer(), &empty, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(empty[0], 0);
    delete[] empty;
}
