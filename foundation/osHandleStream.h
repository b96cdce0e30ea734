// A memory stream over an osHandleData whose block grows with realloc to exactly what is written.
//
// Attaching a handle frees the one held before and starts at length and marker 0 (the handle's
// size is not recorded). The stream owns its handle until DetachDataHandle; the destructor frees
// it. A write whose block cannot grow writes what fits and answers kErrStreamWrite.
#pragma once

#include "foundation/osStream.h"

namespace orvik {

class osHandleStream : public osIOStream {
public:
    explicit osHandleStream(osHandleData* handle = nullptr);
    osHandleStream(osHandleStream const&) = delete;
    osHandleStream& operator=(osHandleStream const&) = delete;
    ~osHandleStream() override;

    // Resizes the handle's block to the new length (creating a handle when there is none); when the
    // block cannot be resized the length stays and the last error is kErrOutOfMemory.
    void SetLength(int length) override;
    int GetBytes(void* destination, int& count) override;
    int PutBytes(void const* source, int& count) override;

    void SetDataHandle(osHandleData* handle);
    // Hands the handle to the caller without freeing it; length and marker become 0.
    osHandleData* DetachDataHandle();
    osHandleData* GetDataHandle() const { return fHandle; }

private:
    // Makes the block exactly size bytes; false when it cannot.
    bool Resize(long long size);

    osHandleData* fHandle = nullptr;
};

}  // namespace orvik
