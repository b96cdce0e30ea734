/*
 * Transforms the first parameter of a tag call and hands the result back as the tag's value. The
 * text coders are small lambdas run by EncodeText, which fetches the parameter, lets the lambda
 * fill an output string and stores it through SetText. URL escaping, compression and SQL escaping
 * have their own paths, because they can take bytes or give bytes back. The functions hold no
 * state between calls and become reachable once Register has entered them in the tag table.
 */
#include "tags/string/EncodingTag.h"

#include <unicode/unistr.h>

#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "data/StorageManager.h"
#include "foundation/CharBuffer.h"
#include "text/OPCompress.h"
#include "text/OPEncoding.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kModule[] = "Encoding";
constexpr int kRegistrationFlags = 64;

OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

// The first parameter's value, or null when the call has none.
Variant* First(void* token) {
    int count = 0;
    Variant* first = nullptr;
    // The count is tested before the fetch, so index 0 is asked for only when a parameter exists.
    // A failed call ends the same way as an empty parameter list.
    if (orvik_getTagParamCount(token, &count) != 0 || count == 0 || orvik_getTagParam2(token, 0, &first) != 0)
        return nullptr;
    return first;
}

icu::UnicodeString TextOf(void* token, Variant* value) {
    // A null rendering becomes an empty text here, so the coders can take their input by reference
    // without a test of their own.
    icu::UnicodeString const* text = value->GetStringT(StateOf(token));
    return text ? *text : icu::UnicodeString();
}

// The result becomes the text as it is (no normalisation).
int SetText(void* token, icu::UnicodeString const& text) {
    Variant* result = nullptr;
    if (int const rc = orvik_getTagReturnValue(token, &result); rc != 0) return rc;
    result->SetString(text.getBuffer(), text.length());
    return 0;
}

// Runs `encode(in, out)` on the first parameter. Without a parameter it returns 0 and leaves the
// tag's return value untouched, whereas an empty parameter still goes through `encode` and sets a
// value.
template <typename Encode>
int EncodeText(void* token, Encode&& encode) {
    Variant* first = First(token);
    if (!first) return 0;
    icu::UnicodeString out;
    encode(TextOf(token, first), out);
    return SetText(token, out);
}

int encode_breaks(void* token, int) {
    return EncodeText(token, [](icu::UnicodeString const& in, icu::UnicodeString& out) {
        OPEncodeHTML(in, out, false, false);
        // Breaks come after the entities. In the other order the angle brackets of the inserted
        // <br> would be escaped along with the text.
        OPEncodeBreaks(out);
    });
}

int encode_html(void* token, int) {
    return EncodeText(token, [](icu::UnicodeString const& in, icu::UnicodeString& out) {
        OPEncodeHTML(in, out, false, false);
    });
}

int decode_html(void* token, int) {
    return EncodeText(token,
                      [](icu::UnicodeString const& in, icu::UnicodeString& out) { OPDecodeHTML(in, out); });
}

int encode_smart(void* token, int) {
    return EncodeText(token, [](icu::UnicodeString const& in, icu::UnicodeString& out) {
        OPEncodeHTML(in, out, false, true);
    });
}

int encode_xml(void* token, int) {
    return EncodeText(token,
                      [](icu::UnicodeString const& in, icu::UnicodeString& out) { OPEncodeXML(in, out); });
}

int decode_url(void* token, int) {
    return EncodeText(token, [](icu::UnicodeString const& in, icu::UnicodeString& out) {
        OPDecodeURL(in, out);
        // Normalising has to follow the decoding, since an escape can yield a character that
        // combines with its neighbour.
        OPNormalizeString(out);
    });
}

// Text is escaped as its UTF-8; a bytes value's own bytes are escaped as they are.
int EncodeURL(void* token, bool strict) {
    Variant* first = First(token);
    if (!first) return 0;
    if (bytes_isBytes(first)) {
        CharBuffer const* bytes = bytes_getCharBuffer(StateOf(token), first);
        // The escaping below rewrites its buffer in place, so it works on a copy and the caller's
        // value stays as it was.
        CharBuffer copy;
        if (bytes && bytes->Length() > 0)
            copy.Append(bytes->Data(), static_cast<unsigned int>(bytes->Length()));
        if (strict)
            copy.EncodeURL();
        else
            copy.EncodeShittyURL();
        // The invariant conversion uses no charset converter and is meant for plain ASCII, so it
        // relies on the escaping having replaced the other bytes.
        return SetText(token, icu::UnicodeString(copy.Data() ? copy.Data() : "", copy.Length(),
                                                 icu::UnicodeString::kInvariant));
    }
    icu::UnicodeString out;
    OPEncodeURL(TextOf(token, first), out, strict);
    return SetText(token, out);
}

int encode_url(void* token, int) {
    return EncodeURL(token, false);
}

int encode_stricturl(void* token, int) {
    return EncodeURL(token, true);
}

// A block that fails to frame or unframe comes back as it was given.
int encode_compress(void* token, int) {
    Variant* first = First(token);
    if (!first) return 0;
    orvik_value_t record{};
    if (int const rc = orvik_typeGetString(token, first, &record); rc != 0) return rc;
    CharBuffer block(record.name ? record.name : "", record.name ? static_cast<int>(record.nameSize) : 0);
    // Rewrites `block` in place, so its data and length must be read again afterwards, as the next
    // line does.
    Compress(block);
    return orvik_outputTagBytes(token, block.Data() ? block.Data() : "", block.Length());
}

int encode_decompress(void* token, int) {
    Variant* first = First(token);
    if (!first) return 0;
    orvik_value_t record{};
    // The conversion is named "BINARY" because compressed data is not text in a character set.
    if (int const rc = orvik_typeGetStringConv(token, first, &record, "BINARY"); rc != 0) return rc;
    CharBuffer block(record.name ? record.name : "", record.name ? static_cast<int>(record.nameSize) : 0);
    Uncompress(block);
    return orvik_outputTagBytes(token, block.Data() ? block.Data() : "", block.Length());
}

int encode_sql(void* token, int) {
    if (!First(token)) return 0;
    orvik_value_t record{};
    if (orvik_getTagParam(token, 0, &record) != 0) return 0;
    int length = record.name ? static_cast<int>(record.nameSize) : 0;
    // Escaping can turn each byte into two, and one more is needed for a closing zero: 5 input
    // bytes get room for 11, and empty input gets 1.
    std::vector<char> escaped(2 * static_cast<std::size_t>(length) + 1);
    // `length` goes in as the size of the input and comes back as the size of the escaped data,
    // which both returns below depend on.
    StorageManager::Instance()->EncodeData(record.name ? record.name : "", escaped.data(), &length);
    if (record.type == ORVIK_TYPE_BLOB) return orvik_outputTagBytes(token, escaped.data(), length);
    return SetText(token, icu::UnicodeString::fromUTF8(icu::StringPiece(escaped.data(), length)));
}

}  // namespace

// Two functions serve two names each: encode_breaks also answers to encode_break, and decode_html
// also answers to decode_xml. A change to either shows under both names.
void EncodingTag::Register(TagRegistry*) {
    struct Row {
        char const* name;
        orvik_tag_func_t function;
        char const* description;
    };
    static constexpr char kBreaks[] =
        "Encodes standard HTML entities in addition to converting carriage returns and line feeds to <br>.";
    static constexpr Row kRows[] = {
        {"encode_breaks", &encode_breaks, kBreaks},
        {"encode_break", &encode_breaks, kBreaks},
        {"encode_html", &encode_html, "Encodes standard HTML entities."},
        {"decode_html", &decode_html, "Decodes and replaces HTML entities."},
        {"encode_smart", &encode_smart, "Encodes standard HTML entities except <, >, \" and &."},
        {"encode_xml", &encode_xml, "Encodes standard XML entities."},
        {"decode_xml", &decode_html, "Decodes standard XML entities."},
        {"encode_url", &encode_url, "Encodes exceptional URL characters."},
        {"decode_url", &decode_url, "Decodes URL characters."},
        {"encode_stricturl", &encode_stricturl, "Encodes exceptional URL characters including &, / and +."},
        {"compress", &encode_compress, "Zlib compress binary."},
        {"decompress", &encode_decompress, "Zlib decompress binary."},
        {"encode_sql", &encode_sql, "Encodes data according to MySQL rules."},
    };
    for (Row const& row : kRows)
        orvik_registerTagModule(kModule, row.name, row.function, kRegistrationFlags, row.description);
}

}  // namespace orvik
