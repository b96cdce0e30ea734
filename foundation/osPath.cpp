#include "foundation/osPath.h"

#include <cstring>

#include "foundation/osError.h"
#include "foundation/osPermFileRef.h"

namespace orvik {

void osGetInternalPath(char const* platformPath, char* out) {
    if (!platformPath || !out) return;
    size_t len = std::strlen(platformPath);
    if (platformPath[0] == '/') {
        std::memmove(out + 2, platformPath, len + 1);
        out[0] = '/';
        out[1] = '/';
    } else {
        std::memmove(out, platformPath, len + 1);
    }
}

char* osGetPlatformSpecificPath(char const* internalPath, char* out) {
    if (!internalPath || !out) return nullptr;
    char const* from = std::strncmp(internalPath, "///", 3) == 0 ? internalPath + 2 : internalPath;
    std::memmove(out, from, std::strlen(from) + 1);
    return out;
}

bool osFullPath(char* path) {
    if (!path) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    char full[kPathBufferSize];
    if (!osResolvePath(path, full)) return false;
    std::memcpy(path, full, std::strlen(full) + 1);
    osClearLastError();
    return true;
}

bool osGetPathAndFilename(char const* path, char* directory, char* name, bool) {
    if (!path || !*path || !directory || !name) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    size_t len = std::strlen(path);
    size_t nameStart;
    if (len >= 2 && path[len - 1] == '/' && path[len - 2] == '/') {
        nameStart = len;  // "///" and the like are all directory
    } else {
        size_t e = len;
        while (e > 0 && path[e - 1] == '/') --e;
        if (e == 0) {
            nameStart = len;  // "/"
        } else {
            size_t slash = e;
            while (slash > 0 && path[slash - 1] != '/') --slash;
            nameStart = slash;
        }
    }
    if (len - nameStart > static_cast<size_t>(kMaxFileNameLength)) {
        osSetLastError(kErrBadName);
        return false;
    }
    // Either output may be the input buffer itself.
    char nameCopy[kFileNameBufferSize];
    std::memcpy(nameCopy, path + nameStart, len - nameStart + 1);
    std::memmove(directory, path, nameStart);
    directory[nameStart] = 0;
    std::memcpy(name, nameCopy, len - nameStart + 1);
    osClearLastError();
    return true;
}

bool osIsPathADirectory(char const* path) {
    if (!path || !*path) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    osClearLastError();
    return path[std::strlen(path) - 1] == '/';
}

void osReplaceCharactersInString(char* text, char from, char to) {
    if (!text) return;
    for (; *text; ++text)
        if (*text == from) *text = to;
}

bool BuildPath(char* prefix, char const* fullPath) {
    if (!prefix || !fullPath) return false;
    size_t i = std::strlen(prefix);
    size_t len = std::strlen(fullPath);
    if (i >= len) return false;
    char const* slash = std::strchr(fullPath + i, '/');
    if (!slash) {
        // The last component of a relative path without any further "/".
        std::memcpy(prefix + i, fullPath + i, len - i + 1);
        return true;
    }
    size_t upTo = static_cast<size_t>(slash - fullPath) + 1;
    std::memcpy(prefix + i, fullPath + i, upTo - i);
    prefix[upTo] = 0;
    if (upTo == len) return false;
    char const* next = std::strchr(fullPath + upTo, '/');
    size_t end = next ? static_cast<size_t>(next - fullPath) : len;
    std::memcpy(prefix + upTo, fullPath + upTo, end - upTo);
    prefix[end] = 0;
    return true;
}

}  // namespace orvik
