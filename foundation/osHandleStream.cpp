/*
 * Keeps a stream's bytes in one realloc'd block and copies them at a marker that reads and writes
 * share. PutBytes calls Resize only when a write ends past the recorded length, so overwriting
 * never shrinks the block. A transfer that falls short lowers the caller's count, sets the last
 * error and still moves the marker by that count.
 */
#include "foundation/osHandleStream.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/osError.h"

namespace orvik {

osHandleStream::osHandleStream(osHandleData* handle) : fHandle(handle) {}

osHandleStream::~osHandleStream() {
    delete fHandle;
}

void osHandleStream::SetDataHandle(osHandleData* handle) {
    // Re-attaching the held handle must not free it under the caller.
    if (handle != fHandle) {
        delete fHandle;
        fHandle = handle;
    }
    // The old size is forgotten, so the next write resizes the block to its own end: 5 bytes
    // written to an attached 100-byte block leave a 5-byte block.
    fLength = 0;
    fPosition = 0;
}

osHandleData* osHandleStream::DetachDataHandle() {
    osHandleData* handle = fHandle;
    fHandle = nullptr;
    fLength = 0;
    fPosition = 0;
    return handle;
}

bool osHandleStream::Resize(long long size) {
    if (size > INT_MAX) return false;
    if (!fHandle) fHandle = new osHandleData;
    // realloc(p, 0) may free p; keep at least one byte so the handle always has a block.
    std::size_t const bytes = size < 1 ? 1 : static_cast<std::size_t>(size);
    void* block = std::realloc(fHandle->block, bytes);
    // A failed realloc leaves the old block valid and still held, so PutBytes can fill what
    // remains of it.
    if (!block) return false;
    fHandle->block = block;
    // A locked pointer has to follow the block, which realloc may have moved.
    if (fHandle->locked) fHandle->locked = block;
    return true;
}

void osHandleStream::SetLength(int length) {
    if (length < 0) length = 0;
    if (!Resize(length)) {
        osSetLastError(kErrOutOfMemory);
        return;
    }
    osStreamBase::SetLength(length);
}

int osHandleStream::PutBytes(void const* source, int& count) {
    if (count <= 0) {
        count = 0;
        return 0;
    }
    int result = 0;
    long long const end = static_cast<long long>(fPosition) + count;
    if (!fHandle || !fHandle->block || end > fLength) {
        if (Resize(end)) {
            fLength = static_cast<int>(end);
        } else {
            // With length 10 and marker 8, a 5-byte write needs 13 bytes; if that fails, count
            // becomes 2 and the marker stops at 10.
            count = fHandle && fHandle->block ? fLength - fPosition : 0;
            osSetLastError(kErrStreamWrite);
            result = kErrStreamWrite;
        }
    }
    if (count > 0)
        std::memcpy(static_cast<char*>(fHandle->block) + fPosition, source, static_cast<std::size_t>(count));
    fPosition += count;
    return result;
}

int osHandleStream::GetBytes(void* destination, int& count) {
    int result = 0;
    if (count < 0) count = 0;
    long long const left = fHandle && fHandle->block ? static_cast<long long>(fLength) - fPosition : 0;
    if (count > left) {
        count = static_cast<int>(left);
        osSetLastError(kErrStreamRead);
        result = kErrStreamRead;
    }
    if (count > 0)
        std::memcpy(destination, static_cast<char*>(fHandle->block) + fPosition,
                    static_cast<std::size_t>(count));
    fPosition += count;
    return result;
}

}  // namespace orvik
