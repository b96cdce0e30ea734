/*
 * Keeps the stream's bytes in one owned char array, with length and marker held by the base
 * classes. Writes and length changes that need more room fill a new array first and then free the
 * old one, so a failed allocation leaves the stream as it was. Reads copy from the marker onward
 * and are cut at the length.
 */
#include "foundation/osDataStream.h"

#include <climits>
#include <cstring>
#include <new>

#include "foundation/osError.h"

namespace orvik {

namespace {

// Lengths are signed 32-bit and the block holds one byte more.
constexpr unsigned long long kMaxLength = INT_MAX - 1;

}  // namespace

osDataStream::osDataStream(unsigned int step) : fStep(step) {
    // The limit also keeps step + 1 from wrapping to 0 for the largest unsigned value.
    if (step > kMaxLength) throw std::bad_alloc();
    fData = new char[step + 1];
    fData[0] = 0;
    fLength = static_cast<int>(step);
}

osDataStream::osDataStream(void* block, unsigned int length) : fData(static_cast<char*>(block)) {
    fLength = length > kMaxLength ? static_cast<int>(kMaxLength) : static_cast<int>(length);
    if (!fData) fLength = 0;
}

osDataStream::~osDataStream() {
    delete[] fData;
}

void osDataStream::ReleaseBuffer() {
    // The caller must have fetched GetDataPtr beforehand, since the pointer is lost here; a later
    // write allocates a new block.
    fData = nullptr;
    fLength = 0;
    fPosition = 0;
}

void osDataStream::SetLength(int length) {
    if (length < 0) length = 0;
    // fLength is the block's usable size until a shrink; past it (or without a block) the block has
    // to grow first, or the marker could be moved beyond it.
    if (!fData || length > fLength) {
        if (static_cast<unsigned long long>(length) > kMaxLength) {
            osSetLastError(kErrOutOfMemory);
            return;
        }
        char* block = new (std::nothrow) char[static_cast<std::size_t>(length) + 1];
        if (!block) {
            osSetLastError(kErrOutOfMemory);
            return;
        }
        std::size_t const keep = fData ? static_cast<std::size_t>(fLength) : 0;
        if (keep > 0) std::memcpy(block, fData, keep);
        // Clears the new bytes and the extra one for the NUL: growing from 4 to 10 copies 4 bytes
        // and zeroes 7.
        std::memset(block + keep, 0, static_cast<std::size_t>(length) + 1 - keep);
        delete[] fData;
        fData = block;
    }
    osStreamBase::SetLength(length);
}

int osDataStream::PutBytes(void const* source, int& count) {
    if (count <= 0) {
        count = 0;
        return 0;
    }
    unsigned long long const end = static_cast<unsigned long long>(fPosition) + static_cast<unsigned>(count);
    if (!fData || end > static_cast<unsigned long long>(fLength)) {
        unsigned long long length = fLength;
        // Counting steps from count alone is enough as long as the marker lies within the length:
        // length 10, step 10, marker 8 and count 15 give 2 steps and length 30, where 23 is
        // needed.
        if (fStep > 0) {
            unsigned long long const steps = (static_cast<unsigned long long>(count) + fStep - 1) / fStep;
            length += fStep * steps;
        } else {
            length = end;
        }
        if (length > kMaxLength) throw std::bad_alloc();
        char* block = new char[length + 1];
        // The bytes up to the marker survive; the write covers everything after it.
        if (fData) std::memcpy(block, fData, static_cast<std::size_t>(fPosition));
        block[fPosition] = 0;
        delete[] fData;
        fData = block;
        fLength = static_cast<int>(length);
    }
    std::memcpy(fData + fPosition, source, static_cast<std::size_t>(count));
    fPosition += count;
    fData[fPosition] = 0;
    return 0;
}

int osDataStream::GetBytes(void* destination, int& count) {
    int result = 0;
    if (count < 0) count = 0;
    long long const left = fData ? static_cast<long long>(fLength) - fPosition : 0;
    // With 3 bytes left and 8 asked for, 3 are copied, count becomes 3 and the marker moves by 3.
    if (count > left) {
        count = static_cast<int>(left);
        osSetLastError(kErrStreamRead);
        result = kErrStreamRead;
    }
    if (count > 0) std::memcpy(destination, fData + fPosition, static_cast<std::size_t>(count));
    fPosition += count;
    return result;
}

}  // namespace orvik
