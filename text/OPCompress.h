// The compressed block of packaged application files and of the compress/decompress tags: the length
// of the uncompressed data as a big-endian 32-bit word, then one zlib stream (RFC 1950) as zlib's
// `compress` writes it at its default level. No magic number or checksum outside the stream; the
// block's own length is that of the buffer or file that holds it.
//
// Both functions work in place on one buffer and answer zlib's status: 0 (Z_OK) when the buffer now
// holds the result, otherwise Z_MEM_ERROR, Z_BUF_ERROR or Z_DATA_ERROR with the buffer exactly as it
// was. Reentrant; allocation failure of the working buffer throws std::bad_alloc.
#pragma once

namespace orvik {

class CharBuffer;

// Replaces the data by its compressed block.
int Compress(CharBuffer& buffer);

// 1 GiB: larger blocks are never written by this system.
inline constexpr unsigned long kMaxUncompressedLength = 1UL << 30;

// Replaces a compressed block by its data, cut to the stored length when the stream holds one byte
// more. A buffer shorter than the length word, or a damaged or truncated stream, is Z_DATA_ERROR; a
// stream longer than the stored length by two bytes or more is Z_BUF_ERROR. A stored length beyond
// `limit` (at most kMaxUncompressedLength), or beyond what the stream's bytes can expand to, is
// refused with Z_MEM_ERROR before anything is allocated.
int Uncompress(CharBuffer& buffer, unsigned long limit = kMaxUncompressedLength);

}  // namespace orvik
