// The type "bytes": a growable buffer of raw bytes with a read position, the language's byte string.
// Its initializer makes the instance; the members reach the buffer (capi/orvik_bytes.h) through the
// call's target. Written against the module interface, like a loadable module.
//
// Lengths and positions are 32-bit: a member that would make a buffer pass 2,147,483,646 bytes fails
// with -9956 and changes nothing. Multi-byte integers are imported and exported least significant
// byte first. Byte comparisons are exact except in `replace`, which ignores the case of ASCII and
// Latin-1 letters.
//
// Every instance shares one member table, made by the first instance and frozen, as the built-in
// types share theirs; a bytes value belongs to the thread that uses it.
#pragma once

namespace orvik {

class Variant;

// Registers the tag "bytes" (a type initializer) of the module "IO".
void bytes_registerOrvikModule();
// The initializer: a new "bytes" value with its members as the tag's result.
int bytes_init(void* token, int action);
// A new bytes value (kept by the token) holding `length` bytes: what the initializer without
// parameters and an assignment of the bytes make, without a call of the type's tag. 0 or a code.
int bytes_newValue(void* token, char const* bytes, int length, Variant** out);

}  // namespace orvik
