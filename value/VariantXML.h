// Reading values from their XML form: the stream reader's helpers, the "onDeserialize" hook, and the
// one safe way to turn outside bytes into a value.
//
// Outside input never reaches the network or the file system: readers are made with network access
// off, external entities and DTDs are never loaded or substituted, and libxml2's own limits on depth
// and text size stay on. A value nests at most kXMLMaxValueDepth levels; deeper values are skipped.
#pragma once

#include "value/Variant.h"

namespace orvik {

inline constexpr int kXMLMaxValueDepth = 200;

// Reads on to the next element start (true); stops with false at an end tag whose local name equals
// `endName` (ignoring case), at the end of the input or on a reader error.
bool xmlReadTilStart(xmlTextReader* reader, char const* endName);

// Runs the value's own "onDeserialize" member (no "_unknowntag" fallback; none: nothing) in a child of
// `state` with the value as self and, when `privateValue` is given, a parameter array holding it.
void RunOnDeserialize(OPExecState* state, Variant* value, Variant* privateValue);

// Parses `length` bytes of XML text and reads its first element into a new value, which `*result`
// receives counted once (the caller releases it). Answers 0; -9951 (kErrSyntax) with a message on the
// state's request when the text is not well-formed or holds no element, and -9956 when it holds a
// value kind this build cannot read; `*result` is null then and nothing was changed.
// Calls xmlInitParser on first use.
int ReadValueXML(OPExecState* state, char const* bytes, int length, Variant** result);

}  // namespace orvik
