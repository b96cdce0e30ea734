// A memory stream over one heap block (a char array).
//
// The length is the block's usable size and the block always has one byte more; after writing, the
// marker is the amount written and a NUL follows the written bytes. Writing past the length grows
// the block in whole steps (a stream without a step, such as one over a caller's block, grows to
// exactly what is needed); a memory stream never fails to write, and a failed allocation throws
// std::bad_alloc. Reading past the length copies what is there and answers kErrStreamRead. A length set
// beyond the block grows it (the new bytes are zero), so reads and writes never leave the block.
#pragma once

#include "foundation/osStream.h"

namespace orvik {

class osDataStream : public osIOStream {
public:
    // Owns a new block of step + 1 bytes; length step, marker 0.
    explicit osDataStream(unsigned int step);
    // Takes over the caller's block (allocated with new char[], at least length + 1 bytes when it
    // is to be written) and frees it with delete[] unless ReleaseBuffer is called first.
    osDataStream(void* block, unsigned int length);
    osDataStream(osDataStream const&) = delete;
    osDataStream& operator=(osDataStream const&) = delete;
    ~osDataStream() override;

    int GetBytes(void* destination, int& count) override;
    int PutBytes(void const* source, int& count) override;
    // Growing past the block reallocates it; a length the block cannot reach keeps the old length and
    // sets the last error -9995.
    void SetLength(int length) override;

    // Forgets the block without freeing it; length and marker become 0.
    void ReleaseBuffer();
    // The block (null after ReleaseBuffer); valid until the next write that grows it.
    char* GetDataPtr() const { return fData; }

private:
    char* fData = nullptr;
    unsigned int fStep = 0;
};

}  // namespace orvik
