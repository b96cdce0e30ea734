// Walks the entries of a directory, optionally descending into subdirectories, handing each entry to
// the caller as an attached osFile; and the directory-level functions built on the walk.
//
// Entries come in the operating system's order; "." and ".." are skipped, hidden entries are not. A
// walk belongs to one thread. Nothing here changes the process's working directory or the layer's
// current directory: the counting functions walk the given path directly.
#pragma once

#include <dirent.h>

#include <memory>

#include "foundation/osFile.h"

namespace orvik {

class osDirectoryIterator {
public:
    // A null path sets kErrInvalidParam and gives a walk that yields nothing.
    osDirectoryIterator(char const* path, bool recursive, bool resolveAliases, bool third);
    // Walks the current directory.
    osDirectoryIterator(bool recursive, bool resolveAliases, bool third);
    ~osDirectoryIterator();
    osDirectoryIterator(osDirectoryIterator const&) = delete;
    osDirectoryIterator& operator=(osDirectoryIterator const&) = delete;

    // An absolute path, a path relative to the current directory, or (null or empty) the current
    // directory itself. Nothing is opened while the current directory is not set.
    void Init(char const* path, bool recursive, bool resolveAliases, bool third);

    // Attaches `file` to the next entry; false when there is none. An entry that cannot be examined
    // (a dangling link) ends the walk. An entry that cannot be attached is returned unattached. A
    // recursive walk returns the entries below a directory in place of the directory itself, except
    // below a path longer than 511 characters, where directories are returned and not entered.
    bool GetNextFile(osFile& file);
    // Back to the first entry of this level; a nested walk in progress is finished first.
    void Reset();

private:
    friend bool osCountEntries(unsigned long& count, char const* path);

    osDirectoryIterator();  // opens nothing
    void Close();
    // Opens an absolute platform directory path.
    bool OpenDirectory(char const* path);

    bool fThird;
    bool fRecursive;
    bool fResolveAliases;
    std::unique_ptr<osDirectoryIterator> fNested;
    DIR* fDir;
    char fPath[kPathBufferSize];  // platform form, ends with "/"
};

// The path must end with "/".
bool osDirectoryExists(char const* path);
// Modes other than kOpenExisting create the directory and its missing parents.
bool osCreateDirectory(char const* path, osFile& directory, FileCreationMode mode);
bool osDeleteDirectory(char const* path);
bool osRenameDirectory(char const* path, char const* newName);
// The entries of a non-recursive walk of `path` (absolute or relative to the current directory, with
// or without its final "/"), or of the current directory when the path is null.
bool osNumFilesInDirectory(unsigned long& count, char const* path);
// Attaches `file` to the n-th entry (from 1) of the current directory.
bool osGetFileInDirectory(int n, osFile& file);

}  // namespace orvik
