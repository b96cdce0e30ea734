// The "xmlstream" type: walks an XML text forward, node by node, without building a document.
#pragma once

#include <libxml/xmlreader.h>

namespace orvik {

class OPExecState;
class Variant;

// Registers the type "xmlstream" of module "XML" (after XMLType_register).
void XMLStream_register();

// The reader of an "xmlstream" value (or of a type deriving from it) at its current position; null
// for other values or a stream without a reader. A caller that reads leaves the stream where it ended.
xmlTextReader* xml_getTextReader(OPExecState* state, Variant const* value);

}  // namespace orvik
