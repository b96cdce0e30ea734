// The XML writer of values.
#include <cstdio>
#include <list>

#include "compiler/CodeBuffer.h"
#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "text/OPEncoding.h"
#include "value/Prototypes.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/WalkGuard.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

constexpr UChar kOnSerializeName[] = u"onSerialize";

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

void AppendDecimal(CharBuffer& out, double d) {
    char buffer[400];
    int n = std::snprintf(buffer, sizeof buffer, "%f", d);
    if (n < 0) return;
    if (n >= static_cast<int>(sizeof buffer)) n = static_cast<int>(sizeof buffer) - 1;
    while (n > 1 && buffer[n - 1] == '0' && buffer[n - 2] != '.') --n;
    out.Append(buffer, static_cast<unsigned int>(n));
}

void AppendBase64(CharBuffer& out, CharBuffer const& bytes) {
    CharBuffer encoded;
    OPEncodeBase64(bytes, encoded);
    out.Append(encoded.Data(), static_cast<unsigned int>(encoded.Length()));
}

void AppendUnsigned(CharBuffer& out, unsigned int n) {
    char buffer[16];
    int const len = std::snprintf(buffer, sizeof buffer, "%u", n);
    out.Append(buffer, static_cast<unsigned int>(len));
}

void WriteNested(OPExecState* state, CharBuffer& out, Variant const* v) {
    if (v)
        v->Serialize(state, out, true);
    else
        out.Append("<nullType/>\r\n");  // an empty slot reads as null everywhere else
}

// The private part: the "onSerialize" member's result, or an empty element.
void WritePrivate(OPExecState* state, CharBuffer& out, Variant const* v) {
    Variant* self = const_cast<Variant*>(v);
    Variant* member = FindTagMember(self, OnSerialize);
    if (!member) {
        out.Append("<private/>");
        return;
    }
    var_ref_t_ heldMember(member);
    var_ref_t_ result(NewVariant(state));
    int answer;
    {
        TExecState child(state);
        if (!child.session && state) child.session = state->session;
        child.name = kOnSerializeName;
        child.self = self;
        child.returnValue = result.Get();
        answer = OPInvokeInstance(&child, member, false, 0);
    }
    if (answer != 0) {
        out.Append("<private/>");
        return;
    }
    out.Append("<private>");
    result->Serialize(state, out, true);
    out.Append("</private>");
}

void WriteCustom(OPExecState* state, CharBuffer& out, Variant const* v) {
    out.Append("<customType><typeName>");
    if (v->typeName) AppendName(out, *v->typeName);
    out.Append("</typeName>\r\n");
    Variant const* members = v->GetDataMembers();
    if (var_hash_map_t_ const* map = members ? members->GetMap() : nullptr) {
        var_ref_t_ heldTable(const_cast<Variant*>(members));
        for (auto const& [name, member] : *map) {
            if (orvik_isTransientMember(name, member.Get())) continue;
            out.Append("<member key=\"");
            AppendName(out, name);
            out.Append("\">");
            WriteNested(state, out, member.Get());
            out.Append("</member>\r\n");
        }
    }
    Variant const* parent = v->GetParent();
    if (parent && parent->type != kNullType) {
        out.Append("<parent>\r\n");
        parent->Serialize(state, out, true);
        out.Append("\r\n</parent>");
    }
    WritePrivate(state, out, v);
    out.Append("</customType>");
}

void WriteTag(OPExecState* state, CharBuffer& out, var_code_t_ const& code, bool outer) {
    if (outer) out.Append("<customTagType>\r\n");
    out.Append("<description>");
    AppendEscaped(out, code.description);
    out.Append("</description>\r\n<params>");
    for (TagParamInfo const& p : code.params) {
        out.Append("<param name=\"");
        AppendName(out, p.name);
        out.Append("\" type=\"");
        AppendName(out, p.typeName);
        out.Append(p.required ? "\" required=\"true\"/>" : "\" required=\"false\"/>");
    }
    out.Append("</params>\r\n<returnType>");
    AppendEscaped(out, code.returnType);
    out.Append("</returnType>\r\n");
    if (code.criteria && code.criteria->Length() > 0) {
        out.Append("<criteria>");
        AppendBase64(out, *code.criteria);
        out.Append("</criteria>\r\n");
    }
    if (code.constants && !code.constants->empty()) {
        out.Append("<constants>");
        for (var_ref_t_ const& c : *code.constants) {
            out.Append("<constant>");
            WriteNested(state, out, c.Get());
            out.Append("</constant>");
        }
        out.Append("</constants>");
    }
    if (code.handlers && !code.handlers->empty()) {
        out.Append("<handlers>\r\n");
        for (handler_rec_t const& h : *code.handlers) {
            out.Append("<handler>\r\n<beginPC>");
            AppendUnsigned(out, h.begin);
            out.Append("</beginPC>\r\n<endPC>");
            AppendUnsigned(out, h.end);
            out.Append("</endPC>\r\n<handlerPC>");
            AppendUnsigned(out, h.start);
            out.Append("</handlerPC>\r\n<handlerLength>");
            AppendUnsigned(out, h.length);
            out.Append("</handlerLength>\r\n</handler>\r\n");
        }
        out.Append("</handlers>\r\n");
    }
    out.Append("<code>");
    AppendBase64(out, *code.GetByteCode());
    out.Append("</code>");
    if (outer) out.Append("</customTagType>\r\n");
}

}  // namespace

void Variant::Serialize(OPExecState* state, CharBuffer& out, bool withOuterElement) const {
    if (type == kReferenceType) {
        Variant const* target = GetReferenceDeep();
        if (target && target != this) target->Serialize(state, out, true);
        return;
    }
    if (!state) state = GetInnermostExecState();
    bool const outer = withOuterElement;
    switch (type) {
        case kNullType:
            if (outer) out.Append("<nullType/>\r\n");
            return;
        case kStringType:
            if (outer) out.Append((flags & kVarKeyword) ? "<stringType keyword=\"true\">" : "<stringType>");
            if (text) AppendEscaped(out, *text);
            if (outer) out.Append("</stringType>\r\n");
            return;
        case kBoolType:
            if (outer) out.Append("<booleanType>");
            out.Append(value.boolean ? "true" : "false");
            if (outer) out.Append("</booleanType>\r\n");
            return;
        case kIntegerType: {
            if (outer) out.Append("<integerType>");
            char buffer[24];
            int const n = std::snprintf(buffer, sizeof buffer, "%lld", value.integer);
            out.Append(buffer, static_cast<unsigned int>(n));
            if (outer) out.Append("</integerType>\r\n");
            return;
        }
        case kDecimalType:
            if (outer) out.Append("<decimalType>");
            AppendDecimal(out, value.decimal);
            if (outer) out.Append("</decimalType>\r\n");
            return;
        default:
            break;
    }

    // Containers and custom values may lead back to themselves: the value met again writes nothing.
    VariantWalkGuard guard(this);
    if (guard.Revisit()) return;
    osCriticalSectionGuard lock(GetLock());
    switch (type) {
        case kArrayType: {
            var_list_t_ const* list = static_cast<var_list_t_ const*>(value.payload);
            if (outer) out.Append("<arrayType>");
            if (list) {
                for (var_ref_t_ const& element : *list) {
                    out.Append("<element>");
                    WriteNested(state, out, element.Get());
                    out.Append("</element>\r\n");
                }
            }
            if (outer) out.Append("</arrayType>\r\n");
            return;
        }
        case kMapType: {
            var_hash_map_t_ const* map = static_cast<var_hash_map_t_ const*>(value.payload);
            if (outer) out.Append("<mapType>");
            if (map) {
                for (auto const& [key, entry] : *map) {
                    out.Append("<mapElement key=\"");
                    AppendEscaped(out, key);
                    out.Append("\">\r\n");
                    WriteNested(state, out, entry.Get());
                    out.Append("</mapElement>\r\n");
                }
            }
            if (outer) out.Append("</mapType>\r\n");
            return;
        }
        case kPairType: {
            var_pair_t_ const* pair = static_cast<var_pair_t_ const*>(value.payload);
            if (outer) out.Append("<pairType>");
            out.Append("<first>");
            WriteNested(state, out, pair ? pair->first.Get() : nullptr);
            out.Append("</first><second>");
            WriteNested(state, out, pair ? pair->second.Get() : nullptr);
            out.Append("</second>");
            if (outer) out.Append("</pairType>\r\n");
            return;
        }
        case kCustomType:
            // Bytes values are not built yet: they have no XML form here.
            if (IsA(kBytesTypeName)) return;
            WriteCustom(state, out, this);
            return;
        case kCodeType: {
            var_code_t_ const* code = static_cast<var_code_t_ const*>(value.payload);
            if (code && code->GetByteCode()) WriteTag(state, out, *code, outer);
            return;
        }
        default:
            return;  // parameter and result sets have no XML form
    }
}

}  // namespace orvik
