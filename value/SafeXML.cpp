#include "value/SafeXML.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <mutex>

namespace orvik {

namespace {

std::once_flag gSecured;

// Every external entity, external subset and XInclude goes through the loader: none is read.
xmlParserInputPtr RefuseExternalEntity(char const*, char const*, xmlParserCtxtPtr) {
    return nullptr;
}

}  // namespace

void SecureXMLParser() {
    std::call_once(gSecured, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(&RefuseExternalEntity);
    });
}

int SafeXMLOptions() {
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
}

}  // namespace orvik
