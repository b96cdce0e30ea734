// The type "file": a script's open file. A value is made for a path (opened at once when a mode is
// given), then read, written, positioned, truncated, moved and deleted through its members; every
// open asks the visitor's file right on the one resolved path (tags/common/FilePaths.h), a mode that
// creates the file also the right to create it. Positions seen by scripts are 1-based; sizes and
// positions are 64-bit. Written against the module interface, like a loadable module.
//
// Each value owns a native record (name, platform path, open and read mode, an unbuffered stream)
// kept in the native-record registry under its member "__native_file__"; the registry closes the
// stream and frees the record with the member. A copied value gets a record and a stream of its own.
// A file value belongs to the thread that uses it.
#pragma once

namespace orvik {

// The FILE_ constants, the tag "file" (a type initializer) and the file-system tags, module "IO".
void file_registerOrvikModule();
// The initializer: a new "file" value with its members as the tag's result.
int file_init(void* token, int action);

}  // namespace orvik
