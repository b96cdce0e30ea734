// The stream reader of the XML form of values, over a libxml2 text reader.
//
// Every value is read through the end of its own element, so the caller's reader continues behind
// it. Children are found by depth, not by name, so that wrappers without a value, unknown children
// and stray end tags of hostile input cannot make a reader leave its element early or late.
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <strings.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "text/OPEncoding.h"
#include "value/HandlerRec.h"
#include "value/Prototypes.h"
#include "value/SafeXML.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/VariantAssign.h"
#include "value/VariantXML.h"
#include "value/var_code_t_.h"

namespace orvik {

namespace {

// This text is passed to InvokeValueHook as the name of the call. The member itself is looked up
// through OnDeserialize in RunOnDeserialize, so changing the text here does not change which
// member runs.
constexpr UChar kOnDeserializeName[] = u"onDeserialize";

// What one reading carries down its nesting.
struct ReadContext {
    OPExecState* state;
    // Counts the ReadValue calls now open, not the values read: it goes up on entry and down on
    // exit, so siblings do not add up.
    int level = 0;
    bool unsupported = false;  // met a value kind this build cannot read
    std::string badCode{};     // the first tag whose byte code failed verification
};

// The prefix is left out, so <a:x> is matched as x. The text belongs to the reader and must not be
// freed. A node without a name gives "", which strcasecmp can take where null would crash it.
char const* LocalName(xmlTextReader* reader) {
    auto const* name = reinterpret_cast<char const*>(xmlTextReaderConstLocalName(reader));
    return name ? name : "";
}

bool NameIs(xmlTextReader* reader, char const* name) {
    return strcasecmp(LocalName(reader), name) == 0;
}

// The attribute's value, or false when the element has none.
bool Attribute(xmlTextReader* reader, char const* name, std::string& value) {
    // libxml2 hands out a copy here, which is why it goes back through xmlFree. When the attribute
    // is missing, `value` keeps what it held; callers rely on that for their defaults.
    xmlChar* text = xmlTextReaderGetAttribute(reader, reinterpret_cast<xmlChar const*>(name));
    if (!text) return false;
    value.assign(reinterpret_cast<char const*>(text));
    xmlFree(text);
    return true;
}

// Where one element stands: its depth and whether it is empty (<x/> has no end tag).
struct Element {
    int depth;
    bool empty;
};

// Must be called while the reader stands on the start tag, before any read moves it, since both
// answers describe the current node.
Element Here(xmlTextReader* reader) {
    return {xmlTextReaderDepth(reader), xmlTextReaderIsEmptyElement(reader) == 1};
}

// An end tag has the same depth as its start tag, so the depth tells this element's end from the
// end of a nested element with the same name.
bool AtEnd(xmlTextReader* reader, Element const& e) {
    return xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT &&
           xmlTextReaderDepth(reader) == e.depth;
}

// Moves to the next child element start of `e` (true), or to the end of `e` (false; also at the end of
// input or on an error). Deeper elements of a child that was not read are passed over.
bool NextChild(xmlTextReader* reader, Element const& e) {
    // This test makes repeated calls harmless. Once a loop has run to the end of `e`, a further
    // NextChild or SkipToEnd reads nothing; without it the next read would step out of `e` and
    // swallow what follows.
    if (e.empty || AtEnd(reader, e)) return false;
    while (xmlTextReaderRead(reader) == 1) {
        int const type = xmlTextReaderNodeType(reader);
        int const depth = xmlTextReaderDepth(reader);
        // With `e` at depth 2, a start tag at depth 3 is a child and is returned. One at depth 4
        // lies inside an unread child and is passed over, as is the end tag at depth 3; the end
        // tag at depth 2 finishes the search.
        if (type == XML_READER_TYPE_ELEMENT && depth == e.depth + 1) return true;
        if (type == XML_READER_TYPE_END_ELEMENT && depth <= e.depth) return false;
    }
    return false;
}

// Works from any position inside `e`, and does nothing when `e` is empty or the reader is already
// on its end. Readers can therefore call it after their loop, whether that ran out or broke off.
void SkipToEnd(xmlTextReader* reader, Element const& e) {
    while (NextChild(reader, e)) {
    }
}

// The element's own text (its text children joined); the reader ends on the element's end.
std::string ReadText(xmlTextReader* reader, Element const& e) {
    std::string text;
    if (e.empty) return text;
    while (xmlTextReaderRead(reader) == 1) {
        int const type = xmlTextReaderNodeType(reader);
        int const depth = xmlTextReaderDepth(reader);
        if (type == XML_READER_TYPE_END_ELEMENT && depth <= e.depth) break;
        // Direct text lies one level below the element. <s>ab<i>x</i>cd</s> gives "abcd": the x is
        // two levels down and is left out.
        if (depth != e.depth + 1) continue;
        // Whitespace nodes count as text, so a string made of spaces alone is not lost. Comments
        // and processing instructions have other node types and drop out.
        if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
            type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE) {
            if (xmlChar const* value = xmlTextReaderConstValue(reader))
                text.append(reinterpret_cast<char const*>(value));
        }
    }
    return text;
}

CharBuffer Bytes(std::string const& s) {
    return CharBuffer(s.data(), static_cast<int>(s.size()));
}

// Declared ahead because the container readers below call it for their parts, and it calls them in
// turn.
void ReadValue(ReadContext& cx, Variant* v, xmlTextReader* reader);

// Reads the value element inside a wrapper into a new value, or gives an empty handle when the
// wrapper holds none. The reader ends on the wrapper's end.
var_ref_t_ ReadWrapped(ReadContext& cx, xmlTextReader* reader) {
    // Noted before NextChild moves the reader, since SkipToEnd needs the wrapper's own depth to
    // find its end.
    Element const wrapper = Here(reader);
    var_ref_t_ made;
    if (NextChild(reader, wrapper)) {
        // One value is read per wrapper; further elements in it are passed over by SkipToEnd. The
        // handle counts the new value from the start, so it is freed if the reading throws.
        made.Set(NewVariant(cx.state), cx.state);
        ReadValue(cx, made.Get(), reader);
    }
    SkipToEnd(reader, wrapper);
    return made;
}

// Reads the value element inside a wrapper into an existing value; false when there is none.
bool ReadWrappedInto(ReadContext& cx, Variant* v, xmlTextReader* reader) {
    // Unlike ReadWrapped, this fills a value the caller already holds, as ReadPair needs for the
    // two parts of its pair.
    Element const wrapper = Here(reader);
    bool found = false;
    if (NextChild(reader, wrapper)) {
        found = true;
        ReadValue(cx, v, reader);
    }
    SkipToEnd(reader, wrapper);
    return found;
}

void ReadArray(ReadContext& cx, Variant* v, xmlTextReader* reader, Element const& e) {
    var_list_t_* list = v->GetArray();
    while (NextChild(reader, e)) {
        // The first child with another name ends the list: element, element, x, element gives two
        // items, and SkipToEnd passes over the rest.
        if (!NameIs(reader, xmlpart::kElement)) break;
        var_ref_t_ const item = ReadWrapped(cx, reader);
        // A wrapper without a value adds no slot, so the items after it take the next index.
        if (item.Get() && list) list->push_back(cx.state, item);
    }
    SkipToEnd(reader, e);
}

void ReadMap(ReadContext& cx, Variant* v, xmlTextReader* reader, Element const& e) {
    var_hash_map_t_* map = v->GetMap();
    while (NextChild(reader, e)) {
        if (!NameIs(reader, xmlpart::kMapElement)) break;
        std::string key;
        // An entry without a key has no place in the map. It is skipped whole, and the loop goes
        // on with the next entry.
        if (!Attribute(reader, "key", key)) {
            SkipToEnd(reader, Here(reader));
            continue;
        }
        var_ref_t_ const item = ReadWrapped(cx, reader);
        // A repeated key finds the same slot again, so the last value read for it stays.
        if (item.Get() && map) (*map)[icu::UnicodeString::fromUTF8(key)].Set(item.Get(), cx.state);
    }
    SkipToEnd(reader, e);
}

void ReadPair(ReadContext& cx, Variant* v, xmlTextReader* reader, Element const& e) {
    var_pair_t_* pair = v->GetPair();
    if (!pair) {
        SkipToEnd(reader, e);
        return;
    }
    Variant* first = pair->first.AssureVar(cx.state);
    Variant* second = pair->second.AssureVar(cx.state);
    bool sawFirst = false;
    while (NextChild(reader, e)) {
        // The parts are taken in order: a second part that comes before the first is skipped as an
        // unknown child. Once the second part is read the loop ends, and later children are passed
        // over.
        if (!sawFirst && NameIs(reader, xmlpart::kFirst)) {
            ReadWrappedInto(cx, first, reader);
            sawFirst = true;
        } else if (sawFirst && NameIs(reader, xmlpart::kSecond)) {
            ReadWrappedInto(cx, second, reader);
            break;
        } else {
            SkipToEnd(reader, Here(reader));
        }
    }
    SkipToEnd(reader, e);
}

void ReadCustom(ReadContext& cx, Variant* v, xmlTextReader* reader, Element const& e) {
    OPExecState* const state = cx.state;
    // A fresh data-member table: what the text holds replaces what the value had.
    if (v->dataMembers) {
        Variant* old = v->dataMembers;
        // The link is cleared before the release, so that nothing run by the release can reach the
        // old table through the value, and so that GetDataMembers below does not find it.
        v->dataMembers = nullptr;
        old->Release(state);
    }
    var_hash_map_t_* members = v->GetDataMembers()->GetMap();

    std::string typeName;
    // The attribute is read first, so a type name child met later replaces it. With neither, the
    // name stays empty and FinishCustomValue builds no instance.
    Attribute(reader, "typeName", typeName);
    var_ref_t_ privateValue;
    while (NextChild(reader, e)) {
        Element const child = Here(reader);
        if (NameIs(reader, xmlpart::kMember)) {
            std::string key;
            if (!Attribute(reader, "key", key)) {
                SkipToEnd(reader, child);
                continue;
            }
            // The member is read in full before it is judged, so the reader stands behind it even
            // when the value is dropped.
            var_ref_t_ const member = ReadWrapped(cx, reader);
            // Tags come with the type, never from the text.
            if (member.Get() && member->GetReferenceDeep()->type != kCodeType && members)
                (*members)[icu::UnicodeString::fromUTF8(key)].Set(member.Get(), state);
        } else if (NameIs(reader, xmlpart::kTypeName)) {
            typeName = ReadText(reader, child);
        } else if (NameIs(reader, xmlpart::kParent)) {
            if (var_ref_t_ const parent = ReadWrapped(cx, reader); parent.Get()) {
                // The old parent is released last, after the new one is counted and linked.
                // Otherwise a parent reachable only through the old one could be freed in between.
                Variant* old = v->parent;
                parent->Retain();  // the parent link's count
                v->parent = parent.Get();
                parent->child = v;
                if (old) old->Release(state);
            }
        } else if (NameIs(reader, xmlpart::kPrivate) && !child.empty) {
            // The outer handle takes its own count, because `read` ends with this statement while
            // the value is needed after the loop. A later private part replaces an earlier one.
            if (var_ref_t_ const read = ReadWrapped(cx, reader); read.Get())
                privateValue.Set(read.Get(), state);
        } else {
            SkipToEnd(reader, child);
        }
    }
    SkipToEnd(reader, e);

    icu::UnicodeString name = icu::UnicodeString::fromUTF8(typeName);
    // Comes after the whole element is read, because it ends by running the type's hook, which may
    // look at the members and the parent.
    FinishCustomValue(state, v, name, privateValue.Get());
}

void ReadTag(ReadContext& cx, Variant* v, xmlTextReader* reader, Element const& e) {
    OPExecState* const state = cx.state;
    var_code_t_* code = v->GetCode();
    if (!code) {
        SkipToEnd(reader, e);
        return;
    }
    // SetType leaves a value that is already a tag as it is, so older constants may still be
    // present when the text brings none.
    bool sawConstants = false;
    while (NextChild(reader, e)) {
        Element const child = Here(reader);
        if (NameIs(reader, xmlpart::kDescription)) {
            code->description = icu::UnicodeString::fromUTF8(ReadText(reader, child));
        } else if (NameIs(reader, xmlpart::kParams)) {
            while (NextChild(reader, child)) {
                // Declared inside the loop so that nothing carries over from the parameter before.
                // A missing "required" is then empty text, which IsRequiredText reads as no.
                std::string name, typeName, required;
                if (NameIs(reader, xmlpart::kParam) && Attribute(reader, "name", name)) {
                    if (!Attribute(reader, "type", typeName)) typeName = "null";
                    Attribute(reader, "required", required);
                    bool const isRequired = IsRequiredText(required);
                    icu::UnicodeString const n = icu::UnicodeString::fromUTF8(name);
                    icu::UnicodeString const t = icu::UnicodeString::fromUTF8(typeName);
                    code->params.push_back(TagParamInfo{n, t, isRequired});
                }
                SkipToEnd(reader, Here(reader));
            }
        } else if (NameIs(reader, xmlpart::kReturnType)) {
            code->returnType = icu::UnicodeString::fromUTF8(ReadText(reader, child));
        } else if (NameIs(reader, xmlpart::kCriteria)) {
            // Decoded into a new buffer before the old one is deleted, so a decoding that throws
            // leaves the tag with its old criteria.
            auto criteria = std::make_unique<CharBuffer>();
            OPDecodeBase64(Bytes(ReadText(reader, child)), *criteria);
            delete code->criteria;
            code->criteria = criteria.release();
        } else if (NameIs(reader, xmlpart::kConstants)) {
            auto constants = std::make_unique<var_list_t_>();
            while (NextChild(reader, child)) {
                if (!NameIs(reader, xmlpart::kConstant)) {
                    SkipToEnd(reader, Here(reader));
                    continue;
                }
                if (var_ref_t_ const constant = ReadWrapped(cx, reader); constant.Get())
                    AddReadConstant(state, constants.get(), constant.Get());
            }
            // Ownership of the list passes to the code object. A second constants element replaces
            // the list of the first.
            ReplaceConstants(state, code, constants.release());
            sawConstants = true;
        } else if (NameIs(reader, xmlpart::kHandlers)) {
            auto handlers = std::make_unique<std::list<handler_rec_t>>();
            while (NextChild(reader, child)) {
                Element const h = Here(reader);
                if (!NameIs(reader, xmlpart::kHandler)) {
                    SkipToEnd(reader, h);
                    continue;
                }
                // Starts at zero, so a field the text leaves out stays 0.
                handler_rec_t rec{0, 0, 0, 0};
                while (NextChild(reader, h)) {
                    Element const field = Here(reader);
                    std::uint32_t* slot = XMLHandlerField(rec, LocalName(reader));
                    // The text is read even for an unknown field, because reading it is what moves
                    // the reader to that field's end.
                    std::string const text = ReadText(reader, field);
                    if (slot) *slot = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
                }
                handlers->push_back(rec);
            }
            code->SetHandlers(handlers.release());
        } else if (NameIs(reader, xmlpart::kCode)) {
            auto bytes = std::make_unique<CharBuffer>();
            OPDecodeBase64(Bytes(ReadText(reader, child)), *bytes);
            code->SetCode(bytes.release());
        } else {
            SkipToEnd(reader, child);
        }
    }
    SkipToEnd(reader, e);
    if (!sawConstants && !code->constants) code->constants = new var_list_t_();
    // Checked once all children are read, since they may come in any order. Reading goes on after
    // a failure; the first problem is kept for the caller to report.
    std::string problem = CheckReadCode(state, code);
    if (!problem.empty() && cx.badCode.empty()) cx.badCode = std::move(problem);
}

void ReadValue(ReadContext& cx, Variant* v, xmlTextReader* reader) {
    Element const e = Here(reader);
    // Without a start tag under the reader there is nothing to read, and the value is left alone.
    if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) return;
    // The outermost value arrives at level 0. With a limit of 3, values at levels 0, 1 and 2 are
    // read and one nested a step deeper is skipped, which bounds the recursion on the call stack.
    if (cx.level >= kXMLMaxValueDepth) {
        cx.unsupported = true;
        SkipToEnd(reader, e);
        return;
    }
    ++cx.level;
    OPExecState* const state = cx.state;
    unsigned int const type = XMLTypeOfElement(LocalName(reader));
    switch (type) {
        case kNullType:
            v->SetType(kNullType, state);
            SkipToEnd(reader, e);
            break;
        case kBoolType:
        case kIntegerType:
        case kDecimalType:
        case kStringType: {
            std::string keyword;
            // The attribute is fetched before ReadText, which leaves the start tag that carries
            // it.
            bool const isKeyword = Attribute(reader, "keyword", keyword) && IsKeywordText(keyword);
            SetScalarFromXML(state, v, type, ReadText(reader, e), isKeyword);
            break;
        }
        case kArrayType:
            // SetType on a reference converts its target, so the items go into the value behind
            // GetReferenceDeep. When a frozen type refuses the change, SkipToEnd still takes the
            // reader past the element.
            if (v->SetType(kArrayType, state) == 0) ReadArray(cx, v->GetReferenceDeep(), reader, e);
            SkipToEnd(reader, e);
            break;
        case kMapType:
            if (v->SetType(kMapType, state) == 0) ReadMap(cx, v->GetReferenceDeep(), reader, e);
            SkipToEnd(reader, e);
            break;
        case kPairType:
            if (v->SetType(kPairType, state) == 0) ReadPair(cx, v->GetReferenceDeep(), reader, e);
            SkipToEnd(reader, e);
            break;
        case kCustomType:
            // A frozen custom value keeps its members (its fields are set directly, past the setters'
            // checks).
            if (v->SetType(kCustomType, state) == 0 && !(v->GetReferenceDeep()->flags & kVarFrozenValue))
                ReadCustom(cx, v->GetReferenceDeep(), reader, e);
            SkipToEnd(reader, e);
            break;
        case kCodeType:
            if (v->SetType(kCodeType, state) == 0) ReadTag(cx, v->GetReferenceDeep(), reader, e);
            SkipToEnd(reader, e);
            break;
        default:
            if (NameIs(reader, kXMLBytesElement)) {
                CharBuffer bytes;
                OPDecodeBase64(Bytes(ReadText(reader, e)), bytes);
                v->SetBytes(state, bytes.Data(), bytes.Length());
                if (!v->IsA(kBytesTypeName)) cx.unsupported = true;  // no bytes type where this runs
                break;
            }
            SkipToEnd(reader, e);
            break;
    }
    // Pairs with the increment above; the early returns come before that, so they leave the level
    // untouched.
    --cx.level;
}

// Collects the parser's first message instead of letting libxml2 print it.
struct ErrorSink {
    bool failed = false;
    std::string message;
};

// Warnings are ignored. The first error's message is kept, as later ones are often only its
// consequences, and its line ends are cut so that it can stand inside a longer message.
void OnXmlError(void* arg, xmlError* error) {
    auto* sink = static_cast<ErrorSink*>(arg);
    if (!error || error->level < XML_ERR_ERROR) return;
    if (!sink->failed && error->message) {
        sink->message = error->message;
        while (!sink->message.empty() && sink->message.back() == '\n') sink->message.pop_back();
    }
    sink->failed = true;
}

struct ReaderFree {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

}  // namespace

// The reader must already stand on the value's start tag. Bad byte code is reported once, after
// the whole value has been read.
void Variant::Deserialize(OPExecState* state, xmlTextReader* reader) {
    if (!reader) return;
    if (!state) state = GetInnermostExecState();
    ReadContext cx{state};
    ReadValue(cx, this, reader);
    if (!cx.badCode.empty()) ReportBadCode(state, cx.badCode);
}

// Gives empty text when the code is accepted. Otherwise the constants are dropped, the code object
// is put through Init, and the verifier's reason is returned.
std::string CheckReadCode(OPExecState* state, var_code_t_* code) {
    std::string problem;
    if (VerifyStoredCode(*code, &problem) == 0) return {};
    if (code->constants) code->constants->clear(state);
    code->Init();
    return problem;
}

void ReportBadCode(OPExecState* state, std::string const& problem) {
    icu::UnicodeString message(kXMLBadCodeMessage);
    message.append(icu::UnicodeString::fromUTF8(problem));
    ReportStateError(state, kErrIllegalInstruction, message);
}

unsigned int XMLTypeOfElement(char const* name) {
    for (XMLValueElement const& row : kXMLValueElements)
        if (strcasecmp(name, row.name) == 0) return row.type;
    return 0;
}

std::uint32_t* XMLHandlerField(handler_rec_t& rec, char const* name) {
#define ORVIK_XML_HANDLER_FIELD_SLOT(field, element) \
    if (strcasecmp(name, element) == 0) return &rec.field;
    // The list expands to one comparison per field, so a field added to it is read without a
    // change here. An unknown name gives null, and ReadTag drops its text.
    ORVIK_XML_HANDLER_FIELDS(ORVIK_XML_HANDLER_FIELD_SLOT)
#undef ORVIK_XML_HANDLER_FIELD_SLOT
    return nullptr;
}

bool IsKeywordText(std::string const& text) {
    // The first character decides: "true", "T" and "1" count, and so does "10". Leading spaces are
    // not skipped, so " true" does not.
    return !text.empty() && (text[0] == 't' || text[0] == 'T' || text[0] == '1');
}

void SetScalarFromXML(OPExecState* state, Variant* v, unsigned int type, std::string const& text,
                      bool keyword) {
    switch (type) {
        case kBoolType:
            v->SetType(kBoolType, state);
            v->SetBool(IsTrueText(text));
            break;
        case kIntegerType:
            v->SetType(kIntegerType, state);
            // Read where it stands, as a buffer's GetInt64 and GetDouble read their copy of it.
            v->SetInt64(text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10));
            break;
        case kDecimalType:
            v->SetType(kDecimalType, state);
            v->SetDouble(text.empty() ? 0.0 : std::strtod(text.c_str(), nullptr), 0);
            break;
        case kStringType: {
            icu::UnicodeString const s = icu::UnicodeString::fromUTF8(text);
            v->SetType(kStringType, state);
            v->SetString(s.getBuffer(), s.length());
            if (keyword) v->GetReferenceDeep()->flags.fetch_or(kVarKeyword);
            break;
        }
        default:
            break;
    }
}

// Leading blanks and control characters are skipped, then a prefix is enough: "  TRUE" and "1" are
// true, "yes" and empty text are false. The cast to unsigned keeps bytes of 128 and up from
// turning negative and passing for blanks.
bool IsTrueText(std::string const& text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) ++i;
    char const* rest = text.c_str() + i;
    return strncasecmp(rest, "true", 4) == 0 || rest[0] == '1';
}

void AddReadConstant(OPExecState* state, var_list_t_* constants, Variant* constant) {
    unsigned int flags = kVarFrozenType | kVarFrozenValue | kVarConstant;
    // As the compiler does: a string constant's text is terminated and final before threads share it.
    if (constant->type == kStringType) {
        // A string value may have no text object yet; it gets one here, so that there is a buffer
        // to terminate.
        if (!constant->text) constant->text = NewTextObject();
        if (constant->text->getTerminatedBuffer()) flags |= kVarTextCached;
    }
    constant->flags.fetch_or(flags);
    PinContainers(*constant);
    constants->push_back(state, var_ref_t_(constant));
}

// Takes ownership of `constants`. The old list is cleared with the state at hand before it is
// deleted.
void ReplaceConstants(OPExecState* state, var_code_t_* code, var_list_t_* constants) {
    code->DropKept();
    if (code->constants) {
        code->constants->clear(state);
        delete code->constants;
    }
    code->constants = constants;
}

// Stricter than IsTrueText: the whole text must be "true" in any case, or begin with 1. "truex"
// and " true" are not required.
bool IsRequiredText(std::string const& text) {
    return strcasecmp(text.c_str(), "true") == 0 || text.rfind('1', 0) == 0;
}

void FinishCustomValue(OPExecState* state, Variant* v, icu::UnicodeString& name, Variant* privateValue) {
    v->SetTypeName(name.getTerminatedBuffer());
    if (!name.isEmpty()) {
        // A throwaway instance, built for its table of tag members. The value shares that table
        // rather than copying it.
        var_ref_t_ instance(NewVariant(state));
        instance->SetType(state, name.getTerminatedBuffer(), 8);
        // This SetType returns 0 even when no instance could be built, so the type is tested
        // instead: a failed build leaves it null.
        if (instance->type != kNullType) {
            if (Variant* table = instance->GetTagMembers()) {
                // Counted before the instance is dropped below, which could otherwise free the
                // table with it.
                table->Retain();
                Variant* old = v->tagMembers;
                v->tagMembers = table;
                if (old) old->Release(state);
            }
        }
        instance.Remove(state);
    }
    // Reached with an empty name or an unknown type: the value still gets a table, though an empty
    // one.
    if (!v->tagMembers) {
        Variant* table = NewVariant(state);
        table->Retain();
        table->SetType(kMapType, state);
        v->tagMembers = table;
    }
    RunOnDeserialize(state, v, privateValue);
}

// Stops on the first start tag, passing over comments and other nodes before it. With a null
// `endName`, no end tag stops the search.
bool xmlReadTilStart(xmlTextReader* reader, char const* endName) {
    while (xmlTextReaderRead(reader) == 1) {
        int const type = xmlTextReaderNodeType(reader);
        if (type == XML_READER_TYPE_ELEMENT) return true;
        if (type == XML_READER_TYPE_END_ELEMENT && endName && strcasecmp(LocalName(reader), endName) == 0)
            return false;
    }
    return false;
}

void RunOnDeserialize(OPExecState* state, Variant* value, Variant* privateValue) {
    if (!value) return;
    Variant* member = FindTagMember(value, OnDeserialize);
    if (!member) return;
    // Holds the member while it runs, since the hook may replace or empty the table it came from.
    var_ref_t_ heldMember(member);
    var_ref_t_ params;
    // Without a private value the hook gets no parameter array at all, rather than one with an
    // empty slot.
    if (privateValue) {
        params.Set(NewParamArray(state), state);
        params->GetArray()->push_back(state, var_ref_t_(privateValue));
    }
    InvokeValueHook(state, member, value, kOnDeserializeName, params.Get(), nullptr);
}

// On success the caller owns one count on *result and must release it. On failure an error code is
// returned, and *result is null unless `result` itself was null.
int ReadValueXML(OPExecState* state, char const* bytes, int length, Variant** result) {
    if (!result) return kErrNilPointer;
    *result = nullptr;
    if (!bytes || length < 0) return kErrInvalidParam;
    SecureXMLParser();
    if (!state) state = GetInnermostExecState();

    // No network, no external entities or DTDs, no entity substitution, libxml2's size limits kept.
    int const options = SafeXMLOptions();
    std::unique_ptr<xmlTextReader, ReaderFree> owned(
        xmlReaderForMemory(bytes, length, nullptr, "UTF-8", options));
    xmlTextReader* const reader = owned.get();
    if (!reader) return kErrMemory;
    ErrorSink sink;
    xmlTextReaderSetStructuredErrorHandler(reader, OnXmlError, &sink);

    // Counted here, so that a reading that throws frees what it made.
    var_ref_t_ value(NewVariant(state));
    ReadContext cx{state};
    bool const found = xmlReadTilStart(reader, nullptr);
    if (found) ReadValue(cx, value.Get(), reader);
    // The rest of the document must be well-formed too, or the text was cut or damaged.
    while (found && !sink.failed && xmlTextReaderRead(reader) == 1) {
    }
    // Asked before the reader is freed on the next line.
    bool const failed = sink.failed || xmlTextReaderReadState(reader) == XML_TEXTREADER_MODE_ERROR;
    owned.reset();

    if (failed || !found || cx.unsupported || !cx.badCode.empty()) {
        value.Remove(state);
        icu::UnicodeString message;
        int code;
        // When several things went wrong, malformed text is reported first, then an unreadable
        // value, and bad code last.
        if (failed || !found) {
            code = kErrSyntax;
            message = u"The value's XML text is not well-formed";
            if (!sink.message.empty())
                message.append(u": ").append(icu::UnicodeString::fromUTF8(sink.message));
            else if (!found)
                message.append(u": it holds no element");
        } else if (!cx.unsupported) {
            code = kErrIllegalInstruction;
            message = icu::UnicodeString(kXMLBadCodeMessage).append(icu::UnicodeString::fromUTF8(cx.badCode));
        } else {
            code = kErrInvalidParam;
            message =
                u"The value's XML text holds a value that cannot be read here (nested too deeply, or bytes "
                u"without the bytes type)";
        }
        ReportStateError(state, code, message);
        return code;
    }
    // Taken before the handle lets go; in the other order the handle's count could be the last,
    // and the caller would get a freed value.
    value->Retain();  // the caller's count
    *result = value.Get();
    value.Remove(state);
    return 0;
}

}  // namespace orvik
