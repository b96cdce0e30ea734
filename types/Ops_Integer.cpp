// The integer members. The bit members change self in place and leave the call's result null.
#include "types/Ops_Integer.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/OPExecState.h"
#include "types/MemberCall.h"
#include "value/Prototypes.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using Bits = std::uint64_t;

// The mask of bit n (1 to 64); 0 outside that, so the member changes nothing.
Bits BitMask(long long n) {
    return n >= 1 && n <= 64 ? Bits{1} << (n - 1) : 0;
}

// The 8 bytes of the number in memory order (least significant first), two to a UTF-16 unit.
void BytesResult(Variant* result, Bits n) {
    UChar units[4];
    for (int i = 0; i < 4; ++i) units[i] = static_cast<UChar>(n >> (16 * i));
    result->SetString(units, 4);
}

// The first 8 bytes of the UTF-8 form of the text, the first byte the least significant.
Bits FromBytes(icu::UnicodeString const& text) {
    std::string bytes;
    text.toUTF8String(bytes);
    Bits n = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i)
        n |= static_cast<Bits>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return n;
}

int ByteOrder(void* token, bool wide) {
    auto* s = static_cast<OPExecState*>(token);
    Variant* self = MemberSelf(s, kIntegerType);
    auto const n = static_cast<Bits>(self->value.integer);
    long long const swapped = wide ? static_cast<long long>(__builtin_bswap32(static_cast<std::uint32_t>(n)))
                                   : static_cast<long long>(__builtin_bswap16(static_cast<std::uint16_t>(n)));
    if (Variant* result = MemberResult(s)) result->SetInt64(swapped);
    return 0;
}

}  // namespace

int Ops_Integer::Format(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    Variant* self = MemberSelf(s, kIntegerType);
    Variant* result = MemberResult(s);
    if (result) result->Init();
    unsigned int const count = MemberParamCount(s);
    auto const n = static_cast<Bits>(self->value.integer);
    auto const set = [&](Bits value) { self->SetInt64(static_cast<long long>(value)); };

    if (count == 0) {
        if (MemberCalled(s, u"bitnot"))
            set(~n);
        else if (MemberCalled(s, u"bytes") && result)
            BytesResult(result, n);
        return 0;
    }
    Variant* first = MemberParam(s, 0);
    if (MemberCalled(s, u"setbytes")) {
        set(FromBytes(*first->GetStringT(s)));
    } else if (MemberCalled(s, u"bitset")) {
        set(n | BitMask(first->GetInt64()));
    } else if (MemberCalled(s, u"bitand")) {
        set(n & static_cast<Bits>(first->GetInt64()));
    } else if (MemberCalled(s, u"bitor")) {
        Bits value = n;
        for (unsigned int i = 0; i < count; ++i) value |= static_cast<Bits>(MemberParam(s, i)->GetInt64());
        set(value);
    } else if (MemberCalled(s, u"bitxor")) {
        set(n ^ static_cast<Bits>(first->GetInt64()));
    } else if (MemberCalled(s, u"bitshiftleft") || MemberCalled(s, u"bitshiftright")) {
        long long const by = first->GetInt64();
        // The count is taken modulo 64, so 64 leaves the number as it is.
        if (by >= 1 && by <= 64) set(MemberCalled(s, u"bitshiftleft") ? n << (by % 64) : n >> (by % 64));
    } else if (MemberCalled(s, u"bitclear")) {
        set(n & ~BitMask(first->GetInt64()));
    } else if (MemberCalled(s, u"bitflip")) {
        set(n ^ BitMask(first->GetInt64()));
    } else if (MemberCalled(s, u"bittest")) {
        // Only the low 32 bits count, and they wrap: 0 tests bit 64, 65 tests bit 1.
        auto const bit = static_cast<std::int32_t>(static_cast<std::uint32_t>(first->GetInt64()));
        long long const index = ((static_cast<long long>(bit) - 1) % 64 + 64) % 64;
        if (result) result->SetBool(((n >> index) & 1) != 0);
    } else if (MemberCalled(s, u"bitnot")) {
        return MemberFail(s, u"The tag int->" + MemberName(s) + u" requires no parameters");
    }
    return 0;
}

int integer_nettohost32(void* token, int) {
    return ByteOrder(token, true);
}

int integer_hosttonet32(void* token, int) {
    return ByteOrder(token, true);
}

int integer_nettohost16(void* token, int) {
    return ByteOrder(token, false);
}

int integer_hosttonet16(void* token, int) {
    return ByteOrder(token, false);
}

void Ops_Integer::AddMembers(var_hash_map_t_& table) {
    for (UChar const* name : {u"bitset", u"bitand", u"bitor", u"bitxor", u"bitnot", u"bitshiftleft",
                              u"bitshiftright", u"bitclear", u"bitflip", u"bittest", u"bytes", u"setbytes"})
        AddNativeMember(table, icu::UnicodeString(name), &Ops_Integer::Format);
    AddNativeMember(table, icu::UnicodeString(u"nettohost32"), &integer_nettohost32);
    AddNativeMember(table, icu::UnicodeString(u"hosttonet32"), &integer_hosttonet32);
    AddNativeMember(table, icu::UnicodeString(u"nettohost16"), &integer_nettohost16);
    AddNativeMember(table, icu::UnicodeString(u"hosttonet16"), &integer_hosttonet16);
}

}  // namespace orvik
