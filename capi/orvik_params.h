// What the module interface's parameter functions need from above: the application object's folder
// and file names (orvik_getOrvikParam). The application object installs a query (server/Orvik.cpp)
// answering its named parameter with a new buffer the caller frees, or null; without a query nothing
// is answered. Any thread.
#pragma once

#include <cstdint>

namespace orvik {

class CharBuffer;

using OrvikParamQuery = CharBuffer* (*)(std::uint32_t keyword);
void orvik_SetOrvikParamQuery(OrvikParamQuery query);

}  // namespace orvik
