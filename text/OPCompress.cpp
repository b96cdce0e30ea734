#include "text/OPCompress.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "foundation/CharBuffer.h"

namespace orvik {

namespace {

// Deflate's densest code is a 258-byte match in two bits: no stream expands more than about 1032
// times its own size. The slack covers the header and tiny streams.
constexpr std::uint64_t kMaxExpansion = 1032;
constexpr std::uint64_t kExpansionSlack = 1024;

}  // namespace

int Compress(CharBuffer& buffer) {
    std::uint64_t const n = buffer.Data() ? static_cast<std::uint64_t>(buffer.Length()) : 0;
    // The traditional bound (0.1 % and 12 bytes), or zlib's own where that is larger.
    std::uint64_t const bound = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(static_cast<double>(n) + static_cast<double>(n) * 0.001 + 12),
        compressBound(static_cast<uLong>(n)));
    if (bound + 4 > static_cast<std::uint64_t>(INT_MAX - 1)) return Z_MEM_ERROR;
    CharBuffer work(static_cast<int>(bound + 4));
    auto* out = reinterpret_cast<unsigned char*>(work.Data());
    out[0] = static_cast<unsigned char>(n >> 24);
    out[1] = static_cast<unsigned char>(n >> 16);
    out[2] = static_cast<unsigned char>(n >> 8);
    out[3] = static_cast<unsigned char>(n);
    static Bytef const kNothing = 0;
    uLongf length = static_cast<uLongf>(bound);
    int const status =
        compress(out + 4, &length, buffer.Data() ? reinterpret_cast<Bytef const*>(buffer.Data()) : &kNothing,
                 static_cast<uLong>(n));
    if (status != Z_OK) return status;
    work.SetLength(static_cast<int>(length + 4));
    buffer.StealBuffer(work);
    return Z_OK;
}

int Uncompress(CharBuffer& buffer, unsigned long limit) {
    int const m = buffer.Data() ? buffer.Length() : 0;
    if (m < 4) return Z_DATA_ERROR;
    auto const* in = reinterpret_cast<unsigned char const*>(buffer.Data());
    std::uint64_t const n = (static_cast<std::uint64_t>(in[0]) << 24) |
                            (static_cast<std::uint64_t>(in[1]) << 16) |
                            (static_cast<std::uint64_t>(in[2]) << 8) | in[3];
    std::uint64_t const stream = static_cast<std::uint64_t>(m) - 4;
    if (n > std::min(limit, kMaxUncompressedLength) || n > stream * kMaxExpansion + kExpansionSlack)
        return Z_MEM_ERROR;
    CharBuffer work(static_cast<int>(n));
    // One byte more than the stored length: a stream that is one byte longer fills it and is cut.
    uLongf length = static_cast<uLongf>(n + 1);
    int const status =
        uncompress(reinterpret_cast<Bytef*>(work.Data()), &length, in + 4, static_cast<uLong>(stream));
    if (status != Z_OK) return status;
    work.SetLength(static_cast<int>(std::min<std::uint64_t>(length, n)));
    buffer.StealBuffer(work);
    return Z_OK;
}

}  // namespace orvik
