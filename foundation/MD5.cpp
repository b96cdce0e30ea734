/*
 * Computes an MD5 digest piecewise: MD5Init seeds the state, MD5Update takes in runs of bytes, and
 * MD5Final pads the message and writes the digest. Bytes wait in context->input until 64 are
 * there, then Transform mixes the block into the four state words. The bit count also gives the
 * fill position of that buffer, so the two must advance together.
 */
#include "foundation/MD5.h"

#include <cstring>

namespace orvik {

namespace {

// Per-step shift amounts and sine-derived constants of the four rounds.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The initializer leaves the other 63 bytes 0. MD5Final takes 1 to 64 bytes from here.
unsigned char const kPadding[64] = {0x80};

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. kShift stays
// within 4 to 23.
std::uint32_t RotateLeft(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void Transform(std::uint32_t state[4], unsigned char const block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
        // Built bytewise, so the host's byte order and the alignment of block don't matter.
        x[i] = std::uint32_t{block[4 * i]} | std::uint32_t{block[4 * i + 1]} << 8 |
               std::uint32_t{block[4 * i + 2]} << 16 | std::uint32_t{block[4 * i + 3]} << 24;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; ++step) {
        int const round = step / 16;
        std::uint32_t f;
        int word;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                word = step;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round visits all 16 words in its own order; here steps 16, 17, 18 read
                // words 1, 6, 11.
                word = (5 * step + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                word = (3 * step + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                word = (7 * step) % 16;
                break;
        }
        std::uint32_t const rotated = RotateLeft(a + f + x[word] + kSine[step], kShift[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Adding to the old state, not replacing it, chains each block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void StoreLittleEndian(unsigned char* out, std::uint32_t const* words, int count) {
    for (int i = 0; i < count; ++i) {
        out[4 * i] = static_cast<unsigned char>(words[i]);
        out[4 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
        out[4 * i + 2] = static_cast<unsigned char>(words[i] >> 16);
        out[4 * i + 3] = static_cast<unsigned char>(words[i] >> 24);
    }
}

}  // namespace

extern "C" {

void MD5Init(MD5_CTX* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, unsigned char const* input, unsigned int length) {
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    std::uint32_t const bits = static_cast<std::uint32_t>(length) << 3;
    context->count[0] += bits;
    // An unsigned sum below its addend has wrapped.
    if (context->count[0] < bits) ++context->count[1];  // carry
    // The three bits that the shift by 3 pushed out of the low word.
    context->count[1] += static_cast<std::uint32_t>(length) >> 29;

    unsigned int const room = 64 - index;
    unsigned int done = 0;
    if (length >= room) {
        std::memcpy(&context->input[index], input, room);
        Transform(context->state, context->input);
        // Further whole blocks are read straight from input, without a copy.
        for (done = room; length - done >= 64; done += 64) Transform(context->state, &input[done]);
        index = 0;
    }
    if (length > done) std::memcpy(&context->input[index], &input[done], length - done);
}

void MD5Final(MD5_CTX* context) {
    unsigned char bits[8];
    // Saved before padding, because MD5Update counts the padding too.
    StoreLittleEndian(bits, context->count, 2);
    unsigned int const index = (context->count[0] >> 3) & 0x3F;
    // Leaves 8 bytes free in the last block: index 3 pads 53 to reach 56, index 60 pads 60 to
    // reach 120, in a second block.
    unsigned int const padLength = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, padLength);
    // Completes the block, so this call runs the last Transform.
    MD5Update(context, bits, 8);
    StoreLittleEndian(context->digest, context->state, 4);
}

}  // extern "C"

}  // namespace orvik
