// The running tag's name and parameters as records, request and server values, and output appended
// to the tag's result.
#include "capi/orvik_params.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "capi/orvik_bytes.h"
#include "capi/orvik_internal.h"
#include "capi/orvik_support.h"
#include "foundation/CharBuffer.h"
#include "records/WebInputParams.h"
#include "runtime/SessionInfo.h"
#include "text/WidenBytes.h"
#include "value/var_ref_t_.h"

namespace orvik {

using capi::Guard;
using capi::StateOf;
using capi::Target;

namespace {

std::atomic<OrvikParamQuery> gOrvikParamQuery{nullptr};

constexpr std::size_t kShortText = 256;

// A named answer (a new buffer, or null) into the record's data, handed out; an empty answer is none.
int AnswerInto(OPExecState* state, orvik_value_t* record, CharBuffer* answer) {
    std::unique_ptr<CharBuffer> owned(answer);
    if (!owned || owned->Length() <= 0) return 0;
    return capi::HandOut(state, record, nullptr, 0, owned->Data(),
                         static_cast<std::uint32_t>(owned->Length()), kStringType);
}

// The rendering of a parameter value into a handed-out record, in name and data: the raw bytes of a
// bytes value with type 'blob', else its UTF-8 text with the value's type code.
int Render(OPExecState* state, Variant* value, orvik_value_t* record) {
    Variant* target = Target(value);
    if (bytes_isBytes(target)) {
        // The raw bytes, copied once for name and data.
        CharBuffer const* bytes = bytes_getCharBuffer(state, target);
        char const* data = bytes && bytes->Data() ? bytes->Data() : "";
        auto const size = static_cast<std::uint32_t>(bytes ? bytes->Length() : 0);
        return capi::HandOut(state, record, data, size, data, size, ORVIK_TYPE_BLOB);
    }
    return capi::HandOutText(state, record, *target->GetStringT(state), true, target->type);
}

int RenderW(OPExecState* state, Variant* value, orvik_value_w_t* record, bool both) {
    Variant* target = Target(value);
    std::uint32_t length = 0;
    UChar const* text = capi::TerminatedText(state, target, &length);
    record->name = capi::AsUnits(text);
    record->nameSize = length;
    record->data = both ? record->name : nullptr;
    record->dataSize = both ? length : 0;
    record->type = target->type;
    return 0;
}

// A pair parameter's two parts (the second made on first use).
Variant* PairPart(OPExecState* state, Variant* pair, bool second) {
    auto* parts = static_cast<var_pair_t_*>(pair->value.payload);
    if (!parts) return nullptr;
    return (second ? parts->second : parts->first).AssureVar(state);
}

int GetParam(OPExecState* state, unsigned index, orvik_value_t* record) {
    capi::Params params(state);
    if (!params.Present()) return kErrInvalidParam;
    if (!params.IsArray()) {
        if (index != 0) return kErrInvalidParam;
        return Render(state, params.Value(), record);
    }
    Variant* element = params.At(index);
    if (!element) return kErrInvalidParam;
    element = Target(element);
    if (element->type == kPairType) {
        orvik_value_t second{};
        Variant* secondPart = Target(PairPart(state, element, true));
        if (int const rc = Render(state, PairPart(state, element, false), record); rc != 0) return rc;
        if (int const rc = Render(state, secondPart, &second); rc != 0) return rc;
        record->data = second.name;
        record->dataSize = second.nameSize;
        record->type = second.type;
        return 0;
    }
    if (int const rc = Render(state, element, record); rc != 0) return rc;
    record->data = nullptr;
    record->dataSize = 0;
    return 0;
}

int GetParamW(OPExecState* state, unsigned index, orvik_value_w_t* record) {
    capi::Params params(state);
    if (!params.Present()) return kErrInvalidParam;
    if (!params.IsArray()) {
        if (index != 0) return kErrInvalidParam;
        return RenderW(state, params.Value(), record, true);
    }
    Variant* element = params.At(index);
    if (!element) return kErrInvalidParam;
    element = Target(element);
    if (element->type == kPairType) {
        orvik_value_w_t second{};
        RenderW(state, PairPart(state, element, false), record, false);
        RenderW(state, PairPart(state, element, true), &second, false);
        record->data = second.name;
        record->dataSize = second.nameSize;
        record->type = second.type;
        return 0;
    }
    return RenderW(state, element, record, false);
}

// How a parameter's text (n units) compares with a keyword name (UTF-8) where both are ASCII: letters
// without case, walked together until they differ or one ends. Before the first unit beyond ASCII in either,
// the fold maps each unit to one, so a difference there, or one ending while the other goes on in
// ASCII, rules a match out; a unit beyond ASCII met first leaves it to the fold.
enum class AsciiMatch { kNo, kYes, kFold };
AsciiMatch CompareAscii(UChar const* units, std::int32_t n, char const* name) {
    for (std::int32_t i = 0; i < n; ++i) {
        unsigned a = units[i];
        unsigned b = static_cast<unsigned char>(name[i]);
        if (a == b) {
            // The name ends while the text goes on, or a unit beyond ASCII equals a byte of the name's
            // UTF-8 and may still be another letter: one test of the byte finds both.
            if (b - 1 >= 0x7F) return b == 0 ? AsciiMatch::kNo : AsciiMatch::kFold;
            continue;
        }
        if ((a | b) >= 0x80) return AsciiMatch::kFold;
        if (a - 'A' < 26) a += 'a' - 'A';
        if (b - 'A' < 26) b += 'a' - 'A';
        if (a != b) return AsciiMatch::kNo;  // also where the name ends first
    }
    unsigned const b = static_cast<unsigned char>(name[n]);
    return b == 0 ? AsciiMatch::kYes : b < 0x80 ? AsciiMatch::kNo : AsciiMatch::kFold;
}

// The first parameter matching the keyword, or null; `single` tells that it is the only, non-array
// parameter.
Variant* FindParam(OPExecState* state, capi::Keyword const& name, bool* single) {
    capi::Params params(state);
    *single = !params.IsArray();
    unsigned int const count = params.Count();
    for (unsigned int i = 0; i < count; ++i)
        if (Variant* p = params.At(i); capi::MatchesKeyword(state, p, name)) return p;
    return nullptr;
}

int IsDefined(void* token, capi::Keyword const& name) {
    OPExecState* state = StateOf(token);
    if (!state->params) return kErrInvalidParam;
    bool single = false;
    return FindParam(state, name, &single) ? 0 : kErrInvalidParam;
}

// Appends n UTF-16 units to the result, made a string first.
int AppendUnits(OPExecState* state, Variant* result, UChar const* units, int32_t n) {
    result->SetType(kStringType, state);
    // A string not shared with other threads is its own text: taken without the general look-up,
    // which would find the same text under the value's lock.
    unsigned int const f = result->flags.load();
    icu::UnicodeString* own = result->type == kStringType && result->text && !(f & kVarFrozenValue)
                                  ? result->text
                                  : result->GetStringTNC(state);
    // A frozen result was refused (and reported); its text is not ours to change.
    if (result->flags.load() & kVarFrozenValue) return 0;
    own->append(units, 0, n);
    return 0;
}

int AppendText(OPExecState* state, Variant* result, icu::UnicodeString const& text) {
    return AppendUnits(state, result, text.getBuffer(), text.length());
}

}  // namespace

extern "C" {

int orvik_getRequestParam(void* token, uint32_t keyword, orvik_value_t* value) {
    SessionInfo* session = capi::SessionOf(token);
    if (!session || !value) return kErrInvalidParam;
    return Guard([&]() -> int {
        std::string name;
        bool const named = value->name != nullptr;
        if (named) name.assign(value->name, value->nameSize);
        value->name = nullptr;
        value->data = nullptr;
        value->nameSize = 0;
        value->dataSize = 0;
        Variant* set = session->GetInputParams(nullptr);
        WebInputParams const* params = set ? static_cast<Variant const*>(set)->GetDBInput() : nullptr;
        if (!params) return 0;
        CharBuffer* answer =
            params->GetNamedParam(static_cast<RequestParamKeyword>(keyword), named ? name.data() : nullptr);
        return AnswerInto(StateOf(token), value, answer);
    });
}

int orvik_getOrvikParam(void* token, uint32_t keyword, orvik_value_t* value) {
    if (!token || !value) return kErrInvalidParam;
    return Guard([&]() -> int {
        value->name = nullptr;
        value->data = nullptr;
        value->nameSize = 0;
        value->dataSize = 0;
        OrvikParamQuery query = gOrvikParamQuery.load();
        return query ? AnswerInto(StateOf(token), value, query(keyword)) : 0;
    });
}

int orvik_getTagName(void* token, orvik_value_t* value) {
    if (!token || !value || !StateOf(token)->name.load()) return kErrInvalidParam;
    return Guard([&]() -> int {
        return capi::HandOutText(StateOf(token), value, icu::UnicodeString(StateOf(token)->name.load()), true,
                                 kStringType);
    });
}

int orvik_getTagNameW(void* token, orvik_value_w_t* value) {
    if (!token || !value || !StateOf(token)->name.load()) return kErrInvalidParam;
    return Guard([&]() -> int {
        UChar const* name = StateOf(token)->name.load();
        icu::UnicodeString const text(name);
        auto const length = static_cast<std::uint32_t>(text.length());
        return capi::HandOutW(StateOf(token), value, text.getBuffer(), length, text.getBuffer(), length,
                              kStringType);
    });
}

int orvik_getTagParamCount(void* token, int* count) {
    if (!token || !count) return kErrInvalidParam;
    return Guard([&]() -> int {
        *count = static_cast<int>(capi::Params(StateOf(token)).Count());
        return 0;
    });
}

int orvik_getTagParam(void* token, unsigned index, orvik_value_t* value) {
    if (!token || !value) return kErrInvalidParam;
    return Guard([&]() -> int { return GetParam(StateOf(token), index, value); });
}

int orvik_getTagParamW(void* token, unsigned index, orvik_value_w_t* value) {
    if (!token || !value) return kErrInvalidParam;
    return Guard([&]() -> int { return GetParamW(StateOf(token), index, value); });
}

int orvik_tagParamIsDefined(void* token, char const* name) {
    if (!token || !name) return kErrInvalidParam;
    return Guard([&]() -> int { return IsDefined(token, capi::Keyword(name)); });
}

int orvik_tagParamIsDefinedW(void* token, unsigned short const* name) {
    if (!token || !name) return kErrInvalidParam;
    return Guard([&]() -> int { return IsDefined(token, capi::Keyword(capi::FromUTF16(name))); });
}

int orvik_findTagParam(void* token, char const* name, orvik_value_t* value) {
    if (!token || !name || !value || !StateOf(token)->params) return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        bool single = false;
        Variant* found = FindParam(state, capi::Keyword(name), &single);
        if (!found) return kErrInvalidParam;
        if (single) return Render(state, found, value);
        found = Target(found);
        std::uint32_t const size = static_cast<std::uint32_t>(std::strlen(name));
        if (found->type != kPairType) return capi::HandOut(state, value, name, size, nullptr, 0, kStringType);
        Variant* second = Target(PairPart(state, found, true));
        return capi::HandOutNamed(state, value, name, size, *second->GetStringT(state), second->type);
    });
}

int orvik_findTagParamW(void* token, unsigned short const* name, orvik_value_w_t* value) {
    if (!token || !name || !value || !StateOf(token)->params) return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        icu::UnicodeString const keyword = capi::FromUTF16(name);
        bool single = false;
        Variant* found = FindParam(state, capi::Keyword(keyword), &single);
        if (!found) return kErrInvalidParam;
        if (single) return RenderW(state, found, value, true);
        found = Target(found);
        auto const size = static_cast<std::uint32_t>(keyword.length());
        if (found->type != kPairType)
            return capi::HandOutW(state, value, keyword.getBuffer(), size, nullptr, 0, kStringType);
        Variant* second = Target(PairPart(state, found, true));
        icu::UnicodeString const text(*second->GetStringT(state));
        return capi::HandOutW(state, value, keyword.getBuffer(), size, text.getBuffer(),
                              static_cast<std::uint32_t>(text.length()), second->type);
    });
}

int orvik_outputTagData(void* token, char const* text) {
    if (!token || !text || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        // A short ASCII text widens on the stack as it is measured.
        UChar units[kShortText];
        std::size_t size = 0;
        unsigned all = 0;
        for (; size < kShortText && text[size]; ++size) {
            units[size] = static_cast<unsigned char>(text[size]);
            all |= units[size];
        }
        if (size < kShortText && all < 0x80)
            return AppendUnits(StateOf(token), StateOf(token)->returnValue, units,
                               static_cast<int32_t>(size));
        return AppendText(StateOf(token), StateOf(token)->returnValue, capi::FromUTF8(text));
    });
}

int orvik_outputTagBytes(void* token, char const* bytes, int length) {
    if (!token || !bytes || length < 0 || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        Variant* result = state->returnValue;
        if (!bytes_isBytes(result)) result->SetType(state, kBytesTypeName, 0);
        CharBuffer* buffer = bytes_getCharBuffer(state, result);
        if (!buffer) return kErrInvalidParam;
        if (length > 0) buffer->Append(bytes, static_cast<unsigned int>(length));
        return 0;
    });
}

int orvik_outputTagData2(void* token, char const* bytes, int length) {
    return orvik_outputTagBytes(token, bytes, length);
}

int orvik_outputTagData2W(void* token, unsigned short const* text, int length) {
    if (!token || !text || length < -1 || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        return AppendText(StateOf(token), StateOf(token)->returnValue, capi::FromUTF16(text, length));
    });
}

int orvik_outputTagDataF(void* token, char const* format, ...) {
    if (!token || !format || !capi::SessionOf(token)) return kErrInvalidParam;
    va_list arguments;
    va_start(arguments, format);
    int const rc = orvik_outputTagDataFV(token, format, arguments);
    va_end(arguments);
    return rc;
}

}  // extern "C"

void orvik_SetOrvikParamQuery(OrvikParamQuery query) {
    gOrvikParamQuery.store(query);
}

int orvik_outputTagText(void* token, char const* text, std::size_t length) {
    if (!token || !text || !StateOf(token)->returnValue) return kErrInvalidParam;
    return Guard([&]() -> int {
        // A NUL ends the text, as it ends orvik_outputTagData's.
        std::size_t const size = strnlen(text, length);
        if (size < kShortText) {
            UChar units[kShortText];
            if (WidenASCII(text, size, units))
                return AppendUnits(StateOf(token), StateOf(token)->returnValue, units,
                                   static_cast<int32_t>(size));
        }
        return AppendText(StateOf(token), StateOf(token)->returnValue,
                          capi::FromUTF8(text, static_cast<int>(size)));
    });
}

int orvik_findTagParams(void* token, orvik_keyword_t* keywords, int count, unsigned first) {
    if (!token || !keywords || count < 0 || count > kMaxKeywords || !StateOf(token)->params)
        return kErrInvalidParam;
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        for (int k = 0; k < count; ++k) {
            orvik_keyword_t& keyword = keywords[k];
            keyword.found = keyword.hasValue = false;
            keyword.data = nullptr;
            keyword.dataSize = 0;
        }
        capi::Params params(state);
        bool const single = !params.IsArray();
        unsigned int const total = params.Count();
        int left = count;
        for (unsigned int i = first; i < total && left > 0; ++i) {
            Variant* p = params.At(i);
            if (!p) continue;
            // The parameter's name is read once for all the keywords; only a text beyond ASCII, in it or
            // in a name, takes the fold.
            icu::UnicodeString const* text = capi::KeywordText(state, p);
            UChar const* units = text ? text->getBuffer() : nullptr;
            std::int32_t n = text ? text->length() : 0;
            for (int k = 0; k < count; ++k) {
                orvik_keyword_t& keyword = keywords[k];
                if (keyword.found) continue;
                char const* name = keyword.name ? keyword.name : "";
                bool matches;
                if (!text) {
                    matches = capi::MatchesKeyword(state, p, capi::Keyword(name));
                } else {
                    AsciiMatch const ascii =
                        units || n == 0 ? CompareAscii(units, n, name) : AsciiMatch::kFold;
                    matches = ascii == AsciiMatch::kYes ||
                              (ascii == AsciiMatch::kFold && capi::Keyword(name).Matches(*text));
                }
                if (!matches) continue;
                keyword.found = true;
                --left;
                Variant* found = Target(p);
                Variant* value = single                     ? found
                                 : found->type == kPairType ? Target(PairPart(state, found, true))
                                                            : nullptr;
                if (!value) continue;
                keyword.hasValue = true;
                keyword.data = capi::AsUnits(capi::TerminatedText(state, value, &keyword.dataSize));
                // The only parameter is its own name: its text is read again once it is terminated.
                if (value == found) {
                    text = capi::KeywordText(state, p);
                    units = text ? text->getBuffer() : nullptr;
                    n = text ? text->length() : 0;
                }
            }
        }
        return 0;
    });
}

int orvik_getTagParam3(void* token, int index, Variant** out) {
    if (!token || !out || !StateOf(token)->params) return kErrInvalidParam;
    return Guard([&]() -> int {
        capi::Params params(StateOf(token));
        auto const i = static_cast<unsigned int>(index);
        if (params.IsArray() && i < params.Count()) {
            *out = params.At(i);
            return 0;
        }
        if (index != 0) return kErrInvalidParam;
        *out = params.Value();
        return 0;
    });
}

int orvik_getTagEncoding(void*, opEncodingType*) {
    return kErrInvalidParam;
}

int orvik_outputTagDataFV(void* token, char const* format, va_list arguments) {
    if (!token || !format || !StateOf(token)->returnValue) return kErrInvalidParam;
    va_list measure;
    va_copy(measure, arguments);
    int const length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return kErrInvalidParam;
    if (length == 0) return 0;
    std::unique_ptr<char[]> text(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (!text) return kErrOutOfMemory;
    std::vsnprintf(text.get(), static_cast<std::size_t>(length) + 1, format, arguments);
    return Guard([&]() -> int {
        OPExecState* state = StateOf(token);
        return AppendText(state, Target(state->returnValue), capi::FromUTF8(text.get(), length));
    });
}

}  // namespace orvik
