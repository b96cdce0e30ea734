// The byte buffer behind a bytes value (the custom type "bytes"): a CharBuffer kept in the native-
// record registry under the value's member "__native_buffer__", which holds only the record's id. The
// value owns the buffer: it goes when the member does (the value reset or destroyed), and a copy,
// serialised form or forged integer names no buffer. The bytes type's members (tags/io) make and
// replace buffers through here; the value model reaches them through BytesBufferOf.
//
// Threads: a buffer belongs to its value's thread; the registry has its own lock.
#pragma once

namespace orvik {

class CharBuffer;
class OPExecState;
class Variant;

// The buffer of a bytes value (a null value: the running member's target), or null when the value
// holds none. Callers read it and change its content in place.
CharBuffer* bytes_getCharBuffer(OPExecState* state, Variant const* value);
// Gives the bytes value (the part that holds its members, references followed) a new empty buffer of
// the capacity, replacing one it had; answers it, or null when the value takes no members.
CharBuffer* bytes_newCharBuffer(OPExecState* state, Variant* value, int capacity);
// Frees the value's buffer now.
void bytes_freeCharBuffer(OPExecState* state, Variant* value);
// Whether the value, after references, or a parent of it is of the type named "bytes".
bool bytes_isBytes(Variant const* value);

}  // namespace orvik
