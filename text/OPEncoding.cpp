#include "text/OPEncoding.h"

#include <climits>
#include <new>

#include "foundation/CharBuffer.h"

namespace orvik {

namespace {

char const kSix2Pr[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for an alphabet byte, 64 for every other byte.
int Pr2Six(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 64;
}

bool AllowedInXML(UChar32 c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

void OPEncodeXML(icu::UnicodeString const& in, icu::UnicodeString& out) {
    int32_t const length = in.length();
    for (int32_t i = 0; i < length;) {
        UChar32 const c = in.char32At(i);
        i += U16_LENGTH(c);
        // An unpaired surrogate reads as itself and is dropped here with the other disallowed units.
        if (!AllowedInXML(c)) continue;
        switch (c) {
            case 0xA:
                out.append(u"&#xA;");
                break;
            case 0xD:
                out.append(u"&#xD;");
                break;
            case '"':
                out.append(u"&quot;");
                break;
            case '&':
                out.append(u"&amp;");
                break;
            case '<':
                out.append(u"&lt;");
                break;
            case '>':
                out.append(u"&gt;");
                break;
            default:
                out.append(c);
                break;
        }
    }
}

int OPEncodeBase64(CharBuffer const& in, CharBuffer& out) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(in.Data());
    unsigned int const n = in.Data() ? static_cast<unsigned int>(in.Length()) : 0;
    long long const needed = (static_cast<long long>(n) + 2) / 3 * 4;
    if (needed >= INT_MAX) throw std::bad_alloc();
    out.SetLength(0);
    if (out.Capacity() < needed) out.IncreaseBufferSize(static_cast<int>(needed - out.Capacity()));
    char* dst = out.Data();
    int count = 0;
    unsigned int i = 0;
    for (; i + 2 < n; i += 3) {
        dst[count++] = kSix2Pr[bytes[i] >> 2];
        dst[count++] = kSix2Pr[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)];
        dst[count++] = kSix2Pr[((bytes[i + 1] & 15) << 2) | (bytes[i + 2] >> 6)];
        dst[count++] = kSix2Pr[bytes[i + 2] & 63];
    }
    if (i < n) {
        dst[count++] = kSix2Pr[bytes[i] >> 2];
        if (i + 1 < n) {
            dst[count++] = kSix2Pr[((bytes[i] & 3) << 4) | (bytes[i + 1] >> 4)];
            dst[count++] = kSix2Pr[(bytes[i + 1] & 15) << 2];
        } else {
            dst[count++] = kSix2Pr[(bytes[i] & 3) << 4];
            dst[count++] = '=';
        }
        dst[count++] = '=';
    }
    out.SetLength(count);
    return count;
}

int OPDecodeBase64(CharBuffer const& in, CharBuffer& out) {
    auto const* text = reinterpret_cast<unsigned char const*>(in.Data());
    int const n = in.Data() ? in.Length() : 0;
    out.SetLength(0);
    if (out.Capacity() < n) out.IncreaseBufferSize(n - out.Capacity());
    int pos = 0;
    while (pos < n && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    int end = pos;
    while (end < n && Pr2Six(text[end]) < 64) ++end;
    auto* dst = reinterpret_cast<unsigned char*>(out.Data());
    int count = 0;
    for (; pos + 3 < end; pos += 4) {
        int const a = Pr2Six(text[pos]), b = Pr2Six(text[pos + 1]), c = Pr2Six(text[pos + 2]),
                  d = Pr2Six(text[pos + 3]);
        dst[count++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        dst[count++] = static_cast<unsigned char>(((b & 15) << 4) | (c >> 2));
        dst[count++] = static_cast<unsigned char>(((c & 3) << 6) | d);
    }
    int const rest = end - pos;
    if (rest >= 2) {
        int const a = Pr2Six(text[pos]), b = Pr2Six(text[pos + 1]);
        dst[count++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        if (rest == 3) {
            int const c = Pr2Six(text[pos + 2]);
            dst[count++] = static_cast<unsigned char>(((b & 15) << 4) | (c >> 2));
        }
    }
    out.SetLength(count);
    return count;
}

}  // namespace orvik
