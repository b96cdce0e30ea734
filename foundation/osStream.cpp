/*
 * Encodes and decodes strings, memory blocks and doubles on top of GetBytes and PutBytes, whose
 * versions here move nothing and report failure. ReadBlock and WriteBlock turn a failed or short
 * transfer into an osException. Variable-length data follows a four-byte count, which readers
 * check against the bytes left in the stream before they allocate.
 */
#include "foundation/osStream.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "foundation/osError.h"

namespace orvik {

namespace {

// Travels as four FF bytes and keeps a null block distinct from an empty one, whose count is 0.
constexpr int kNullCount = -1;

[[noreturn]] void ThrowRead() {
    throw osException("Error reading data from stream", kErrStreamRead);
}
[[noreturn]] void ThrowWrite() {
    throw osException("Error writing data to stream", kErrStreamWrite);
}

// The most significant byte comes first: 00 00 01 02 gives 258. The bytes are widened to unsigned
// before shifting, so a high first byte cannot overflow an int.
int ReadCount(osIStream& stream) {
    unsigned char b[4];
    stream.ReadBlock(b, 4);
    std::uint32_t u =
        (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return static_cast<int>(u);
}

void WriteCount(osOStream& stream, int count) {
    auto u = static_cast<std::uint32_t>(count);
    unsigned char const b[4] = {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
                                static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
    stream.WriteBlock(b, 4);
}

// A count read from the stream is trusted only as far as the stream still holds data for it, so a
// damaged or hostile count never turns into a huge allocation.
void CheckAvailable(osIStream const& stream, int count) {
    // With length 100 and marker 40 there are 60 bytes left, so a count of 61 throws. Negative
    // counts throw too, so callers must deal with the null marker first.
    long long left = static_cast<long long>(stream.GetLength()) - stream.GetMarker();
    if (count < 0 || count > left) {
        osSetLastError(kErrStreamRead);
        ThrowRead();
    }
}

}  // namespace

// Positions are computed in long long, so large offsets cannot overflow, and are then clamped to 0
// through fLength. From the end the offset is subtracted: with length 100, offset 10 gives 90, and
// -5 gives 105, clamped to 100.
void osStreamBase::SetMarker(int offset, osEStreamFrom from) {
    long long position = fPosition;
    switch (from) {
        case kStreamFromStart:
            position = offset;
            break;
        case kStreamFromEnd:
            position = static_cast<long long>(fLength) - offset;
            break;
        case kStreamFromMarker:
            position = static_cast<long long>(fPosition) + offset;
            break;
        default:
            break;
    }
    if (position < 0) position = 0;
    if (position > fLength) position = fLength;
    fPosition = static_cast<int>(position);
}

void osStreamBase::SetLength(int length) {
    fLength = length < 0 ? 0 : length;
    // Passing the old position through SetMarker clamps it to the new, shorter length.
    if (fPosition > fLength) SetMarker(fPosition, kStreamFromStart);
}

int osIStream::GetBytes(void*, int& count) {
    count = 0;
    osSetLastError(kErrStreamRead);
    return kErrStreamRead;
}

int osIStream::ReadData(void* destination, int count) {
    // GetBytes replaces `count` with the number of bytes moved; the error code is dropped, so a
    // caller notices trouble by the smaller result.
    GetBytes(destination, count);
    return count;
}

void osIStream::ReadBlock(void* destination, int count) {
    int got = count;
    int result = GetBytes(destination, got);
    if (result != 0 || got != count) ThrowRead();
}

int osIStream::PeekData(void* destination, int count) {
    int const mark = GetMarker();
    GetBytes(destination, count);
    SetMarker(mark, kStreamFromStart);
    return count;
}

int osIStream::ReadCString(char* destination, int size) {
    int length = ReadCount(*this);
    if (length < 0) length = 0;  // the null marker: no data
    // Equality is refused as well, since the terminator needs a byte: a size of 8 takes at most 7
    // characters.
    if (!destination || length >= size) {
        osSetLastError(kErrStreamRead);
        ThrowRead();
    }
    CheckAvailable(*this, length);
    ReadBlock(destination, length);
    destination[length] = 0;
    // The four count bytes are included, so "abc" returns 7.
    return length + 4;
}

int osIStream::ReadPtr(char*& block) {
    block = nullptr;
    int const count = ReadCount(*this);
    if (count == kNullCount) return 4;
    CheckAvailable(*this, count);
    // A count of 0 yields a null block without failing, so the caller sees the same result as for
    // the null marker: null and 4. Any other block becomes the caller's to free.
    char* data = static_cast<char*>(osAllocBlock(count, true));
    try {
        ReadBlock(data, count);
    } catch (...) {
        std::free(data);
        throw;
    }
    block = data;
    return count + 4;
}

int osIStream::ReadHandle(osHandleData*& handle) {
    handle = nullptr;
    int const count = ReadCount(*this);
    if (count == kNullCount) return 4;
    CheckAvailable(*this, count);
    // Unlike ReadPtr, a count of 0 still produces a handle here, because osStackHandle allocates
    // at least one byte.
    osStackHandle made(count, true);
    {
        osStackHandleLocker lock(made.Get());
        ReadBlock(lock.Block(), count);
    }
    // Take the record out of the scoped owner only once it is filled.
    osHandleData* result = new osHandleData;
    result->block = made.Get()->block;
    // Without this, the scoped owner would free the block that the caller's handle now points to.
    made.Get()->block = nullptr;
    handle = result;
    return count + 4;
}

// Pairs of bytes are swapped on the wire: 1.0, which is 3FF0000000000000 in hex, travels as six
// zero bytes, then 3F F0. Assembling by shifts keeps this independent of the host's byte order.
osIStream& osIStream::operator>>(double& value) {
    unsigned char w[8];
    ReadBlock(w, 8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        // Wire byte i holds little-endian byte i ^ 1.
        bits |= std::uint64_t{w[i]} << (8 * (i ^ 1));
    }
    std::memcpy(&value, &bits, sizeof value);
    return *this;
}

int osOStream::PutBytes(void const*, int& count) {
    count = 0;
    osSetLastError(kErrStreamWrite);
    return kErrStreamWrite;
}

void osOStream::WriteBlock(void const* source, int count) {
    int put = count;
    int result = PutBytes(source, put);
    if (result != 0 || put != count) ThrowWrite();
}

int osOStream::WriteCString(char const* text) {
    std::size_t const n = text ? std::strlen(text) : 0;
    // Leaves room for the four count bytes that are added to the returned total.
    if (n > static_cast<std::size_t>(INT_MAX - 4)) {
        osSetLastError(kErrStreamWrite);
        ThrowWrite();
    }
    int const length = static_cast<int>(n);
    WriteCount(*this, length);
    WriteBlock(text, length);
    return length + 4;
}

int osOStream::WritePtr(char* block) {
    if (!block) {
        WriteCount(*this, kNullCount);
        return 4;
    }
    WriteCount(*this, 4);
    WriteBlock(block, 4);
    return 8;
}

int osOStream::WriteHandle(osHandleData* handle) {
    WriteCount(*this, handle ? 0 : kNullCount);
    return 4;
}

osOStream& osOStream::operator<<(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    unsigned char w[8];
    // Swapping with i ^ 1 undoes itself, so this is the exact mirror of the reading loop.
    for (int i = 0; i < 8; ++i) w[i] = static_cast<unsigned char>(bits >> (8 * (i ^ 1)));
    WriteBlock(w, 8);
    return *this;
}

osOStream& operator<<(osOStream& stream, CharBuffer const& text) {
    int const length = text.Data() ? text.Length() : 0;
    WriteCount(stream, length);
    if (length > 0) stream.WriteBlock(text.Data(), length);
    return stream;
}

// Appends to the text already held. A count of 0 or below leaves it untouched.
osIStream& operator>>(osIStream& stream, CharBuffer& text) {
    int const count = ReadCount(stream);
    if (count <= 0) return stream;
    CheckAvailable(stream, count);
    int const at = text.Length();
    // With 10 characters held, a capacity of 16 and a count of 20, the shortfall is 14, and that
    // is what GrowBufferSize is asked for.
    long long const shortfall = static_cast<long long>(at) + count - text.Capacity();
    if (shortfall > 0 || !text.Data()) {
        if (static_cast<long long>(at) + count >= INT_MAX) {
            osSetLastError(kErrStreamRead);
            ThrowRead();
        }
        text.GrowBufferSize(static_cast<int>(shortfall > 0 ? shortfall : count));
    }
    try {
        stream.ReadBlock(text.Data() + at, count);
    } catch (...) {
        text.SetLength(at);  // puts back the NUL the partial read overwrote
        throw;
    }
    // The length is raised only once all bytes have arrived, so a failed read leaves the old text.
    text.SetLength(at + count);
    return stream;
}

}  // namespace orvik
