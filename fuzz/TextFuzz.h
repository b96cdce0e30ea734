// Feeds arbitrary bytes to the text decoders, the decompressor, the normalisers and the syntax checks,
// and checks what they promise: counts within bounds, refused blocks left unchanged, round trips that
// restore their input, idempotent normal forms and checks whose forms agree. Any violation aborts.
// Shared by the libFuzzer target and the corpus replay of the normal test run.
//
// The first byte chooses the subject (low three bits) and how the rest becomes text (bit 3: raw
// UTF-16LE, which reaches lone surrogates; otherwise UTF-8, which dictionary words reach).
#pragma once

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CharBuffer.h"
#include "text/OPCompress.h"
#include "text/OPEncoding.h"
#include "text/Validation.h"

namespace orvik::fuzz {

// Aborts by hand rather than through assert, so the checks stay active in builds that define
// NDEBUG.
inline void RequireText(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "text invariant violated: %s\n", what);
        std::abort();
    }
}

// A buffer whose data pointer is null becomes an empty string, since building a std::string from
// null is undefined. A null buffer and one of length 0 therefore compare equal in the round-trip
// checks.
inline std::string Bytes(CharBuffer const& b) {
    return b.Data() ? std::string(b.Data(), static_cast<std::size_t>(b.Length())) : std::string();
}

// The text in a heap block of exactly its units, so that the sanitizer sees any read beyond it.
class ExactText {
public:
    // Both branches collect the units in a temporary string first, because the unit count has to
    // be known before a block of exactly that size can be allocated.
    ExactText(std::uint8_t const* data, std::size_t size, bool utf16) {
        std::u16string units;
        if (utf16) {
            // Pairs are read low byte first, so 3D D8 gives the unit 0xD83D. An odd last byte is
            // dropped: five bytes give two units.
            for (std::size_t i = 0; i + 1 < size; i += 2)
                units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        } else {
            // ICU replaces malformed UTF-8 with U+FFFD, so this branch yields well-formed text
            // whatever the bytes are; lone surrogates need the UTF-16 branch.
            icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(
                icu::StringPiece(reinterpret_cast<char const*>(data), static_cast<int32_t>(size)));
            units.assign(decoded.getBuffer(), static_cast<std::size_t>(decoded.length()));
        }
        fBlock.reset(new char16_t[units.size()]);
        std::copy(units.begin(), units.end(), fBlock.get());
        // The string aliases the block instead of copying it, and false tells ICU that no NUL
        // follows the last unit. A copy owned by the string could have spare room behind the text,
        // which would hide a read past the end.
        fText.setTo(false, fBlock.get(), static_cast<int32_t>(units.size()));
    }
    icu::UnicodeString const& Get() const { return fText; }

private:
    // Declared before fText so that it is destroyed after it: fText points into this block.
    std::unique_ptr<char16_t[]> fBlock;
    icu::UnicodeString fText;
};

// True when every surrogate belongs to a lead and trail pair. D83D DE00 passes; either unit alone,
// or the two in reverse order, fails.
inline bool WellFormed(icu::UnicodeString const& s) {
    for (int32_t i = 0; i < s.length(); ++i) {
        UChar const c = s[i];
        // A lead in the last position has no partner to look at, so it falls through to the
        // surrogate test below and fails there.
        if (U16_IS_LEAD(c) && i + 1 < s.length() && U16_IS_TRAIL(s[i + 1])) {
            ++i;
            continue;
        }
        if (U16_IS_SURROGATE(c)) return false;
    }
    return true;
}

inline void CheckBase64(std::uint8_t const* data, std::size_t size) {
    CharBuffer const in(reinterpret_cast<char const*>(data), static_cast<int>(size));
    CharBuffer out;
    int const count = OPDecodeBase64(in, out);
    // Four characters carry three bytes, and the 2 leaves room for rounding: five input bytes
    // allow 15 / 4 + 2 = 5. The product fits an int because CheckTextInput limits the size.
    RequireText(count == out.Length() && count <= static_cast<int>(size) * 3 / 4 + 2, "decoded count");
    CharBuffer text, back;
    // The round trip starts from the decoded bytes, not from the input, since arbitrary input need
    // not be the text the encoder would write.
    OPEncodeBase64(out, text);
    OPDecodeBase64(text, back);
    RequireText(Bytes(back) == Bytes(out), "Base64 round trip");
    // The raw decoder keeps to its capacity.
    int const capacity = static_cast<int>(size % 7);
    // The extra byte is for the terminating 0 that the decoder writes after its output. With size
    // 10 the capacity is 3 and the block 4 bytes, so a full result ends at index 3. The 0xEE
    // filling makes a missing terminator visible.
    std::vector<unsigned char> small(static_cast<std::size_t>(capacity) + 1, 0xEE);
    int const raw = imp_Base64Decode(in.Data(), small.data(), capacity);
    RequireText(raw <= capacity && small[static_cast<std::size_t>(raw)] == 0, "raw decoder capacity");
}

// Uncompress and Compress work in place on the buffer, so the input is kept in a separate string
// to compare against.
inline void CheckUncompress(std::uint8_t const* data, std::size_t size) {
    std::string const original(reinterpret_cast<char const*>(data), size);
    CharBuffer buffer(original.data(), static_cast<int>(size));
    int const status = Uncompress(buffer);
    if (status != Z_OK) {
        RequireText(status == Z_DATA_ERROR || status == Z_BUF_ERROR || status == Z_MEM_ERROR, "zlib status");
        RequireText(Bytes(buffer) == original, "a refused block is unchanged");
    } else {
        // The block starts with its plain length, high byte first: 00 00 01 00 announces 256
        // bytes. The four bytes are read without a size test, so this relies on success implying
        // at least four bytes of input.
        std::uint32_t const stored = (static_cast<std::uint32_t>(data[0]) << 24) | (data[1] << 16) |
                                     (data[2] << 8) | static_cast<std::uint32_t>(data[3]);
        RequireText(static_cast<std::uint32_t>(buffer.Length()) <= stored, "no more than the stored length");
        std::string const plain = Bytes(buffer);
        // The operands run left to right on the same buffer, so the order matters: compress,
        // restore, then compare with the saved plain text.
        RequireText(Compress(buffer) == Z_OK && Uncompress(buffer) == Z_OK && Bytes(buffer) == plain,
                    "compression round trip");
    }
    // A fresh buffer is needed because the first one may hold decompressed data by now. This
    // direction must work for any bytes, including none.
    CharBuffer again(original.data(), static_cast<int>(size));
    RequireText(Compress(again) == Z_OK && Uncompress(again) == Z_OK && Bytes(again) == original,
                "compressing arbitrary bytes round-trips");
}

inline void CheckEntities(icu::UnicodeString const& text) {
    icu::UnicodeString decoded;
    OPDecodeHTML(text, decoded);
    // An entity is at least as long as what it stands for: the five units of &amp; become one.
    RequireText(decoded.length() <= text.length(), "decoding never lengthens");
    icu::UnicodeString html, back;
    OPEncodeHTML(text, html, true, false);
    OPDecodeHTML(html, back);
    RequireText(back == text, "HTML encoding round-trips");
    icu::UnicodeString xml;
    OPEncodeXML(text, xml);
    RequireText(xml.indexOf(u'<') < 0 && xml.indexOf(u'\n') < 0, "XML encoding escapes markup");
    // The results are not compared with anything; the calls are made so that the sanitizers can
    // watch each encoding kind on this text.
    for (int kind = 0; kind <= 8; ++kind) {
        icu::UnicodeString out;
        OPHandleEncoding(static_cast<opEncodingType>(kind), text, out);
    }
}

inline void CheckUrlCoding(icu::UnicodeString const& text) {
    // Decoding runs before the well-formedness test so that lone surrogates reach the decoder too,
    // although no round trip can be asked of them.
    icu::UnicodeString decoded;
    OPDecodeURL(text, decoded);
    if (!WellFormed(text)) return;  // a lone surrogate has no UTF-8 form
    for (bool strict : {true, false}) {
        icu::UnicodeString encoded, back;
        OPEncodeURL(text, encoded, strict);
        OPDecodeURL(encoded, back);
        RequireText(back == text, "URL coding round-trips");
    }
}

inline void CheckNormalisers(icu::UnicodeString const& text) {
    // The normaliser changes its argument, so it gets a copy of the shared text.
    icu::UnicodeString header(text);
    OPValidateHTTPHeader(header);
    for (int32_t i = 0; i < header.length(); ++i) {
        UChar const c = header[i];
        // Together the two tests allow CR and LF only as adjacent pairs: "a\n" fails the first,
        // and "\r\r\n" fails the second at its first CR.
        if (c == '\n') RequireText(i > 0 && header[i - 1] == '\r', "LF only after CR");
        if (c == '\r') RequireText(i + 1 < header.length() && header[i + 1] == '\n', "CR only before LF");
    }
    // An empty result is accepted. "A: b\r\nC: d\r\n" passes, while "A: b\r\n\r\n" fails because
    // it contains an empty line.
    RequireText(header.isEmpty() || (header.endsWith(u"\r\n") && !header.startsWith(u"\r\n") &&
                                     header.indexOf(u"\r\n\r\n") < 0),
                "one CR LF after every non-empty line");
    icu::UnicodeString again(header);
    OPValidateHTTPHeader(again);
    RequireText(again == header, "header normalisation is idempotent");

    icu::UnicodeString nfc(text);
    OPNormalizeString(nfc);
    UErrorCode status = U_ZERO_ERROR;
    icu::Normalizer2 const* normalizer = icu::Normalizer2::getNFCInstance(status);
    // The status is tested first, so the normaliser is used only after it was obtained. The
    // instance belongs to ICU and must not be deleted.
    RequireText(U_SUCCESS(status) && normalizer->isNormalized(nfc, status), "NFC result is normalised");
    icu::UnicodeString twice(nfc);
    OPNormalizeString(twice);
    RequireText(twice == nfc, "NFC is idempotent");
}

inline void CheckValidators(icu::UnicodeString const& text) {
    // The subject is built from a pointer to the text, and its member forms must answer the same
    // as the static ones.
    Validation const subject(&text);
    bool const email = Validation::ValidateEmail(text);
    RequireText(subject.ValidateEmail() == email, "e-mail forms agree");
    // The implication is checked one way: parts that are valid on their own do not have to make a
    // valid address.
    if (email) {
        RequireText(Validation::ValidateEmailLocalPart(Validation::GetEmailLocalPart(text)) &&
                        Validation::ValidateEmailDomain(Validation::GetEmailDomain(text)) &&
                        subject.ValidateEmailLocalPart() && subject.ValidateEmailDomain(),
                    "a valid address has valid parts");
    }
    bool const url = Validation::ValidateUrl(text);
    RequireText(subject.ValidateUrl() == url, "URL forms agree");
    if (url) {
        RequireText(subject.ValidateUrlScheme() && subject.ValidateUrlSchemePart(),
                    "a valid URL has valid parts");
        RequireText(Validation::ValidateUrlSchemePart(subject.GetUrlSchemePart(), subject.GetUrlScheme()),
                    "the part passes its scheme's grammar");
    }
    // These answers are ignored here; the calls let the sanitizers watch the parsing.
    Validation::ValidateIPAddress(text);
    Validation::ValidateHostPort(text);
    Validation::ValidateLogin(text);
    // Each grammar gets the whole text whatever its scheme, so it is exercised even when the text
    // is no valid URL.
    for (auto grammar : {Validation::ValidateUrlSchemePartGeneric, Validation::ValidateUrlSchemePartHTTP,
                         Validation::ValidateUrlSchemePartFTP, Validation::ValidateUrlSchemePartTELNET,
                         Validation::ValidateUrlSchemePartFILE, Validation::ValidateUrlSchemePartMAILTO,
                         Validation::ValidateUrlSchemePartNEWS, Validation::ValidateUrlSchemePartGOPHER})
        grammar(text);
    // The NUL-terminated forms read the same text when it holds no NUL.
    if (text.indexOf(static_cast<UChar>(0)) < 0) {
        // The text's own buffer has no terminator to rely on, so the pointer forms need a copy
        // with one more unit for the NUL.
        std::unique_ptr<char16_t[]> terminated(new char16_t[static_cast<std::size_t>(text.length()) + 1]);
        std::copy(text.getBuffer(), text.getBuffer() + text.length(), terminated.get());
        terminated[static_cast<std::size_t>(text.length())] = 0;
        RequireText(Validation::ValidateEmail(terminated.get()) == email, "e-mail chars form agrees");
        RequireText(Validation::ValidateUrl(terminated.get()) == url, "URL chars form agrees");
        RequireText(Validation::ValidateIPAddress(terminated.get()) == Validation::ValidateIPAddress(text),
                    "IP chars form agrees");
        Validation::ValidateXChar(terminated.get());
        Validation::ValidateUChar(terminated.get(), u"/;:@&=");
        Validation::ValidateEscape(terminated.get());
        Validation::ValidatePort(terminated.get());
    }
}

inline void CheckTextInput(std::uint8_t const* data, std::size_t size) {
    // An empty input has no selector byte. The upper limit keeps the casts to int and the Base64
    // bound from overflowing: 65535 * 3 is 196605.
    if (size == 0 || size > (1u << 16)) return;
    std::uint8_t const selector = data[0];
    ++data;
    --size;
    // A selector of 4 runs the URL checks on UTF-8 text, and 12 runs the same checks on UTF-16,
    // since 12 & 7 is 4 and 12 & 8 is set. Subjects 0 and 1 take raw bytes and return before any
    // text is built, so bit 3 changes nothing for them.
    switch (selector & 7) {
        case 0:
            CheckBase64(data, size);
            return;
        case 1:
            CheckUncompress(data, size);
            return;
        default:
            break;
    }
    ExactText const text(data, size, (selector & 8) != 0);
    switch (selector & 7) {
        case 2:
        case 3:
            CheckEntities(text.Get());
            break;
        case 4:
            CheckUrlCoding(text.Get());
            break;
        case 5:
            CheckNormalisers(text.Get());
            break;
        // Takes the remaining values 6 and 7, so every selector byte leads to a check.
        default:
            CheckValidators(text.Get());
            break;
    }
}

}  // namespace orvik::fuzz
