/*
 * Wraps nodes of libxml2 trees as script values: a value carries a native record that pairs a
 * shared document with one node inside it. The reading and moving methods fetch that record from
 * the running tag's self, then answer plain data or make further values of self's type that share
 * the document. Creation and assignment put a new record in place, taken from another XML value or
 * from parsed text, while a stylesheet's output starts a document of its own. File access by
 * stylesheets depends on a per-thread scope holding the request's token, so that scope has to be
 * set before a sheet is compiled. Registration comes before all of this, since it installs the
 * process-wide loader and security preferences.
 */
#include "tags/xml/XMLType.h"

#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxml/xpath.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi/NativeRecords.h"
#include "capi/orvik.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "tags/xml/XMLSupport.h"
#include "value/SafeXML.h"
#include "value/Variant.h"

namespace orvik {

using xmlsupport::Fail;
using xmlsupport::ParamBytes;
using xmlsupport::ParamCount;
using xmlsupport::ReturnText;

namespace {

constexpr char kInvalidPointer[] = "Obtained an invalid internal pointer.";
constexpr char kInvalidNode[] = "Obtained an invalid node.";
constexpr char kNotXML[] = "The parameter did not appear to be a valid XML type.";
constexpr char kParseFailed[] = "Could not successfully parse the XML document.";
constexpr char kStylesheetFailed[] = "An error occurred parsing or applying the stylesheet.";

// One parsed document, shared by every value reached from it; freed with the last of them (from any
// thread: the count is atomic).
struct XMLDocGlobals {
    explicit XMLDocGlobals(bool isHTML) : html(isHTML) {}
    XMLDocGlobals(XMLDocGlobals const&) = delete;
    XMLDocGlobals& operator=(XMLDocGlobals const&) = delete;
    ~XMLDocGlobals() {
        // doc stays null when a parse failed, and such a holder is destroyed like the others.
        if (doc) xmlFreeDoc(doc);
    }
    xmlDoc* doc = nullptr;
    bool html;
};

// The native record of one value: its document and the node it stands for (one of the document's,
// never freed on its own; may be null).
struct XMLTypePrivate {
    // Copying a record copies this pointer, which adds an owner but does not duplicate the tree:
    // both records then refer to the same nodes.
    std::shared_ptr<XMLDocGlobals> document;
    xmlNode* node = nullptr;
};

// Release callback given to the registry in Store. Deleting the record drops one share of the
// document, and the last share to go frees the tree.
void FreeRecord(void* record) {
    delete static_cast<XMLTypePrivate*>(record);
}

icu::UnicodeString const& RecordName() {
    // Allocated once and not deleted, so the reference stays valid even for releases that run
    // during static destruction at exit.
    static icu::UnicodeString const* name = new icu::UnicodeString(u"_priv");
    return *name;
}

OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

Variant* Self(void* token) {
    Variant* self = nullptr;
    return orvik_getTagSelf(token, &self) == 0 ? self : nullptr;
}

// The record is found from the most derived part of a value up its parents: a copy of a derived
// value copies its "xml" part first, from the source's part, which holds no record of its own.
XMLTypePrivate* RecordOf(Variant* value) {
    if (!value) return nullptr;
    Variant* v = value->GetReferenceDeep();
    while (v->child) v = v->child;
    // The kind given here is the one Store registers under, and that match is what makes the cast
    // to XMLTypePrivate valid.
    return static_cast<XMLTypePrivate*>(FindNativeMember(v, RecordName(), false, NativeKind::kXMLNode));
}

// The value takes the record (the registry owns it from here; the previous one is released).
int Store(void* token, Variant* value, std::unique_ptr<XMLTypePrivate> record) {
    if (!value) return kErrInvalidParam;
    int const rc = SetNativeMember(StateOf(token), value, RecordName(), false, NativeKind::kXMLNode,
                                   record.get(), &FreeRecord);
    // Ownership moves only on success. With a failing code the unique_ptr still holds the record
    // and deletes it on return.
    if (rc == 0) record.release();
    return rc;
}

// A new document has no root element, so node comes out null. The value exists and can be assigned
// to, but methods that go through Checked fail with the invalid-node message until it is given
// content.
std::unique_ptr<XMLTypePrivate> EmptyRecord() {
    auto record = std::make_unique<XMLTypePrivate>();
    record->document = std::make_shared<XMLDocGlobals>(false);
    record->document->doc = xmlNewDoc(BAD_CAST "1.0");
    record->node = xmlDocGetRootElement(record->document->doc);
    return record;
}

// Namespace nodes (from XPath) are no tree nodes: of their fields only the type may be read as one.
bool IsNamespace(xmlNode const* node) {
    // This works on either struct because xmlNs and xmlNode both keep their type in the second
    // field; the fields after it differ in meaning.
    return node->type == XML_NAMESPACE_DECL;
}

bool IsDocument(xmlNode const* node) {
    return node->type == XML_DOCUMENT_NODE || node->type == XML_HTML_DOCUMENT_NODE ||
           node->type == XML_DOCB_DOCUMENT_NODE;
}

// The record of self with a node; otherwise the failure is set and `rc` holds its code.
XMLTypePrivate* Checked(void* token, int* rc) {
    XMLTypePrivate* record = RecordOf(Self(token));
    if (!record) {
        *rc = Fail(token, kInvalidPointer, kErrAssertion);
        return nullptr;
    }
    // Reached, for example, by a value created without parameters: it has a record, but its
    // document has no root to stand for.
    if (!record->node) {
        *rc = Fail(token, kInvalidNode, kErrAssertion);
        return nullptr;
    }
    *rc = 0;
    return record;
}

bool IsXMLTypeName(void* token, Variant* value) {
    orvik_value_t name{};
    if (orvik_typeGetName(token, value, &name) != 0 || !name.name) return false;
    // The length is tested first because the comparison looks at three bytes only: "XML" matches,
    // "xmlstream" does not. A parameter whose type name is different, such as "html", is read as
    // text by the callers.
    return name.nameSize == 3 && xmlStrncasecmp(BAD_CAST name.name, BAD_CAST "xml", 3) == 0;
}

// Exact and case-sensitive over the whole name. A failed name lookup counts as no match, so
// OnCreate then uses the XML parser.
bool TypeNamed(void* token, Variant* value, char const* wanted) {
    orvik_value_t name{};
    if (orvik_typeGetName(token, value, &name) != 0 || !name.name) return false;
    return std::string(name.name, name.nameSize) == wanted;
}

// A new value of self's own type standing for `node` of `document`.
Variant* Derived(void* token, Variant* self, std::shared_ptr<XMLDocGlobals> document, xmlNode* node) {
    Variant* made = nullptr;
    // Self serves as the prototype, so a node reached from a value of a deriving type comes back
    // as that same type. The record goes on the deepest child, which is where RecordOf starts to
    // look. Null means that allocation or storing failed.
    if (orvik_typeAllocFromProto(token, self, &made) != 0 || !made) return nullptr;
    while (made->child) made = made->child;
    auto record = std::make_unique<XMLTypePrivate>();
    record->document = std::move(document);
    record->node = node;
    return Store(token, made, std::move(record)) == 0 ? made : nullptr;
}

int ReturnValue(void* token, Variant* value) {
    // A null value ends the call with code 0 and no return value set, so "no such node" is not an
    // error to the caller.
    return value ? orvik_returnTagValue(token, value) : 0;
}

int ReturnArray(void* token, std::vector<Variant*>& elements) {
    Variant* array = nullptr;
    if (int const rc =
            orvik_typeAllocArray(token, &array, static_cast<int>(elements.size()), elements.data());
        rc != 0)
        return rc;
    return orvik_returnTagValue(token, array);
}

Variant* TextValue(void* token, xmlChar const* text) {
    Variant* value = nullptr;
    // Absent text becomes a null value, not an empty string. A default namespace shows the
    // difference: it has no prefix, so the first half of its pair is null.
    if (!text) {
        orvik_typeAllocNull(token, &value);
        return value;
    }
    char const* utf8 = reinterpret_cast<char const*>(text);
    orvik_typeAllocString(token, &value, utf8, static_cast<int>(std::strlen(utf8)));
    return value;
}

Variant* PairValue(void* token, xmlChar const* first, xmlChar const* second) {
    Variant* pair = nullptr;
    orvik_typeAllocPair(token, &pair, TextValue(token, first), TextValue(token, second));
    return pair;
}

struct XMLCharFree {
    // Text allocated by libxml2 has to go back through xmlFree, whose allocator can be replaced;
    // delete would not match it.
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using OwnedText = std::unique_ptr<xmlChar, XMLCharFree>;

// The record of the value for a parameter of type "xml"; the new record shares its document.
std::unique_ptr<XMLTypePrivate> FromXMLParam(void* token, Variant* param, int* rc) {
    XMLTypePrivate* source = RecordOf(param);
    if (!source) {
        *rc = Fail(token, kNotXML, kErrInvalidParam);
        return nullptr;
    }
    // Copies the record, not the tree, so both values stand for the same node and keep the
    // document alive together. A null node is copied as it is: OnCreate then rejects it, while
    // OnAssign stores it.
    auto record = std::make_unique<XMLTypePrivate>(*source);
    *rc = 0;
    return record;
}

// The result is not null even when parsing fails; callers have to test its node. Empty XML text
// bypasses the parser and gets a new document without a root, so it too ends with a null node.
std::unique_ptr<XMLTypePrivate> FromText(std::string const& text, bool isBytes, bool html) {
    auto record = std::make_unique<XMLTypePrivate>();
    record->document = std::make_shared<XMLDocGlobals>(html);
    if (html)
        record->document->doc = xmlsupport::ParseHTML(text, isBytes);
    else
        record->document->doc =
            text.empty() ? xmlNewDoc(BAD_CAST "1.0") : xmlsupport::xml_parse(text, isBytes);
    record->node = record->document->doc ? xmlDocGetRootElement(record->document->doc) : nullptr;
    return record;
}

// ---- Creation, assignment, destruction, conversion.

int OnCreate(void* token, int) {
    Variant* self = Self(token);
    if (!self) return kErrInvalidParam;
    // The type's own name picks the parser: a value of type "html" has its text read as HTML,
    // others as XML.
    bool const html = TypeNamed(token, self, "html");
    if (ParamCount(token) == 0) return Store(token, self, EmptyRecord());
    Variant* param = nullptr;
    if (orvik_getTagParam2(token, 0, &param) != 0 || !param) return 0;
    std::unique_ptr<XMLTypePrivate> record;
    if (IsXMLTypeName(token, param)) {
        int rc = 0;
        record = FromXMLParam(token, param, &rc);
        if (!record) return rc;
    } else {
        std::string text;
        bool isBytes = false;
        ParamBytes(token, 0, text, &isBytes);
        record = FromText(text, isBytes, html);
    }
    // Tested before storing, so a failed parse leaves self without a new record and the unique_ptr
    // frees what was built. Empty text for an XML value also ends here, as its document has no
    // root.
    if (!record->node) return Fail(token, kParseFailed, kErrInvalidParam);
    return Store(token, self, std::move(record));
}

int OnAssign(void* token, int) {
    Variant* self = Self(token);
    Variant* param = nullptr;
    // With nothing to assign from, the call answers true and leaves the value as it was.
    if (!self || ParamCount(token) == 0 || orvik_getTagParam2(token, 0, &param) != 0 || !param)
        return orvik_returnTagValueBoolean(token, 1);
    try {
        std::unique_ptr<XMLTypePrivate> record;
        if (IsXMLTypeName(token, param)) {
            int rc = 0;
            record = FromXMLParam(token, param, &rc);
            if (!record) return rc;
        } else {
            std::string text;
            bool isBytes = false;
            ParamBytes(token, 0, text, &isBytes);
            record = FromText(text, isBytes, false);
            // Text without a root element changes nothing.
            if (!record->node) return orvik_returnTagValueBoolean(token, 0);
        }
        // The new record already holds its share of the document when the old one is released.
        // Assigning a value its own parent node therefore keeps the tree alive throughout.
        if (int const rc = Store(token, self, std::move(record)); rc != 0) return rc;
    } catch (...) {
        orvik_setResultMessage(token, "Unknown exception in xml->onAssign.");
    }
    return orvik_returnTagValueBoolean(token, 1);
}

int OnDestroy(void* token, int) {
    Variant* self = Self(token);
    if (!self) return 0;
    Variant* member = self->GetReferenceDeep()->FindDataMemberDeep(RecordName());
    // The flag tells a native record from an ordinary data member of the same name; only with it
    // set is the integer handed to the registry for release.
    if (member && (member->flags.load() & kVarNativeRecord))
        NativeRecordRelease(member->value.integer, member);
    return 0;
}

int OnConvert(void* token, int) {
    XMLTypePrivate* record = RecordOf(Self(token));
    std::string wanted;
    // Only a conversion to "string" is handled. Another target, or a value without a node, returns
    // code 0 with no result set.
    if (!record || !record->node || !ParamBytes(token, 0, wanted) || wanted != "string") return 0;
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), &xmlBufferFree);
    if (!buffer) return kErrOutOfMemory;
    xmlsupport::RouteMessages();
    // Writes this node and its subtree, not the whole document: a value standing for b in
    // <a><b/></a> gives just the b element. Level 0 and format 1 ask for indented output starting
    // at the margin.
    xmlNodeDump(buffer.get(), record->document->doc, record->node, 0, 1);
    return ReturnText(token, std::string(reinterpret_cast<char const*>(xmlBufferContent(buffer.get())),
                                         static_cast<std::size_t>(xmlBufferLength(buffer.get()))));
}

// ---- Reading the node.

int Attributes(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    std::vector<Variant*> pairs;
    // The properties field exists in element nodes only; the structs behind other node types hold
    // something else there, so those give an empty array. An attribute without a child node pairs
    // its name with null.
    if (record->node->type == XML_ELEMENT_NODE)
        for (xmlAttr* a = record->node->properties; a; a = a->next)
            pairs.push_back(PairValue(token, a->name, a->children ? a->children->content : nullptr));
    return ReturnArray(token, pairs);
}

int Namespaces(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    std::vector<Variant*> pairs;
    xmlNode const* node = record->node;
    // The ns field is read for elements and attributes only, since other node structs need not
    // have it. A node in no namespace gives an empty array.
    xmlNs* ns = node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE ? node->ns : nullptr;
    for (; ns; ns = ns->next) pairs.push_back(PairValue(token, ns->prefix, ns->href));
    return ReturnArray(token, pairs);
}

int Children(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    std::vector<Variant*> children;
    Variant* self = Self(token);
    // An xmlNs has no children field, so a namespace node answers an empty array. Text and
    // comments count as children: <a>x<b/></a> gives two values, the text and the element. A child
    // for which no value can be made is left out.
    if (!IsNamespace(record->node))
        for (xmlNode* c = record->node->children; c; c = c->next)
            if (Variant* v = Derived(token, self, record->document, c)) children.push_back(v);
    return ReturnArray(token, children);
}

int Contents(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    // libxml2 joins the text of the whole subtree into a new string, so <a>1<b>2</b></a> gives
    // "12". The string is owned here and freed after ReturnText is done with it.
    OwnedText text(xmlNodeGetContent(record->node));
    return ReturnText(token, text.get());
}

int Name(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    xmlNode const* node = record->node;
    // In an xmlNs the place of a node's name holds the namespace URI, so reading name here would
    // answer the wrong text; the prefix is taken through the proper type.
    if (IsNamespace(node)) return ReturnText(token, reinterpret_cast<xmlNs const*>(node)->prefix);
    return ReturnText(token, node->name);
}

char const* NodeTypeText(int type) {
    static char const* const kNames[] = {"ELEMENT_NODE",
                                         "ATTRIBUTE_NODE",
                                         "TEXT_NODE",
                                         "CDATA_SECTION_NODE",
                                         "ENTITY_REFERENCE_NODE",
                                         "ELEMENT_NODE",
                                         "PROCESSING_INSTRUCTION_NODE",
                                         "COMMENT_NODE",
                                         "DOCUMENT_NODE",
                                         "DOCUMENT_TYPE_NODE",
                                         "DOCUMENT_FRAGMENT_NODE",
                                         "NOTATION_NODE",
                                         "HTML_DOCUMENT_NODE",
                                         "DTD_NODE",
                                         "ELEMENT_DECL",
                                         "ATTRIBUTE_DECL",
                                         "ENTITY_DECL",
                                         "NAMESPACE_DECL",
                                         "XINCLUDE_START",
                                         "XINCLUDE_END",
                                         "DOCB_DOCUMENT_NODE"};
    // libxml2 numbers its node types from 1, so type 3 reads entry 2, "TEXT_NODE". The table has
    // 21 entries; 0 and anything above 21 fall outside it. New entries must keep the enum's order.
    if (type < 1 || type > static_cast<int>(sizeof kNames / sizeof kNames[0])) return "UNKNOWN_NODE";
    return kNames[type - 1];
}

int NodeType(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    return ReturnText(token, std::string(NodeTypeText(record->node->type)));
}

int HasChildren(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    // The namespace test has to stand first: && stops there, and children is not read through an
    // xmlNs.
    return orvik_returnTagValueBoolean(token, !IsNamespace(record->node) && record->node->children);
}

int Path(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    // Builds a location path such as /a/b[2], with a position where siblings share the name. The
    // string is newly allocated and owned here.
    OwnedText path(xmlGetNodePath(record->node));
    return ReturnText(token, path.get());
}

// ---- Moving.

enum class Move { kParent, kNext, kPrevious, kDocument };

int Neighbour(void* token, Move move) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    xmlNode* node = record->node;
    xmlNode* target = nullptr;
    // Climbs parent links to the top: from text inside b in <a><b>x</b></a> it passes b and a and
    // ends at the document node itself, not at the root element. A value already standing for the
    // document stays there.
    if (move == Move::kDocument) {
        // A namespace node has no parent links; it belongs to the record's document all the same.
        target = IsNamespace(node) ? reinterpret_cast<xmlNode*>(record->document->doc) : node;
        while (target && target->parent) target = target->parent;
    } else if (!IsNamespace(node)) {
        target = move == Move::kParent ? node->parent : move == Move::kNext ? node->next : node->prev;
        // An attribute's neighbours are attributes, a document's parent is none.
        if (IsDocument(node) && move == Move::kParent) target = nullptr;
    }
    // Walking off the end of a sibling list or above the top gives code 0 and no value. A
    // namespace node arrives here too for every move but the one to the document.
    if (!target) return 0;
    return ReturnValue(token, Derived(token, Self(token), record->document, target));
}

int Parent(void* token, int) {
    return Neighbour(token, Move::kParent);
}
int NextSibling(void* token, int) {
    return Neighbour(token, Move::kNext);
}
int PreviousSibling(void* token, int) {
    return Neighbour(token, Move::kPrevious);
}
int Document(void* token, int) {
    return Neighbour(token, Move::kDocument);
}

// ---- XPath.

struct XPathContextFree {
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectFree {
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

// A namespace node of a node set is a copy freed with the set: the value takes the declaration itself
// from the element's scope (null when there is none to take).
xmlNode* Lasting(xmlDoc* doc, xmlNode* node) {
    if (!IsNamespace(node)) return node;
    xmlNs const* copy = reinterpret_cast<xmlNs const*>(node);
    // The copy's next link is the element it was found on.
    xmlNode* element = reinterpret_cast<xmlNode*>(copy->next);
    // Without an element to search from, the declaration cannot be located, and keeping the copy
    // would leave the value pointing at freed memory once the set goes.
    if (!element || element->type != XML_ELEMENT_NODE) return nullptr;
    xmlNs* found = xmlSearchNs(doc, element, copy->prefix);
    // The search goes by prefix and finds the nearest declaration in scope, so the URI is compared
    // as well. If the copy binds p to one URI and the nearest p binds another, the answer is null.
    if (!found || !xmlStrEqual(found->href, copy->href)) return nullptr;
    return reinterpret_cast<xmlNode*>(found);
}

// The result of an XPath evaluation as the call's result: node sets as an array of values (`all`) or
// their first node, booleans, numbers as decimals, the rest as strings.
int XObjectToOrvikType(void* token, XMLTypePrivate* record, xmlXPathObject* result, bool all) {
    xmlDoc* doc = record->document->doc;
    Variant* self = Self(token);
    switch (result->type) {
        case XPATH_NODESET:
        case XPATH_LOCATIONSET:
        case XPATH_XSLT_TREE: {
            xmlNodeSet const* set = result->nodesetval;
            if (!set) return 0;
            if (!all) {
                // Only the first entry is tried. If it is a namespace copy that Lasting cannot
                // resolve, no value is returned, even when more nodes follow.
                xmlNode* first = set->nodeNr > 0 ? Lasting(doc, set->nodeTab[0]) : nullptr;
                return first ? ReturnValue(token, Derived(token, self, record->document, first)) : 0;
            }
            std::vector<Variant*> nodes;
            // Entries that cannot be resolved or wrapped are left out, so the array can be shorter
            // than nodeNr.
            for (int i = 0; i < set->nodeNr; ++i)
                if (xmlNode* node = set->nodeTab[i] ? Lasting(doc, set->nodeTab[i]) : nullptr)
                    if (Variant* v = Derived(token, self, record->document, node)) nodes.push_back(v);
            return ReturnArray(token, nodes);
        }
        // From here on `all` plays no part: extract and extractone both answer count(//b) with a
        // single decimal.
        case XPATH_BOOLEAN:
            return orvik_returnTagValueBoolean(token, xmlXPathCastToBoolean(result));
        case XPATH_NUMBER:
            return orvik_returnTagValueDecimal(token, xmlXPathCastToNumber(result));
        case XPATH_STRING:
        case XPATH_POINT:
        case XPATH_RANGE:
        case XPATH_USERS: {
            OwnedText text(xmlXPathCastToString(result));
            return ReturnText(token, text.get());
        }
        default:
            std::printf("UNKNOWN XPath result type: %d\n", static_cast<int>(result->type));
            return 0;
    }
}

int Extract(void* token, bool all) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    std::string expression;
    if (!ParamBytes(token, 0, expression) || IsNamespace(record->node)) return 0;
    std::unique_ptr<xmlXPathContext, XPathContextFree> context(xmlXPathNewContext(record->document->doc));
    if (!context) return kErrOutOfMemory;
    // Relative expressions start at the value's node: b looks among its children, whereas /a/b and
    // //b start from the top of the document.
    context->node = record->node;
    context->error = &xmlsupport::LogStructured;
    xmlsupport::RouteMessages();
    std::unique_ptr<xmlXPathObject, XPathObjectFree> result(
        xmlXPathEvalExpression(BAD_CAST expression.c_str(), context.get()));
    // The result object lives until the conversion has returned. The values made point into the
    // document's tree, not into the set, so they outlast it. An expression that cannot be
    // evaluated gives code 0 and no value.
    return result ? XObjectToOrvikType(token, record, result.get(), all) : 0;
}

int ExtractAll(void* token, int) {
    return Extract(token, true);
}
int ExtractOne(void* token, int) {
    return Extract(token, false);
}

// ---- XSLT.

// The request a transformation runs for, and whether it asked for something refused. One per thread:
// stylesheets compile and run on the calling thread.
struct TransformScope {
    void* token = nullptr;
    // Once set it stays set for the whole transformation, so a refusal fails the call even where
    // libxslt carries on after it.
    bool refused = false;
};
// Points at an object on Transform's stack and is null outside a transformation; reads are then
// refused, as there is no request to check them against.
thread_local TransformScope* tTransform = nullptr;

void NoteRefusal() {
    if (tTransform) tTransform->refused = true;
}

// The local path a URI names, or "" for another scheme.
std::string LocalPath(char const* uri) {
    if (!uri || !*uri) return {};
    std::unique_ptr<xmlURI, decltype(&xmlFreeURI)> parsed(xmlParseURI(uri), &xmlFreeURI);
    if (!parsed) return {};
    if (parsed->scheme && !xmlStrEqual(BAD_CAST parsed->scheme, BAD_CAST "file")) return {};
    if (parsed->server && *parsed->server && !xmlStrEqual(BAD_CAST parsed->server, BAD_CAST "localhost"))
        return {};
    return parsed->path ? parsed->path : "";
}

// A file is read only where the request's user may read it.
bool ReadAllowed(char const* path) {
    // An empty path is how LocalPath marks a URI that names no local file, so it is turned down
    // here together with a missing scope.
    if (!tTransform || !path || !*path) return false;
    return orvik_operationAllowed(tTransform->token, kSecureRead, path) == 0;
}

int CheckRead(xsltSecurityPrefs*, xsltTransformContext*, char const* path) {
    // libxslt reads 1 as permission and 0 as refusal, the opposite of orvik_operationAllowed,
    // where 0 means allowed.
    if (ReadAllowed(path)) return 1;
    NoteRefusal();
    return 0;
}

// Writing files, making folders and any network access are refused.
int Refuse(xsltSecurityPrefs*, xsltTransformContext* context, char const*) {
    NoteRefusal();
    // Stops the running transformation. Where there is no context, the flag alone carries the
    // refusal to Transform.
    if (context) context->state = XSLT_STATE_STOPPED;
    return 0;
}

// Stylesheets and documents that a stylesheet names: local files the user may read, parsed as any
// outside XML is; nothing else.
xmlDoc* LoadDocument(xmlChar const* uri, xmlDict* dict, int, void*, xsltLoadType) {
    std::string const path = LocalPath(reinterpret_cast<char const*>(uri));
    if (!ReadAllowed(path.c_str())) {
        // A null document alone need not stop libxslt: document() can simply yield nothing. The
        // flag is what makes Transform fail.
        NoteRefusal();
        return nullptr;
    }
    orvik_value_t bytes{};
    // tTransform is known to be set here because ReadAllowed passed. A permitted file that cannot
    // be read gives null without counting as a refusal.
    if (orvik_includeRaw(tTransform->token, path.c_str(), &bytes) != 0 || !bytes.name) return nullptr;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(),
                                                                         &xmlFreeParserCtxt);
    if (!context) return nullptr;
    // libxslt compares names by their dictionary pointers, so the document has to use the
    // dictionary it passes in. The context's own one is dropped first, and the new one gains a
    // reference because freeing the context gives one back.
    if (dict) {
        if (context->dict) xmlDictFree(context->dict);
        context->dict = dict;
        xmlDictReference(dict);
    }
    context->sax->serror = &xmlsupport::LogStructured;
    // The URI goes along as the document's base, so relative imports inside it resolve against its
    // own location. CDATA sections are merged into plain text here, unlike in values parsed from
    // text.
    return xmlCtxtReadMemory(context.get(), bytes.name, static_cast<int>(bytes.nameSize),
                             reinterpret_cast<char const*>(uri), nullptr,
                             xmlsupport::ParseOptions() | XML_PARSE_NOCDATA);
}

xsltSecurityPrefs* SecurityPrefs() {
    // Built once, on first use, and kept for the life of the process: the library's default and
    // each transformation context point at this same object.
    static xsltSecurityPrefs* const prefs = [] {
        xsltSecurityPrefs* made = xsltNewSecurityPrefs();
        xsltSetSecurityPrefs(made, XSLT_SECPREF_READ_FILE, &CheckRead);
        xsltSetSecurityPrefs(made, XSLT_SECPREF_WRITE_FILE, &Refuse);
        xsltSetSecurityPrefs(made, XSLT_SECPREF_CREATE_DIRECTORY, &Refuse);
        xsltSetSecurityPrefs(made, XSLT_SECPREF_READ_NETWORK, &Refuse);
        xsltSetSecurityPrefs(made, XSLT_SECPREF_WRITE_NETWORK, &Refuse);
        return made;
    }();
    return prefs;
}

struct StylesheetFree {
    void operator()(xsltStylesheet* style) const { xsltFreeStylesheet(style); }
};
struct TransformFree {
    void operator()(xsltTransformContext* context) const { xsltFreeTransformContext(context); }
};
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

int Transform(void* token, int) {
    int rc = 0;
    XMLTypePrivate* record = Checked(token, &rc);
    if (!record) return rc;
    std::string sheet;
    bool isBytes = false;
    if (!ParamBytes(token, 0, sheet, &isBytes) || sheet.empty())
        return Fail(token, kStylesheetFailed, kErrInvalidParam);
    TransformScope scope;
    scope.token = token;
    // Makes the scope current before the sheet is compiled, since imports and includes are loaded
    // during compilation. The destructor puts the outer scope back on each return path, so the
    // thread's pointer does not outlive this stack frame.
    struct Enter {
        explicit Enter(TransformScope* s) : outer(tTransform) { tTransform = s; }
        ~Enter() { tTransform = outer; }
        TransformScope* outer;
    } enter(&scope);

    std::unique_ptr<xmlDoc, DocFree> sheetDoc(xmlsupport::xml_parse(sheet, isBytes));
    if (!sheetDoc) return Fail(token, kStylesheetFailed, kErrInvalidParam);
    // When compilation fails the document still belongs to the caller, so sheetDoc keeps it until
    // a stylesheet exists. Releasing it earlier would leak it on failure; not releasing it at all
    // would free it twice.
    std::unique_ptr<xsltStylesheet, StylesheetFree> style(xsltParseStylesheetDoc(sheetDoc.get()));
    if (!style) return Fail(token, kStylesheetFailed, kErrInvalidParam);
    sheetDoc.release();  // the stylesheet owns it now
    // A refused import is caught here, before the stylesheet runs at all.
    if (scope.refused) return Fail(token, kStylesheetFailed, kErrInvalidParam);

    // The whole document is the input, whichever of its nodes the value stands for.
    xmlDoc* source = record->document->doc;
    std::unique_ptr<xsltTransformContext, TransformFree> context(
        xsltNewTransformContext(style.get(), source));
    if (!context) return Fail(token, kStylesheetFailed, kErrInvalidParam);
    xsltSetCtxtSecurityPrefs(SecurityPrefs(), context.get());
    xsltSetTransformErrorFunc(context.get(), nullptr, &xmlsupport::LogGeneric);
    xmlsupport::RouteMessages();
    std::unique_ptr<xmlDoc, DocFree> output(
        xsltApplyStylesheetUser(style.get(), source, nullptr, nullptr, nullptr, context.get()));
    // libxslt can hand back a partial result after an error or a stop, so a non-null output is not
    // enough: the flag and the state have to agree.
    if (!output || scope.refused || context->state != XSLT_STATE_OK)
        return Fail(token, kStylesheetFailed, kErrInvalidParam);

    auto made = std::make_unique<XMLTypePrivate>();
    made->document = std::make_shared<XMLDocGlobals>(false);
    made->document->doc = output.release();
    xmlNode* root = xmlDocGetRootElement(made->document->doc);
    // Text output such as "hi" has no root element, and the value then stands for the document's
    // first child, the text node. Empty output leaves node null.
    made->node = root ? root : made->document->doc->children;
    Variant* value = nullptr;
    if (orvik_typeAllocFromProto(token, Self(token), &value) != 0 || !value) return kErrInvalidParam;
    while (value->child) value = value->child;
    // Follows the same steps as Derived, but passes Store's own failing code on to the caller.
    if (int const stored = Store(token, value, std::move(made)); stored != 0) return stored;
    return orvik_returnTagValue(token, value);
}

// ---- The type.

int xml_init(void* token, int) {
    // Builds the type's value with its members but gives it no record; OnCreate or OnAssign stores
    // one later.
    Variant* value = nullptr;
    if (int const rc = orvik_typeAllocCustom(token, &value, "xml"); rc != 0) return rc;
    struct Member {
        char const* name;
        orvik_tag_func_t function;
    };
    static Member const kMembers[] = {
        {"attributes", &Attributes},
        {"children", &Children},
        {"contents", &Contents},
        {"name", &Name},
        {"ondestroy", &OnDestroy},
        {"onassign", &OnAssign},
        {"haschildren", &HasChildren},
        {"nodetype", &NodeType},
        {"onconvert", &OnConvert},
        {"oncreate", &OnCreate},
        {"extract", &ExtractAll},
        {"extractone", &ExtractOne},
        {"parent", &Parent},
        {"namespaces", &Namespaces},
        {"path", &Path},
        {"nextsibling", &NextSibling},
        {"previoussibling", &PreviousSibling},
        {"transform", &Transform},
        {"document", &Document},
    };
    // Each function becomes a tag value added under its name. The first failure ends the setup
    // with that code, and no value is returned.
    for (Member const& m : kMembers) {
        Variant* tag = nullptr;
        if (int const rc = orvik_typeAllocTag(token, &tag, m.function); rc != 0) return rc;
        if (int const rc = orvik_typeAddMember(token, value, m.name, tag); rc != 0) return rc;
    }
    return orvik_returnTagValue(token, value);
}

}  // namespace

void XMLType_register() {
    SecureXMLParser();
    xsltInit();
    // Every stylesheet, compiled or applied, reads and writes only what the prefs allow.
    xsltSetDefaultSecurityPrefs(SecurityPrefs());
    // The loader is process-wide and serves imports, includes and document(). It relies on the
    // scope set by Transform, so a stylesheet compiled elsewhere on a thread without one gets no
    // documents through it.
    xsltSetLoaderFunc(&LoadDocument);
    xsltSetGenericErrorFunc(nullptr, &xmlsupport::LogGeneric);
    orvik_registerTagModule("XML", "xml", &xml_init, ORVIK_TAG_TYPE_INITIALIZER, "");
}

xmlNode* xml_getXMLNode(OPExecState*, Variant const* value) {
    if (!value) return nullptr;
    Variant* target = const_cast<Variant*>(value)->GetReferenceDeep();
    // The type is tested before the record is looked up, and deriving types pass as well. The node
    // answered is borrowed: assigning to the value later releases its record, and the tree goes
    // too if that was the last share.
    if (!target->IsA(u"xml")) return nullptr;
    XMLTypePrivate* record = RecordOf(target);
    return record ? record->node : nullptr;
}

}  // namespace orvik
