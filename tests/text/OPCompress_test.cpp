/*
 * Checks Compress and Uncompress, which replace a CharBuffer's content in place. A compressed
 * block is a length word of four bytes followed by a zlib stream, and the tests build such blocks,
 * then alter the word or the stream. The recurring demands are the exact zlib status and, on a
 * refusal, a buffer that keeps both its content and its memory.
 */
#include "text/OPCompress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "foundation/CharBuffer.h"

namespace orvik {
namespace {

std::string Text(CharBuffer const& b) {
    return std::string(b.Data(), static_cast<std::size_t>(b.Length()));
}

CharBuffer Buffer(std::string const& s) {
    return CharBuffer(s.data(), static_cast<int>(s.size()));
}

// Random bytes hardly compress, so these inputs exercise streams about as long as their data; the
// seed keeps them the same on each run.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, 0);
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

std::string Block(std::string const& data) {
    CharBuffer buffer = Buffer(data);
    EXPECT_EQ(Compress(buffer), Z_OK);
    return Text(buffer);
}

// Takes the block by value, so the caller's copy keeps its true length word and can be altered
// again.
std::string WithLength(std::string block, std::uint32_t n) {
    block[0] = static_cast<char>(n >> 24);
    block[1] = static_cast<char>(n >> 16);
    block[2] = static_cast<char>(n >> 8);
    block[3] = static_cast<char>(n);
    return block;
}

// Uncompress of `block` must fail with `status` and leave the buffer as it was.
void ExpectRefused(std::string const& block, int status) {
    CharBuffer buffer = Buffer(block);
    // Comparing the address as well shows that a refusal did not swap in another block with equal
    // content.
    char const* before = buffer.Data();
    EXPECT_EQ(Uncompress(buffer), status);
    EXPECT_EQ(buffer.Data(), before);
    EXPECT_EQ(Text(buffer), block);
}

TEST(OPCompressTest, RoundTripsRestoreEveryByte) {
    std::string compressible;
    for (int i = 0; compressible.size() < 70000; ++i) compressible += "line " + std::to_string(i) + "\n";
    compressible.resize(70000);
    std::string const inputs[] = {"",
                                  "a",
                                  std::string("\0\0\xff\0", 4),
                                  std::string(1000, 'x'),
                                  compressible,
                                  RandomBytes(70000, 1),
                                  RandomBytes(1, 2),
                                  RandomBytes(4097, 3)};
    for (std::string const& data : inputs) {
        CharBuffer buffer = Buffer(data);
        ASSERT_EQ(Compress(buffer), Z_OK);
        // Each byte goes through unsigned char first; a plain char of 0x80 or more could be
        // sign-extended and spoil the upper bits.
        std::uint32_t const stored =
            (static_cast<unsigned char>(buffer[0]) << 24) | (static_cast<unsigned char>(buffer[1]) << 16) |
            (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
        EXPECT_EQ(stored, data.size());
        ASSERT_EQ(Uncompress(buffer), Z_OK);
        EXPECT_EQ(buffer.Length(), static_cast<int>(data.size()));
        EXPECT_EQ(Text(buffer), data);
        // The restored data is followed by a zero outside its length, also for the empty input.
        EXPECT_EQ(buffer.Data()[buffer.Length()], 0);
    }
    EXPECT_LT(Block(compressible).size(), 70000u / 4);
}

TEST(OPCompressTest, TheLengthWordIsBigEndianAndTheRestIsAZlibStream) {
    // 1000 is 3 * 256 + 232, hence 03 E8; 70000 is 65536 + 4464, hence 00 01 11 70.
    EXPECT_EQ(Block(std::string(1000, 'x')).substr(0, 4), std::string("\x00\x00\x03\xE8", 4));
    EXPECT_EQ(Block(std::string(70000, 'x')).substr(0, 4), std::string("\x00\x01\x11\x70", 4));
    std::string const empty = Block("");
    EXPECT_EQ(empty.substr(0, 4), std::string(4, '\0'));
    // What zlib's own uncompress reads from the stream part.
    std::string const block = Block("hello, hello, hello");
    char out[64];
    uLongf length = sizeof out;
    // The stream starts after the four length bytes, so zlib gets the pointer and the size moved
    // by 4.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out), &length,
                         reinterpret_cast<Bytef const*>(block.data()) + 4, block.size() - 4),
              Z_OK);
    EXPECT_EQ(std::string(out, length), "hello, hello, hello");
    CharBuffer back = Buffer(empty);
    EXPECT_EQ(Uncompress(back), Z_OK);
    EXPECT_EQ(back.Length(), 0);
}

TEST(OPCompressTest, StoredLengthShorterThanTheData) {
    std::string const data = RandomBytes(500, 4);
    std::string const block = Block(data);
    CharBuffer cut = Buffer(WithLength(block, 499));
    ASSERT_EQ(Uncompress(cut), Z_OK);  // one byte over is cut to the stored length
    EXPECT_EQ(Text(cut), data.substr(0, 499));
    // Two bytes over the stored length are no longer cut but refused, as is any data at all under
    // a stored length of 0.
    ExpectRefused(WithLength(block, 498), Z_BUF_ERROR);
    ExpectRefused(WithLength(block, 0), Z_BUF_ERROR);
    // A stored length that is too large is only an upper bound: the stream ends after 500 bytes
    // and the buffer takes that length, not 600.
    CharBuffer longer = Buffer(WithLength(block, 600));
    ASSERT_EQ(Uncompress(longer), Z_OK);
    EXPECT_EQ(Text(longer), data);
}

TEST(OPCompressTest, DamagedTruncatedAndShortBlocksLeaveTheBufferUnchanged) {
    std::string const block = Block(RandomBytes(2000, 5));
    std::string damaged = block;
    // Index 4 is the first byte after the length word.
    damaged[4] ^= 0x55;  // the zlib header
    ExpectRefused(damaged, Z_DATA_ERROR);
    damaged = block;
    damaged[damaged.size() - 1] ^= 0x01;  // the Adler-32 checksum
    ExpectRefused(damaged, Z_DATA_ERROR);
    // The length word is intact but the stream ends early, which counts as damaged data rather
    // than as a lack of room.
    ExpectRefused(block.substr(0, block.size() / 2), Z_DATA_ERROR);
    ExpectRefused(block.substr(0, 4), Z_MEM_ERROR);  // no stream bytes can give 2000 bytes
    // Fewer than four bytes cannot hold the length word, so these fail before any stream is looked
    // at.
    for (std::string const& shortBlock : {std::string(), std::string("\0", 1), std::string("\0\0\3", 3)})
        ExpectRefused(shortBlock, Z_DATA_ERROR);
    // A buffer without a block is refused like a short one and is not given a block on the way.
    CharBuffer none;
    delete[] none.ReleaseBuffer();
    EXPECT_EQ(Uncompress(none), Z_DATA_ERROR);
    EXPECT_EQ(none.Data(), nullptr);
}

TEST(OPCompressTest, HostileStoredLengthsAreRefusedBeforeAllocating) {
    std::string const block = Block("small");
    // The stream of "small" is a few bytes long, so none of these lengths can be honest. The first
    // two do not fit a positive int, and the third is one above the limit.
    for (std::uint32_t n : {0xFFFFFFFFu, 0x80000000u, static_cast<std::uint32_t>(kMaxUncompressedLength) + 1,
                            100u * 1000 * 1000})
        ExpectRefused(WithLength(block, n), Z_MEM_ERROR);
    // A length the stream's bytes could plausibly expand to is tried and fails in zlib instead.
    std::string const big = Block(std::string(2000000, 'z'));
    // Deflate expands by at most about 1032 to 1, so this confirms that the stream is tiny beside
    // the lengths refused above, although its own stored length of 2000000 is true and must be
    // accepted.
    ASSERT_LT(big.size() * 1032, 100u * 1000 * 1000);
    CharBuffer ok = Buffer(big);
    EXPECT_EQ(Uncompress(ok), Z_OK);
    EXPECT_EQ(ok.Length(), 2000000);
}

}  // namespace
}  // namespace orvik
