// Values to bytes for a data source and bytes from a data source to values, through the text
// library's converters or a site's converter tags.
#include "capi/orvik_conversion.h"

#include <strings.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "capi/orvik_value.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "records/DataSourceRec.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/SessionInfo.h"
#include "text/OPEncoding.h"
#include "text/WidenBytes.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr unsigned kBlobType = 0x626C6F62;  // 'blob'
constexpr unsigned kPictType = 0x50494354;  // 'PICT'
constexpr char kLatin1[] = "ISO-8859-1";
constexpr char16_t kExternalConverters[] = u"__external_converters__";
constexpr char16_t kInternalConverters[] = u"__internal_converters__";

// The converters a thread has opened, by the name asked for; closed when the thread ends. Opening
// one is far dearer than a conversion, and rows convert every value.
class ConverterCache {
public:
    ~ConverterCache() {
        for (auto& entry : fEntries)
            if (entry.second) ucnv_close(entry.second);
    }
    // Null when the library knows no converter of the name.
    UConverter* Get(char const* name) {
        for (auto& entry : fEntries)
            if (entry.first == name) return entry.second;
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(name, &status);
        if (U_FAILURE(status)) converter = nullptr;
        // A few names serve a thread; the list stays short.
        if (fEntries.size() >= 16) {
            if (fEntries.front().second) ucnv_close(fEntries.front().second);
            fEntries.erase(fEntries.begin());
        }
        fEntries.emplace_back(name, converter);
        return converter;
    }

private:
    std::vector<std::pair<std::string, UConverter*>> fEntries;
};

UConverter* Converter(char const* name) {
    thread_local ConverterCache cache;
    UConverter* converter = cache.Get(name);
    if (converter) ucnv_reset(converter);
    return converter;  // the cache's; valid until the thread ends or opens sixteen other names
}

char const* ResolvedName(char const* charset) {
    if (!charset) return ucnv_getDefaultName();
    return *charset ? charset : kLatin1;
}

TextDecoding DecodingOfConverter(UConverter* converter) {
    if (!converter) return TextDecoding::kNone;
    switch (ucnv_getType(converter)) {
        case UCNV_LATIN_1:
            return TextDecoding::kLatin1;
        case UCNV_UTF8:
            return TextDecoding::kUTF8;
        default:
            return TextDecoding::kConverter;
    }
}

bool IsLatin1(UConverter* converter) {
    return ucnv_getType(converter) == UCNV_LATIN_1;
}

// The map found in the site context's variable `name`: the value after references, or the first
// map among its parents, kept whole by `held` while it is used. Null when the token has no request
// context or there is none.
Variant* ConverterTable(void* token, char16_t const* name, FoundVar* held) {
    SessionInfo* session = token ? static_cast<OPExecState*>(token)->session : nullptr;
    if (!session) return nullptr;
    SessionInfo* site = session;
    while (site->GetParent()) site = site->GetParent();
    *held = site->FindVarDeep(icu::UnicodeString(name));
    Variant* value = held->Get();
    for (Variant* v = value ? value->GetReferenceDeep() : nullptr; v; v = v->GetParent())
        if (v->type == kMapType) return v;
    return nullptr;
}

// The tag of the table's entry for the character set (letter case ignored), or null.
Variant* ConverterTag(Variant* table, char const* charset) {
    var_hash_map_t_* map = table ? table->GetMap() : nullptr;
    if (!map) return nullptr;
    auto found = map->find(icu::UnicodeString::fromUTF8(charset));
    return found == map->end() ? nullptr : found->second.Get();
}

// Runs a converter tag with the two parameters in a child state of the token; `result` receives
// what the tag returns.
void RunConverter(void* token, Variant* tag, Variant* first, char const* charset, Variant* result) {
    auto* state = static_cast<OPExecState*>(token);
    TExecState child(state);
    child.session = state->session;
    child.returnValue = result;
    var_ref_t_ params;
    params.Set(NewParamArray(&child), &child);
    var_list_t_* list = params->GetArray();
    list->push_back(&child, var_ref_t_(first));
    icu::UnicodeString const name = icu::UnicodeString::fromUTF8(charset);
    list->push_back(&child, var_ref_t_(Variant::_NewUChars(name.getBuffer(), name.length())));
    child.params = params.Get();
    try {
        OPInvokeInstance(&child, tag, false, 0);
    } catch (...) {
        // A failing converter gives what it left behind.
    }
    params.Remove(&child);
}

// Widens the bytes into `out` (room for `length` units) when that decoding makes each byte one unit
// of text (ISO-8859-1; UTF-8 all in ASCII), and answers whether it did; otherwise what the room holds
// is of no use.
bool WidenedBytes(TextDecoding decoding, char const* data, unsigned length, char16_t* out) {
    if (decoding == TextDecoding::kLatin1) {
        WidenBytes(data, length, out);
        return true;
    }
    return decoding == TextDecoding::kUTF8 && WidenASCII(data, length, out);
}

// The text decoded from the bytes (the converter reset first), normalised to NFC, appended to `out`.
void DecodeInto(std::u16string& out, char const* data, unsigned length, UConverter* converter) {
    // Every ISO-8859-1 text is in NFC already, and so is the ASCII a UTF-8 text of a database mostly
    // is: both widened unit by unit.
    if (TextDecoding const decoding = DecodingOfConverter(converter);
        decoding == TextDecoding::kLatin1 || decoding == TextDecoding::kUTF8) {
        std::size_t const at = out.size();
        out.resize(at + length);
        if (WidenedBytes(decoding, data, length, out.data() + at)) return;
        out.resize(at);
    }
    ucnv_reset(converter);
    icu::UnicodeString text;
    UErrorCode status = U_ZERO_ERROR;
    int32_t capacity = static_cast<int32_t>(length) + 1;
    UChar* units = text.getBuffer(capacity);
    int32_t n = ucnv_toUChars(converter, units, capacity, data, static_cast<int32_t>(length), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        text.releaseBuffer(0);
        capacity = n + 1;
        units = text.getBuffer(capacity);
        status = U_ZERO_ERROR;
        ucnv_reset(converter);
        n = ucnv_toUChars(converter, units, capacity, data, static_cast<int32_t>(length), &status);
    }
    text.releaseBuffer(U_SUCCESS(status) ? n : 0);
    OPNormalizeString(text);
    out.append(text.getBuffer(), static_cast<std::size_t>(text.length()));
}

// The same decoded into the value, through a buffer the thread keeps.
void Decode(Variant* value, char const* data, unsigned length, UConverter* converter) {
    thread_local std::u16string decoded;
    decoded.clear();
    DecodeInto(decoded, data, length, converter);
    value->SetString(decoded.data(), static_cast<int>(decoded.size()));
}

// The value made a bytes value holding the data; where the site has no bytes type, a string of one
// code point per byte, which keeps every byte.
void SetRaw(OPExecState* state, Variant* value, char const* data, unsigned length) {
    value->SetBytes(state, data, static_cast<int>(length));
    if (value->IsA(kBytesTypeName)) return;
    thread_local std::u16string widened;
    widened.resize(length);
    for (unsigned i = 0; i < length; ++i) widened[i] = static_cast<unsigned char>(data[i]);
    value->SetString(widened.data(), static_cast<int>(length));
}

// True when the converter takes every character of the text; its own substitution callback is put
// back afterwards, since the thread's cached converter serves every other conversion too.
bool Converts(UConverter* converter, UChar const* text, int32_t length) {
    if (length <= 0) return true;
    if (IsLatin1(converter)) {
        for (int32_t i = 0; i < length; ++i)
            if (text[i] > 0xFF) return false;
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    UConverterFromUCallback oldAction = nullptr;
    void const* oldContext = nullptr;
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, &oldAction, &oldContext, &status);
    if (U_FAILURE(status)) return true;
    ucnv_reset(converter);
    ucnv_fromUChars(converter, nullptr, 0, text, length, &status);
    bool const fits =
        status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status) || status == U_STRING_NOT_TERMINATED_WARNING;
    UErrorCode restore = U_ZERO_ERROR;
    ucnv_setFromUCallBack(converter, oldAction, oldContext, nullptr, nullptr, &restore);
    ucnv_reset(converter);
    return fits;
}

}  // namespace

bool TextFits(void* token, Variant* value, char const* charset) {
    if (!value) return true;
    auto* state = static_cast<OPExecState*>(token);
    if (bytes_getCharBuffer(state, value)) return true;
    UConverter* converter = Converter(ResolvedName(charset));
    if (!converter) return true;
    icu::UnicodeString const* text = value->GetStringT(state);
    return !text || Converts(converter, text->getBuffer(), text->length());
}

bool TextFits(char const* utf8, int length, char const* charset) {
    UConverter* converter = Converter(ResolvedName(charset));
    if (!converter || length <= 0) return true;
    icu::UnicodeString const text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8, length));
    return Converts(converter, text.getBuffer(), text.length());
}

int RefuseMisfit(SessionInfo* session, icu::UnicodeString const& what, char16_t const* where,
                 char const* charset) {
    icu::UnicodeString message = what;
    message += u" cannot be held in ";
    message += where;
    message += icu::UnicodeString::fromUTF8(charset ? charset : "");
    message += u".";
    if (!session) return kErrDataSource;
    session->SetResultCode(kErrDataSource);
    session->SetResultMessage(message.getTerminatedBuffer());
    std::string text;
    message.toUTF8String(text);
    auto name = [](CharBuffer const& t) { return t.Data() ? t.Data() : ""; };
    osLogMessage(1, "%s (database %s, table %s)", text.c_str(), name(SessionDatabaseRec(session)->fName),
                 name(SessionTableRec(session)->fName));
    return kErrDataSource;
}

bool IsUTF8Charset(char const* charset) {
    UConverter* converter = Converter(ResolvedName(charset));
    return converter && ucnv_getType(converter) == UCNV_UTF8;
}

char* handleExternalConversion(void* token, Variant* value, char const* charset, unsigned int* length,
                               bool* owned) {
    if (!value || !length || !owned) return nullptr;
    auto* state = static_cast<OPExecState*>(token);
    if (CharBuffer* bytes = bytes_getCharBuffer(state, value)) {
        // A bytes value goes as it is, whatever the character set: its own buffer, not copied.
        *owned = false;
        *length = static_cast<unsigned int>(bytes->Length());
        return bytes->Data() ? bytes->Data() : const_cast<char*>("");
    }
    char const* name = ResolvedName(charset);
    if (UConverter* converter = Converter(name)) {
        *owned = true;
        icu::UnicodeString const* text = value->GetStringT(static_cast<OPExecState*>(token));
        if (!text || text->isEmpty()) {
            *length = 0;
            return new char[1]{0};
        }
        UErrorCode status = U_ZERO_ERROR;
        int32_t const needed =
            ucnv_fromUChars(converter, nullptr, 0, text->getBuffer(), text->length(), &status);
        auto block = std::make_unique<char[]>(static_cast<std::size_t>(needed) + 1);
        status = U_ZERO_ERROR;
        ucnv_reset(converter);
        ucnv_fromUChars(converter, block.get(), needed + 1, text->getBuffer(), text->length(), &status);
        block[static_cast<std::size_t>(needed)] = 0;
        *length = static_cast<unsigned int>(needed);
        return block.release();
    }
    if (!token) {
        *length = 0;
        return nullptr;
    }
    FoundVar table;
    Variant* tag = ConverterTag(ConverterTable(token, kExternalConverters, &table), name);
    if (!tag) return nullptr;
    var_ref_t_ result(NewVariant(state));
    RunConverter(token, tag, value, name, result.Get());
    // Only bytes count as the converter's answer: copied with the NUL after them.
    CharBuffer const* bytes = bytes_getCharBuffer(state, result.Get());
    char* block = nullptr;
    if (bytes) {
        unsigned int const n = static_cast<unsigned int>(bytes->Length());
        block = new char[n + 1];
        if (n > 0) std::memcpy(block, bytes->Data(), n);
        block[n] = 0;
        *length = n;
        *owned = true;
    }
    result.Remove(state);
    return block;
}

bool KeepsBytes(unsigned type) {
    return type == kBlobType || type == kPictType;
}

TextDecoding DecodingOf(char const* charset) {
    return DecodingOfConverter(Converter(ResolvedName(charset)));
}

InboundConverter::InboundConverter(void* token, char const* charset)
    : fToken(token), fName(ResolvedName(charset)), fConverter(Converter(fName)) {}

Variant* InboundConverter::operator()(char const* data, unsigned int length, unsigned int type) {
    auto* state = static_cast<OPExecState*>(fToken);
    Variant* value = NewVariant(state);
    if (!data) return value;
    if (KeepsBytes(type)) {
        SetRaw(state, value, data, length);
        return value;
    }
    if (fConverter) {
        Decode(value, data, length, fConverter);
        return value;
    }
    FoundVar table;
    Variant* tag = ConverterTag(ConverterTable(fToken, kInternalConverters, &table), fName);
    if (!tag) return value;
    var_ref_t_ bytes(NewVariant(state));
    SetRaw(state, bytes.Get(), data, length);
    RunConverter(fToken, tag, bytes.Get(), fName, value);
    bytes.Remove(state);
    return value;
}

bool InboundConverter::GivesText(unsigned int type) const {
    return fConverter && !KeepsBytes(type);
}

void InboundConverter::AppendText(char const* data, unsigned int length, std::u16string& out) {
    if (!fConverter || !data) return;
    DecodeInto(out, data, length, fConverter);
}

Variant* handleInternalConversion(void* token, char const* data, unsigned int length, char const* charset,
                                  unsigned int type) {
    InboundConverter convert(token, charset);
    return convert(data, length, type);
}

extern "C" {

int orvik_handleExternalConversion(void* token, Variant* value, char const* charset, orvik_value_t* record) {
    if (!token || !record) return kErrInvalidParam;
    try {
        record->nameSize = 0;
        bool owned = false;
        unsigned int length = 0;
        char* bytes = handleExternalConversion(token, value, charset, &length, &owned);
        record->name = bytes;
        record->nameSize = bytes ? length : 0;
        record->data = nullptr;
        record->dataSize = 0;
        if (bytes && owned) return orvik_handOutValue(token, record);
        return 0;
    } catch (...) {
        return kErrInvalidParam;
    }
}

int orvik_handleInternalConversion(void* token, char const* data, int length, char const* charset,
                                   unsigned type, Variant** out) {
    if (!token || !out) return kErrInvalidParam;
    try {
        *out = handleInternalConversion(token, data, length < 0 ? 0u : static_cast<unsigned>(length), charset,
                                        type);
        static_cast<OPExecState*>(token)->KeepValue(*out);
        return 0;
    } catch (...) {
        return kErrInvalidParam;
    }
}

}  // extern "C"

}  // namespace orvik
