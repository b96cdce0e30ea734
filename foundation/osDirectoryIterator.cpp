/*
 * Walks a directory with opendir and readdir and hands out its entries one at a time through an
 * osFile. Init resolves the path and OpenDirectory opens the handle. GetNextFile then reads from
 * it; a recursive walk puts a second iterator in fNested and drains that before reading on at its
 * own level. Loops are recognised by the device and inode numbers in fFolders, which grows by one
 * per level. Failures travel through the per-thread last error, which GetNextFile clears on entry,
 * so an error from Init must be read before the first call.
 */
#include "foundation/osDirectoryIterator.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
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

// The friend declaration inside the class does not make the name visible to ordinary lookup; this
// one does.
bool osCountEntries(unsigned long& count, char const* path);

// The public constructors delegate here first, so Init finds a null fDir to close and the
// destructor runs even if Init throws.
osDirectoryIterator::osDirectoryIterator()
    : fThird(false), fRecursive(false), fResolveAliases(false), fDir(nullptr) {
    fPath[0] = 0;
}

osDirectoryIterator::osDirectoryIterator(char const* path, bool recursive, bool resolveAliases, bool third)
    : osDirectoryIterator() {
    // Init takes null to mean the current directory, so a null path has to be stopped before it
    // gets there.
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
    // Init may be called on a walk in progress: the old handle and the nested walk go first.
    // fLinksOutside is left alone, so a FollowLinksOutside setting outlives a new Init.
    Close();
    fNested.reset();
    fRecursive = recursive;
    fResolveAliases = resolveAliases;
    fThird = third;
    fPath[0] = 0;
    if (!CurrentDirectoryIsSet()) return;
    if (!path) path = "";
    // Drops two of the three leading slashes: "///tmp/" is resolved as "/tmp/".
    if (std::strncmp(path, "///", 3) == 0) path += 2;
    char dir[kPathBufferSize];
    if (!osResolvePath(path, dir)) return;
    OpenDirectory(dir);
}

// On failure fDir stays null and the walk yields nothing. Only a path that is too long sets a last
// error here; a refusal by opendir shows just in the result.
bool osDirectoryIterator::OpenDirectory(char const* path) {
    size_t len = std::strlen(path);
    bool slash = len > 0 && path[len - 1] == '/';
    // Counts the "/" that is appended below: a path of 10 characters without one needs 11.
    if (len + (slash ? 0 : 1) > static_cast<size_t>(kMaxPathLength)) {
        osSetLastError(kErrBadPath);
        return false;
    }
    std::memcpy(fPath, path, len + 1);
    if (!slash) std::strcat(fPath, "/");
    fDir = opendir(fPath);
    if (!fDir) return false;
    fFolders.clear();
    struct stat st;
    // Asks the open handle, not the path, so the identity is that of the folder actually being
    // read even if the name has since been given to another.
    if (::fstat(dirfd(fDir), &st) == 0) fFolders.push_back({st.st_dev, st.st_ino});
    fRootReal.clear();
    // With a null buffer realpath allocates the result, which must go back through free. The root
    // "/" already ends in a slash and does not get a second one.
    if (char* real = ::realpath(fPath, nullptr)) {
        fRootReal = real;
        std::free(real);
        if (fRootReal.empty() || fRootReal.back() != '/') fRootReal += '/';
    }
    return true;
}

// Refuses a folder already on the way down, whatever fLinksOutside says. After that, real
// directories pass, and links pass if they may leave the root or their resolved target lies inside
// it.
bool osDirectoryIterator::MayEnter(char const* path, struct stat const& st) const {
    for (FolderId const& f : fFolders)
        if (f.device == st.st_dev && f.inode == st.st_ino) return false;  // a loop
    if (fLinksOutside) return true;
    // The entry itself, not what a final "/" would make of a link.
    std::string entry = path;
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    struct stat link;
    // st came from stat, which follows links, so only lstat can tell whether the entry is itself a
    // link.
    if (::lstat(entry.c_str(), &link) != 0) return false;
    if (!S_ISLNK(link.st_mode)) return true;  // below a folder already inside the root
    if (fRootReal.empty()) return false;
    char* real = ::realpath(path, nullptr);
    if (!real) return false;
    std::string target = real;
    std::free(real);
    // The final "/" makes the prefix test stop at whole names: with root "/a/b/", the target
    // "/a/bc/" does not match, while "/a/b/c/" does.
    target += '/';
    return target.compare(0, fRootReal.size(), fRootReal) == 0;
}

// Each level passes the call down to its nested walk first. After a false result `file` may still
// be attached to a folder that was entered and held no entries, so its content means nothing then.
bool osDirectoryIterator::GetNextFile(osFile& file) {
    osClearLastError();
    if (!fDir) return false;
    for (;;) {
        if (fNested) {
            if (fNested->GetNextFile(file)) return true;
            fNested.reset();
            osClearLastError();
        }
        // readdir returns null both at the end and on failure, and leaves errno unchanged at the
        // end, so errno must be zeroed before the call to tell them apart.
        errno = 0;
        dirent* entry = readdir(fDir);
        if (!entry) {
            // A folder that fails while being read ends the walk with its error, not as a complete list.
            if (errno != 0) osSetLastError(osGetOSError(kErrFile));
            return false;
        }
        char const* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

        size_t base = std::strlen(fPath);
        size_t nameLen = std::strlen(name);
        char path[kPathBufferSize];
        struct stat st;
        // An entry that cannot be examined (its path too long, a dangling link, gone meanwhile)
        // comes back unattached; the walk goes on.
        if (base + nameLen + 1 > static_cast<size_t>(kMaxPathLength)) {
            file.Detach();
            return true;
        }
        // The length test above kept one character for the "/" added to directories: fPath of 5
        // and a name of 3 count as 9.
        std::memcpy(path, fPath, base);
        std::memcpy(path + base, name, nameLen + 1);
        if (::stat(path, &st) != 0) {
            file.Detach();
            return true;
        }
        bool directory = S_ISDIR(st.st_mode);
        if (directory) {
            std::strcat(path, "/");
            file.fType.SetType(kFileTypeDirectory);
        } else {
            file.fType.SetType(kFileTypeOther);
            // The dot counts towards the limit: ".markdown" has 9 characters and is passed on,
            // ".properties" has 11 and is not.
            char const* dot = std::strrchr(name, '.');
            if (dot && std::strlen(dot) <= kMaxExtension) file.fType.SetFileExtension(dot);
        }
        file.AttachTo(path, kFileTypeKeep, kOpenExisting, true);
        osClearLastError();  // an entry that cannot be attached comes back unattached, not as an error

        // The entry is attached before this decision, so a folder that is not entered, or cannot
        // be opened, is simply returned as it stands.
        if (fRecursive && directory && base <= kMaxNestingPath && MayEnter(path, st)) {
            // std::make_unique could not reach the private constructor.
            auto nested = std::unique_ptr<osDirectoryIterator>(new osDirectoryIterator());
            nested->fRecursive = fRecursive;
            nested->fResolveAliases = fResolveAliases;
            nested->fThird = true;
            nested->fLinksOutside = fLinksOutside;
            bool opened = nested->OpenDirectory(path);
            osClearLastError();
            // A folder that cannot be read is returned like a folder not entered.
            if (opened) {
                // The nested walk shares this walk's root and the folders on the way down.
                nested->fRootReal = fRootReal;
                // OpenDirectory has left only the nested folder's own identity in fFolders. It
                // must be saved before the list is replaced; if fstat gave none, the values from
                // stat stand in.
                FolderId self =
                    nested->fFolders.empty() ? FolderId{st.st_dev, st.st_ino} : nested->fFolders[0];
                // In a walk of R, folder A gets {R, A} and A/B gets {R, A, B}, so a link in B back
                // to A is recognised and not entered.
                nested->fFolders = fFolders;
                nested->fFolders.push_back(self);
                fNested = std::move(nested);
                continue;
            }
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
    // The mode is checked as a range, so a new mode numbered outside
    // kCreateTruncate..kOpenOrCreate would be refused here.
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
    // Delete runs only once the attach has succeeded.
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
    // Only a path that is too long returns false here. When opendir refuses, no error is set, the
    // loop finds no handle and the count is 0 with a true result.
    if (!walk.OpenDirectory(path) && osGetLastError() != 0) return false;
    osFile entry;
    while (walk.GetNextFile(entry)) ++count;
    // GetNextFile clears the error on entry, so what remains comes from the last call: 0 at the
    // normal end, a code if reading broke off, with count holding the entries seen until then.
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
    // Walks from the start on each call, so the cost grows with n. For n = 3 the third successful
    // step leaves `file` on that entry. Running out of entries gives false with the last error at
    // 0, unlike n <= 0.
    osDirectoryIterator walk(false, true, false);
    for (int i = 1; walk.GetNextFile(file); ++i)
        if (i == n) return true;
    return false;
}

bool osFile::NumFilesInDirectory(unsigned long& count) {
    if (!NeedAttached()) return false;
    char dir[kInternalPathBufferSize];
    // A directory is counted itself; for another file the count is taken in fDirectory, converted
    // to platform form first.
    if (fKind == kKindDirectory)
        std::memcpy(dir, fFullPath, std::strlen(fFullPath) + 1);
    else
        osGetPlatformSpecificPath(fDirectory, dir);
    osCountEntries(count, dir);
    osClearLastError();
    return true;
}

}  // namespace orvik
