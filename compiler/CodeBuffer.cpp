#include "compiler/CodeBuffer.h"

#include <cstring>

#include "compiler/opByteCode.h"

namespace orvik {

void CodeBuffer::AppendBESlow(std::uint32_t value, int bytes) {
    unsigned char tmp[4];
    opWriteBE(tmp, value, bytes);
    fCode.Append(reinterpret_cast<char const*>(tmp), static_cast<unsigned int>(bytes));
}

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
    int const n = other.Length();
    if (n <= 0) return;
    if (fCode.Data() && fCode.Capacity() - base >= n) {
        std::memcpy(fCode.Data() + base, other.fCode.Data(), static_cast<std::size_t>(n));
        fCode.SetLength(base + n);
    } else {
        fCode.Append(other.fCode.Data(), static_cast<unsigned int>(n));
    }
}

void CodeBuffer::Append(CodeBuffer&& other, bool withDebug) {
    if (this == &other) return;
    int const base = Length();
    if (withDebug && !other.fDebug.empty()) {
        if (other.fDebug.size() > fDebug.size()) {
            // Keep the longer list where it is: ours goes in front of it, in its frame, and its
            // base moves by our length.
            std::int32_t const newBase = other.fDebugBase + base;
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
    other.fDebug.clear();
    other.fDebugBase = 0;
    if (other.Length() == 0) return;
    if (base == 0) {
        fCode.StealBuffer(other.fCode);
    } else {
        fCode.Append(other.fCode.Data(), static_cast<unsigned int>(other.Length()));
        other.fCode.Reset();
    }
}

void AdjustDebugOffsets(std::list<DebugOffset>& list, int delta) {
    for (DebugOffset& d : list) d.offset += delta;
}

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
