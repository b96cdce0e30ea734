// The two path forms of the platform layer and the functions that convert and split them.
//
// Platform form: an ordinary POSIX path. Internal form: an absolute path carries two extra leading
// slashes ("///usr/x/page.orv"); a relative path is the same in both forms. In both, a path ending
// in "/" names a directory. A full path holds at most 1023 characters, a file name at most 255.
#pragma once

namespace orvik {

inline constexpr int kMaxPathLength = 1023;  // characters, without the NUL
inline constexpr int kPathBufferSize = kMaxPathLength + 1;
inline constexpr int kMaxFileNameLength = 255;
inline constexpr int kFileNameBufferSize = kMaxFileNameLength + 1;
// A platform path of kMaxPathLength characters in internal form, with its NUL.
inline constexpr int kInternalPathBufferSize = kPathBufferSize + 2;

// out = "//" + path for an absolute path, else the path unchanged; `out` holds strlen(path) + 3
// bytes. Null arguments do nothing.
void osGetInternalPath(char const* platformPath, char* out);
// Drops the first two characters of a "///" path, else copies; null (and nothing written) when
// either argument is null. `out` may be `internalPath` itself.
char* osGetPlatformSpecificPath(char const* internalPath, char* out);

// Puts the current directory in front of a relative path, in place (`path` holds kPathBufferSize
// bytes). kErrInvalidFile when the current directory is not set, kErrBadPath when the result would not fit.
bool osFullPath(char* path);

// Splits a path into its directory (last "/" included) and name; a directory path keeps its final
// "/" in the name ('/a/b/' gives '/a/' and "b/"); a path ending in "//" is all directory. `directory`
// holds strlen(path) + 1 bytes, `name` kFileNameBufferSize. kErrInvalidParam for an empty path, kErrBadName
// for a name longer than 255 characters. The bool has no effect.
bool osGetPathAndFilename(char const* path, char* directory, char* name, bool unused = false);

// True when the path ends with "/"; kErrInvalidParam for an empty path.
bool osIsPathADirectory(char const* path);

void osReplaceCharactersInString(char* text, char from, char to);

// Extends `prefix` (the first components of `fullPath`) by the next component; false when the prefix
// already is the whole path or only a final "/" remains. From "", '/a/b/c' gives "/a", '/a/b',
// '/a/b/c', then false. `prefix` holds strlen(fullPath) + 1 bytes.
bool BuildPath(char* prefix, char const* fullPath);

}  // namespace orvik
