// The type "bytes": a growable buffer of raw bytes (capi/orvik_bytes.h keeps it for the value). Its
// initializer makes the instance with its member tags; the members reach the buffer through the
// call's target. Written against the module interface only, like a loadable module.
#pragma once

namespace orvik {

// Registers the tag "bytes" (a type initializer) of the module "IO".
void bytes_registerOrvikModule();
// The initializer: a new "bytes" value with its members as the tag's result.
int bytes_init(void* token, int action);

}  // namespace orvik
