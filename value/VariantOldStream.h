// The older binary form of values: records that begin with "vant". The system only reads this form,
// so that stored data from before the XML form still loads; nothing writes it.
//
// Counts and lengths come from outside: one larger than what the stream still holds, and records
// nested deeper than kOldStreamMaxDepth, are read errors (kErrStreamRead), never large allocations.
#pragma once

#include "value/Variant.h"

namespace orvik {

class osIStream;

inline constexpr int kOldStreamMaxDepth = 200;

// Clears `value` and reads one record into it. Throws osException: kErrStreamRead for a stream that
// ends early, a count or length beyond its end, too deep a nesting or a version above 2 ("Stream
// version was too new."); -1 "Attempt to stream a non-streamable type." for a type without a stored
// form. What was read before the exception stays in the value. A record that does not begin with
// "vant" is logged and leaves the value null with only those 4 bytes consumed. Custom records that
// name member tags run the constructor of their type, looked up in the thread's request context.
osIStream& OldStreamIn(osIStream& stream, Variant& value);

// Reads one record from `length` bytes into a new value, which `*result` receives counted once (the
// caller releases it). Answers 0, or the code of the exception with its text on the state's request
// (null: the innermost state); `*result` is null then.
int ReadValueOldStream(OPExecState* state, char const* bytes, int length, Variant** result);

}  // namespace orvik
