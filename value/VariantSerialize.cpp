// The XML writer of values.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>

#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "text/OPEncoding.h"
#include "value/HandlerRec.h"
#include "value/Prototypes.h"
#include "value/SharedMap.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantXML.h"
#include "value/WalkGuard.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr UChar kOnSerializeName[] = u"onSerialize";

// The byte count is handed over with the bytes, so the text's length is not taken from a
// terminator. Empty text returns before the temporary string is made.
void AppendUtf8(CharBuffer& out, icu::UnicodeString const& text) {
    if (text.isEmpty()) return;
    std::string bytes;
    text.toUTF8String(bytes);
    out.Append(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

void AppendEscaped(CharBuffer& out, icu::UnicodeString const& text) {
    icu::UnicodeString escaped;
    OPEncodeXML(text, escaped);
    AppendUtf8(out, escaped);
}

// Names written into attributes and type names: markup characters would make the text unreadable, so
// they are escaped like any other text; ordinary names come out unchanged.
void AppendName(CharBuffer& out, icu::UnicodeString const& name) {
    AppendEscaped(out, name);
}

// The significant digits of a number's text: leading and trailing zeros, sign, point and exponent
// left out.
std::size_t SignificantDigits(char const* text, std::size_t length) {
    // The text "0.000120" gives 2: `first` stops at the 1, `last` at the 2, and the zeros outside
    // them are not counted. Zeros between two other digits do count, so "100.5" gives 4. The scan
    // ends at an exponent, so "1e-07" gives 1, and text with no digit from 1 to 9 gives 0.
    std::size_t first = std::string::npos, last = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char const c = text[i];
        if (c == 'e' || c == 'E') break;
        if (c < '1' || c > '9') continue;
        if (first == std::string::npos) first = i;
        last = i;
    }
    if (first == std::string::npos) return 0;
    std::size_t count = 0;
    for (std::size_t i = first; i <= last; ++i)
        if (text[i] >= '0' && text[i] <= '9') ++count;
    return count;
}

// "%f" without its trailing zeros (2 gives 2.0) wherever that reads back to the same number in no
// more digits than needed; otherwise the shortest text that reads back to it (1e-07, 1e+300).
void AppendDecimal(CharBuffer& out, double d) {
    // The longest finite double takes 317 characters in "%f" (sign, 309 digits, point, 6
    // decimals), so the text and its terminator fit.
    char buffer[400];
    int n = std::snprintf(buffer, sizeof buffer, "%f", d);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof buffer)) n = static_cast<int>(sizeof buffer) - 1;
    while (n > 1 && buffer[n - 1] == '0' && buffer[n - 2] != '.') --n;
    // The loop above only moved the end back, stopping at the zero right after the point. The
    // strtod call below reads up to a terminator, so one must stand at the new end.
    buffer[n] = '\0';
    // Infinities and NaN have no shorter form to weigh against, so they go out as the text
    // snprintf gave them.
    if (std::isfinite(d)) {
        char shortest[32];
        auto const result = std::to_chars(shortest, shortest + sizeof shortest, d);
        if (result.ec == std::errc()) {
            std::size_t const length = static_cast<std::size_t>(result.ptr - shortest);
            // Both tests are needed. For 1e-07 the trimmed text is "0.0", which reads back as 0,
            // so the first fails. For 1e+300 the long text reads back exactly but has far more
            // significant digits than the single one of "1e+300", so the second fails. For 0.1 the
            // text "0.1" passes both and is kept.
            bool const lossless =
                std::strtod(buffer, nullptr) == d &&
                SignificantDigits(buffer, static_cast<std::size_t>(n)) <= SignificantDigits(shortest, length);
            if (!lossless) {
                out.Append(shortest, static_cast<unsigned int>(length));
                return;
            }
        }
    }
    out.Append(buffer, static_cast<unsigned int>(n));
}

void AppendBase64(CharBuffer& out, CharBuffer const& bytes) {
    CharBuffer encoded;
    OPEncodeBase64(bytes, encoded);
    out.Append(encoded.Data(), static_cast<unsigned int>(encoded.Length()));
}

// to_chars writes no terminator, so the length comes from the end pointer it returns. A 32-bit
// number takes at most 10 characters.
void AppendUnsigned(CharBuffer& out, unsigned int n) {
    char buffer[16];
    char const* const end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    out.Append(buffer, static_cast<unsigned int>(end - buffer));
}

void Open(CharBuffer& out, char const* name) {
    out.Append("<");
    out.Append(name);
    out.Append(">");
}

void Close(CharBuffer& out, char const* name) {
    out.Append("</");
    out.Append(name);
    out.Append(">");
}

void Empty(CharBuffer& out, char const* name) {
    out.Append("<");
    out.Append(name);
    out.Append("/>");
}

// <name key="escaped key">
void OpenKeyed(CharBuffer& out, char const* name, icu::UnicodeString const& key) {
    out.Append("<");
    out.Append(name);
    out.Append(" key=\"");
    AppendName(out, key);
    out.Append("\">");
}

constexpr char const* kNullElement = XMLElementOfType(kNullType);

// A nested value is written with its own element, because that element's name is what tells its
// type inside a list item, map entry, member or constant.
void WriteNested(OPExecState* state, CharBuffer& out, Variant const* v) {
    if (v)
        v->Serialize(state, out, true);
    else {
        Empty(out, kNullElement);  // an empty slot reads as null everywhere else
        out.Append("\r\n");
    }
}

// The private part: the "onSerialize" member's result, or an empty element.
void WritePrivate(OPExecState* state, CharBuffer& out, Variant const* v) {
    Variant* self = const_cast<Variant*>(v);
    Variant* member = FindTagMember(self, OnSerialize);
    if (!member) {
        Empty(out, xmlpart::kPrivate);
        return;
    }
    // Held for the length of the call, since the hook runs with the value as self and may change
    // the members it was found among.
    var_ref_t_ heldMember(member);
    var_ref_t_ result(NewVariant(state));
    int const answer = InvokeValueHook(state, member, self, kOnSerializeName, nullptr, result.Get());
    // Any answer but 0 counts as a failed hook: what `result` holds by then is dropped, and the
    // value is written as if it had no private part.
    if (answer != 0) {
        Empty(out, xmlpart::kPrivate);
        return;
    }
    Open(out, xmlpart::kPrivate);
    result->Serialize(state, out, true);
    Close(out, xmlpart::kPrivate);
}

// Writes the parts in a fixed order: type name, members, parent, private part. A missing type name
// still gives its element, only empty, while a missing member table or parent gives nothing at
// all.
void WriteCustom(OPExecState* state, CharBuffer& out, Variant const* v) {
    Open(out, XMLElementOfType(kCustomType));
    Open(out, xmlpart::kTypeName);
    if (v->typeName) AppendName(out, *v->typeName);
    Close(out, xmlpart::kTypeName);
    out.Append("\r\n");
    Variant const* members = v->GetDataMembers();
    if (var_hash_map_t_ const* map = members ? members->GetMap() : nullptr) {
        // The loop runs over this table while nested values are written, and their own
        // "onSerialize" hooks may run in between, so the table is held until the loop is done.
        var_ref_t_ heldTable(const_cast<Variant*>(members));
        for (auto const& [name, member] : *map) {
            if (orvik_isTransientMember(name, member.Get())) continue;
            OpenKeyed(out, xmlpart::kMember, name);
            WriteNested(state, out, member.Get());
            Close(out, xmlpart::kMember);
            out.Append("\r\n");
        }
    }
    Variant const* parent = v->GetParent();
    // A parent of null type is treated like no parent. Any other writes its full form here,
    // including its own parent, so a chain of types nests one level deeper for each step up.
    if (parent && parent->type != kNullType) {
        Open(out, xmlpart::kParent);
        out.Append("\r\n");
        parent->Serialize(state, out, true);
        out.Append("\r\n");
        Close(out, xmlpart::kParent);
    }
    WritePrivate(state, out, v);
    Close(out, XMLElementOfType(kCustomType));
}

// With `outer` false the same parts are written with no element around them. Criteria, constants,
// handlers and code are left out when absent, while description, parameters and return type are
// written even when empty.
void WriteTag(OPExecState* state, CharBuffer& out, var_code_t_ const& code, bool outer) {
    char const* const element = XMLElementOfType(kCodeType);
    if (outer) {
        Open(out, element);
        out.Append("\r\n");
    }
    Open(out, xmlpart::kDescription);
    AppendEscaped(out, code.description);
    Close(out, xmlpart::kDescription);
    out.Append("\r\n");
    Open(out, xmlpart::kParams);
    for (TagParamInfo const& p : code.params) {
        out.Append("<");
        out.Append(xmlpart::kParam);
        out.Append(" name=\"");
        AppendName(out, p.name);
        out.Append("\" type=\"");
        AppendName(out, p.typeName);
        // Both texts start with the quote that ends the type attribute opened above.
        out.Append(p.required ? "\" required=\"true\"/>" : "\" required=\"false\"/>");
    }
    Close(out, xmlpart::kParams);
    out.Append("\r\n");
    Open(out, xmlpart::kReturnType);
    AppendEscaped(out, code.returnType);
    Close(out, xmlpart::kReturnType);
    out.Append("\r\n");
    if (code.criteria && code.criteria->Length() > 0) {
        Open(out, xmlpart::kCriteria);
        AppendBase64(out, *code.criteria);
        Close(out, xmlpart::kCriteria);
        out.Append("\r\n");
    }
    if (code.constants && !code.constants->empty()) {
        Open(out, xmlpart::kConstants);
        // Each constant gets an element of its own, and an empty slot holds a null value inside
        // it, so the number and order of the constants survive in the text.
        for (var_ref_t_ const& c : *code.constants) {
            Open(out, xmlpart::kConstant);
            WriteNested(state, out, c.Get());
            Close(out, xmlpart::kConstant);
        }
        Close(out, xmlpart::kConstants);
    }
    if (code.handlers && !code.handlers->empty()) {
        Open(out, xmlpart::kHandlers);
        out.Append("\r\n");
        for (handler_rec_t const& h : *code.handlers) {
            Open(out, xmlpart::kHandler);
            out.Append("\r\n");
// Expanded once for each row of ORVIK_XML_HANDLER_FIELDS, so a handler whose `begin` is 12 gives
// <beginPC>12</beginPC>. A field added to that table is written here without further change.
#define ORVIK_XML_WRITE_HANDLER_FIELD(field, name) \
    Open(out, name);                               \
    AppendUnsigned(out, h.field);                  \
    Close(out, name);                              \
    out.Append("\r\n");
            ORVIK_XML_HANDLER_FIELDS(ORVIK_XML_WRITE_HANDLER_FIELD)
#undef ORVIK_XML_WRITE_HANDLER_FIELD
            Close(out, xmlpart::kHandler);
            out.Append("\r\n");
        }
        Close(out, xmlpart::kHandlers);
        out.Append("\r\n");
    }
    // A tag without byte code has no code part, so it reads back as the same tag without code.
    if (code.GetByteCode()) {
        Open(out, xmlpart::kCode);
        AppendBase64(out, *code.GetByteCode());
        Close(out, xmlpart::kCode);
    }
    if (outer) {
        Close(out, element);
        out.Append("\r\n");
    }
}

}  // namespace

// Scalars are finished in the first switch and need neither guard nor lock. Containers, custom
// values and tags go on to the second, which calls back into this method for what they hold.
void Variant::Serialize(OPExecState* state, CharBuffer& out, bool withOuterElement) const {
    if (type == kReferenceType) {
        // A reference has no element of its own: its target is written in its place, with the
        // target's element even when `withOuterElement` is false. A reference that leads nowhere,
        // or only to itself, writes nothing.
        Variant const* target = GetReferenceDeep();
        if (target && target != this) target->Serialize(state, out, true);
        return;
    }
    if (!state) state = GetInnermostExecState();
    // The value's own element, written only with `withOuterElement`; a line end follows its end.
    char const* const element = withOuterElement ? XMLElementOfType(type) : nullptr;
    auto open = [&] {
        if (element) Open(out, element);
    };
    auto close = [&] {
        if (!element) return;
        Close(out, element);
        out.Append("\r\n");
    };
    switch (type) {
        case kNullType:
            if (element) {
                Empty(out, element);
                out.Append("\r\n");
            }
            return;
        case kStringType:
            if (element) {
                if (flags & kVarKeyword) {
                    out.Append("<");
                    out.Append(element);
                    out.Append(" keyword=\"true\">");
                } else {
                    Open(out, element);
                }
            }
            // A string without text still gets its start and end, so it reads as empty rather than
            // missing.
            if (text) AppendEscaped(out, *text);
            close();
            return;
        case kBoolType:
            open();
            out.Append(value.boolean ? "true" : "false");
            close();
            return;
        case kIntegerType: {
            open();
            char buffer[24];
            char const* const end = std::to_chars(buffer, buffer + sizeof buffer, value.integer).ptr;
            out.Append(buffer, static_cast<unsigned int>(end - buffer));
            close();
            return;
        }
        case kDecimalType:
            open();
            AppendDecimal(out, value.decimal);
            close();
            return;
        default:
            break;
    }

    // Containers and custom values may lead back to themselves: the value met again writes nothing.
    VariantWalkGuard guard(this);
    // Only the value itself is left out; the element around it was already opened by its
    // container. An array holding 1 and a reference to itself gives a second <element></element>
    // with nothing inside. The guard covers walks still in progress, so a value that merely stands
    // twice side by side is written twice.
    if (guard.Revisit()) return;
    // Held until this method returns, so it spans the writing of nested values and any hooks they
    // run.
    osCriticalSectionGuard lock(GetLock());
    switch (type) {
        case kArrayType: {
            var_list_t_ const* list = static_cast<var_list_t_ const*>(value.payload);
            open();
            if (list) {
                for (var_ref_t_ const& item : *list) {
                    Open(out, xmlpart::kElement);
                    WriteNested(state, out, item.Get());
                    Close(out, xmlpart::kElement);
                    out.Append("\r\n");
                }
            }
            close();
            return;
        }
        case kMapType: {
            var_hash_map_t_ const* map = static_cast<var_hash_map_t_ const*>(value.payload);
            open();
            if (map) {
                ForEachMapEntry(*map, [&](icu::UnicodeString const& key, var_ref_t_ const& entry) {
                    OpenKeyed(out, xmlpart::kMapElement, key);
                    out.Append("\r\n");
                    WriteNested(state, out, entry.Get());
                    Close(out, xmlpart::kMapElement);
                    out.Append("\r\n");
                });
            }
            close();
            return;
        }
        case kPairType: {
            var_pair_t_ const* pair = static_cast<var_pair_t_ const*>(value.payload);
            open();
            Open(out, xmlpart::kFirst);
            // A pair without a payload still writes both halves, each as a null value, so a reader
            // finds the two parts in any case.
            WriteNested(state, out, pair ? pair->first.Get() : nullptr);
            Close(out, xmlpart::kFirst);
            Open(out, xmlpart::kSecond);
            WriteNested(state, out, pair ? pair->second.Get() : nullptr);
            Close(out, xmlpart::kSecond);
            close();
            return;
        }
        case kCustomType:
            // Bytes values share the custom type, so they must be picked out by type name before
            // WriteCustom would write them as a table of members. Their content goes out as one
            // Base64 text, and without a buffer the element stays empty.
            if (IsA(kBytesTypeName)) {
                if (withOuterElement) Open(out, kXMLBytesElement);
                if (CharBuffer const* bytes = BytesBufferOf(state, this)) AppendBase64(out, *bytes);
                if (withOuterElement) Close(out, kXMLBytesElement);
                return;
            }
            WriteCustom(state, out, this);
            return;
        case kCodeType: {
            // Byte code and a tag without any code (as read from an element without code) have an XML
            // form; tag objects and native functions have none. A tag without code is written all the
            // same: an element holding nothing would drop the map entry or list element it stands for.
            var_code_t_ const* code = static_cast<var_code_t_ const*>(value.payload);
            if (!code) {
                if (element) {
                    Empty(out, element);
                    out.Append("\r\n");
                }
            } else if (code->kind == var_code_t_::kByteCode || code->kind == var_code_t_::kNone) {
                // The other kinds fall through this test and leave `out` untouched.
                WriteTag(state, out, *code, withOuterElement);
            }
            return;
        }
        default:
            return;  // parameter and result sets have no XML form
    }
}

}  // namespace orvik
