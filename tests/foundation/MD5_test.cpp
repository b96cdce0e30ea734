/*
 * Checks the digest calls MD5Init, MD5Update and MD5Final against known digests and against the
 * context's own bit count. Digest() feeds a message whole or in pieces, so one expected value
 * covers both the block processing and the bytes left waiting between updates. Tests that need the
 * context itself make the calls directly, and rely on count holding the number of bits fed so far,
 * low word first.
 */
#include "foundation/MD5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace orvik;

namespace {

std::string Hex(MD5_CTX const& context) {
    std::string out;
    // Room for two hex digits and the NUL that snprintf adds.
    char byte[3];
    for (unsigned char b : context.digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        out += byte;
    }
    return out;
}

// Digest of `message` fed in pieces of `piece` bytes (0: in one call).
std::string Digest(std::vector<unsigned char> const& message, size_t piece = 0) {
    MD5_CTX context;
    MD5Init(&context);
    // An empty message never enters the loop, so MD5Init and MD5Final alone produce its digest.
    // The last piece may be shorter: 80 bytes in pieces of 13 end with 2.
    if (piece == 0) piece = std::max<size_t>(message.size(), 1);
    for (size_t at = 0; at < message.size(); at += piece) {
        auto const n = static_cast<unsigned int>(std::min(piece, message.size() - at));
        MD5Update(&context, message.data() + at, n);
    }
    MD5Final(&context);
    return Hex(context);
}

std::vector<unsigned char> Bytes(std::string const& text) {
    return {text.begin(), text.end()};
}

// Byte i is (i * mul + add) % mod: a message without repeats at the block size.
std::vector<unsigned char> Pattern(size_t length, unsigned mul, unsigned add, unsigned mod) {
    std::vector<unsigned char> out(length);
    // A mod of at most 256 keeps the value within a byte. With mod 251 the pattern repeats every
    // 251 bytes, so it shifts against the 64-byte blocks.
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>((i * mul + add) % mod);
    return out;
}

struct Vector {
    char const* message;
    char const* digest;
};

// The test suite of the MD5 definition.
Vector const kSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

}  // namespace

TEST(MD5, DefinitionTestSuite) {
    for (auto const& v : kSuite) EXPECT_EQ(Digest(Bytes(v.message)), v.digest) << '"' << v.message << '"';
}

TEST(MD5, PiecesOfEverySizeGiveTheSameDigest) {
    // Piece sizes straddle the 64-byte block in every way, including pieces that end exactly on it.
    for (auto const& v : kSuite) {
        auto const message = Bytes(v.message);
        for (size_t piece : {1u, 2u, 3u, 7u, 13u, 55u, 56u, 63u, 64u, 65u})
            EXPECT_EQ(Digest(message, piece), v.digest) << '"' << v.message << "\" in pieces of " << piece;
    }
}

TEST(MD5, LengthsAroundThePaddingBoundary) {
    // Padding adds a 0x80 byte and an 8-byte length: 55 + 1 + 8 fills a block of 64, while 56
    // spills into another. 119 and 120 repeat this after one full block.
    struct Case {
        size_t length;
        char const* digest;
    } const cases[] = {
        {55, "52c0e574e1198de5fe3f8f11440dcb1b"},  {56, "46c9907fc908ee68b1e7b8e71286a518"},
        {57, "1c805dd236c35cab25fcb1bc73802c51"},  {63, "a62f6d59e837867693f042f5b8f5a236"},
        {64, "7160b8fb5e9e4023d549c3971fbaeead"},  {65, "70bd662e7aefbda85a0f7244167b7897"},
        {119, "e84905d4214f4d1ca56c2cdcc152b143"}, {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
        {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
    };
    for (auto const& c : cases) {
        auto const message = Pattern(c.length, 7, 3, 256);
        EXPECT_EQ(Digest(message), c.digest) << c.length;
        // 9 does not divide 64: in the longer messages the eighth piece fills the block with one
        // byte and carries 8 over.
        EXPECT_EQ(Digest(message, 9), c.digest) << c.length << " in pieces";
    }
}

TEST(MD5, FiftySixBytesNeedASecondPaddingBlockFiftyFiveDoNot) {
    // The context is not cleared, so its bit count shows how many bytes went through.
    struct Case {
        size_t length;
        std::uint32_t bitsAfterFinal;
    } const cases[] = {{0, 512}, {55, 512}, {56, 1024}, {63, 1024}, {64, 1024}, {119, 1024}, {120, 1536}};
    for (auto const& c : cases) {
        auto const message = Pattern(c.length, 1, 0, 256);
        MD5_CTX context;
        MD5Init(&context);
        MD5Update(&context, message.data(), static_cast<unsigned int>(message.size()));
        MD5Final(&context);
        // Padding and length pass through the count too, so it ends on whole blocks: 120 bytes
        // grow to 192, which is 1536 bits.
        EXPECT_EQ(context.count[0], c.bitsAfterFinal) << c.length;
        EXPECT_EQ(context.count[1], 0u) << c.length;
    }
}

TEST(MD5, HundredThousandBytesWholeOrInThousands) {
    auto const message = Pattern(100000, 31, 1, 251);
    EXPECT_EQ(Digest(message), "ed780d17943cf9a07e6b85b597c1f787");
    // 1000 is 40 more than a multiple of 64, so the pieces begin at changing places in the block:
    // 0, 40, 16, 56 and so on.
    EXPECT_EQ(Digest(message, 1000), "ed780d17943cf9a07e6b85b597c1f787");
}

TEST(MD5, BitCountCarriesIntoTheHighWord) {
    MD5_CTX context;
    MD5Init(&context);
    context.count[0] = 0xFFFFFE00u;  // 2^29 - 64 bytes so far: nothing waiting in the block
    unsigned char block[64] = {};
    // 512 bits on top of 0xFFFFFE00 make 2^32, so the low word wraps to 0 and the high word takes
    // the carry. The next 8 bytes add 64 bits without one.
    MD5Update(&context, block, 64);
    EXPECT_EQ(context.count[0], 0u);
    EXPECT_EQ(context.count[1], 1u);
    MD5Update(&context, block, 8);
    EXPECT_EQ(context.count[0], 64u);
    EXPECT_EQ(context.count[1], 1u);
}

TEST(MD5, EmptyUpdatesChangeNothing) {
    MD5_CTX context;
    MD5Init(&context);
    unsigned char const abc[] = {'a', 'b', 'c'};
    // A null pointer with length 0 must not be read, and abc + 3 points one past the array.
    // Neither call may disturb the bytes waiting in the block.
    MD5Update(&context, nullptr, 0);
    MD5Update(&context, abc, 3);
    MD5Update(&context, abc + 3, 0);
    MD5Final(&context);
    EXPECT_EQ(Hex(context), "900150983cd24fb0d6963f7d28e17f72");
}
