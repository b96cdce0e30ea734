// The pieces of a compiled unit: code bytes with their source positions, and the protected ranges.
#pragma once

#include <cstdint>
#include <list>

#include "foundation/CharBuffer.h"

namespace orvik {

// Maps an instruction back to the source construct that produced it.
struct DebugOffset {
    std::int32_t offset;    // of the instruction's opcode byte in its code
    std::int32_t position;  // byte offset in the page text
};

// One protected range and its handler code, all offsets into the same code.
struct handler_rec_t {
    std::uint32_t begin;   // first byte of the range
    std::uint32_t end;     // one past the range
    std::uint32_t start;   // the handler's code
    std::uint32_t length;  // of the handler's code
};

// The compiler's working form of a piece of code. Owned by whoever compiles; one thread.
class CodeBuffer {
public:
    CodeBuffer() = default;

    int Length() const { return fCode.Length(); }
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(fCode.Data()); }
    unsigned char const* Bytes() const { return reinterpret_cast<unsigned char const*>(fCode.Data()); }
    CharBuffer& Code() { return fCode; }
    CharBuffer const& Code() const { return fCode; }
    std::list<DebugOffset>& Debug() { return fDebug; }
    std::list<DebugOffset> const& Debug() const { return fDebug; }

    void AppendByte(unsigned char b) { fCode += static_cast<char>(b); }
    // `value` in `bytes` bytes, big-endian.
    void AppendBE(std::uint32_t value, int bytes);
    // Appends `other`'s bytes; with `withDebug` its debug entries follow, moved by this buffer's length.
    void Append(CodeBuffer const& other, bool withDebug);

private:
    CharBuffer fCode;
    std::list<DebugOffset> fDebug;
};

// Adds `delta` to the code offset of every entry.
void AdjustDebugOffsets(std::list<DebugOffset>& list, int delta);
// Appends the serialised form: per entry its offset and its position as native 32-bit integers.
void ConvertDebugList(std::list<DebugOffset> const& list, CharBuffer* out);

}  // namespace orvik
