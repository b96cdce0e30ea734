/*
 * Builds requests for FileMaker's XML interface and reads the answers with libxml2. The answer
 * readers look for the error number in the raw text first, parse the body into a tree only when it
 * is 0, and then walk the elements. Database and layout names go straight to the request token,
 * while query answers fill an output set, where the column descriptors from the metadata must be
 * read before the rows that use them by index. The layout reader matches fields by name against an
 * output set, so the field names have to be there before it runs.
 */
#include "modules/filemaker/XMLSupport.h"

#include <libxml/parser.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capi/orvik_internal.h"
#include "modules/filemaker/FMAction.h"
#include "modules/filemaker/NetSupport.h"
#include "records/ResultRow.h"
#include "records/WebInputParams.h"
#include "value/SafeXML.h"
#include "value/var_ref_t_.h"

namespace filemaker {

using orvik::ActionCode;
using orvik::ResultColumn;
using orvik::WebOutputParams;

namespace {

constexpr char kNotResponding[] =
    "FileMaker Server Advanced does not appear to be responding to web requests.";
constexpr char kNotXML[] = "The data returned by FileMaker Server Advanced was not in proper XML format.";
constexpr char kReturnedError[] = "FileMaker Server Advanced returned an error.";
constexpr char kNotUnderstood[] = "Could not understand the FileMaker Server Advanced response";
constexpr int kInvalidAccount = 212;
constexpr int kHTTPUnauthorized = 401;

void LogParser(int level, char const* format, va_list arguments) {
    // Longer messages are cut to 2048 characters. The result is logged through "%s" because it can
    // quote the answer, and a percent sign in it must not be taken for a format.
    char text[2049];
    std::vsnprintf(text, sizeof text, format, arguments);
    orvik::orvik_log(level, "%s", text);
}

// The three handlers have the signature libxml2 calls and differ only in the log level: 2 for
// warnings, 1 for errors, 0 for fatal errors.
void WarningSAXFunc(void*, char const* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogParser(2, format, arguments);
    va_end(arguments);
}

void ErrorSAXFunc(void*, char const* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogParser(1, format, arguments);
    va_end(arguments);
}

void FatalErrorSAXFunc(void*, char const* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogParser(0, format, arguments);
    va_end(arguments);
}

// Frees the whole tree, so node pointers taken from a Doc are valid only while it lives.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// False for null and for nodes that are not elements, such as the white space between tags. The
// name is compared without any namespace prefix, and case counts.
bool Named(xmlNode const* node, char const* name) {
    return node && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<char const*>(node->name), name) == 0;
}

// The first element child of that name (any name when null).
xmlNode* Child(xmlNode const* node, char const* name) {
    for (xmlNode* child = node ? node->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && (!name || Named(child, name))) return child;
    return nullptr;
}

// Visits the direct children of that name in document order until `each` returns false, which ends
// this level only; an outer walk goes on by its own callback's result. A null node has no children
// to visit.
template <typename Each>
void Elements(xmlNode const* node, char const* name, Each each) {
    for (xmlNode* child = node ? node->children : nullptr; child; child = child->next)
        if (Named(child, name) && !each(child)) return;
}

std::string Attribute(xmlNode const* node, char const* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<xmlChar const*>(name));
    // A missing attribute and an empty one look the same to callers. libxml2 allocates the value,
    // so it is copied and released here.
    if (!value) return std::string();
    std::string out(reinterpret_cast<char const*>(value));
    xmlFree(value);
    return out;
}

bool Content(xmlNode const* node, std::string& out) {
    // Joins the text of everything below the node. On failure `out` keeps what it held.
    xmlChar* text = xmlNodeGetContent(node);
    if (!text) return false;
    out.assign(reinterpret_cast<char const*>(text));
    xmlFree(text);
    return true;
}

// The number after `marker` in the answer, or false when the marker is absent.
bool NumberAfter(CharBuffer const& answer, char const* marker, long& out) {
    if (!answer.Data()) return false;
    // Searches the raw text, headers included, so it needs no well-formed XML; the first
    // occurrence counts. The number ends at the first character that is not a digit:
    // "<ERRORCODE>401</ERRORCODE>" gives 401.
    char const* at = std::strstr(answer.Data(), marker);
    if (!at) return false;
    out = std::clamp<long>(std::strtol(at + std::strlen(marker), nullptr, 10), INT32_MIN, INT32_MAX);
    return true;
}

// Matches exact upper-case names. Anything else, a missing attribute included, becomes "null", and
// that type is then used for every value of the column.
unsigned TypeOf(std::string const& type) {
    if (type == "NUMBER") return ActionCode("long");
    if (type == "TEXT") return ActionCode("TEXT");
    if (type == "CONTAINER") return ActionCode("blob");
    if (type == "DATE" || type == "TIME" || type == "TIMESTAMP") return ActionCode("Date");
    return ActionCode("null");
}

icu::UnicodeString FromUTF8(std::string const& text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Every line of the text becomes one value (the empty line after a final line feed included).
void AddLines(void* token, ResultColumn& column, std::string const& text, unsigned type) {
    // For "a\nb\n" `start` takes the values 0, 2 and 4 with lengths 1, 1 and 0, so three values
    // are added. An empty text would add one empty value; the caller leaves such texts out.
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = text.find('\n', start);
        std::size_t const length = (end == std::string::npos ? text.size() : end) - start;
        column.AddValue(orvik::handleInternalConversion(token, text.data() + start,
                                                        static_cast<unsigned>(length), "UTF-8", type));
        if (end == std::string::npos) return;
        start = end + 1;
    }
}

void Fetch(void* token, std::uint32_t address, std::uint16_t port, CharBuffer const& request) {
    CharBuffer body;
    CharBuffer answer(2048);
    // A failed exchange or a status outside 2xx adds no names and sets no result code here.
    if (NetSupport::FetchResource(address, port, request, body, answer) != 0) return;
    if (!NetSupport::IsSuccess(NetSupport::GetResponseCode(answer))) return;
    XMLSupport::AddDataSourceResult(token, answer);
}

}  // namespace

void XMLSupport::Initialize() {
    orvik::SecureXMLParser();
}

void XMLSupport::CreatePOSTHeader(CharBuffer& request, bool layout) {
    // Appends the request line alone, so it must come first in the request; the header lines and
    // the blank line have to follow.
    request.Append("POST /fmi/xml/");
    request.Append(layout ? "FMPXMLLAYOUT" : "FMPXMLRESULT");
    request.Append(".xml HTTP/1.0\r\n");
}

long XMLSupport::GetIntProp(xmlNode const* node, char const* name) {
    // Missing, empty and non-numeric attributes all give 0. A text such as "3000000000" gives
    // 2147483647 and does not wrap to a negative number in the callers' casts.
    std::string const value = Attribute(node, name);
    // Counts and ids of the interface are 32-bit numbers; larger texts are held to that range.
    long const number = value.empty() ? 0 : std::strtol(value.c_str(), nullptr, 10);
    return std::clamp<long>(number, INT32_MIN, INT32_MAX);
}

// The caller owns the returned tree and must free it; the readers below do so through Doc. Null
// means no end of the headers, no parser context, or a body that could not be parsed as asked.
xmlDoc* XMLSupport::ParseXMLResponse(CharBuffer const& answer, bool recover) {
    int const end = answer.Search("\r\n\r\n", 0, 0);
    if (end < 0) return nullptr;
    // Repeated for each parse, so parsing does not depend on Initialize having run.
    orvik::SecureXMLParser();
    xmlParserCtxt* context = xmlNewParserCtxt();
    if (!context) return nullptr;
    // The parser's messages go to the log through the context's own handlers.
    context->sax->warning = &WarningSAXFunc;
    context->sax->error = &ErrorSAXFunc;
    context->sax->fatalError = &FatalErrorSAXFunc;
    // The two silencing flags are taken out because libxml2 drops the context's handlers when they
    // are set, and the messages would never reach the log.
    int options = orvik::SafeXMLOptions() & ~(XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (recover) options |= XML_PARSE_RECOVER;
    char const* text = answer.Data() + end + 4;
    // No encoding is named, so the document's own declaration or byte order mark decides.
    xmlDoc* doc = xmlCtxtReadMemory(context, text, answer.Length() - end - 4, nullptr, nullptr, options);
    // libxml2 can return a partial tree for text that is not well formed; it is kept only with
    // `recover`. The flag must be read before the context is freed, whereas the tree outlives the
    // context.
    bool const keep = doc && (context->wellFormed || recover);
    xmlFreeParserCtxt(context);
    if (!keep && doc) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    return doc;
}

void XMLSupport::GetDBNames(void* token, std::uint32_t address, std::uint16_t port,
                            CharBuffer const& credentials) {
    CharBuffer request;
    request.Append("GET /fmi/xml/fmresultset.xml?-dbnames HTTP/1.0\r\n");
    // The credentials are a complete header line with its own line end, as AddUserNamePassword
    // writes it, so the "\r\n" appended next is the blank line that closes the headers.
    if (credentials.Length() > 0) request.Append(credentials.Data());
    request.Append("\r\n");
    Fetch(token, address, port, request);
}

void XMLSupport::GetTableNames(void* token, std::uint32_t address, std::uint16_t port, char const* database,
                               CharBuffer const& credentials) {
    CharBuffer request;
    request.Append("GET /fmi/xml/fmresultset.xml?-db=");
    // The name stands inside the request line, where a raw blank or "&" would end or split the
    // query.
    std::string const name = Encoded(database ? database : "");
    request.Append(name.data(), static_cast<unsigned>(name.size()));
    request.Append("&-layoutnames HTTP/1.0\r\n");
    if (credentials.Length() > 0) request.Append(credentials.Data());
    request.Append("\r\n");
    Fetch(token, address, port, request);
}

void XMLSupport::AddDataSourceResult(void* token, CharBuffer const& answer) {
    long error = 0;
    // This grammar carries the error number in an attribute; the other two readers look for an
    // ERRORCODE element.
    if (!NumberAfter(answer, "<error code=\"", error)) {
        orvik::orvik_setResultCode(token, -1);
        return;
    }
    if (error != 0) {
        orvik::orvik_setResultCode(token, static_cast<int>(error));
        return;
    }
    Doc doc(ParseXMLResponse(answer, false));
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    // From here on, an answer that fails to parse or has another shape just adds no names; the
    // result code is not touched.
    if (!Named(root, "fmresultset")) return;
    xmlNode* results = Child(root, "resultset");
    if (!results || GetIntProp(results, "count") <= 0) return;
    Elements(results, "record", [&](xmlNode* record) {
        xmlNode* field = Child(record, nullptr);
        std::string name;
        // A record without a readable first element ends the whole walk, as does a non-zero result
        // from adding a name. Names added before stay.
        if (!field || !Content(field, name)) return false;
        return orvik::orvik_addDataSourceResultUTF8(token, name.c_str()) == 0;
    });
}

int XMLSupport::ParseFMPXMLRESULT(void* token, CharBuffer const& answer, WebOutputParams& output,
                                  bool* httpStatus) {
    int const status = NetSupport::GetResponseCode(answer);
    if (!NetSupport::IsSuccess(status)) {
        orvik::orvik_setResultMessage(token, kNotResponding);
        // A refused login is FileMaker's own error for bad credentials, not its "no records match".
        if (status == kHTTPUnauthorized) return kInvalidAccount;
        // Tells the caller that the returned number is an HTTP status and not a FileMaker error.
        // It is never cleared here, so the caller must set it to false first.
        if (httpStatus) *httpStatus = true;
        return status;
    }
    long error = 0;
    if (!NumberAfter(answer, "<ERRORCODE>", error) || error == -1) {
        orvik::orvik_setResultMessage(token, kNotXML);
        return kResourceError;
    }
    if (error != 0) {
        orvik::orvik_setResultMessage(token, kReturnedError);
        return static_cast<int>(error);
    }
    // White space after the root passes; anything else means the answer was cut short.
    int end = answer.Length();
    while (end > 0 && std::strchr(" \t\r\n", answer.GetChar(end - 1))) --end;
    constexpr char kClose[] = "</FMPXMLRESULT>";
    // `sizeof` counts the closing NUL: 16 - 1 = 15 characters to compare.
    constexpr int kCloseLength = sizeof kClose - 1;
    // The length is tested first, since a shorter answer would put the comparison before the start
    // of the buffer.
    if (end < kCloseLength || strncasecmp(answer.Data() + end - kCloseLength, kClose, kCloseLength) != 0) {
        orvik::orvik_setResultMessage(token, kNotXML);
        return kResourceError;
    }
    Doc doc(ParseXMLResponse(answer, false));
    if (!doc) {
        orvik::orvik_setResultMessage(token, kNotUnderstood);
        return kResourceError;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* database = Child(root, "DATABASE");
    xmlNode* metadata = Child(root, "METADATA");
    xmlNode* results = Child(root, "RESULTSET");
    // Child accepts a null node, so a missing root and missing parts can all be caught in this one
    // test.
    if (!Named(root, "FMPXMLRESULT") || !database || !metadata || !results) {
        orvik::orvik_setResultMessage(token, kNotXML);
        return kResourceError;
    }
    output.fTotalRecords = static_cast<std::int32_t>(GetIntProp(database, "RECORDS"));

    // Taken before the walk, because the first name added would change the count. When names are
    // already there only the names are left out; the other descriptors are still added.
    bool const named = output.GetNumFields() == 0;
    std::vector<long> repeats;
    std::vector<bool> related;
    std::vector<unsigned> types;
    Elements(metadata, "FIELD", [&](xmlNode* field) {
        std::string const name = Attribute(field, "NAME");
        if (named) output.AddFieldName(FromUTF8(name));
        // A row holds no more repetitions than the answer has bytes; what is read by the count (a
        // search through a field's repetitions) stays within that.
        long const most = std::min<long>(GetIntProp(field, "MAXREPEAT"), answer.Length());
        output.AddRepeats(most > 1);
        // MAXREPEAT 1 is stored as 0 and 3 as 3, here and in `repeats`. The row walk relies on it:
        // 0 means no repetitions, and k % r is taken only for r above 0.
        output.AddRepeatSize(most < 2 ? 0 : most);
        output.AddNullOK(strcasecmp(Attribute(field, "EMPTYOK").c_str(), "YES") == 0);
        unsigned const type = TypeOf(Attribute(field, "TYPE"));
        output.AddDefaultType(type);
        output.AddProtection(ActionCode("none"));
        repeats.push_back(most < 2 ? 0 : most);
        related.push_back(name.find("::") != std::string::npos);
        types.push_back(type);
        return true;
    });
    // Comes from the attribute, not from counting the ROW elements that follow.
    orvik::orvik_setNumRowsFound(token, static_cast<int>(GetIntProp(results, "FOUND")));

    Elements(results, "ROW", [&](xmlNode* row) {
        orvik::ResultRow& made = output.fRows.emplace_back();
        orvik::orvik_setRowID(token, static_cast<int>(GetIntProp(row, "RECORDID")));
        std::size_t c = 0;
        Elements(row, "COL", [&](xmlNode* col) {
            // Columns beyond the descriptors have no name to be read by.
            if (c >= types.size()) return false;
            long const r = repeats[c];
            bool const isRelated = related[c];
            // `r` and `isRelated` give four shapes. A plain field takes the values itself; a
            // repeating one gets a repeat per DATA element; a related one gets a related column
            // per DATA element; a related repeating one gets a related column per r DATA elements,
            // each of them a repeat inside it.
            auto* field = new ResultColumn;
            ResultColumn* group = nullptr;
            long k = 0;
            Elements(col, "DATA", [&](xmlNode* data) {
                ++k;
                ResultColumn* target = field;
                if (r > 0 || isRelated) target = new ResultColumn;
                std::string text;
                // An empty DATA element adds no value, but its repeat or related column is still
                // added below, so the ones after it keep their places.
                if (Content(data, text) && !text.empty()) AddLines(token, *target, text, types[c]);
                if (!isRelated && r > 0) {
                    field->AddRepeat(target);
                } else if (isRelated && r == 0) {
                    field->AddRelatedColumn(target);
                } else if (isRelated) {
                    if (!group) group = new ResultColumn;
                    group->AddRepeat(target);
                    // With r = 3 and seven DATA elements, groups are closed at k = 3 and k = 6,
                    // and the seventh waits in an open group that is added after the walk.
                    if (k % r == 0) {
                        field->AddRelatedColumn(group);
                        group = nullptr;
                    }
                }
                return true;
            });
            // A last related record with fewer repeats than the field has is still one record.
            if (group) field->AddRelatedColumn(group);
            made.AddColumn(field);
            ++c;
            return true;
        });
        return true;
    });
    return 0;
}

void XMLSupport::GetLayoutInfo(void* token, CharBuffer const& answer, WebOutputParams& output) {
    long error = 0;
    if (!NumberAfter(answer, "<ERRORCODE>", error)) {
        orvik::orvik_setResultCode(token, -1);
        return;
    }
    if (error != 0) {
        orvik::orvik_setResultCode(token, static_cast<int>(error));
        return;
    }
    Doc doc(ParseXMLResponse(answer, false));
    if (!doc) return;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* layout = Child(root, "LAYOUT");
    if (!layout) return;
    // The output's own fields set the size: layout fields it does not have are dropped, and fields
    // the layout does not mention keep an empty list name.
    long const columns = output.GetNumFields();
    std::vector<std::string> lists(static_cast<std::size_t>(columns));
    Elements(layout, "FIELD", [&](xmlNode* field) {
        // The list name is an attribute of the first element inside FIELD. A FIELD without such a
        // child gives an empty name, like one without a list.
        std::string const list = Attribute(Child(field, nullptr), "VALUELIST");
        if (list.empty()) return true;
        long at = -1;
        if (output.GetFieldNum(FromUTF8(Attribute(field, "NAME")), &at) == 0 && at >= 0 && at < columns)
            lists[static_cast<std::size_t>(at)] = list;
        return true;
    });
    // Values are gathered by column first, because the lists come in the answer's order while the
    // output needs one entry per column in column order.
    std::vector<std::vector<orvik::Variant*>> values(lists.size());
    Elements(Child(root, "VALUELISTS"), "VALUELIST", [&](xmlNode* valueList) {
        std::string const name = Attribute(valueList, "NAME");
        for (std::size_t n = 0; n < lists.size(); ++n) {
            if (lists[n].empty() || strcasecmp(lists[n].c_str(), name.c_str()) != 0) continue;
            unsigned type = ActionCode("TEXT");
            output.GetDefaultType(static_cast<long>(n), &type);
            Elements(valueList, "VALUE", [&](xmlNode* value) {
                std::string text;
                Content(value, text);
                // A VALUE element without content still counts, as an empty value.
                values[n].push_back(orvik::handleInternalConversion(
                    token, text.data(), static_cast<unsigned>(text.size()), "UTF-8", type));
                return true;
            });
            break;
        }
        return true;
    });
    for (std::size_t n = 0; n < lists.size(); ++n) {
        // A column without a list gets an empty entry, so that entry n belongs to column n.
        if (lists[n].empty()) {
            output.fValueLists.emplace_back();
            continue;
        }
        orvik::Variant* list = nullptr;
        orvik::orvik_typeAllocArray(token, &list, static_cast<int>(values[n].size()), values[n].data());
        output.fValueLists.emplace_back(list);
    }
}

}  // namespace filemaker
