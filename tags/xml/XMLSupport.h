// What the two XML types share: parsing of outside text, libxml2 messages into the log, results.
#pragma once

#include <libxml/tree.h>
#include <unicode/unistr.h>

#include <string>

namespace orvik {

class Variant;

namespace xmlsupport {

// The parameter count of the running tag.
int ParamCount(void* token);
// Parameter `index` as bytes (UTF-8 text, or a bytes value's raw bytes); false when there is none.
// `isBytes` tells the two apart.
bool ParamBytes(void* token, unsigned index, std::string& out, bool* isBytes = nullptr);
// The running tag's result becomes the UTF-8 text, unchanged (markup and names are not normalised).
int ReturnText(void* token, xmlChar const* text);
int ReturnText(void* token, std::string const& text);
// Sets the result message and answers the code.
int Fail(void* token, char const* message, int code);

// Options of every parse of outside XML here: the safe reader options, entities substituted (external
// ones are refused by the process's loader), CDATA sections kept as they are, messages to the log.
int ParseOptions();
// Sends libxml2's messages of the calling thread that no parser reports to the log.
void RouteMessages();
// Parses XML text (recovery off); null when it is not well-formed. Messages go to the log.
xmlDoc* xml_parse(std::string const& text, bool isBytes);
// Parses HTML text; an empty text gives an empty HTML document.
xmlDoc* ParseHTML(std::string const& text, bool isBytes);

// libxml2 and libxslt messages go to the log only: warnings at the detail level, errors as warnings,
// fatal errors as critical; the printf-style ones (XPath, XSLT) as warnings. At most 2048 bytes each.
void LogStructured(void* context, xmlError* error);
void LogGeneric(void* context, char const* format, ...);
void LogGenericWarning(void* context, char const* format, ...);

}  // namespace xmlsupport

}  // namespace orvik
