/*
 * Exposes libxml2's pull reader to pages as a type whose members forward to reader functions.
 * xmlstream_init builds the value and its member table; OnCreate parses the parameter and stores a
 * StreamRecord as a native member of the value; OnDestroy releases it. Each forwarding member
 * finds the record again from the call token through ReaderOf, and answers kErrInvalidMemory if
 * there is no reader. The reader's position is the shared state: a move made by one member, or by
 * a caller of xml_getTextReader, is what the next one sees.
 */
#include "tags/xml/XMLStream.h"

#include <libxml/parser.h>

#include <memory>
#include <string>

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

// The native record of a stream: the text (the reader reads it in place) and the reader over it.
struct StreamRecord {
    // Copying is ruled out because two records would free the same reader, and a copied reader
    // would still point into the first record's text.
    StreamRecord() = default;
    StreamRecord(StreamRecord const&) = delete;
    StreamRecord& operator=(StreamRecord const&) = delete;
    // The destructor body runs before the members are destroyed, so the reader goes while the text
    // it reads still exists.
    ~StreamRecord() {
        if (reader) xmlFreeTextReader(reader);
    }
    // Must not be changed or moved once the reader has been created over it.
    std::string text;
    xmlTextReader* reader = nullptr;
};

void FreeRecord(void* record) {
    delete static_cast<StreamRecord*>(record);
}

// OnCreate, RecordOf and OnDestroy all find the record under this one name. The string is never
// deleted, so it also serves values destroyed late in shutdown.
icu::UnicodeString const& RecordName() {
    static icu::UnicodeString const* name = new icu::UnicodeString(u"__private__");
    return *name;
}

Variant* Self(void* token) {
    Variant* self = nullptr;
    return orvik_getTagSelf(token, &self) == 0 ? self : nullptr;
}

// Follows references, then the `child` links to their end, before looking for the record, so a
// value of a deriving type leads to the same stream. The kind passed along is the one OnCreate
// stored.
StreamRecord* RecordOf(Variant* value) {
    if (!value) return nullptr;
    value = value->GetReferenceDeep();
    while (value->child) value = value->child;
    return static_cast<StreamRecord*>(FindNativeMember(value, RecordName(), false, NativeKind::kXMLStream));
}

// Reader messages (malformed XML met while reading) go to the log; the moves report false or -1.
void LogReaderError(void*, xmlError* error) {
    xmlsupport::LogStructured(nullptr, error);
}

// Wrong parameter counts and empty or unreadable data end with code 0 but store no record. The
// value then exists without a stream, and its forwarding members report kErrInvalidMemory.
int OnCreate(void* token, int) {
    Variant* self = Self(token);
    if (!self) return kErrInvalidParam;
    if (ParamCount(token) != 1) {
        orvik_setResultMessage(token, "XMLStream requires one parameter: the XML data as a string.");
        return 0;
    }
    auto record = std::make_unique<StreamRecord>();
    bool isBytes = false;
    ParamBytes(token, 0, record->text, &isBytes);
    // Nothing to read: no stream.
    if (record->text.empty()) return 0;
    SecureXMLParser();
    xmlsupport::RouteMessages();
    // The record is already on the heap, so the address of its text stays the same when ownership
    // passes on. Text parameters are forced to UTF-8 whatever their XML declaration says; for
    // bytes, the null encoding leaves detection to libxml2.
    record->reader = xmlReaderForMemory(record->text.data(), static_cast<int>(record->text.size()), "",
                                        isBytes ? nullptr : "UTF-8", xmlsupport::ParseOptions());
    if (!record->reader) return 0;
    xmlTextReaderSetStructuredErrorHandler(record->reader, &LogReaderError, nullptr);
    int const rc = SetNativeMember(static_cast<OPExecState*>(token), self, RecordName(), false,
                                   NativeKind::kXMLStream, record.get(), &FreeRecord);
    // Until the member is stored the unique_ptr owns the record, so a failing code deletes it
    // here, reader included. After success FreeRecord is the one to delete it.
    if (rc == 0) record.release();
    return rc;
}

// Reports success and leaves the record alone.
int OnAssign(void*, int) {
    return 0;
}

// Runs whenever a value goes, also one without a stream: that is no failure of the page.
int OnDestroy(void* token, int) {
    Variant* self = Self(token);
    if (!self) return 0;
    Variant* member = self->GetReferenceDeep()->FindDataMemberDeep(RecordName());
    // The integer is a record handle only when this flag is set, so the flag is tested before the
    // value is used as one.
    if (member && (member->flags.load() & kVarNativeRecord))
        NativeRecordRelease(member->value.integer, member);
    return 0;
}

// ---- Members that forward to one reader function.

xmlTextReader* ReaderOf(void* token) {
    // libxml2 keeps its generic message handler per thread, and a stream may be used on a
    // different thread from the one that created it, so the handler is set again on each call.
    xmlsupport::RouteMessages();
    StreamRecord* record = RecordOf(Self(token));
    return record ? record->reader : nullptr;
}

struct XMLCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

// Takes ownership of a string allocated by libxml2, which must go back through xmlFree. ReturnText
// copies it first; a null text sets no result.
int ReturnOwned(void* token, xmlChar* text) {
    std::unique_ptr<xmlChar, XMLCharFree> held(text);
    return ReturnText(token, held.get());
}

// libxml2 answers 1 for yes, 0 for no and -1 for an error, and only 1 becomes true. A loop over
// "next" therefore stops both at the end of the document and at malformed XML.
template <int (*Function)(xmlTextReader*)>
int Boolean(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    return orvik_returnTagValueBoolean(token, Function(reader) == 1);
}

// Passes the number on unchanged, so libxml2's -1 for an error reaches the page.
template <int (*Function)(xmlTextReader*)>
int Integer(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    return orvik_returnTagValueInteger(token, Function(reader));
}

template <xmlChar* (*Function)(xmlTextReader*)>
int OwnedString(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    return ReturnOwned(token, Function(reader));
}

// Written apart from OwnedString because this string belongs to the reader and must not be freed.
int LocalName(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    return ReturnText(token, xmlTextReaderConstLocalName(reader));
}

// Maps libxml2's reader node types: 1 gives "startElement", 3 "text", 8 "comment". The final
// return also covers numbers below 1, such as the 0 reported before the first read.
char const* NodeTypeText(int type) {
    static char const* const kNames[] = {"startElement", "attributes", "text",         "cdata",
                                         "entityref",    "entitydecl", "pi",           "comment",
                                         "document",     "dtd",        "documentfrag", "notation"};
    if (type >= 1 && type <= 12) return kNames[type - 1];
    if (type == 13 || type == 14) return "UNKNOWN";
    if (type == 15) return "endElement";
    return "UNKNOWN>15";
}

int NodeType(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    Variant* result = nullptr;
    if (orvik_getTagReturnValue(token, &result) != 0 || !result) return 0;
    icu::UnicodeString const text = icu::UnicodeString::fromUTF8(NodeTypeText(xmlTextReaderNodeType(reader)));
    return orvik_typeSetStringW(token, result, reinterpret_cast<unsigned short const*>(text.getBuffer()),
                                text.length());
}

// ---- Members with parameters.

bool IsPosition(void* token, unsigned index, int* position) {
    Variant* param = nullptr;
    if (orvik_getTagParam2(token, index, &param) != 0 || !param) return false;
    if (orvik_typeIsA(token, param, ORVIK_TYPE_INTEGER) != 0) return false;
    int64_t n = 0;
    orvik_typeGetInteger(token, param, &n);
    // Positions count from 1; what lies outside the reader's range reads as no attribute.
    *position = n < 1 || n > 0x7FFFFFFF ? -1 : static_cast<int>(n - 1);
    return true;
}

int GetAttribute(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    if (ParamCount(token) != 1)
        return Fail(token, "getAttribute requires one parameter: the attribute name or position.",
                    kErrInvalidParam);
    int position = 0;
    // An integer is always taken as a position; any other type is read as an attribute name. An
    // attribute that is not found comes back as null and leaves the result unset.
    if (IsPosition(token, 0, &position))
        return ReturnOwned(token, position < 0 ? nullptr : xmlTextReaderGetAttributeNo(reader, position));
    std::string name;
    ParamBytes(token, 0, name);
    return ReturnOwned(token, xmlTextReaderGetAttribute(reader, BAD_CAST name.c_str()));
}

int MoveToAttribute(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    if (ParamCount(token) != 1)
        return Fail(token, "moveToAttribute requires one parameter: the attribute name or position.",
                    kErrInvalidParam);
    int position = 0;
    if (IsPosition(token, 0, &position))
        return orvik_returnTagValueBoolean(
            token, position >= 0 && xmlTextReaderMoveToAttributeNo(reader, position) == 1);
    std::string name;
    ParamBytes(token, 0, name);
    return orvik_returnTagValueBoolean(token,
                                       xmlTextReaderMoveToAttribute(reader, BAD_CAST name.c_str()) == 1);
}

// Reads exactly two parameters as texts, a null pointer becoming an empty string. False covers a
// wrong count as well as a failed read, and the callers report both with the same message.
bool TwoTexts(void* token, std::string& first, std::string& second) {
    if (ParamCount(token) != 2) return false;
    orvik_value_t a{}, b{};
    if (orvik_getTagParam(token, 0, &a) != 0 || orvik_getTagParam(token, 1, &b) != 0) return false;
    first.assign(a.name ? a.name : "", a.name ? a.nameSize : 0);
    second.assign(b.name ? b.name : "", b.name ? b.nameSize : 0);
    return true;
}

int GetAttributeNamespace(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    std::string local, uri;
    if (!TwoTexts(token, local, uri))
        return Fail(token,
                    "getAttributeNamespace requires two parameters: the localname and the namespace uri.",
                    kErrInvalidParam);
    return ReturnOwned(token,
                       xmlTextReaderGetAttributeNs(reader, BAD_CAST local.c_str(), BAD_CAST uri.c_str()));
}

int MoveToAttributeNamespace(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    std::string local, uri;
    if (!TwoTexts(token, local, uri))
        return Fail(token,
                    "moveToAttributeNamespace requires two parameters: the localname and the namespace uri.",
                    kErrInvalidParam);
    return orvik_returnTagValueBoolean(
        token, xmlTextReaderMoveToAttributeNs(reader, BAD_CAST local.c_str(), BAD_CAST uri.c_str()) == 1);
}

int LookupNamespace(void* token, int) {
    xmlTextReader* reader = ReaderOf(token);
    if (!reader) return kErrInvalidMemory;
    if (ParamCount(token) != 1)
        return Fail(token, "lookupNamespace requires one parameter: the prefix.", kErrInvalidParam);
    orvik_value_t prefix{};
    // A parameter that cannot be read gives no result and no error, unlike a wrong parameter
    // count.
    if (orvik_getTagParam(token, 0, &prefix) != 0) return 0;
    std::string const text(prefix.name ? prefix.name : "", prefix.name ? prefix.nameSize : 0);
    return ReturnOwned(token, xmlTextReaderLookupNamespace(reader, BAD_CAST text.c_str()));
}

// Does not look at the XML parameter; that is OnCreate's work. Any failing step returns its code
// at once, before the value is handed out.
int xmlstream_init(void* token, int) {
    Variant* value = nullptr;
    if (int const rc = orvik_typeAllocCustom(token, &value, "xmlstream"); rc != 0) return rc;
    struct Member {
        char const* name;
        orvik_tag_func_t function;
    };
    // "next" steps to the following node in document order, descending into children, while
    // "nextsibling" skips the current node's subtree. In <r><a><b/></a><c/></r> with the reader on
    // the start of a, "next" reaches b and "nextsibling" reaches c.
    static Member const kMembers[] = {
        {"next", &Boolean<xmlTextReaderRead>},
        {"nextsibling", &Boolean<xmlTextReaderNext>},
        {"onassign", &OnAssign},
        {"ondestroy", &OnDestroy},
        {"oncreate", &OnCreate},
        {"nodetype", &NodeType},
        {"readstring", &OwnedString<xmlTextReaderReadString>},
        {"readattributevalue", &Boolean<xmlTextReaderReadAttributeValue>},
        {"attributecount", &Integer<xmlTextReaderAttributeCount>},
        {"baseuri", &OwnedString<xmlTextReaderBaseUri>},
        {"depth", &Integer<xmlTextReaderDepth>},
        {"hasattribute", &Boolean<xmlTextReaderHasAttributes>},
        {"hasvalue", &Boolean<xmlTextReaderHasValue>},
        {"isemptyelement", &Boolean<xmlTextReaderIsEmptyElement>},
        {"localname", &LocalName},
        {"name", &OwnedString<xmlTextReaderName>},
        {"namespaceuri", &OwnedString<xmlTextReaderNamespaceUri>},
        {"prefix", &OwnedString<xmlTextReaderPrefix>},
        {"value", &OwnedString<xmlTextReaderValue>},
        {"xmllang", &OwnedString<xmlTextReaderXmlLang>},
        {"getattribute", &GetAttribute},
        {"getattributenamespace", &GetAttributeNamespace},
        {"lookupnamespace", &LookupNamespace},
        {"movetoattribute", &MoveToAttribute},
        {"movetoattributenamespace", &MoveToAttributeNamespace},
        {"movetofirstattribute", &Boolean<xmlTextReaderMoveToFirstAttribute>},
        {"movetonextattribute", &Boolean<xmlTextReaderMoveToNextAttribute>},
        {"movetoelement", &Boolean<xmlTextReaderMoveToElement>},
    };
    for (Member const& m : kMembers) {
        Variant* tag = nullptr;
        if (int const rc = orvik_typeAllocTag(token, &tag, m.function); rc != 0) return rc;
        if (int const rc = orvik_typeAddMember(token, value, m.name, tag); rc != 0) return rc;
    }
    return orvik_returnTagValue(token, value);
}

}  // namespace

void XMLStream_register() {
    orvik_registerTagModule("XML", "xmlstream", &xmlstream_init, ORVIK_TAG_TYPE_INITIALIZER,
                            "Initializer for the XMLStream type. One parameter: the XML data as a string.");
}

// The reader stays owned by the stream's record: callers must not free it or use it after the
// value is gone. The type is tested before the record is looked up. Unlike ReaderOf, this does not
// set the calling thread's message handler.
xmlTextReader* xml_getTextReader(OPExecState*, Variant const* value) {
    if (!value) return nullptr;
    Variant* target = const_cast<Variant*>(value)->GetReferenceDeep();
    if (!target->IsA(u"xmlstream")) return nullptr;
    StreamRecord* record = RecordOf(target);
    return record ? record->reader : nullptr;
}

}  // namespace orvik
