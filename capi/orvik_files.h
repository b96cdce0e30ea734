// The module interface's file services: named constants registered at start-up, whether the request's
// user may perform a file operation on a path, and the conversions between page paths, internal paths
// and platform paths, with a whole file read through the request.
//
// Path buffers hold kPathBufferSize (1024) bytes; an input or a result that does not fit gives the
// empty string. Internal paths start with "///" (or a drive letter and "://"); platform paths are the
// operating system's.
//
// Threads: the request's own thread; the auto-resolve switch is process-wide and atomic. Nothing
// throws out of these functions.
#pragma once

#include "records/orvik_types.h"

namespace orvik {

class CharBuffer;
class SessionInfo;
class Variant;

// The file operation asked about; each is governed by one right of the user's groups.
enum secure_operation_t : int {
    kSecureInspect = 0,  // list or get information
    kSecureCreate = 1,
    kSecureDelete = 2,
    kSecureCopy = 3,
    kSecureMove = 4,  // move or rename
    kSecureRead = 5,
    kSecureWrite = 6,
};

extern "C" {
// A named constant in the tag map of the site being started (name UTF-8 / UTF-16, letter case
// ignored); the map keeps its own copy of the value, a later registration of the name replaces it.
// 0; -9956 for a null name or value.
int orvik_registerConstant(char const* name, Variant* value);
int orvik_registerConstantW(unsigned short const* name, Variant* value);

// 0 when the token's user may perform `operation` on `path`: an administrator always; anyone else
// needs a group with the operation's right and either a group with the out-of-root right (which
// widens the request's permitted extensions to every one) or a group whose root holds the path once
// both are normalised and their symbolic links followed (compared at a "/" boundary, letter case
// kept); creating a file also needs a permitted extension. -9961 refused; -9956 for a null token or
// a token without a request.
int orvik_operationAllowed(void* token, secure_operation_t operation, char const* path);

char* orvik_getPlatformSpecificPath(char const* internalPath, char* out);
char* orvik_getInternalPath(char const* platformPath, char* out);
// 1 for a full internal path ("///..." or "C://...", at least four characters), else 0.
int orvik_isFullInternalPath(char const* path);
// The path made absolute against the current page's folder (unchanged with a null token).
char* orvik_fullyQualifyPath(void* token, char const* path, char* out);
// The full internal path of a page path (see orvik_resolvePath2).
char* orvik_resolvePath(void* token, char const* path, char* out);
// orvik_resolvePath in the platform form.
char* orvik_internalToFullPlatformPath(void* token, char const* path, char* out);
// The request's own resolution of the path, unqualified; empty when there is none.
char* orvik_resolveIncludePath(void* token, char const* path, char* out);
// The file's bytes in `record->name` (size in nameSize, data cleared, type kept), handed out on the
// token. -9984 when the request cannot read it; -9956 for a null token, path or record.
int orvik_includeRaw(void* token, char const* path, orvik_value_t* record);
// The process-wide switch: on (the start), a page path is first resolved whole by the request; off,
// only the web root is asked for. The token is not used. 0.
int orvik_setAutoResolveFullPaths(void* token, bool on);
int orvik_getAutoResolveFullPaths(void* token, char* out);
}

// A full internal path is only normalised; a page path is qualified against the current page and
// resolved by the request (whole, when the switch is on and the answer is neither empty nor "/"), or
// else appended to the web root and normalised. A final "/" of the given path stays. Empty when
// nothing resolves or the result does not fit.
char* orvik_resolvePath2(SessionInfo* session, char const* path, char* out);
// The file's bytes moved into `out`. 0; -9984 when it cannot be read; -9956 for a null session or path.
int orvik_includeRaw2(SessionInfo* session, char const* path, CharBuffer& out);

}  // namespace orvik
