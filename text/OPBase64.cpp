// Base64 of raw bytes in the standard alphabet, one line with "=" padding.
#include <array>
#include <climits>
#include <cstring>
#include <new>

#include "foundation/CharBuffer.h"
#include "text/OPEncoding.h"

namespace orvik {

namespace {

constexpr char imp_six2pr[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet values run from 0 to 63, so 64 cannot be confused with one.
constexpr int kOutside = 64;  // the byte is not in the alphabet

constexpr std::array<int, 256> MakePr2Six() {
    std::array<int, 256> table{};
    // Zero is the value of 'A', so entries left at their initial zero would make every foreign
    // byte decode as 'A'.
    for (int& entry : table) entry = kOutside;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(imp_six2pr[i])] = i;
    return table;
}

constexpr std::array<int, 256> imp_pr2six = MakePr2Six();

bool IsBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Decodes the alphabet characters of text[0, n) up to the first other byte, skipping blanks as
// `reading` says. Writes at most `capacity` bytes; answers the count.
int Decode(unsigned char const* text, int n, unsigned char* out, int capacity, Base64Reading reading) {
    int count = 0;
    int sextets[4];
    int have = 0;
    int i = 0;
    // This reading passes over spaces and tabs before the text only; a later blank ends the
    // decoding.
    if (reading == Base64Reading::kLeadingBlanks)
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    for (; i < n; ++i) {
        unsigned char const c = text[i];
        int const value = imp_pr2six[c];
        // "=" is not in the alphabet either, so padding ends the loop here and is never counted or
        // checked.
        if (value == kOutside) {
            if (reading == Base64Reading::kSkipBlanks && IsBlank(c)) continue;
            break;
        }
        // Four sextets make three bytes: "TWFu" gives 19, 22, 5, 46, which pack into 77, 97, 110,
        // or "Man".
        sextets[have++] = value;
        if (have < 4) continue;
        // A full group is written whole or not at all: with capacity 5, eight characters yield 3
        // bytes.
        if (count + 3 > capacity) return count;
        out[count++] = static_cast<unsigned char>((sextets[0] << 2) | (sextets[1] >> 4));
        out[count++] = static_cast<unsigned char>(((sextets[1] & 15) << 4) | (sextets[2] >> 2));
        out[count++] = static_cast<unsigned char>(((sextets[2] & 3) << 6) | sextets[3]);
        have = 0;
    }
    // Two characters carry one byte, three carry two; a lone character carries less than a byte.
    if (have >= 2 && count < capacity) {
        out[count++] = static_cast<unsigned char>((sextets[0] << 2) | (sextets[1] >> 4));
        if (have == 3 && count < capacity)
            out[count++] = static_cast<unsigned char>(((sextets[1] & 15) << 4) | (sextets[2] >> 2));
    }
    return count;
}

}  // namespace

// out needs four characters for each started group of three bytes, plus one for the closing zero,
// which the result does not count.
int imp_Base64Encode(unsigned char const* bytes, unsigned int count, char* out) {
    int written = 0;
    unsigned int i = 0;
    // Written as i + 2 < count because count - 2 would wrap around for a count of 0 or 1.
    for (; i + 2 < count; i += 3) {
        out[written++] = imp_six2pr[bytes[i] >> 2];
        out[written++] = imp_six2pr[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)];
        out[written++] = imp_six2pr[((bytes[i + 1] & 15) << 2) | (bytes[i + 2] >> 6)];
        out[written++] = imp_six2pr[bytes[i + 2] & 63];
    }
    // One byte left gives two characters and "==", two bytes give three and "=". A lone 77 becomes
    // "TQ==".
    if (i < count) {
        out[written++] = imp_six2pr[bytes[i] >> 2];
        if (i + 1 < count) {
            out[written++] = imp_six2pr[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)];
            out[written++] = imp_six2pr[(bytes[i + 1] & 15) << 2];
        } else {
            out[written++] = imp_six2pr[(bytes[i] & 3) << 4];
            out[written++] = '=';
        }
        out[written++] = '=';
    }
    out[written] = 0;
    return written;
}

// The closing zero goes after the decoded bytes, so out must hold capacity + 1 bytes.
int imp_Base64Decode(char const* text, unsigned char* out, int capacity) {
    std::size_t const n = std::strlen(text);
    int const count =
        Decode(reinterpret_cast<unsigned char const*>(text), n > INT_MAX ? INT_MAX : static_cast<int>(n), out,
               capacity < 0 ? 0 : capacity, Base64Reading::kSkipBlanks);
    out[count] = 0;
    return count;
}

// in and out must be different buffers, since four characters are written for three bytes read and
// would overrun the unread input.
int OPEncodeBase64(CharBuffer const& in, CharBuffer& out) {
    unsigned int const n = in.Data() ? static_cast<unsigned int>(in.Length()) : 0;
    // Rounds up to whole groups, so 4 bytes need 8 characters; the wider type keeps the product
    // from overflowing.
    long long const needed = (static_cast<long long>(n) + 2) / 3 * 4;
    if (needed >= INT_MAX) throw std::bad_alloc();
    out.SetLength(0);
    // IncreaseBufferSize is given the shortfall, not the total. It is also called with 0 when
    // there is no data pointer yet, because even empty input makes the encoder write a zero.
    if (!out.Data() || out.Capacity() < needed)
        out.IncreaseBufferSize(static_cast<int>(needed > out.Capacity() ? needed - out.Capacity() : 0));
    int const count = imp_Base64Encode(reinterpret_cast<unsigned char const*>(in.Data()), n, out.Data());
    out.SetLength(count);
    return count;
}

// Malformed text is not reported: the result is the number of bytes decoded before the first
// character that stops Decode.
int OPDecodeBase64(CharBuffer const& in, CharBuffer& out, Base64Reading reading) {
    int const n = in.Data() ? in.Length() : 0;
    out.SetLength(0);
    // The input length is a sufficient bound, as decoding never yields more bytes than characters.
    if (!out.Data() || out.Capacity() < n)
        out.IncreaseBufferSize(n > out.Capacity() ? n - out.Capacity() : 0);
    int const count = Decode(reinterpret_cast<unsigned char const*>(in.Data()), n,
                             reinterpret_cast<unsigned char*>(out.Data()), out.Capacity(), reading);
    out.SetLength(count);
    return count;
}

}  // namespace orvik
