/*
 * Checks the Base64 encoder and decoder through their CharBuffer forms and through the raw forms
 * that write to plain memory. Fixed tables pin the exact results, then seeded random bytes are
 * encoded, wrapped, damaged or cut and decoded again. The helpers Encode and Decode carry most of
 * the tests and check on each call that the returned count is the length of the output buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "foundation/CharBuffer.h"
#include "text/OPEncoding.h"

using namespace orvik;

namespace {

std::string Text(CharBuffer const& b) {
    return std::string(b.Data(), static_cast<std::size_t>(b.Length()));
}

CharBuffer Buffer(std::string const& s) {
    return CharBuffer(s.data(), static_cast<int>(s.size()));
}

std::string Encode(std::string const& bytes) {
    // The output starts with other text, so a result that was appended, or a length left over,
    // would show.
    CharBuffer out("old content", -1);
    int const count = OPEncodeBase64(Buffer(bytes), out);
    EXPECT_EQ(count, out.Length());
    return Text(out);
}

std::string Decode(std::string const& text) {
    CharBuffer out("old content", -1);
    int const count = OPDecodeBase64(Buffer(text), out);
    EXPECT_EQ(count, out.Length());
    // The decoded bytes are followed by a zero that the length does not count.
    EXPECT_EQ(out.Data()[out.Length()], 0);
    return Text(out);
}

TEST(OPBase64Test, StandardVectors) {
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
        {"\xfb\xff", "+/8="},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Encode(c.bytes), c.text);
        EXPECT_EQ(Decode(c.text), c.bytes);
    }
    // 100 bytes make 34 groups, the last one padded, and 34 * 4 is 136.
    EXPECT_EQ(Encode(std::string(100, 'x')).size(), 136u);  // one line, however long
}

// A group that breaks off still gives the bytes it completes: "Zg" holds 12 bits and gives one
// byte, "Zm8" holds 18 and gives two, while a single character has 6 and gives none.
TEST(OPBase64Test, DecodingSkipsBlanksAndStopsAtTheFirstOtherByteOutsideTheAlphabet) {
    struct Case {
        std::string text, bytes;
    } const cases[] = {
        {"  \tZm9v", "foo"},
        {"Zm8", "fo"},
        {"Zg", "f"},
        {"Zm9v\nYmFy", "foobar"},  // wrapped text decodes whole
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {"Zm 9v\tYm Fy", "foobar"},
        {"Zm8=YmFy", "fo"},  // the pad ends the data
        {"Zm9v!YmFy", "foo"},
        {std::string("Zm9v\0YmFy", 9), "foo"},
        {"Zm9v\xc3YmFy", "foo"},
        {"Zm9vY", "foo"},  // a lone sixth of a byte gives nothing
        {"!Zm9v", ""},
        {"=", ""},
        {"", ""},
    };
    for (Case const& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(OPBase64Test, LeadingBlanksReadingEndsAtTheFirstBlankAfterTheStart) {
    struct Case {
        std::string text, bytes;
    } const cases[] = {
        {" \t Zm9v", "foo"},     {"Zm9v\nYmFy", "foo"},
        {"Zm 9v", "f"},          {"\nZm9v", ""},  // only spaces and tabs lead
        {"Zm9v\x80YmFy", "foo"}, {"Zm8", "fo"},
        {"Zm9vYg", "foob"},      {"Zm9vY", "foo"},
    };
    for (Case const& c : cases) {
        CharBuffer out;
        // In this reading a blank inside the data is an end, not a gap: "Zm 9v" stops after two
        // characters and gives "f", where the default reading gives "foo".
        int const count = OPDecodeBase64(Buffer(c.text), out, Base64Reading::kLeadingBlanks);
        EXPECT_EQ(Text(out), c.bytes) << c.text;
        EXPECT_EQ(count, out.Length());
    }
}

TEST(OPBase64Test, RandomBytesOfEveryLengthRoundTripPlainAndWrapped) {
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 random(20240515);
    for (int length = 0; length <= 300; ++length) {
        std::string bytes(static_cast<std::size_t>(length), 0);
        for (char& b : bytes) b = static_cast<char>(random());
        std::string const text = Encode(bytes);
        // The integer division rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
        ASSERT_EQ(text.size(), static_cast<std::size_t>((length + 2) / 3 * 4));
        ASSERT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        ASSERT_EQ(Decode(text), bytes) << length;
        // Mail and PEM wrap at 76 (or 64) characters with CR LF or LF.
        for (std::size_t width : {76u, 64u, 1u}) {
            // Width 1 puts a CR LF after each character, so the breaks also fall inside groups and
            // between pads.
            std::string wrapped;
            for (std::size_t at = 0; at < text.size(); at += width)
                wrapped += text.substr(at, width) + (width == 64 ? "\n" : "\r\n");
            ASSERT_EQ(Decode(wrapped), bytes) << length << " wrapped at " << width;
        }
    }
}

TEST(OPBase64Test, DamagedTextDecodesUpToTheDamageAndNeverOverruns) {
    std::mt19937 random(7);
    for (int length = 1; length <= 300; ++length) {
        std::string bytes(static_cast<std::size_t>(length), 0);
        for (char& b : bytes) b = static_cast<char>(random());
        std::string text = Encode(bytes);
        std::size_t const at = random() % text.size();
        text[at] = '*';
        // Every whole group before the damage survives; nothing after it is read.
        std::string const decoded = Decode(text);
        // Damage at character 10 leaves two whole groups before it, so at least 6 bytes must come
        // back; the broken group may add a byte or two.
        std::size_t const whole = at / 4 * 3;
        ASSERT_LE(decoded.size(), bytes.size());
        ASSERT_GE(decoded.size(), std::min(whole, bytes.size()));
        ASSERT_EQ(decoded, bytes.substr(0, decoded.size()));
        // Cut text decodes to a prefix as well.
        std::string const cut = Decode(Encode(bytes).substr(0, at));
        // The length is left open here, since a cut inside a group may complete some of its bytes;
        // what does come must match the start.
        ASSERT_EQ(cut, bytes.substr(0, cut.size()));
    }
}

TEST(OPBase64Test, RawFormsRespectTheCapacity) {
    unsigned char out[8];
    // The fill value makes it visible which bytes the decoder wrote.
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(imp_Base64Decode("Zm9vYmFy", out, 4), 3);  // the second group does not fit
    // Reading the array as a C string relies on the zero the decoder puts after the three bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), "foo");
    EXPECT_EQ(imp_Base64Decode("Zm9vYmE", out, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "fooba");
    // The terminator lands at index 5, just past the capacity of 5 passed in, so the memory needs
    // one byte more than that capacity.
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(out[6], 0xEE);
    // Eight characters and the terminator.
    char text[9];
    EXPECT_EQ(imp_Base64Encode(reinterpret_cast<unsigned char const*>("fooba"), 5, text), 8);
    EXPECT_STREQ(text, "Zm9vYmE=");
}

TEST(OPBase64Test, BuffersWithoutABlock) {
    CharBuffer empty;
    // ReleaseBuffer hands the block to the caller, who deletes it, and leaves the buffer with
    // none; both directions must cope with that as input and as output.
    delete[] empty.ReleaseBuffer();
    CharBuffer out;
    delete[] out.ReleaseBuffer();
    EXPECT_EQ(OPEncodeBase64(empty, out), 0);
    // Even an empty result gives the output a block, so its data can be read as a string.
    ASSERT_NE(out.Data(), nullptr);
    EXPECT_EQ(out.Length(), 0);
    CharBuffer back;
    delete[] back.ReleaseBuffer();
    EXPECT_EQ(OPDecodeBase64(empty, back), 0);
    ASSERT_NE(back.Data(), nullptr);
}

}  // namespace
