// The output encodings, HTML and XML entity coding, line breaks and URL percent coding.
//
// The encoders run on every value a page writes, so they walk UTF-16 code units and copy each run of
// unchanged text with one append. That is exact for supplementary characters: no surrogate unit is
// ever encoded, so a pair is copied as it stands.
#include "text/OPEncoding.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>
#include <string_view>

#include "foundation/CharBuffer.h"
#include "text/OPEntities.h"

namespace orvik {

namespace {

constexpr UChar32 kReplacementCharacter = 0xFFFD;

bool IsCSpace(UChar c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(UChar c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (!hex) return -1;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the numeric reference whose number starts at `at` (after "&#" or "&#x") and answers the index
// after it. The number is what the C library's conversions accept (leading white space, a sign, the
// digits); it ends at the first character that is not part of it, and a ";" right there belongs to
// the reference. Without digits the value is 0 and the reference ends where the number would start.
int32_t ReadNumericReference(UChar const* s, int32_t n, int32_t at, bool hex, UChar32& value) {
    int32_t p = at;
    while (p < n && IsCSpace(s[p])) ++p;
    bool negative = false;
    if (p < n && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    int32_t const digits = p;
    long long number = 0;
    for (int d; p < n && (d = DigitValue(s[p], hex)) >= 0; ++p) {
        // Past the last code point the exact value no longer matters: it is replaced anyway.
        if (number <= 0x10FFFF) number = number * (hex ? 16 : 10) + d;
    }
    int32_t end = p;
    if (p == digits) {
        number = 0;
        end = at;
    }
    if (negative) number = -number;
    if (end < n && s[end] == ';') ++end;
    bool const valid = number >= 0 && number <= 0x10FFFF && !(number >= 0xD800 && number <= 0xDFFF);
    value = valid ? static_cast<UChar32>(number) : kReplacementCharacter;
    return end;
}

// Bytes the URL encoders keep as they are: ASCII letters and digits and the listed marks.
constexpr std::array<bool, 256> KeepTable(std::string_view marks) {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (char c : marks) table[static_cast<unsigned char>(c)] = true;
    return table;
}
constexpr std::array<bool, 256> kKeepStrict = KeepTable("!()*-._");
constexpr std::array<bool, 256> kKeepLoose = KeepTable("!&'()*,-./;=?@_\x7f");

bool AllowedInXML(UChar32 c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// What the HTML encoders do with an ASCII unit: keep it, encode it (an entity or a number) or, for a
// quotation mark, ampersand or angle bracket, encode it unless the encoding is the smart one; CR and
// LF are kept unless line breaks are encoded.
enum AsciiHTML : unsigned char { kKeepUnit, kEncodeUnit, kMarkUnit, kBreakUnit };

constexpr std::array<unsigned char, 128> MakeAsciiHTML() {
    std::array<unsigned char, 128> table{};
    for (int c = 0; c < 9; ++c) table[c] = kEncodeUnit;
    table['\n'] = kBreakUnit;
    table['\r'] = kBreakUnit;
    for (char c : {'"', '&', '<', '>'}) table[static_cast<unsigned char>(c)] = kMarkUnit;
    return table;
}
constexpr std::array<unsigned char, 128> kAsciiHTML = MakeAsciiHTML();

// Whether the HTML encoders change the unit: ASCII by the table, U+0080-U+009F never, above that the
// characters with an entity name.
constexpr bool HTMLChanges(UChar c, bool encodeLineBreaks, bool smart) {
    if (c < 0x80) {
        unsigned char const what = kAsciiHTML[c];
        return what == kEncodeUnit || (what == kMarkUnit && !smart) ||
               (what == kBreakUnit && encodeLineBreaks);
    }
    return c >= 0xA0 && OPEntityName(c) != nullptr;
}

// HTMLChanges of each ASCII unit, one table per choice of line breaks and smartness, so that the
// test of a text without anything to encode costs a load per unit.
using AsciiChanges = std::array<bool, 128>;
constexpr AsciiChanges MakeAsciiChanges(bool encodeLineBreaks, bool smart) {
    AsciiChanges table{};
    for (int c = 0; c < 128; ++c) table[c] = HTMLChanges(static_cast<UChar>(c), encodeLineBreaks, smart);
    return table;
}
constexpr AsciiChanges kAsciiChanges[2][2] = {
    {MakeAsciiChanges(false, false), MakeAsciiChanges(false, true)},
    {MakeAsciiChanges(true, false), MakeAsciiChanges(true, true)},
};

bool HTMLKeeps(icu::UnicodeString const& in, bool encodeLineBreaks, bool smart) {
    UChar const* s = in.getBuffer();
    int32_t const n = in.length();
    AsciiChanges const& changes = kAsciiChanges[encodeLineBreaks][smart];
    for (int32_t i = 0; i < n; ++i) {
        UChar const c = s[i];
        if (c < 0x80 ? changes[c] : HTMLChanges(c, encodeLineBreaks, smart)) return false;
    }
    return true;
}

// The units HTML encoding gives an ASCII unit the tables say it changes (at most 6).
int32_t AsciiEntity(UChar c, UChar* to) {
    UChar const* text;
    int32_t n;
    switch (c) {
        case '&':
            text = u"&amp;", n = 5;
            break;
        case '<':
            text = u"&lt;", n = 4;
            break;
        case '>':
            text = u"&gt;", n = 4;
            break;
        case '"':
            text = u"&quot;", n = 6;
            break;
        default:
            // U+0000-U+0008, CR and LF: "&#xN;".
            to[0] = u'&', to[1] = u'#', to[2] = u'x';
            to[3] = c < 9 ? static_cast<UChar>('0' + c) : c == '\n' ? u'A' : u'D';
            to[4] = u';';
            return 5;
    }
    for (int32_t i = 0; i < n; ++i) to[i] = text[i];
    return n;
}

// "&name;" for a character above ASCII with an entity name.
int32_t NamedEntity(char const* name, UChar* to) {
    int32_t n = 0;
    to[n++] = u'&';
    for (char const* p = name; *p; ++p) to[n++] = static_cast<UChar>(*p);
    to[n++] = u';';
    return n;
}

// What HTML encoding makes of the unit c: 0 when it is kept, otherwise its entity, written to `to`
// (room for 12 units: "&", the longest name, "thetasym", and ";") and counted.
int32_t UnitEntity(UChar c, AsciiChanges const& changes, UChar* to) {
    if (c < 0x80) return changes[c] ? AsciiEntity(c, to) : 0;
    char const* const name = c >= 0xA0 ? OPEntityName(c) : nullptr;
    return name ? NamedEntity(name, to) : 0;
}

// The number of units the HTML encoding of the n units gives.
int32_t HTMLEncodedLength(UChar const* s, int32_t n, bool encodeLineBreaks, bool smart) {
    AsciiChanges const& changes = kAsciiChanges[encodeLineBreaks][smart];
    int64_t length = n;
    UChar entity[12];
    for (int32_t i = 0; i < n; ++i)
        if (int32_t const e = UnitEntity(s[i], changes, entity)) length += e - 1;
    return length > INT32_MAX ? -1 : static_cast<int32_t>(length);
}

// Writes the HTML encoding of the n units to `to`, which has room for `room` units; answers the
// number written, or -1 when the encoding does not fit (what was written is then to be dropped).
int32_t WriteHTML(UChar const* s, int32_t n, UChar* to, int32_t room, bool encodeLineBreaks, bool smart) {
    AsciiChanges const& changes = kAsciiChanges[encodeLineBreaks][smart];
    UChar* at = to;
    UChar* const end = to + room;
    int32_t run = 0;
    for (int32_t i = 0; i < n; ++i) {
        UChar entity[12];
        int32_t const e = UnitEntity(s[i], changes, entity);
        if (e == 0) continue;
        if (end - at < i - run + e) return -1;
        if (i > run) std::memcpy(at, s + run, static_cast<std::size_t>(i - run) * sizeof(UChar));
        at += i - run;
        run = i + 1;
        for (int32_t k = 0; k < e; ++k) *at++ = entity[k];
    }
    if (end - at < n - run) return -1;
    if (n > run) std::memcpy(at, s + run, static_cast<std::size_t>(n - run) * sizeof(UChar));
    at += n - run;
    return static_cast<int32_t>(at - to);
}

// The longest text a string holds: its buffer's bytes are counted in 32 bits.
constexpr int32_t kLongestText = INT32_MAX / 2;

// Appends `length` units that `write(to, room)` writes (answering their number, or -1 when they do not
// fit) with one allocation at most: the string grows to `grow`'s room when it must (null: to what it
// needs). A text past what a string holds makes it bogus.
template <typename Write>
void AppendMeasured(icu::UnicodeString& out, int32_t length, OPGrowthRule grow, Write write) {
    int32_t const old = out.length();
    if (length < 0 || out.isBogus() || length > kLongestText - old) {
        out.setToBogus();
        return;
    }
    if (length == 0) return;
    int32_t const needed = old + length;
    int32_t const capacity = out.getCapacity();
    int32_t room = needed;
    if (needed > capacity && grow)
        room = std::min(std::max(needed, grow(old, length, capacity)), kLongestText);
    UChar* buffer = out.getBuffer(room);
    if (!buffer) return;
    int32_t const written = write(buffer + old, length);
    out.releaseBuffer(old + (written < 0 ? 0 : written));
}

// Appends the HTML encoding of `in` to `out` with one allocation at most.
void AppendHTML(icu::UnicodeString const& in, icu::UnicodeString& out, bool encodeLineBreaks, bool smart) {
    UChar const* s = in.getBuffer();
    int32_t const n = in.length();
    if (!s || n == 0) return;
    AppendMeasured(
        out, HTMLEncodedLength(s, n, encodeLineBreaks, smart), nullptr,
        [&](UChar* to, int32_t room) { return WriteHTML(s, n, to, room, encodeLineBreaks, smart); });
}

}  // namespace

void OPHandleEncoding(opEncodingType kind, icu::UnicodeString const& in, icu::UnicodeString& out) {
    switch (kind) {
        case encodeUrl:
            OPEncodeURL(in, out, false);
            break;
        case encodeSmart:
            OPEncodeHTML(in, out, false, true);
            break;
        case encodeBreak:
            OPEncodeHTML(in, out, false, false);
            OPEncodeBreaks(out);
            break;
        case encodeHTML:
            OPEncodeHTML(in, out, false, false);
            break;
        case encodeStrictUrl:
            OPEncodeURL(in, out, true);
            break;
        case encodeXML:
            OPEncodeXML(in, out);
            break;
        default:  // encodeRaw, encodeNone and unknown kinds
            out = in;
            break;
    }
}

bool OPEncodingKeeps(opEncodingType kind, icu::UnicodeString const& in) {
    switch (kind) {
        case encodeSmart:
            return HTMLKeeps(in, false, true);
        case encodeBreak:
            return HTMLKeeps(in, true, false);
        case encodeHTML:
            return HTMLKeeps(in, false, false);
        case encodeUrl:
        case encodeStrictUrl:
        case encodeXML:
            return false;
        default:  // the copying kinds
            return true;
    }
}

void OPEncodeHTML(icu::UnicodeString const& in, icu::UnicodeString& out, bool encodeLineBreaks, bool smart) {
    if (&in == &out) {
        icu::UnicodeString const copy(in);
        AppendHTML(copy, out, encodeLineBreaks, smart);
        return;
    }
    AppendHTML(in, out, encodeLineBreaks, smart);
}

namespace {

// Whether the kind is one whose units OPEncodedUnits writes: the HTML kinds without line breaks and
// the copying kinds.
bool WritesUnits(opEncodingType kind) {
    return kind != encodeUrl && kind != encodeStrictUrl && kind != encodeXML && kind != encodeBreak;
}

bool IsHTMLKind(opEncodingType kind) {
    return kind == encodeSmart || kind == encodeHTML;
}

}  // namespace

int32_t OPEncodedLength(opEncodingType kind, UChar const* in, int32_t n) {
    if (!WritesUnits(kind) || n < 0 || (n > 0 && !in)) return -1;
    return IsHTMLKind(kind) ? HTMLEncodedLength(in, n, false, kind == encodeSmart) : n;
}

int32_t OPEncodeUnits(opEncodingType kind, UChar const* in, int32_t n, UChar* out, int32_t room) {
    if (n <= 0) return 0;
    if (IsHTMLKind(kind)) return WriteHTML(in, n, out, room, false, kind == encodeSmart);
    if (n > room) return -1;
    std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(UChar));
    return n;
}

void OPAppendEncoded(opEncodingType kind, UChar const* in, int32_t n, icu::UnicodeString& out,
                     OPGrowthRule grow) {
    if (n <= 0) return;
    AppendMeasured(out, OPEncodedLength(kind, in, n), grow,
                   [&](UChar* to, int32_t room) { return OPEncodeUnits(kind, in, n, to, room); });
}

void OPDecodeHTML(icu::UnicodeString const& in, icu::UnicodeString& out) {
    UChar const* s = in.getBuffer();
    int32_t const n = in.length();
    if (!s || n == 0) return;
    int32_t run = 0;
    // The next ";" at or after the current position, found once and reused, so that a text of many
    // "&" and no ";" is still read in one pass.
    int32_t semicolon = -1;
    for (int32_t i = 0; i < n;) {
        if (s[i] != '&') {
            ++i;
            continue;
        }
        out.append(in, run, i - run);
        if (i + 1 < n && s[i + 1] == '#') {
            int32_t at = i + 2;
            bool const hex = at < n && (s[at] == 'x' || s[at] == 'X');
            if (hex) ++at;
            UChar32 value = 0;
            i = ReadNumericReference(s, n, at, hex, value);
            out.append(value);
            run = i;
            continue;
        }
        if (semicolon <= i) {
            semicolon = i + 1;
            while (semicolon < n && s[semicolon] != ';') ++semicolon;
        }
        UChar32 const value = semicolon < n ? OPEntityCodePoint(s + i + 1, semicolon - i - 1) : -1;
        if (value >= 0) {
            out.append(value);
            i = semicolon + 1;
        } else {
            out.append(u'&');
            ++i;
        }
        run = i;
    }
    out.append(in, run, n - run);
}

void OPDecodeXML(icu::UnicodeString const& in, icu::UnicodeString& out) {
    OPDecodeHTML(in, out);
}

void OPEncodeXML(icu::UnicodeString const& in, icu::UnicodeString& out) {
    UChar const* s = in.getBuffer();
    int32_t const n = in.length();
    if (!s || n == 0) return;
    int32_t run = 0;
    for (int32_t i = 0; i < n; ++i) {
        UChar const c = s[i];
        if (c >= 0x20 && c < 0xD800 && c != '"' && c != '&' && c != '<' && c != '>') continue;
        if (U16_IS_LEAD(c) && i + 1 < n && U16_IS_TRAIL(s[i + 1])) {
            ++i;  // a supplementary character is always allowed
            continue;
        }
        if (c == '\t' || (c >= 0xE000 && AllowedInXML(c))) continue;
        char16_t const* replacement = nullptr;
        switch (c) {
            case '\n':
                replacement = u"&#xA;";
                break;
            case '\r':
                replacement = u"&#xD;";
                break;
            case '"':
                replacement = u"&quot;";
                break;
            case '&':
                replacement = u"&amp;";
                break;
            case '<':
                replacement = u"&lt;";
                break;
            case '>':
                replacement = u"&gt;";
                break;
            default:  // dropped: other controls, lone surrogates, U+FFFE, U+FFFF
                break;
        }
        out.append(in, run, i - run);
        if (replacement) out.append(replacement, -1);
        run = i + 1;
    }
    out.append(in, run, n - run);
}

void OPEncodeBreaks(icu::UnicodeString& text) {
    int32_t const n = text.length();
    UChar const* s = text.getBuffer();
    if (!s) return;
    int32_t first = 0;
    while (first < n && s[first] != '\r' && s[first] != '\n') ++first;
    if (first == n) return;
    icu::UnicodeString result(text, 0, first);
    int32_t run = first;
    for (int32_t i = first; i < n; ++i) {
        if (s[i] != '\r' && s[i] != '\n') continue;
        result.append(text, run, i - run);
        result.append(u"<br />", 6);
        if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
        run = i + 1;
    }
    result.append(text, run, n - run);
    text = std::move(result);
}

void OPEncodeURL(icu::UnicodeString const& in, icu::UnicodeString& out, bool strict) {
    // The same bytes as CharBuffer::EncodeURL (strict) and EncodeShittyURL (loose) give, built in one
    // pass: those grow and shift the buffer per escape, which is quadratic on long text.
    CharBuffer const bytes(in.getBuffer(), in.length(), "UTF8");
    char const* hex = strict ? "0123456789abcdef" : "0123456789ABCDEF";
    auto const& keep = strict ? kKeepStrict : kKeepLoose;
    icu::UnicodeString result;
    UChar* dst = result.getBuffer(bytes.Length() * 3 + 1);
    if (!dst) throw std::bad_alloc();
    int32_t n = 0;
    for (int i = 0; i < bytes.Length(); ++i) {
        auto const c = static_cast<unsigned char>(bytes.Data()[i]);
        if (keep[c]) {
            dst[n++] = c;
        } else {
            dst[n++] = '%';
            dst[n++] = static_cast<UChar>(hex[c >> 4]);
            dst[n++] = static_cast<UChar>(hex[c & 15]);
        }
    }
    result.releaseBuffer(n);
    out = std::move(result);
}

void OPDecodeURL(icu::UnicodeString const& in, icu::UnicodeString& out) {
    CharBuffer bytes(in.getBuffer(), in.length(), "UTF8");
    bytes.DecodeURL();
    out = bytes.Data() ? icu::UnicodeString(bytes.Data(), bytes.Length(), "UTF-8") : icu::UnicodeString();
}

void OPEncodingInit() {}

}  // namespace orvik
