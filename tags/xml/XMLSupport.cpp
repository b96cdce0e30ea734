/*
 * Carries data between page values and libxml2 for the XML tags: it reads parameters as bytes,
 * parses XML or HTML, returns texts and sends libxml2's messages to the log. Both parse functions
 * first call SecureXMLParser and RouteMessages, then attach handlers to a fresh context before
 * reading. The handlers format each message into a bounded line and pass it to Log, which tidies
 * and writes it.
 */
#include "tags/xml/XMLSupport.h"

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/parser.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "capi/orvik.h"
#include "runtime/OPExecState.h"
#include "value/SafeXML.h"
#include "value/Variant.h"

namespace orvik {

namespace xmlsupport {

namespace {

// Serves both as the size of the handlers' buffers and as the cut in Log.
constexpr std::size_t kMessageLimit = 2048;

// Frees the context only; a document it produced lives on and belongs to whoever received it.
struct ParserFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

struct HTMLParserFree {
    void operator()(htmlParserCtxt* context) const { htmlFreeParserCtxt(context); }
};

void Log(int level, char const* text) {
    std::string line(text ? text : "");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() > kMessageLimit) line.resize(kMessageLimit);
    // The transformer's "runtime error:" reads as a sanitizer's report to whoever scans the console.
    static constexpr char kRuntime[] = "runtime error:";
    // Replaces the first occurrence only. It runs after the cut, and the new wording is 4
    // characters longer, so a line can end slightly above the limit.
    if (std::size_t const at = line.find(kRuntime); at != std::string::npos)
        line.replace(at, sizeof kRuntime - 1, "error at run time:");
    // The message goes in as an argument, so a "%" in it is not read as a format.
    if (!line.empty()) orvik_log(level, "XML: %s", line.c_str());
}

// Text and bytes of a parameter: text is UTF-8 whatever its declaration says; bytes are read as
// their declaration (or content) says.
char const* EncodingOf(bool isBytes) {
    return isBytes ? nullptr : "UTF-8";
}

}  // namespace

int ParamCount(void* token) {
    int count = 0;
    return orvik_getTagParamCount(token, &count) == 0 ? count : 0;
}

// Outputs are reset first, so a false answer leaves an empty text and `isBytes` false. A parameter
// whose record has a null pointer still counts as read, with empty text.
bool ParamBytes(void* token, unsigned index, std::string& out, bool* isBytes) {
    out.clear();
    if (isBytes) *isBytes = false;
    if (static_cast<int>(index) >= ParamCount(token)) return false;
    Variant* param = nullptr;
    orvik_value_t record{};
    if (orvik_getTagParam2(token, index, &param) != 0 || !param ||
        orvik_typeGetString(token, param, &record) != 0)
        return false;
    if (record.name) out.assign(record.name, record.nameSize);
    if (isBytes) *isBytes = record.type == ORVIK_TYPE_BLOB;
    return true;
}

int ReturnText(void* token, std::string const& text) {
    Variant* result = nullptr;
    if (orvik_getTagReturnValue(token, &result) != 0 || !result) return 0;
    // The explicit length keeps embedded NULs, and ICU turns malformed UTF-8 into U+FFFD.
    icu::UnicodeString const units = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
    result->Init();
    result->SetString(units.getBuffer(), units.length());
    return 0;
}

// Null means no result at all, whereas an empty string sets an empty text. The caller keeps
// ownership of `text`.
int ReturnText(void* token, xmlChar const* text) {
    if (!text) return 0;
    return ReturnText(token, std::string(reinterpret_cast<char const*>(text)));
}

int Fail(void* token, char const* message, int code) {
    orvik_setResultMessage(token, message);
    return code;
}

// Entity references are replaced by their content. The cleared flags would silence messages meant
// for the log and merge CDATA sections into text nodes, which the stream reports as "cdata".
int ParseOptions() {
    return (SafeXMLOptions() | XML_PARSE_NOENT) &
           ~(XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
}

void RouteMessages() {
    // libxml2's own messages without a parser (encoding and output errors) use the thread's handler.
    xmlSetGenericErrorFunc(nullptr, &LogGeneric);
}

xmlDoc* xml_parse(std::string const& text, bool isBytes) {
    SecureXMLParser();
    RouteMessages();
    std::unique_ptr<xmlParserCtxt, ParserFree> context(xmlNewParserCtxt());
    if (!context) return nullptr;
    context->sax->serror = &LogStructured;
    xmlDoc* doc = xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                    EncodingOf(isBytes), ParseOptions());
    // libxml2 can return a partial tree when it recovers from errors. Freeing it here means
    // callers receive a well-formed document, which they must free, or null.
    if (doc && !context->wellFormed) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

xmlDoc* ParseHTML(std::string const& text, bool isBytes) {
    SecureXMLParser();
    RouteMessages();
    // Empty input gives a document without elements. Null for both arguments would make libxml2
    // add its default HTML doctype instead.
    if (text.empty()) return htmlNewDoc(BAD_CAST "", BAD_CAST "");
    std::unique_ptr<htmlParserCtxt, HTMLParserFree> context(htmlNewParserCtxt());
    if (!context) return nullptr;
    // The HTML parser's handler is of the older kind: its messages come through these two.
    context->sax->error = &LogGeneric;
    context->sax->warning = &LogGenericWarning;
    // There is no well-formedness test as in xml_parse: the tree the HTML parser builds from
    // faulty markup is returned as it is.
    return htmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr,
                              EncodingOf(isBytes), HTML_PARSE_NONET);
}

void LogStructured(void*, xmlError* error) {
    if (!error) return;
    // Fatal errors log at 0, errors at 1, warnings and the rest at 2.
    int const level = error->level == XML_ERR_FATAL ? 0 : error->level == XML_ERR_ERROR ? 1 : 2;
    char line[kMessageLimit];
    std::snprintf(line, sizeof line, "line %d: %s", error->line, error->message ? error->message : "");
    Log(level, line);
}

void LogGeneric(void*, char const* format, ...) {
    char line[kMessageLimit];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    Log(1, line);
}

// The older callback carries no severity, so the level depends on which of the two functions is
// installed.
void LogGenericWarning(void*, char const* format, ...) {
    char line[kMessageLimit];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    Log(2, line);
}

}  // namespace xmlsupport

}  // namespace orvik
