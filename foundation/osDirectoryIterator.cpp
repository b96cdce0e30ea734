#include "foundation/osDirectoryIterator.h"

#include <sys/stat.h>

#include <cstring>

#include "foundation/osError.h"

namespace orvik {

namespace {
// Directories below a longer walk path are returned, not entered.
constexpr size_t kMaxNestingPath = 511;
constexpr size_t kMaxExtension = 9;  // the dot included

bool CurrentDirectoryIsSet() {
    osPermFileRef current;
    osGetCurrentDirectory(current);
    return current.IsValid();
}
}  // namespace

bool osCountEntries(unsigned long& count, char const* path);

osDirectoryIterator::osDirectoryIterator()
    : fThird(false), fRecursive(false), fResolveAliases(false), fDir(nullptr) {
    fPath[0] = 0;
}

osDirectoryIterator::osDirectoryIterator(char const* path, bool recursive, bool resolveAliases, bool third)
    : osDirectoryIterator() {
    if (!path) {
        osSetLastError(kErrInvalidParam);
        return;
    }
    Init(path, recursive, resolveAliases, third);
}

osDirectoryIterator::osDirectoryIterator(bool recursive, bool resolveAliases, bool third)
    : osDirectoryIterator() {
    Init(nullptr, recursive, resolveAliases, third);
}

osDirectoryIterator::~osDirectoryIterator() {
    Close();
}

void osDirectoryIterator::Close() {
    if (fDir) closedir(fDir);
    fDir = nullptr;
}

void osDirectoryIterator::Init(char const* path, bool recursive, bool resolveAliases, bool third) {
    Close();
    fNested.reset();
    fRecursive = recursive;
    fResolveAliases = resolveAliases;
    fThird = third;
    fPath[0] = 0;
    if (!CurrentDirectoryIsSet()) return;
    if (!path) path = "";
    if (std::strncmp(path, "///", 3) == 0) path += 2;
    char dir[kPathBufferSize];
    if (!osResolvePath(path, dir)) return;
    OpenDirectory(dir);
}

bool osDirectoryIterator::OpenDirectory(char const* path) {
    size_t len = std::strlen(path);
    bool slash = len > 0 && path[len - 1] == '/';
    if (len + (slash ? 0 : 1) > static_cast<size_t>(kMaxPathLength)) {
        osSetLastError(kErrBadPath);
        return false;
    }
    std::memcpy(fPath, path, len + 1);
    if (!slash) std::strcat(fPath, "/");
    fDir = opendir(fPath);
    return fDir != nullptr;
}

bool osDirectoryIterator::GetNextFile(osFile& file) {
    osClearLastError();
    if (!fDir) return false;
    for (;;) {
        if (fNested) {
            if (fNested->GetNextFile(file)) return true;
            fNested.reset();
            osClearLastError();
        }
        dirent* entry = readdir(fDir);
        if (!entry) return false;
        char const* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

        size_t base = std::strlen(fPath);
        size_t nameLen = std::strlen(name);
        char path[kPathBufferSize];
        if (base + nameLen + 1 > static_cast<size_t>(kMaxPathLength)) return false;  // cannot be examined
        std::memcpy(path, fPath, base);
        std::memcpy(path + base, name, nameLen + 1);
        struct stat st;
        if (::stat(path, &st) != 0) return false;  // a dangling link ends the walk
        bool directory = S_ISDIR(st.st_mode);
        if (directory) {
            std::strcat(path, "/");
            file.fType.SetType(kFileTypeDirectory);
        } else {
            file.fType.SetType(kFileTypeOther);
            char const* dot = std::strrchr(name, '.');
            if (dot && std::strlen(dot) <= kMaxExtension) file.fType.SetFileExtension(dot);
        }
        file.AttachTo(path, kFileTypeKeep, kOpenExisting, true);
        osClearLastError();  // an entry that cannot be attached comes back unattached, not as an error

        if (fRecursive && directory && base <= kMaxNestingPath) {
            fNested = std::make_unique<osDirectoryIterator>(path, fRecursive, fResolveAliases, true);
            continue;
        }
        return true;
    }
}

void osDirectoryIterator::Reset() {
    if (fDir) rewinddir(fDir);
}

// ---- directory-level functions ----

bool osDirectoryExists(char const* path) {
    if (!path) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    osFile directory;
    return directory.AttachTo(path, kFileTypeDirectory, kOpenExisting, true) && directory.IsDirectory();
}

bool osCreateDirectory(char const* path, osFile& directory, FileCreationMode mode) {
    if (!path || mode < kCreateTruncate || mode > kOpenOrCreate) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    return directory.AttachTo(path, kFileTypeDirectory, mode, true);
}

bool osDeleteDirectory(char const* path) {
    if (!path) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    osFile directory;
    return directory.AttachTo(path, kFileTypeDirectory, kOpenExisting, true) && directory.Delete();
}

bool osRenameDirectory(char const* path, char const* newName) {
    if (!path || !newName) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    osFile directory;
    return directory.AttachTo(path, kFileTypeDirectory, kOpenExisting, true) && directory.Rename(newName);
}

// Counts the entries of an absolute directory path without touching any current directory.
bool osCountEntries(unsigned long& count, char const* path) {
    count = 0;
    osClearLastError();
    osDirectoryIterator walk;
    walk.fResolveAliases = true;
    walk.fThird = true;
    if (!walk.OpenDirectory(path) && osGetLastError() != 0) return false;
    osFile entry;
    while (walk.GetNextFile(entry)) ++count;
    return osGetLastError() == 0;
}

bool osNumFilesInDirectory(unsigned long& count, char const* path) {
    count = 0;
    osClearLastError();
    if (!path || !*path) {
        osDirectoryIterator walk(false, true, true);
        osFile entry;
        while (walk.GetNextFile(entry)) ++count;
        return osGetLastError() == 0;
    }
    if (std::strncmp(path, "///", 3) == 0) path += 2;
    char dir[kPathBufferSize];
    if (!osResolvePath(path, dir)) return false;
    return osCountEntries(count, dir);
}

bool osGetFileInDirectory(int n, osFile& file) {
    if (n <= 0) {
        osSetLastError(kErrInvalidParam);
        return false;
    }
    osDirectoryIterator walk(false, true, false);
    for (int i = 1; walk.GetNextFile(file); ++i)
        if (i == n) return true;
    return false;
}

bool osFile::NumFilesInDirectory(unsigned long& count) {
    if (!NeedAttached()) return false;
    char dir[kInternalPathBufferSize];
    if (fKind == kKindDirectory)
        std::memcpy(dir, fFullPath, std::strlen(fFullPath) + 1);
    else
        osGetPlatformSpecificPath(fDirectory, dir);
    osCountEntries(count, dir);
    osClearLastError();
    return true;
}

}  // namespace orvik
