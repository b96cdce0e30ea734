#include "compiler/CodeBuffer.h"

#include <cstring>

#include "compiler/opByteCode.h"

namespace orvik {

void CodeBuffer::AppendBE(std::uint32_t value, int bytes) {
    unsigned char tmp[4];
    opWriteBE(tmp, value, bytes);
    fCode.Append(reinterpret_cast<char const*>(tmp), static_cast<unsigned int>(bytes));
}

void CodeBuffer::Append(CodeBuffer const& other, bool withDebug) {
    int base = Length();
    if (withDebug)
        for (DebugOffset d : other.fDebug) fDebug.push_back({d.offset + base, d.position});
    if (other.Length() > 0) fCode.Append(other.fCode.Data(), static_cast<unsigned int>(other.Length()));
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
