// The output character set of a request: the name of the character set into which page output and
// header text are converted to bytes, kept in the page variable "__encoding__" of a request context.
// Both functions touch only the variables of the contexts passed, which belong to the calling
// request's thread (a site session's variables are read and written under its container lock).
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPExecState;
class SessionInfo;
class Variant;

extern UChar const kOutputEncoding[];                  // "__encoding__"
extern icu::UnicodeString const gOutputEncoding;       // the same as a string
extern char const kNameEncodingType[];                 // "ISO-8859-1": the 8-bit form of names
inline constexpr int kOutputEncodingBufferSize = 254;  // terminating NUL included

// Writes the output character-set name of `context` into `buffer` (kOutputEncodingBufferSize bytes),
// 8-bit in ISO-8859-1: the value of "__encoding__" in the context, else in its parent (one level
// only), else "UTF-8". A name that does not fit the buffer would name another set when cut, so it
// counts as unknown and gives "UTF-8" too. `state` renders the value; null is allowed.
void GetOutputEncoding(OPExecState* state, SessionInfo* context, char* buffer);

// Stores `name` (NUL-terminated) as the context's own "__encoding__", creating the variable when
// missing; the parent is never written. Answers the variable's value; null without a context.
Variant* SetOutputEncoding(OPExecState* state, SessionInfo* context, UChar const* name);

}  // namespace orvik
