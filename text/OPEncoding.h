// Text encoders and decoders: the output encodings that page output passes through, HTML and XML
// entity coding, URL percent coding, Base64 of raw bytes, header line ends and NFC normalisation.
// All are pure functions of their input with no shared state; any thread. None reports an error:
// input they cannot make sense of is copied or skipped as each one says. Input and output are
// always two different objects.
#pragma once

#include <unicode/unistr.h>

#include "text/opEncodingType.h"

namespace orvik {

class CharBuffer;

// Applies one output encoding to `in`. The URL kinds and the copying kinds (encodeRaw, encodeNone and
// every value above 7) replace `out`; the HTML and XML kinds append to it.
void OPHandleEncoding(opEncodingType kind, icu::UnicodeString const& in, icu::UnicodeString& out);

// Whether OPHandleEncoding of the kind would give `in` as it is (a copying kind, or an HTML kind
// and a text without a character it encodes), so that the text can be written itself. False for the
// URL and XML kinds, whose results are always made.
bool OPEncodingKeeps(opEncodingType kind, icu::UnicodeString const& in);

// Whether the kind is one whose units the functions below write: the HTML kinds without line breaks
// and the copying kinds. Inline: a text call written out asks at every call.
inline bool OPWritesUnits(opEncodingType kind) {
    return kind != encodeUrl && kind != encodeStrictUrl && kind != encodeXML && kind != encodeBreak;
}

// For writers of raw units: the length of the text OPHandleEncoding of the kind makes of the n units
// at `in` (the HTML kinds without line breaks and the copying kinds), or -1 for the other kinds,
// whose results are made whole.
int32_t OPEncodedLength(opEncodingType kind, UChar const* in, int32_t n);
// Writes those units to `out`, which has room for `room` units; answers their number, or -1 when they
// do not fit (the units written are then to be dropped).
int32_t OPEncodeUnits(opEncodingType kind, UChar const* in, int32_t n, UChar* out, int32_t room);
// How a string of `old` units and `capacity` units of room grows for `length` more: the room to ask
// for (at least old + length).
using OPGrowthRule = int32_t (*)(int32_t old, int32_t length, int32_t capacity);
// Appends those units to `out`, measured first and written with one allocation at most, the string
// grown by the rule (null: to what it needs). A text longer than a string holds, or a kind that writes
// no units, makes `out` bogus.
void OPAppendEncoded(opEncodingType kind, UChar const* in, int32_t n, icu::UnicodeString& out,
                     OPGrowthRule grow);

// Appends the HTML-encoded `in`: the 252 characters with an HTML 4.01 entity name become "&name;",
// U+0000-U+0008 become "&#xN;", CR and LF become "&#xD;"/"&#xA;" only with `encodeLineBreaks`; with
// `smart` the quotation mark, ampersand and angle brackets stay as they are. Everything else is
// copied, supplementary characters and lone surrogates included.
void OPEncodeHTML(icu::UnicodeString const& in, icu::UnicodeString& out, bool encodeLineBreaks, bool smart);

// Appends `in` with entity names and numeric references resolved. A numeric reference ends at the
// first character that is no digit of its base (a following ";" is consumed), so text after a
// reference without ";" is kept; a value that is no Unicode scalar value gives U+FFFD. A name is
// resolved only when ";" ends it and it is one of the HTML 4.01 names (case counts); otherwise the
// "&" is copied and the walk goes on after it.
void OPDecodeHTML(icu::UnicodeString const& in, icu::UnicodeString& out);

// Appends `in`, keeping only the characters XML 1.0 allows; CR and LF become "&#xD;" and "&#xA;",
// and the quotation mark, ampersand, less-than and greater-than signs become entities.
void OPEncodeXML(icu::UnicodeString const& in, icu::UnicodeString& out);

// The same as OPDecodeHTML ("&apos;" is no HTML 4.01 name and stays as it is).
void OPDecodeXML(icu::UnicodeString const& in, icu::UnicodeString& out);

// Replaces every CR LF, then every remaining CR or LF, by "<br />", in place.
void OPEncodeBreaks(icu::UnicodeString& text);

// Replaces `out` by the percent-encoded UTF-8 of `in`. Strict keeps ASCII letters, digits and
// "!()*-._" and writes lower-case hexadecimal; loose also keeps "&',/;=?@" and DEL and writes
// upper-case hexadecimal.
void OPEncodeURL(icu::UnicodeString const& in, icu::UnicodeString& out, bool strict);

// Replaces `out` by the text whose UTF-8 `in` percent-encodes; "+" becomes a space, bytes that are no
// UTF-8 become U+FFFD.
void OPDecodeURL(icu::UnicodeString const& in, icu::UnicodeString& out);

// The entity names are a constant table; kept for the application's start-up sequence, which calls
// it once before requests run. Does nothing.
void OPEncodingInit();

// Replaces `out` by the standard Base64 of the bytes of `in`, one line with "=" padding. Answers the
// number of characters.
int OPEncodeBase64(CharBuffer const& in, CharBuffer& out);

// How the Base64 decoder treats bytes outside the alphabet before the data ends.
enum class Base64Reading {
    kSkipBlanks,     // blanks (space, tab, CR, LF) are skipped wherever they stand
    kLeadingBlanks,  // only spaces and tabs before the first character are skipped
};

// Replaces `out` by the bytes that the Base64 text of `in` encodes: n alphabet characters give
// 6n / 8 bytes (rounded down), padded or not. Blanks are skipped as `reading` says, so wrapped text
// decodes whole by default; "=" or any other byte outside the alphabet ends the data. Answers the
// number of bytes.
int OPDecodeBase64(CharBuffer const& in, CharBuffer& out, Base64Reading reading = Base64Reading::kSkipBlanks);

// The raw forms. The encoder writes (count + 2) / 3 * 4 characters and a NUL and answers the
// character count. The decoder reads NUL-terminated text, writes at most `capacity` bytes and a NUL
// after them (so `out` holds capacity + 1 bytes) and answers the byte count.
int imp_Base64Encode(unsigned char const* bytes, unsigned int count, char* out);
int imp_Base64Decode(char const* text, unsigned char* out, int capacity);

// Rewrites header text so that every line ends in exactly one CR LF: each run of CR and LF becomes
// one CR LF, leading breaks and empty lines go, and non-empty text ends with CR LF.
void OPValidateHTTPHeader(icu::UnicodeString& text);

// Replaces the text by its NFC form (canonical decomposition, then canonical composition).
void OPNormalizeString(icu::UnicodeString& text);

}  // namespace orvik
