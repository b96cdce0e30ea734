// The IO module's tags on whole files and folders by path: file_exists, file_delete, file_copy,
// file_rename and file_move, file_create and _file_chmod, and the routines under them (also used by
// the file type's moveto). They report in "__file_error__" and "__file_error_msg__" (0 and empty,
// a code of the error table and its message, or a system error number and the system's text).
//
// Every path is resolved once (tags/common/FilePaths.h) and the right is asked on the path the routine
// then works on: a copy's or move's final destination (a folder's "/" and the source's name
// appended), and, when an existing destination is to be replaced, the right to delete it too.
// Walks never follow symbolic links: a link is removed, copied or moved as a link.
#pragma once

#include <functional>
#include <string>

namespace orvik {

// The routines answer 0, kErrFileExists (the destination exists and may not be replaced) or the
// system's error number of the first failure. A tree copy or removal that fails part way leaves
// what it did.

// The last component; trailing "/" cut off in place first. "" for null or empty, "/" for "/".
char* op_basename(char* path);
// Removes a file, link or folder with everything in it.
int op_removefile(char const* path);
// Copies a file or folder tree; files are copied in chunks until every byte is written.
int op_copyfile(char const* from, char const* to, bool overwrite);
// Moves by renaming; across file systems by copying and removing.
int op_movefile(char const* from, char const* to, bool overwrite);
// Calls `action` with each entry name of the folder but "." and ".." (a folder that cannot be opened
// has none); the first non-zero answer ends the walk and is answered.
int dircrawl(char const* folder, std::function<int(char const* name)> const& action);
// Makes the missing folders leading to `path` (not the last component), mode 0775.
int BuildPath(std::string const& path);

// Registers the seven tags in the module "IO" (after the file type).
void file_registerFileSystemTags();

}  // namespace orvik
