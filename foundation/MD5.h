// The message digest used for password checks, tag-tree checksums and session ids.
#pragma once

#include <cstdint>

namespace orvik {

// Owned by the caller, usually on its stack. Not for sharing between threads while in use.
struct MD5_CTX {
    std::uint32_t count[2];    // message length in bits, low word first
    std::uint32_t state[4];    // A, B, C, D
    unsigned char input[64];   // the partial block; (count[0] / 8) % 64 bytes are waiting
    unsigned char digest[16];  // filled by MD5Final
};

// Plain (unmangled) names, so code outside C++ can call them too.
extern "C" {
void MD5Init(MD5_CTX* context);
// `input` holds `length` bytes (it may be null when length is 0).
void MD5Update(MD5_CTX* context, unsigned char const* input, unsigned int length);
// Pads, transforms the last block and stores the digest in context->digest. The context is not
// cleared; start again with MD5Init.
void MD5Final(MD5_CTX* context);
}

}  // namespace orvik
