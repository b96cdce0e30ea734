// Reading values from their XML form: the stream reader's helpers, the "onDeserialize" hook, and the
// one safe way to turn outside bytes into a value.
//
// Outside input never reaches the network or the file system: readers are made with network access
// off, external entities and DTDs are never loaded or substituted, and libxml2's own limits on depth
// and text size stay on. A value nests at most kXMLMaxValueDepth levels; deeper values are skipped.
#pragma once

#include <string>

#include "value/Variant.h"

namespace orvik {

inline constexpr int kXMLMaxValueDepth = 200;

// Reads on to the next element start (true); stops with false at an end tag whose local name equals
// `endName` (ignoring case), at the end of the input or on a reader error.
bool xmlReadTilStart(xmlTextReader* reader, char const* endName);

// Runs the value's own "onDeserialize" member (no "_unknowntag" fallback; none: nothing) in a child of
// `state` with the value as self and, when `privateValue` is given, a parameter array holding it.
void RunOnDeserialize(OPExecState* state, Variant* value, Variant* privateValue);

// Shared by the two readers (internal to value/).
// A boolean's text: leading bytes up to 32 skipped, then "true" in any case or "1".
bool IsTrueText(std::string const& text);
// A parameter's "required" attribute: "true" in any case, or text beginning with "1".
bool IsRequiredText(std::string const& text);
// A constant read for a tag's code: frozen and marked constant, then counted by the list (the reader's own
// count is given back).
void AddReadConstant(OPExecState* state, var_list_t_* constants, Variant* constant);
// Puts the list of constants read for a tag in place of the code's current list, which is freed.
void ReplaceConstants(OPExecState* state, var_code_t_* code, var_list_t_* constants);
// The last steps of reading a custom value: its type name, the member tags of the session's type of that
// name (an empty table when there is none), then its "onDeserialize" hook with the private value.
void FinishCustomValue(OPExecState* state, Variant* value, icu::UnicodeString& typeName,
                       Variant* privateValue);

// Parses `length` bytes of XML text and reads its first element into a new value, which `*result`
// receives counted once (the caller releases it). Answers 0; kErrSyntax with a message on the
// state's request when the text is not well-formed or holds no element, and kErrInvalidParam when it holds a
// value kind this build cannot read; `*result` is null then and nothing was changed.
// Calls xmlInitParser on first use.
int ReadValueXML(OPExecState* state, char const* bytes, int length, Variant** result);

}  // namespace orvik
