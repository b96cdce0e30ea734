// Walks the entries of a directory, optionally descending into subdirectories, handing each entry to
// the caller as an attached osFile; and the directory-level functions built on the walk.
//
// Entries come in the operating system's order; "." and ".." are skipped, hidden entries are not. A
// recursive walk never enters a folder that is already on its way down (a link to "." or to a
// parent), and enters a linked folder only when it lies inside the walk's root, unless the caller
// allows links out (FollowLinksOutside). A walk belongs to one thread. Nothing here changes the process's
// working directory or the layer's current directory: the counting functions walk the given path directly.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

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
    // (a dangling link, one deleted meanwhile, a path too long) or attached is returned unattached and
    // the walk goes on. A recursive walk returns the entries below a directory in place of the
    // directory itself; a directory it does not enter (below a path longer than 511 characters, a
    // loop, a link out of the root) is returned like any entry.
    bool GetNextFile(osFile& file);
    // Lets a recursive walk enter linked folders outside its root (still never one it is inside).
    void FollowLinksOutside(bool allow) { fLinksOutside = allow; }
    // Back to the first entry of this level; a nested walk in progress is finished first.
    void Reset();

private:
    friend bool osCountEntries(unsigned long& count, char const* path);

    struct FolderId {
        dev_t device;
        ino_t inode;
    };

    osDirectoryIterator();  // opens nothing
    void Close();
    // Opens an absolute platform directory path.
    bool OpenDirectory(char const* path);
    // Whether a recursive walk may enter the directory entry at `path` (examined as `st`).
    bool MayEnter(char const* path, struct stat const& st) const;

    bool fThird;
    bool fRecursive;
    bool fResolveAliases;
    bool fLinksOutside = false;
    std::unique_ptr<osDirectoryIterator> fNested;
    DIR* fDir;
    char fPath[kPathBufferSize];  // platform form, ends with "/"
    // The folders from the walk's root down to this one, this one last.
    std::vector<FolderId> fFolders;
    // The root's resolved path with its final "/"; empty when it could not be resolved.
    std::string fRootReal;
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
