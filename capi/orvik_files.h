// The module interface's file services (declared in capi/orvik.h, defined in capi/orvik_files.cpp):
// named constants registered at start-up, whether the request's user may perform a file operation on
// a path, and the conversions between page paths, internal paths and platform paths, with a whole
// file read through the request.
//
// Permission: an administrator may do everything; anyone else needs a group with the operation's
// right and either a group with the out-of-root right (which widens the request's permitted
// extensions to every one) or a group whose root holds the path once both are normalised and their
// symbolic links followed (compared at a "/" boundary, letter case kept); creating a file also needs a
// permitted extension. Path buffers hold kPathBufferSize (1024) bytes; an input or a result that does
// not fit gives the empty string.
//
// Threads: the request's own thread; the auto-resolve switch is process-wide and atomic. Nothing
// throws out of these functions.
#pragma once

#include "capi/orvik.h"
