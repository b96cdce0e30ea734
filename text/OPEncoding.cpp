// The output encodings, HTML and XML entity coding, line breaks and URL percent coding.
//
// The encoders run on every value a page writes, so they walk UTF-16 code units and copy each run of
// unchanged text with one append. That is exact for supplementary characters: no surrogate unit is
// ever encoded, so a pair is copied as it stands.
#include "text/OPEncoding.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether the HTML encoders change the ASCII unit, by the table (WideEntityName decides the others).
constexpr bool HTMLChanges(unsigned char c, bool encodeLineBreaks, bool smart) {
    unsigned char const what = kAsciiHTML[c];
    return what == kEncodeUnit || (what == kMarkUnit && !smart) || (what == kBreakUnit && encodeLineBreaks);
}

// HTMLChanges of each ASCII unit, one table per choice of line breaks and smartness, so that the
// test of a text without anything to encode costs a load per unit.
using AsciiChanges = std::array<bool, 128>;
constexpr AsciiChanges MakeAsciiChanges(bool encodeLineBreaks, bool smart) {
    AsciiChanges table{};
    for (int c = 0; c < 128; ++c)
        table[c] = HTMLChanges(static_cast<unsigned char>(c), encodeLineBreaks, smart);
    return table;
}
constexpr AsciiChanges kAsciiChanges[2][2] = {
    {MakeAsciiChanges(false, false), MakeAsciiChanges(false, true)},
    {MakeAsciiChanges(true, false), MakeAsciiChanges(true, true)},
};

// The entity HTML encoding gives each ASCII unit the tables say it changes, padded to eight units so
// that one fixed-size copy writes it.
struct AsciiEntityText {
    unsigned char length;
    char16_t units[8];
};
constexpr std::array<AsciiEntityText, 128> MakeAsciiEntities() {
    std::array<AsciiEntityText, 128> table{};
    auto set = [&](int c, std::u16string_view text) {
        table[c].length = static_cast<unsigned char>(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) table[c].units[i] = text[i];
    };
    set('&', u"&amp;");
    set('<', u"&lt;");
    set('>', u"&gt;");
    set('"', u"&quot;");
    // U+0000-U+0008, LF and CR: "&#xN;".
    for (int c = 0; c < 9; ++c) {
        set(c, u"&#x0;");
        table[c].units[3] = static_cast<char16_t>(u'0' + c);
    }
    set('\n', u"&#xA;");
    set('\r', u"&#xD;");
    return table;
}
constexpr std::array<AsciiEntityText, 128> kAsciiEntities = MakeAsciiEntities();

#if defined(__SSE2__)
// Two mask bits for each of the eight units whose HTML encoding may change (see ForEachCandidate).
template <bool kBreaks, bool kSmart>
[[gnu::always_inline]] inline unsigned CandidateBits(UChar const* s) {
    __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(s));
    __m128i const zero = _mm_setzero_si128();
    __m128i const ascii = _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
    __m128i hit = _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(8)), zero);  // U+0000-U+0008
    if constexpr (!kSmart) {
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, _mm_set1_epi16('"')));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, _mm_set1_epi16('&')));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, _mm_set1_epi16('<')));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, _mm_set1_epi16('>')));
    }
    if constexpr (kBreaks) {
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, _mm_set1_epi16('\n')));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi16(v, _mm_set1_epi16('\r')));
    }
    // Units from U+0080 up are candidates too.
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(hit, _mm_andnot_si128(ascii, _mm_cmpeq_epi16(v, v)))));
}
#endif

// Calls f(i) in order for each unit i that HTML encoding may change: an ASCII unit the tables say it
// changes, or any unit from U+0080 up (most of which are kept; the entity table decides), until f
// answers false; answers whether every call answered true. Text is scanned eight units at a time.
template <bool kBreaks, bool kSmart, typename F>
[[gnu::always_inline]] inline bool ForEachCandidate(UChar const* s, int32_t n, F&& f) {
    int32_t i = 0;
#if defined(__SSE2__)
    auto const each = [&](int32_t base, unsigned bits) {
        for (; bits; bits &= bits - 1, bits &= bits - 1)
            if (!f(base + __builtin_ctz(bits) / 2)) return false;
        return true;
    };
    for (; i + 8 <= n; i += 8)
        if (unsigned const bits = CandidateBits<kBreaks, kSmart>(s + i); bits && !each(i, bits)) return false;
    // The last eight units again, those before i left out.
    if (i < n && n >= 8) return each(i, CandidateBits<kBreaks, kSmart>(s + n - 8) >> (2 * (i - (n - 8))));
#endif
    AsciiChanges const& changes = kAsciiChanges[kBreaks][kSmart];
    for (; i < n; ++i)
        if ((s[i] >= 0x80 || changes[s[i]]) && !f(i)) return false;
    return true;
}

// The entity name of a candidate unit from U+0080 up, or null when it is kept.
char const* WideEntityName(UChar c) {
    return c >= 0xA0 ? OPEntityName(c) : nullptr;
}

template <bool kBreaks, bool kSmart>
bool HTMLKeepsT(UChar const* s, int32_t n) {
    return ForEachCandidate<kBreaks, kSmart>(
        s, n, [&](int32_t i) { return s[i] >= 0x80 && !WideEntityName(s[i]); });
}

// The number of units the HTML encoding of the n units gives.
template <bool kBreaks, bool kSmart>
int32_t HTMLEncodedLengthT(UChar const* s, int32_t n) {
    int64_t length = n;
    ForEachCandidate<kBreaks, kSmart>(s, n, [&](int32_t i) {
        UChar const c = s[i];
        if (c < 0x80)
            length += kAsciiEntities[c].length - 1;
        else if (char const* name = WideEntityName(c))
            length += static_cast<int64_t>(std::strlen(name)) + 1;
        return true;
    });
    return length > INT32_MAX ? -1 : static_cast<int32_t>(length);
}

// Copies n units; the runs between entities are mostly short, too short for a call to pay.
[[gnu::always_inline]] inline void CopyUnits(UChar* to, UChar const* from, int32_t n) {
    auto const two = [&](auto word) {
        constexpr int32_t k = sizeof word / sizeof(UChar);
        std::memcpy(&word, from, sizeof word);
        decltype(word) last;
        std::memcpy(&last, from + n - k, sizeof last);
        std::memcpy(to, &word, sizeof word);
        std::memcpy(to + n - k, &last, sizeof last);
    };
    if (n <= 0) return;
    if (n == 1)
        *to = *from;
    else if (n < 4)
        two(std::uint32_t{});
    else if (n < 8)
        two(std::uint64_t{});
    else if (n <= 16)
        two(std::array<std::uint64_t, 2>{});
    else
        std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof(UChar));
}

// Writes the HTML encoding of the n units to `to`, which has room for `room` units; answers the
// number written, or -1 when the encoding does not fit (what was written is then to be dropped).
template <bool kBreaks, bool kSmart>
int32_t WriteHTMLT(UChar const* s, int32_t n, UChar* to, int32_t room) {
    UChar* at = to;
    UChar* const end = to + room;
    int32_t run = 0;
    bool const fits = ForEachCandidate<kBreaks, kSmart>(s, n, [&](int32_t i) {
        UChar const c = s[i];
        char16_t const* entity;
        int32_t e;
        // "&", the longest name ("thetasym") and ";".
        char16_t named[12];
        if (c < 0x80) {
            entity = kAsciiEntities[c].units;
            e = kAsciiEntities[c].length;
        } else if (char const* name = WideEntityName(c)) {
            e = 0;
            named[e++] = u'&';
            for (char const* p = name; *p; ++p) named[e++] = static_cast<char16_t>(*p);
            named[e++] = u';';
            entity = named;
        } else {
            return true;
        }
        int32_t const kept = i - run;
        if (end - at < kept + e) return false;
        CopyUnits(at, s + run, kept);
        at += kept;
        run = i + 1;
        if (c < 0x80 && end - at >= 8)
            std::memcpy(at, entity, 8 * sizeof(UChar));
        else
            std::memcpy(at, entity, static_cast<std::size_t>(e) * sizeof(UChar));
        at += e;
        return true;
    });
    if (!fits || end - at < n - run) return -1;
    CopyUnits(at, s + run, n - run);
    at += n - run;
    return static_cast<int32_t>(at - to);
}

// Calls f.template operator()<kBreaks, kSmart>() for the run-time choice.
template <typename F>
decltype(auto) ForHTMLFlags(bool encodeLineBreaks, bool smart, F&& f) {
    if (encodeLineBreaks)
        return smart ? f.template operator()<true, true>() : f.template operator()<true, false>();
    return smart ? f.template operator()<false, true>() : f.template operator()<false, false>();
}

bool HTMLKeeps(icu::UnicodeString const& in, bool encodeLineBreaks, bool smart) {
    UChar const* s = in.getBuffer();
    int32_t const n = in.length();
    return ForHTMLFlags(encodeLineBreaks, smart, [&]<bool B, bool S>() { return HTMLKeepsT<B, S>(s, n); });
}

int32_t HTMLEncodedLength(UChar const* s, int32_t n, bool encodeLineBreaks, bool smart) {
    return ForHTMLFlags(encodeLineBreaks, smart,
                        [&]<bool B, bool S>() { return HTMLEncodedLengthT<B, S>(s, n); });
}

int32_t WriteHTML(UChar const* s, int32_t n, UChar* to, int32_t room, bool encodeLineBreaks, bool smart) {
    return ForHTMLFlags(encodeLineBreaks, smart,
                        [&]<bool B, bool S>() { return WriteHTMLT<B, S>(s, n, to, room); });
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

bool IsHTMLKind(opEncodingType kind) {
    return kind == encodeSmart || kind == encodeHTML;
}

}  // namespace

int32_t OPEncodedLength(opEncodingType kind, UChar const* in, int32_t n) {
    if (!OPWritesUnits(kind) || n < 0 || (n > 0 && !in)) return -1;
    return IsHTMLKind(kind) && n > 0 ? HTMLEncodedLength(in, n, false, kind == encodeSmart) : n;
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
