// What both FileMaker connectors write into a request the same way: its key-value pieces, the fields
// of the action's columns, its scripts, the record id and command word that close it, and the result
// message of a failed action.
#pragma once

#include <cstdint>
#include <string>

#include "capi/orvik.h"
#include "modules/filemaker/FMAction.h"

namespace filemaker {

// Appends `key` and then `value`, as they are.
void AddPiece(orvik::CharBuffer& body, char const* key, std::string const& value);
// The name of column `index` read by `get` (empty when there is none), with its value, its code (the
// operator or sort order) and whether it has a value at all, each when asked for.
std::string Field(void* token, int (*get)(void*, int, orvik::orvik_value_t*), int index, std::string* value,
                  std::uint32_t* code, bool* hasValue = nullptr);
// One piece `key` per script, the name URL-encoded.
void AddScripts(orvik::CharBuffer& body, char const* key, orvik::ScriptList const& scripts);
// The record id piece `idKey` (when the action names a record) and then the command word of the action;
// `imageWord` is the command of an image action.
void AddRecordAndCommand(orvik::CharBuffer& body, orvik::WebInputParams const& input, std::int32_t code,
                         char const* idKey, char const* imageWord);
// Ends a request's head: the credentials line (when there is one), the body's length and the empty line.
void AddHeadTail(orvik::CharBuffer& request, orvik::CharBuffer const& credentials,
                 orvik::CharBuffer const& body);
// The result message of a failed data-source action.
char const* ActionMessage(int action);

}  // namespace filemaker
