/*
 * Keeps code bytes in step with the debug entries and slot-read marks that point into them by
 * offset. Both appends read the receiver's length before adding bytes, because that old length is
 * what moves the incoming offsets. Debug entries carry a lazily applied base, so code here that
 * touches the list directly must account for it, while outside readers go through Debug(), which
 * settles it first.
 */
#include "compiler/CodeBuffer.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "compiler/opByteCode.h"

namespace orvik {

CodeBuffer::CodeBuffer(CodeBuffer const& other)
    : fDebug(other.fDebug), fDebugBase(other.fDebugBase), fSlotReads(other.fSlotReads) {
    AppendBytes(other.fData, other.fLength);
}

CodeBuffer::CodeBuffer(CodeBuffer&& other) noexcept
    : fData(other.fData),
      fLength(other.fLength),
      fCapacity(other.fCapacity),
      fDebug(std::move(other.fDebug)),
      fDebugBase(other.fDebugBase),
      fSlotReads(std::move(other.fSlotReads)) {
    other.fSlotReads.clear();
    other.fData = nullptr;
    other.fLength = other.fCapacity = 0;
    // A moved-from list is only guaranteed to be valid, not empty, so it is cleared to match the
    // zero length.
    other.fDebug.clear();
    other.fDebugBase = 0;
}

CodeBuffer& CodeBuffer::operator=(CodeBuffer const& other) {
    if (this != &other) {
        // Copying first means a failed allocation leaves this buffer as it was.
        CodeBuffer copy(other);
        *this = std::move(copy);
    }
    return *this;
}

CodeBuffer& CodeBuffer::operator=(CodeBuffer&& other) noexcept {
    if (this != &other) {
        delete[] fData;
        fData = other.fData;
        fLength = other.fLength;
        fCapacity = other.fCapacity;
        fDebug = std::move(other.fDebug);
        fDebugBase = other.fDebugBase;
        fSlotReads = std::move(other.fSlotReads);
        other.fSlotReads.clear();
        other.fData = nullptr;
        other.fLength = other.fCapacity = 0;
        other.fDebug.clear();
        other.fDebugBase = 0;
    }
    return *this;
}

// Doubles the capacity, starting from 64, unless more is needed: a full 64-byte buffer asked for
// 100 more gets 164, not 128. The fields change only once the new block exists, so a throw leaves
// the buffer intact.
void CodeBuffer::Grow(int more) {
    long long const needed = static_cast<long long>(fLength) + more;
    if (needed > INT_MAX - 1) throw std::bad_array_new_length();
    long long capacity = fCapacity < 32 ? 64 : 2LL * fCapacity;
    if (capacity < needed) capacity = needed;
    if (capacity > INT_MAX - 1) capacity = INT_MAX - 1;
    char* block = new char[static_cast<std::size_t>(capacity) + 1];
    if (fLength > 0) std::memcpy(block, fData, static_cast<std::size_t>(fLength));
    delete[] fData;
    fData = block;
    fCapacity = static_cast<int>(capacity);
}

// Ownership of the block passes to `out`, so the pointer must be dropped here or the destructor
// would free it again. Debug entries stay and can still be read through Debug().
void CodeBuffer::MoveInto(CharBuffer& out) {
    fSlotReads.clear();
    if (!fData) {
        out.Reset();
        return;
    }
    out.ClaimBuffer(fData, fLength);
    fData = nullptr;
    fLength = fCapacity = 0;
}

// Runs on const buffers too, so even a const Debug() call may write to the entries.
void CodeBuffer::Settle() const {
    if (fDebugBase == 0) return;
    for (DebugOffset& d : fDebug) d.offset += fDebugBase;
    fDebugBase = 0;
}

std::list<DebugOffset>& CodeBuffer::Debug() {
    Settle();
    return fDebug;
}

std::list<DebugOffset> const& CodeBuffer::Debug() const {
    Settle();
    return fDebug;
}

void CodeBuffer::Append(CodeBuffer const& other, bool withDebug) {
    int base = Length();
    if (withDebug)
        for (DebugOffset d : other.fDebug)
            fDebug.push_back({d.offset + other.fDebugBase + base - fDebugBase, d.position});
    for (std::int32_t at : other.fSlotReads) fSlotReads.push_back(at + base);
    AppendBytes(other.fData, other.fLength);
}

void CodeBuffer::Append(CodeBuffer&& other, bool withDebug) {
    if (this == &other) return;
    int const base = Length();
    if (withDebug && !other.fDebug.empty()) {
        if (other.fDebug.size() > fDebug.size()) {
            // Keep the longer list where it is: ours goes in front of it, in its frame, and its
            // base moves by our length.
            std::int32_t const newBase = other.fDebugBase + base;
            // Stored offsets may go negative here. With our base 0, our length 100 and the other
            // base 20, the new base is 120; our entry at 30 is stored as -90 and still reads as
            // 30.
            for (DebugOffset& d : fDebug) d.offset += fDebugBase - newBase;
            other.fDebug.splice(other.fDebug.begin(), fDebug);
            fDebug.swap(other.fDebug);
            fDebugBase = newBase;
        } else {
            std::int32_t const shift = other.fDebugBase + base - fDebugBase;
            for (DebugOffset& d : other.fDebug) d.offset += shift;
            fDebug.splice(fDebug.end(), other.fDebug);
        }
    }
    // Needed also when the entries were not wanted, since `other` must end up empty either way.
    other.fDebug.clear();
    other.fDebugBase = 0;
    for (std::int32_t at : other.fSlotReads) fSlotReads.push_back(at + base);
    other.fSlotReads.clear();
    if (other.Length() == 0) return;
    // An empty receiver trades blocks instead of copying, unless its own block is the larger one.
    // `other` keeps the block it gets in exchange for later appends.
    if (base == 0 && other.fCapacity >= fCapacity) {
        std::swap(fData, other.fData);
        std::swap(fCapacity, other.fCapacity);
        fLength = other.fLength;
    } else {
        AppendBytes(other.fData, other.fLength);
    }
    other.fLength = 0;
}

void AdjustDebugOffsets(std::list<DebugOffset>& list, int delta) {
    for (DebugOffset& d : list) d.offset += delta;
}

// Writes eight bytes per entry in host byte order, unlike the big-endian operands in the code.
void ConvertDebugList(std::list<DebugOffset> const& list, CharBuffer* out) {
    if (!out) return;
    for (DebugOffset const& d : list) {
        char bytes[8];
        std::memcpy(bytes, &d.offset, 4);
        std::memcpy(bytes + 4, &d.position, 4);
        out->Append(bytes, 8);
    }
}

}  // namespace orvik
