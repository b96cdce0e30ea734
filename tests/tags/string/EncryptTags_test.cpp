// Blowfish known answers: the classic ECB vectors on the block cipher itself, on the tags' framing
// (the text up to its first zero byte and that byte, zero-padded) and on its inverse.
#include "tags/string/EncryptTags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvik {
namespace {

std::string FromHex(std::string const& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(std::string const& bytes) {
    static char const kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    return hex;
}

struct Vector {
    char const* key;
    char const* plain;
    char const* cipher;
};

constexpr Vector kVectors[] = {
    {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
    {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
    {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
    {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
    {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    {"1111111111111111", "0123456789abcdef", "7d0cc630afda1ec7"},
    {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "59c68245eb05282b"},
    // Keys of other lengths.
    {"f0", "fedcba9876543210", "f9ad597c49db005e"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f", "fedcba9876543210", "93142887ee3be15c"},
    {"f0e1d2c3b4a5968778695a4b3c2d1e0f0011223344556677", "fedcba9876543210", "05044b62fa52d080"},
};

TEST(BlowfishTest, ClassicVectorsBothWays) {
    for (Vector const& v : kVectors) {
        std::string const key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        std::string out;
        ASSERT_TRUE(BlowfishECB(true, key, plain, out)) << v.key;
        EXPECT_EQ(ToHex(out), v.cipher) << v.key;
        ASSERT_TRUE(BlowfishECB(false, key, cipher, out));
        EXPECT_EQ(ToHex(out), v.plain) << v.key;
        // The tags' framing reads the key and the plain text up to their first zero byte.
        if (key.find('\0') != std::string::npos || plain.find('\0') != std::string::npos) continue;
        ASSERT_TRUE(EncodeBF(plain, key, out));
        ASSERT_EQ(out.size(), 16u) << "the text, its zero byte and the padding make two blocks";
        EXPECT_EQ(ToHex(out.substr(0, 8)), v.cipher) << v.key;
        ASSERT_TRUE(DecodeBF(cipher, key, out));
        EXPECT_EQ(ToHex(out), v.plain) << v.key;
    }
}

TEST(BlowfishTest, FramingPadsWithZerosAndStopsAtTheFirstZeroByte) {
    std::string const key = "0123456789abcdef";
    std::string cipher, plain;
    ASSERT_TRUE(EncodeBF(std::string("abc\0ignored", 11), key, cipher));
    EXPECT_EQ(ToHex(cipher), "9fb6d76f6b2571a2");  // "abc" and five zero bytes
    ASSERT_TRUE(DecodeBF(cipher.substr(0, 5), key, plain)) << "a short cipher text is zero-padded";
    EXPECT_EQ(plain.size(), 8u);
    std::string again;
    ASSERT_TRUE(EncodeBF("", key, again));
    EXPECT_EQ(again.size(), 8u);
    EXPECT_FALSE(BlowfishECB(true, "", std::string(8, 'x'), again)) << "an empty key";
    EXPECT_FALSE(BlowfishECB(true, key, "seven!!", again)) << "no whole block";
    // Beyond 72 bytes the key adds nothing.
    std::string const longKey(80, 'k');
    std::string a, b;
    ASSERT_TRUE(BlowfishECB(true, longKey, std::string(8, 'p'), a));
    ASSERT_TRUE(BlowfishECB(true, longKey.substr(0, 72), std::string(8, 'p'), b));
    EXPECT_EQ(a, b);
}

// Without the legacy provider (its module folder gone) the cipher refuses; nothing else breaks.
TEST(BlowfishDeathTest, WithoutTheLegacyProviderEveryCallRefuses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("OPENSSL_MODULES", "/nonexistent", 1);
            std::string out;
            bool const refused = !BlowfishECB(true, "k", std::string(8, 'x'), out) &&
                                 !EncodeBF("a", "k", out) && !DecodeBF(std::string(8, 'x'), "k", out);
            std::exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvik
