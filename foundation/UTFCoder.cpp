#include "foundation/UTFCoder.h"

#include <iconv.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace orvik {

namespace {

// Plain "UCS-2" would depend on the library's default byte order: always name it.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
char const kHostUCS2[] = "UCS-2LE";
#else
char const kHostUCS2[] = "UCS-2BE";
#endif

class Converter {
public:
    Converter(char const* to, char const* from) : fCd(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(fCd);
    }
    Converter(Converter const&) = delete;
    Converter& operator=(Converter const&) = delete;
    bool ok() const { return fCd != reinterpret_cast<iconv_t>(-1); }

    // One call over the whole input; answers the number of output bytes written.
    std::size_t Run(char const* in, std::size_t inBytes, char* out, std::size_t room) {
        char* src = const_cast<char*>(in);
        char* dst = out;
        std::size_t left = room;
        iconv(fCd, &src, &inBytes, &dst, &left);
        return room - left;
    }

private:
    iconv_t fCd;
};

}  // namespace

bool UTFCoder::EncodeUTF(CharBuffer const& in, CharBuffer& out) {
    Converter cv("UTF-8", "ISO-8859-1");
    if (!cv.ok()) return false;
    std::size_t n = static_cast<std::size_t>(in.Length());
    if (n == 0) return true;
    std::unique_ptr<char[]> room(new char[3 * n]);
    std::size_t written = cv.Run(in.Data(), n, room.get(), 3 * n);
    out.Append(room.get(), static_cast<unsigned int>(written));
    return true;
}

bool UTFCoder::DecodeUTF(CharBuffer const& in, CharBuffer& out) {
    std::int32_t const n = in.Length();
    if (n <= 0) return true;
    auto const* bytes = reinterpret_cast<std::uint8_t const*>(in.Data());
    std::unique_ptr<char[]> room(new char[static_cast<std::size_t>(n)]);
    // One byte per character. An ill-formed sequence decodes as U+FFFD (one per maximal subpart), and
    // it and every character Latin-1 cannot hold come out as '?', so the rest of the text survives.
    std::int32_t i = 0, written = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, n, c);
        room[written++] = c <= 0xFF ? static_cast<char>(c) : '?';
    }
    out.Append(room.get(), static_cast<unsigned int>(written));
    return true;
}

bool UTFCoder::CharBufferToUnicode(CharBuffer const& in, unsigned short** out, unsigned long* count) {
    if (!out || !count) return false;
    Converter cv(kHostUCS2, "ISO-8859-1");
    if (!cv.ok()) return false;
    std::size_t n = static_cast<std::size_t>(in.Length());
    unsigned short* units = new unsigned short[n + 1]();
    if (n > 0) cv.Run(in.Data(), n, reinterpret_cast<char*>(units), 2 * n);
    *out = units;
    *count = n;
    return true;
}

bool UTFCoder::UnicodeToCharBuffer(unsigned short* text, long count, CharBuffer& out) {
    Converter cv("ISO-8859-1", kHostUCS2);
    if (!cv.ok()) return false;
    if (!text || count <= 0) return true;
    if (static_cast<unsigned long>(count) > UINT_MAX / 2) throw std::bad_array_new_length();
    std::size_t n = static_cast<std::size_t>(count);
    std::unique_ptr<char[]> room(new char[n]);
    std::size_t written = cv.Run(reinterpret_cast<char const*>(text), 2 * n, room.get(), n);
    out.Append(room.get(), static_cast<unsigned int>(written));
    return true;
}

}  // namespace orvik
