// The pieces of a compiled unit: code bytes with their source positions, and the protected ranges.
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "foundation/CharBuffer.h"
#include "value/HandlerRec.h"

namespace orvik {

// Maps an instruction back to the source construct that produced it.
struct DebugOffset {
    std::int32_t offset;    // of the instruction's opcode byte in its code
    std::int32_t position;  // byte offset in the page text
};

// The compiler's working form of a piece of code. Owned by whoever compiles; one thread.
//
// Closing a control structure appends its buffers to the one beneath, level after level, so an append
// that moves (the rvalue Append) never copies debug entries: it splices the lists and rebases only
// the shorter one. The stored entry offsets are relative to a per-buffer base for that; Debug()
// settles them before handing the list out.
class CodeBuffer {
public:
    CodeBuffer() = default;
    CodeBuffer(CodeBuffer const& other);
    CodeBuffer(CodeBuffer&& other) noexcept;
    CodeBuffer& operator=(CodeBuffer const& other);
    CodeBuffer& operator=(CodeBuffer&& other) noexcept;
    ~CodeBuffer() { delete[] fData; }

    int Length() const { return fLength; }
    int Capacity() const { return fCapacity; }
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(fData); }
    unsigned char const* Bytes() const { return reinterpret_cast<unsigned char const*>(fData); }
    // The entries with their real offsets.
    std::list<DebugOffset>& Debug();
    std::list<DebugOffset> const& Debug() const;
    // Records that the instruction at `offset` came from `position`.
    void AddDebug(std::int32_t offset, std::int32_t position) {
        fDebug.push_back({offset - fDebugBase, position});
    }

    // Records that the instruction about to be appended reads a variable slot (a variable pushed by
    // name there would have to exist); kept through appends, whatever becomes of the debug entries.
    void MarkSlotRead() { fSlotReads.push_back(fLength); }
    // The offsets of the instructions marked so, in order.
    std::vector<std::int32_t> const& SlotReads() const { return fSlotReads; }

    // Empty again, keeping the room it has.
    void Clear() {
        fLength = 0;
        fDebug.clear();
        fDebugBase = 0;
        fSlotReads.clear();
    }
    void AppendByte(unsigned char b) {
        if (fLength >= fCapacity) Grow(1);
        fData[fLength++] = static_cast<char>(b);
    }
    // An opcode and then `value` in `bytes` (0 to 4) bytes, big-endian.
    void AppendOp(unsigned char opcode, std::uint32_t value, int bytes) {
        if (fCapacity - fLength <= bytes) Grow(bytes + 1);
        unsigned char* p = Bytes() + fLength;
        p[0] = opcode;
        for (int i = bytes; i >= 1; --i, value >>= 8) p[i] = static_cast<unsigned char>(value & 0xFF);
        fLength += 1 + bytes;
    }
    // `value` in `bytes` bytes, big-endian.
    void AppendBE(std::uint32_t value, int bytes) {
        if (fCapacity - fLength < bytes) Grow(bytes);
        unsigned char* p = Bytes() + fLength;
        for (int i = bytes - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<unsigned char>(value & 0xFF);
        fLength += bytes;
    }
    void AppendBytes(char const* bytes, int length) {
        if (length <= 0) return;
        if (fCapacity - fLength < length) Grow(length);
        std::memcpy(fData + fLength, bytes, static_cast<std::size_t>(length));
        fLength += length;
    }
    // Appends `other`'s bytes; with `withDebug` its debug entries follow, moved by this buffer's length.
    void Append(CodeBuffer const& other, bool withDebug);
    // The same, taking `other`'s entries over without copying them; `other` is left empty.
    void Append(CodeBuffer&& other, bool withDebug);
    // Hands the bytes to `out` (its text before is dropped); this buffer is left without a block.
    void MoveInto(CharBuffer& out);

private:
    void Settle() const;
    // Room for `more` bytes after the length.
    void Grow(int more);

    // A new[] block of fCapacity + 1 bytes (room for the NUL a CharBuffer keeps after its text).
    char* fData = nullptr;
    int fLength = 0;
    int fCapacity = 0;
    // Stored offset + fDebugBase = the entry's offset in this buffer.
    mutable std::list<DebugOffset> fDebug;
    mutable std::int32_t fDebugBase = 0;
    std::vector<std::int32_t> fSlotReads;
};

// Adds `delta` to the code offset of every entry.
void AdjustDebugOffsets(std::list<DebugOffset>& list, int delta);
// Appends the serialised form: per entry its offset and its position as native 32-bit integers.
void ConvertDebugList(std::list<DebugOffset> const& list, CharBuffer* out);

}  // namespace orvik
