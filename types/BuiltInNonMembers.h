// The built-in tags that are no members: the three string tags (Ops_String.h), locale-aware number
// formatting, the map constructor, serialisation, one-off types, and the switches of the recursion
// limit, the execution time limits, full-path resolution and the error-reporting level.
// InitBuiltInNonMembers (data/TagRegistry.h) registers them through the module interface.
#pragma once

namespace orvik {

int locale_format(void* token, int action);
// A new map of the parameters: a pair gives a key and a copy of its value, anything else a key.
int map(void* token, int action);
int serialize(void* token, int action);
int deserialize(void* token, int action);
int oneoff(void* token, int action);
// Administrators only (-9961 for anyone else, before any parameter is read).
int _recursion_limit(void* token, int action);
int _execution_timelimit(void* token, int action);
int file_autoresolvefullpaths(void* token, int action);
// The calling request's own limit; open to everyone.
int orvik_executiontimelimit(void* token, int action);
// Reads or sets the error-reporting level of the calling code, the page or (administrators only)
// the process.
int orvik_errorreporting(void* token, int action);

}  // namespace orvik
