// The "xml" type: a value stands for one node of a parsed XML or HTML document; every value reached
// from one parse shares that parse's document, which lives until the last of them goes.
#pragma once

#include <libxml/tree.h>

namespace orvik {

class OPExecState;
class Variant;

// Prepares the XML parser for the process and registers the type "xml" of module "XML". Once, at
// start-up, before any page runs.
void XMLType_register();

// The node an "xml" value (or a value of a type deriving from it) stands for; null for a value of
// another type or without a node. Valid while the value holds it.
xmlNode* xml_getXMLNode(OPExecState* state, Variant const* value);

}  // namespace orvik
