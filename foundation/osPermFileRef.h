// A persistent reference to a file by path, and the process-wide current directory against which
// the platform layer resolves relative paths.
//
// The current directory is the layer's own record, set once at start-up from the operating
// system's working directory; nothing here changes the process's working directory. Every read and
// write of it holds osFile::sCurrentDirectoryCS, so threads that resolve relative paths never see a
// half-written path.
#pragma once

#include "foundation/osPath.h"

namespace orvik {

class osPermFileRef {
public:
    osPermFileRef();  // invalid
    ~osPermFileRef();
    osPermFileRef(osPermFileRef const& other);
    osPermFileRef& operator=(osPermFileRef const& other);  // with itself: kErrInvalidParam, unchanged
    bool Copy(osPermFileRef const& other);

    // An absolute path as it is, a relative one behind the current directory. kErrInvalidParam for null,
    // kErrInvalidFile when the current directory is not set, kErrBadPath when the path would not fit; the
    // reference is invalid after a failure.
    bool SetReference(char const* path);
    // The operating system's working directory, with a final "/".
    bool SetReferenceToCurDir();

    bool IsValid() const { return fValid; }
    // `out` holds kPathBufferSize bytes.
    bool GetFullPath(char* out) const;
    bool GetData(char* out) const;  // the whole kPathBufferSize-byte path field
    bool GetDataSize(unsigned long& size) const;
    // Takes kPathBufferSize bytes as the path; a shorter length gives kErrInvalidParam and an invalid
    // reference.
    bool SetData(char const* data, unsigned long length);

private:
    char fPath[kPathBufferSize];
    bool fValid;
};

// The current directory: an absolute platform path ending with "/", invalid until
// osSetInitialDirectory. Use the functions below; they hold the lock.
extern osPermFileRef sCurrentDirectory;

bool osSetInitialDirectory();
// The current directory in internal form; `out` holds kInternalPathBufferSize bytes.
bool osGetCurrentDirectory(char* out);
// A "///" path loses two slashes; a relative path is taken relative to the current directory; the
// path is stored as given (pass it with its final "/"). An empty path changes nothing.
bool osSetCurrentDirectory(char const* path);
bool osSetCurrentPlatformSpecificPath(char const* path);
bool osGetCurrentDirectory(osPermFileRef& out);
bool osSetCurrentDirectory(osPermFileRef& from);
// The internal current directory up to and including its first "//"; `out` holds 256 bytes.
bool osGetCurrentVolume(char* out);

// `path` made absolute in `out` (kPathBufferSize bytes): a path not beginning with "/" goes behind
// the current directory. kErrInvalidFile when that is needed and not set, kErrBadPath when the result
// would not fit. Does not clear the last error on success.
bool osResolvePath(char const* path, char* out);

}  // namespace orvik
