/*
 * Keeps a platform path in a fixed buffer with a flag that says whether it may be used, and holds
 * the process-wide current directory in one such record. osResolvePath makes a path absolute by
 * joining a relative one to that record; SetReference relies on it, so building a reference can
 * itself read the current directory. Failures come back as false with the reason in the last
 * error.
 */
#include "foundation/osPermFileRef.h"

#include <unistd.h>

#include <cstring>

#include "foundation/osError.h"
#include "foundation/osFile.h"

namespace orvik {

// The lock is defined before the record it guards, so it is built first and destroyed last.
osCriticalSection osFile::sCurrentDirectoryCS;
// Starts invalid, so a relative path resolved before a directory is set fails instead of being
// joined to nothing.
osPermFileRef sCurrentDirectory;

osPermFileRef::osPermFileRef() : fValid(false) {
    fPath[0] = 0;
}

osPermFileRef::~osPermFileRef() {
    fValid = false;
    fPath[0] = 0;
}

osPermFileRef::osPermFileRef(osPermFileRef const& other) : fValid(other.fValid) {
    std::memcpy(fPath, other.fPath, sizeof fPath);
    osClearLastError();
}

// Assigning a reference to itself is reported as an error here, while Copy takes the same case as
// a success that changes nothing.
osPermFileRef& osPermFileRef::operator=(osPermFileRef const& other) {
    if (&other == this) {
        osSetLastError(kErrInvalidParam);
        return *this;
    }
    Copy(other);
    return *this;
}

// The flag travels with the buffer, so copying an invalid reference succeeds and makes this one
// invalid too.
bool osPermFileRef::Copy(osPermFileRef const& other) {
    if (&other != this) {
        std::memcpy(fPath, other.fPath, sizeof fPath);
        fValid = other.fValid;
    }
    osClearLastError();
    return true;
}

bool osPermFileRef::SetReference(char const* path) {
    if (!path) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    // Resolution goes to a local buffer first, so fPath ends up holding either a complete path or
    // an empty string.
    char full[kPathBufferSize];
    // osResolvePath has already set the last error; here only the old path has to be dropped.
    if (!osResolvePath(path, full)) {
        fValid = false;
        fPath[0] = 0;
        return false;
    }
    std::memcpy(fPath, full, std::strlen(full) + 1);
    fValid = true;
    osClearLastError();
    return true;
}

// The members are written only after every check has passed, so a failure leaves the previous
// reference usable.
bool osPermFileRef::SetReferenceToCurDir() {
    char cwd[kPathBufferSize];
    if (!getcwd(cwd, sizeof cwd)) {
        osSetLastError(osGetOSError(kErrFile));
        return false;
    }
    size_t len = std::strlen(cwd);
    if (len == 0 || cwd[len - 1] != '/') {
        // Relative paths are joined to it, so it must end with "/"; a path that leaves no room for
        // it is refused rather than stored without one.
        if (len + 1 > static_cast<size_t>(kMaxPathLength)) {
            osSetLastError(kErrBadPath);
            return false;
        }
        // For "/srv" the length is 4: the slash goes to index 4, the terminator to index 5, and
        // the copy below moves 6 bytes. The root "/" already ends correctly and skips this.
        cwd[len++] = '/';
        cwd[len] = 0;
    }
    std::memcpy(fPath, cwd, len + 1);
    fValid = true;
    osClearLastError();
    return true;
}

bool osPermFileRef::GetFullPath(char* out) const {
    if (!out) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    if (!fValid) {
        osSetLastError(kErrInvalidFile);
        return false;
    }
    // Copies just the text and its terminator; GetData, in contrast, fills the whole field
    // whatever the length of the path.
    std::memcpy(out, fPath, std::strlen(fPath) + 1);
    osClearLastError();
    return true;
}

bool osPermFileRef::GetData(char* out) const {
    if (!fValid) {
        osSetLastError(kErrInvalidFile);
        return false;
    }
    if (!out) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    std::memcpy(out, fPath, sizeof fPath);
    osClearLastError();
    return true;
}

bool osPermFileRef::GetDataSize(unsigned long& size) const {
    if (!fValid) {
        size = 0;
        osSetLastError(kErrInvalidFile);
        return false;
    }
    size = sizeof fPath;
    osClearLastError();
    return true;
}

// A length above the field size is accepted, and the bytes beyond the field are ignored.
bool osPermFileRef::SetData(char const* data, unsigned long length) {
    if (!data || length < sizeof fPath) {
        fValid = false;
        fPath[0] = 0;
        osSetLastError(kErrInvalidParam);
        return false;
    }
    std::memcpy(fPath, data, sizeof fPath);
    fPath[sizeof fPath - 1] = 0;  // outside data: never trust it to be terminated
    fValid = true;
    osClearLastError();
    return true;
}

// ---- the current directory ----

bool osResolvePath(char const* path, char* out) {
    // The path must not be null. Joining is purely textual, so "." and ".." stay in the result.
    size_t len = std::strlen(path);
    if (path[0] == '/') {
        if (len > static_cast<size_t>(kMaxPathLength)) {
            osSetLastError(kErrBadPath);
            return false;
        }
        std::memcpy(out, path, len + 1);
        return true;
    }
    // Only a relative path needs the record, so absolute ones return above without taking the
    // lock.
    osCriticalSectionGuard lock(osFile::sCurrentDirectoryCS);
    char dir[kPathBufferSize];
    if (!sCurrentDirectory.GetFullPath(dir)) return false;
    size_t dirLen = std::strlen(dir);
    // Neither length counts the terminator: "/srv/" and "a/b" give 5 + 3 = 8 characters, and the
    // second copy below brings the terminator along.
    if (dirLen + len > static_cast<size_t>(kMaxPathLength)) {
        osSetLastError(kErrBadPath);
        return false;
    }
    std::memcpy(out, dir, dirLen);
    std::memcpy(out + dirLen, path, len + 1);
    return true;
}

bool osSetInitialDirectory() {
    osCriticalSectionGuard lock(osFile::sCurrentDirectoryCS);
    return sCurrentDirectory.SetReferenceToCurDir();
}

bool osGetCurrentDirectory(char* out) {
    if (!out) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    // A private copy lets the conversion to internal form run after the lock is released.
    char dir[kPathBufferSize];
    {
        osCriticalSectionGuard lock(osFile::sCurrentDirectoryCS);
        if (!sCurrentDirectory.GetFullPath(dir)) return false;
    }
    osGetInternalPath(dir, out);
    osClearLastError();
    return true;
}

bool osSetCurrentPlatformSpecificPath(char const* path) {
    if (!path) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    if (!*path) {
        osClearLastError();
        return true;
    }
    // Held from resolving to storing, so no other thread can change the directory in between. A
    // relative path enters the same lock again in osResolvePath, which requires a lock its owner
    // may re-enter.
    osCriticalSectionGuard lock(osFile::sCurrentDirectoryCS);
    // Resolved against the old value before anything is replaced, so a failure changes nothing.
    osPermFileRef next;
    if (!next.SetReference(path)) return false;
    sCurrentDirectory.Copy(next);
    return true;
}

bool osSetCurrentDirectory(char const* path) {
    // strncmp stops at a terminator, so a path shorter than three characters is not read past its
    // end.
    if (path && std::strncmp(path, "///", 3) == 0) path += 2;
    return osSetCurrentPlatformSpecificPath(path);
}

// Returns true even when no directory is set; `out` is then invalid, which the caller can find
// with IsValid.
bool osGetCurrentDirectory(osPermFileRef& out) {
    osCriticalSectionGuard lock(osFile::sCurrentDirectoryCS);
    out.Copy(sCurrentDirectory);
    return true;
}

// An invalid `from` makes the current directory invalid, and relative paths then fail until it is
// set again.
bool osSetCurrentDirectory(osPermFileRef& from) {
    osCriticalSectionGuard lock(osFile::sCurrentDirectoryCS);
    sCurrentDirectory.Copy(from);
    return true;
}

bool osGetCurrentVolume(char* out) {
    if (!out) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    // The zeros also terminate the prefix copied below, and leave an empty string when a later
    // step fails.
    std::memset(out, 0, 256);
    char dir[kInternalPathBufferSize];
    if (!osGetCurrentDirectory(dir)) return false;
    char const* mark = std::strstr(dir, "//");
    if (!mark) {
        osSetLastError(kErrNoVolume);
        return false;
    }
    // The two slashes are kept: in "vol//dir/" the mark is at 3, so 5 characters, "vol//", are
    // copied.
    size_t len = static_cast<size_t>(mark - dir) + 2;
    if (len > 255) {
        osSetLastError(kErrNoVolume);
        return false;
    }
    std::memcpy(out, dir, len);
    osClearLastError();
    return true;
}

}  // namespace orvik
