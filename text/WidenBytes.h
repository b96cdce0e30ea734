// Bytes that become text unit by unit (ISO-8859-1, and the ASCII of UTF-8): each byte one UTF-16 unit.
// A database row's cells are mostly a few bytes long, so the short ones are widened in one or two
// overlapping vector steps rather than byte by byte. Pure functions; any thread.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvik {

namespace widen_detail {

// Widens the bytes into `out` (room for `length` units) and answers the bytes or-ed together in
// their high bit: nonzero when any byte is 0x80 or above.
inline unsigned WidenHigh(char const* data, std::size_t length, char16_t* out) {
#if defined(__SSE2__)
    __m128i const zero = _mm_setzero_si128();
    if (length >= 8) {
        __m128i high = zero;
        std::size_t i = 0;
        for (; i + 16 <= length; i += 16) {
            __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i));
            high = _mm_or_si128(high, bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(bytes, zero));
        }
        if (i + 8 <= length) {
            __m128i const bytes = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(data + i));
            high = _mm_or_si128(high, bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(bytes, zero));
            i += 8;
        }
        if (i < length) {
            // The last eight bytes again, overlapping what is written: the same units land there.
            __m128i const bytes = _mm_loadl_epi64(reinterpret_cast<__m128i const*>(data + length - 8));
            high = _mm_or_si128(high, bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + length - 8), _mm_unpacklo_epi8(bytes, zero));
        }
        return static_cast<unsigned>(_mm_movemask_epi8(high));
    }
    if (length >= 4) {
        // The first four bytes and the last four, which overlap for fewer than eight.
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + length - 4, 4);
        __m128i const first = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(head)), zero);
        __m128i const last = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(tail)), zero);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + length - 4), last);
        return (head | tail) & 0x80808080u;
    }
#endif
    unsigned high = 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char const byte = static_cast<unsigned char>(data[i]);
        out[i] = byte;
        high |= byte;
    }
    return high & 0x80u;
}

}  // namespace widen_detail

// Writes `length` units into `out`, each the byte as a code point.
inline void WidenBytes(char const* data, std::size_t length, char16_t* out) {
    widen_detail::WidenHigh(data, length, out);
}

// The same, answering whether every byte was ASCII (below 0x80): only then are the units the text of
// the bytes as UTF-8. The units are written either way.
inline bool WidenASCII(char const* data, std::size_t length, char16_t* out) {
    return widen_detail::WidenHigh(data, length, out) == 0;
}

}  // namespace orvik
