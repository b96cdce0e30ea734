// The tree reader of the XML form of values, over a parsed libxml2 document. It gives the same values
// as the stream reader for everything the writer produces.
#include <libxml/tree.h>
#include <strings.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "foundation/CharBuffer.h"
#include "text/OPEncoding.h"
#include "value/HandlerRec.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantXML.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

// Tag names match without regard to ASCII case, and a node without a name matches nothing. libxml2
// keeps a namespace prefix apart from the name, so a prefix does not affect the match.
bool NameIs(xmlNode const* node, char const* name) {
    return node->name && strcasecmp(reinterpret_cast<char const*>(node->name), name) == 0;
}

// Skips the white space, comments and other non-element nodes between tags. A null node gives
// null, so the result of one search can be passed on unchecked; NextElement, by contrast, needs a
// real node.
xmlNode const* FirstElement(xmlNode const* node) {
    for (xmlNode const* c = node ? node->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

xmlNode const* NextElement(xmlNode const* node) {
    for (xmlNode const* c = node->next; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return c;
    return nullptr;
}

// A missing attribute returns false and leaves `value` as it was, so a caller's default survives.
// An attribute that is present but empty returns true with an empty string.
bool Attribute(xmlNode const* node, char const* name, std::string& value) {
    xmlChar* text = xmlGetNoNsProp(node, reinterpret_cast<xmlChar const*>(name));
    if (!text) return false;
    value.assign(reinterpret_cast<char const*>(text));
    // xmlGetNoNsProp hands over an allocated copy, which has to go back through libxml2's own
    // deallocator.
    xmlFree(text);
    return true;
}

// Only a literal text child counts: the content of an entity reference would be its expansion.
std::string Text(xmlNode const* node) {
    // Only the first child is looked at: in "ab", a comment, then "cd", the result is "ab", and a
    // leading comment gives an empty string.
    xmlNode const* first = node->children;
    if (!first || (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) || !first->content)
        return std::string();
    return reinterpret_cast<char const*>(first->content);
}

CharBuffer Bytes(std::string const& s) {
    return CharBuffer(s.data(), static_cast<int>(s.size()));
}

// State of one Deserialize call, passed by reference through the whole recursion so that nested
// values share one depth count and one error slot.
struct TreeContext {
    OPExecState* state;
    // Number of ReadNode calls currently open, compared there with kXMLMaxValueDepth.
    int level = 0;
    std::string badCode{};  // the first tag whose byte code failed verification
};

void ReadNode(TreeContext& cx, Variant* v, xmlNode const* node);

// The value inside a wrapper as a new value, or an empty handle when the wrapper holds none.
var_ref_t_ ReadWrapped(TreeContext& cx, xmlNode const* wrapper) {
    var_ref_t_ made;
    // Only the first element in the wrapper is read; further ones are ignored. An unknown element
    // or one beyond the depth limit still yields a new value, just one that ReadNode left
    // unfilled.
    xmlNode const* inner = FirstElement(wrapper);
    if (!inner) return made;
    made.Set(NewVariant(cx.state), cx.state);
    ReadNode(cx, made.Get(), inner);
    return made;
}

void ReadCustom(TreeContext& cx, Variant* v, xmlNode const* node) {
    OPExecState* const state = cx.state;
    // Members held before are dropped so that the read replaces them instead of merging. The field
    // is cleared before the release, because releasing can run code that must not meet the old
    // table through this value.
    if (v->dataMembers) {
        Variant* old = v->dataMembers;
        v->dataMembers = nullptr;
        old->Release(state);
    }
    var_hash_map_t_* members = v->GetDataMembers()->GetMap();
    std::string typeName;
    Attribute(node, "typeName", typeName);
    var_ref_t_ privateValue;
    for (xmlNode const* c = FirstElement(node); c; c = NextElement(c)) {
        std::string key;
        if (NameIs(c, xmlpart::kMember) && Attribute(c, "key", key)) {
            var_ref_t_ const member = ReadWrapped(cx, c);
            // Tags are not stored as data members, even when reached through references. They have
            // been read and checked by then, so a bad one can still be recorded in the context.
            // With a repeated key the later member wins.
            if (member.Get() && member->GetReferenceDeep()->type != kCodeType && members)
                (*members)[icu::UnicodeString::fromUTF8(key)].Set(member.Get(), state);
        } else if (NameIs(c, xmlpart::kTypeName)) {
            // The element overrides the typeName attribute read before the loop, and the last such
            // element wins.
            typeName = Text(c);
        } else if (NameIs(c, xmlpart::kParent)) {
            // The handle gives up its own count at the end of this block, so the link needs one of
            // its own. The old parent is released last, when `v` already points to the new one.
            // The `child` back pointer takes no count here.
            if (var_ref_t_ const parent = ReadWrapped(cx, c); parent.Get()) {
                Variant* old = v->parent;
                parent->Retain();  // the parent link's count
                v->parent = parent.Get();
                parent->child = v;
                if (old) old->Release(state);
            }
        } else if (NameIs(c, xmlpart::kPrivate)) {
            if (var_ref_t_ const read = ReadWrapped(cx, c); read.Get()) privateValue.Set(read.Get(), state);
        }
    }
    // The name and the private value may arrive in either order, so both are collected first and
    // the value is finished only after the loop.
    icu::UnicodeString name = icu::UnicodeString::fromUTF8(typeName);
    FinishCustomValue(state, v, name, privateValue.Get());
}

void ReadTag(TreeContext& cx, Variant* v, xmlNode const* node) {
    OPExecState* const state = cx.state;
    var_code_t_* code = v->GetCode();
    if (!code) return;
    bool sawConstants = false;
    for (xmlNode const* c = FirstElement(node); c; c = NextElement(c)) {
        if (NameIs(c, xmlpart::kDescription)) {
            code->description = icu::UnicodeString::fromUTF8(Text(c));
        } else if (NameIs(c, xmlpart::kParams)) {
            for (xmlNode const* p = FirstElement(c); p; p = NextElement(p)) {
                std::string name, typeName, required;
                if (!NameIs(p, xmlpart::kParam) || !Attribute(p, "name", name)) continue;
                // A parameter without a type attribute is declared as "null"; one without a name
                // was skipped above.
                if (!Attribute(p, "type", typeName)) typeName = "null";
                Attribute(p, "required", required);
                code->params.push_back(TagParamInfo{icu::UnicodeString::fromUTF8(name),
                                                    icu::UnicodeString::fromUTF8(typeName),
                                                    IsRequiredText(required)});
            }
        } else if (NameIs(c, xmlpart::kReturnType)) {
            code->returnType = icu::UnicodeString::fromUTF8(Text(c));
        } else if (NameIs(c, xmlpart::kCriteria)) {
            // Decoding goes into a fresh buffer, and the old criteria are deleted only once it is
            // complete; ownership then passes to `code`.
            auto criteria = std::make_unique<CharBuffer>();
            OPDecodeBase64(Bytes(Text(c)), *criteria);
            delete code->criteria;
            code->criteria = criteria.release();
        } else if (NameIs(c, xmlpart::kConstants)) {
            auto constants = std::make_unique<var_list_t_>();
            for (xmlNode const* k = FirstElement(c); k; k = NextElement(k)) {
                if (!NameIs(k, xmlpart::kConstant)) continue;
                if (var_ref_t_ const constant = ReadWrapped(cx, k); constant.Get())
                    AddReadConstant(state, constants.get(), constant.Get());
            }
            ReplaceConstants(state, code, constants.release());
            sawConstants = true;
        } else if (NameIs(c, xmlpart::kHandlers)) {
            auto handlers = std::make_unique<std::list<handler_rec_t>>();
            for (xmlNode const* h = FirstElement(c); h; h = NextElement(h)) {
                if (!NameIs(h, xmlpart::kHandler)) continue;
                // A field with no element of its own in the XML stays 0.
                handler_rec_t rec{0, 0, 0, 0};
                for (xmlNode const* f = FirstElement(h); f; f = NextElement(f)) {
                    // The slot points into `rec` itself, so the assignment below fills the record
                    // directly; elements that name no field give null and are skipped.
                    std::uint32_t* slot =
                        f->name ? XMLHandlerField(rec, reinterpret_cast<char const*>(f->name)) : nullptr;
                    if (slot) *slot = static_cast<std::uint32_t>(std::strtoul(Text(f).c_str(), nullptr, 10));
                }
                handlers->push_back(rec);
            }
            code->SetHandlers(handlers.release());
        } else if (NameIs(c, xmlpart::kCode)) {
            auto bytes = std::make_unique<CharBuffer>();
            OPDecodeBase64(Bytes(Text(c)), *bytes);
            code->SetCode(bytes.release());
        }
    }
    // A tag without a constants element gets an empty list, so the pointer is set before the check
    // below.
    if (!sawConstants && !code->constants) code->constants = new var_list_t_();
    // The check has to follow the loop, since code, constants and handlers can come in any order.
    // Tags nested among the constants are checked before the enclosing one, so when both fail the
    // inner problem is the one kept.
    std::string problem = CheckReadCode(state, code);
    if (!problem.empty() && cx.badCode.empty()) cx.badCode = std::move(problem);
}

void ReadNode(TreeContext& cx, Variant* v, xmlNode const* node) {
    // At the depth limit the node is skipped and its value stays untouched, while siblings are
    // still read. Past this line each case must leave through `break`, never `return`, or the
    // level would not be counted down again.
    if (!node || node->type != XML_ELEMENT_NODE || cx.level >= kXMLMaxValueDepth) return;
    ++cx.level;
    OPExecState* const state = cx.state;
    unsigned int const type = XMLTypeOfElement(node->name ? reinterpret_cast<char const*>(node->name) : "");
    switch (type) {
        case kNullType:
            v->SetType(kNullType, state);
            break;
        case kBoolType:
        case kIntegerType:
        case kDecimalType:
        case kStringType: {
            std::string keyword;
            bool const isKeyword = Attribute(node, "keyword", keyword) && IsKeywordText(keyword);
            SetScalarFromXML(state, v, type, Text(node), isKeyword);
            break;
        }
        case kArrayType:
            // Contents are read only when SetType returns 0. The list is fetched through
            // GetReferenceDeep, so a reference has its target filled.
            if (v->SetType(kArrayType, state) == 0) {
                var_list_t_* list = v->GetReferenceDeep()->GetArray();
                // The loop ends at the first element of another name instead of skipping it. An
                // empty wrapper adds no item, so wrappers holding 1, nothing and 3 give a list of
                // two.
                for (xmlNode const* c = FirstElement(node); c && NameIs(c, xmlpart::kElement);
                     c = NextElement(c)) {
                    var_ref_t_ const item = ReadWrapped(cx, c);
                    if (item.Get() && list) list->push_back(state, item);
                }
            }
            break;
        case kMapType:
            if (v->SetType(kMapType, state) == 0) {
                var_hash_map_t_* map = v->GetReferenceDeep()->GetMap();
                for (xmlNode const* c = FirstElement(node); c && NameIs(c, xmlpart::kMapElement);
                     c = NextElement(c)) {
                    std::string key;
                    // An entry without a key is passed over and the loop goes on; only a foreign
                    // element name ends it.
                    if (!Attribute(c, "key", key)) continue;
                    var_ref_t_ const item = ReadWrapped(cx, c);
                    if (item.Get() && map) (*map)[icu::UnicodeString::fromUTF8(key)].Set(item.Get(), state);
                }
            }
            break;
        case kPairType:
            if (v->SetType(kPairType, state) == 0) {
                if (var_pair_t_* pair = v->GetReferenceDeep()->GetPair()) {
                    // Both halves are created before any element is read, so a pair with a missing
                    // or empty half still holds two values. The second is read only when it
                    // directly follows the first.
                    Variant* first = pair->first.AssureVar(state);
                    Variant* second = pair->second.AssureVar(state);
                    xmlNode const* c = FirstElement(node);
                    if (c && NameIs(c, xmlpart::kFirst)) {
                        ReadNode(cx, first, FirstElement(c));
                        c = NextElement(c);
                        if (c && NameIs(c, xmlpart::kSecond)) ReadNode(cx, second, FirstElement(c));
                    }
                }
            }
            break;
        case kCustomType:
            // A custom value whose content is frozen is left alone even when SetType accepts the
            // type, since ReadCustom would replace its members and parent.
            if (v->SetType(kCustomType, state) == 0 && !(v->GetReferenceDeep()->flags & kVarFrozenValue))
                ReadCustom(cx, v->GetReferenceDeep(), node);
            break;
        case kCodeType:
            if (v->SetType(kCodeType, state) == 0) ReadTag(cx, v->GetReferenceDeep(), node);
            break;
        default:
            // Bytes are recognised by element name here, after the type switch has found no case
            // for them.
            if (NameIs(node, kXMLBytesElement)) {
                CharBuffer bytes;
                OPDecodeBase64(Bytes(Text(node)), bytes);
                v->SetBytes(state, bytes.Data(), bytes.Length());
            }
            // Any other element leaves the value as it is.
            break;
    }
    --cx.level;
}

}  // namespace

void Variant::Deserialize(OPExecState* state, xmlNode const* node) {
    if (!state) state = GetInnermostExecState();
    TreeContext cx{state};
    ReadNode(cx, this, node);
    // Reported once, after the whole tree is read: a failed tag does not stop the values after it
    // from being filled in.
    if (!cx.badCode.empty()) ReportBadCode(state, cx.badCode);
}

}  // namespace orvik
