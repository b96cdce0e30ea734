// The binary stream hierarchy and its counted wire form.
//
// Wire form (all counts 32-bit big-endian): a counted text is its length L then L bytes with no
// terminator; a null block is the count -1 (FF FF FF FF); a double is its IEEE-754 bytes d0..d7
// (least significant first) written as d1 d0 d3 d2 d5 d4 d7 d6. Other integers are the callers'
// business (WriteBlock/ReadBlock of 4 big-endian bytes).
//
// Failures: GetBytes/PutBytes return 0 or a negative code and set the last error; ReadBlock throws
// osException kErrStreamRead "Error reading data from stream", WriteBlock kErrStreamWrite "Error writing data
// to stream". Nothing is rewound after a failure. Counts read from a stream are checked against what the
// stream still holds before anything is allocated for them. Streams have no locks; each belongs to one thread
// at a time.
#pragma once

#include "foundation/CharBuffer.h"
#include "foundation/osStackPtr.h"

namespace orvik {

// Origin of SetMarker; any other value keeps the position.
enum osEStreamFrom : int {
    kStreamFromStart = 1,
    kStreamFromEnd = 2,     // offset counts back from the length
    kStreamFromMarker = 3,  // offset is relative to the position
};

// Position (the marker) and length, both 0 at first. The marker always stays within 0..length.
class osStreamBase {
public:
    osStreamBase() = default;
    virtual ~osStreamBase() = default;

    virtual void SetMarker(int offset, osEStreamFrom from);
    virtual int GetMarker() const { return fPosition; }
    // A negative length counts as 0; shrinking pulls the marker in.
    virtual void SetLength(int length);
    virtual int GetLength() const { return fLength; }

protected:
    int fPosition = 0;
    int fLength = 0;
};

class osIStream : public virtual osStreamBase {
public:
    ~osIStream() override = default;

    // Reads up to count bytes at the marker, advances it, sets count to the number read; answers 0
    // or a failure code. The base stream holds nothing: count 0, result kErrStreamRead.
    virtual int GetBytes(void* destination, int& count);
    // The number of bytes actually read.
    virtual int ReadData(void* destination, int count);

    // Exactly count bytes or osException kErrStreamRead (what was there has been copied and consumed).
    void ReadBlock(void* destination, int count);
    // Reads like GetBytes, then puts the marker back; the number of bytes read.
    int PeekData(void* destination, int count);
    // A counted text into destination plus a NUL; answers length + 4. A count with the top bit set
    // reads as empty text. A length that does not fit `size` bytes (with its NUL), or that is more
    // than the stream holds, throws kErrStreamRead without writing into destination.
    int ReadCString(char* destination, int size = 256);
    // A counted block: -1 gives null and 4, otherwise a malloc block of that many bytes (free it
    // with free; a count of 0 gives null) and count + 4.
    int ReadPtr(char*& block);
    // The same into a new osHandleData (delete it); -1 gives a null handle.
    int ReadHandle(osHandleData*& handle);
    osIStream& operator>>(double& value);
};

class osOStream : public virtual osStreamBase {
public:
    ~osOStream() override = default;

    // Writes count bytes at the marker; count becomes the number written. The base stream writes
    // nothing: count 0, result kErrStreamWrite.
    virtual int PutBytes(void const* source, int& count);

    // All count bytes or osException kErrStreamWrite.
    void WriteBlock(void const* source, int count);
    // The counted text of a C string (null writes as empty); answers strlen + 4.
    int WriteCString(char const* text);
    // Null writes the null marker (4); otherwise the count 4 and the block's first four bytes, so
    // the block must hold at least four (8).
    int WritePtr(char* block);
    // Null writes the null marker; otherwise the count 0 and no data. Answers 4.
    int WriteHandle(osHandleData* handle);
    osOStream& operator<<(double value);
};

// Reads and writes through one shared position and length.
class osIOStream : public osIStream, public osOStream {
public:
    ~osIOStream() override = default;
};

// The buffer as counted text: its length, then its bytes.
osOStream& operator<<(osOStream& stream, CharBuffer const& text);
// Appends a counted text to what the buffer holds. A count of 0 or with its top bit set (the null
// marker) consumes only the count.
osIStream& operator>>(osIStream& stream, CharBuffer& text);

}  // namespace orvik
