// The FileMaker XML interface's answers read with libxml2: record answers (FMPXMLRESULT) into an
// action's result set, layout answers (FMPXMLLAYOUT) into value lists, and the fmresultset name lists
// into names for the server. Elements are found by name, text and comment nodes skipped, so compact and
// indented answers read alike. Outside XML is parsed with the process's safe parser options (no network,
// no external entities); the parser's messages go to the log, never to a page. Compiled into
// fmxml_connector; called on the request thread of the data-source function.
#pragma once

#include <libxml/tree.h>

#include <cstdint>

#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/WebOutputParams.h"

namespace filemaker {

using orvik::CharBuffer;

// "Resource error": an answer that cannot be read.
inline constexpr int kResourceError = orvik::kErrResource;

class XMLSupport {
public:
    static void Initialize();
    // "POST /fmi/xml/FMPXMLLAYOUT.xml HTTP/1.0\r\n" or the FMPXMLRESULT form.
    static void CreatePOSTHeader(CharBuffer& request, bool layout);
    static long GetIntProp(xmlNode const* node, char const* name);
    // The document after the answer's headers, or null (free it with xmlFreeDoc).
    static xmlDoc* ParseXMLResponse(CharBuffer const& answer, bool recover);
    static void GetDBNames(void* token, std::uint32_t address, std::uint16_t port,
                           CharBuffer const& credentials);
    static void GetTableNames(void* token, std::uint32_t address, std::uint16_t port, char const* database,
                              CharBuffer const& credentials);
    static void AddDataSourceResult(void* token, CharBuffer const& answer);
    static int ParseResultData(void* token, CharBuffer const& answer, orvik::WebOutputParams& output,
                               bool* httpStatus = nullptr) {
        return ParseFMPXMLRESULT(token, answer, output, httpStatus);
    }
    // 0, the HTTP status (401 as FileMaker's 212; *httpStatus then true), FileMaker's error number or
    // kResourceError; the result message is set on every failure.
    static int ParseFMPXMLRESULT(void* token, CharBuffer const& answer, orvik::WebOutputParams& output,
                                 bool* httpStatus = nullptr);
    static void GetLayoutInfo(void* token, CharBuffer const& answer, orvik::WebOutputParams& output);
};

}  // namespace filemaker
