/*
 * Implements the page tags that test, delete, copy, move, create and change the mode of files and
 * folders, on top of path helpers other code can call too. A tag turns its parameter into an
 * internal path, has the visitor's right checked on that path, and only then converts it to a
 * platform path for the system calls. The helpers check no rights, so their callers must do so
 * first. Results travel as integer codes, 0 for success, and most tags leave them in the session's
 * file error instead of returning them.
 */
#include "tags/io/FileSystemTags.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "capi/orvik.h"
#include "foundation/osError.h"
#include "tags/common/FilePaths.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using file_paths::SetFileErrorAndMessage;
using tag_text::Utf8;

constexpr char kExists[] = "The destination file already exists and -fileoverwrite was not specified.";
constexpr char kOverwrite[] = "-fileoverwrite";
constexpr std::size_t kChunk = 1 << 16;

// Never answers 0, so a failed call cannot be mistaken for success when errno was left unset.
int Errno() {
    return errno != 0 ? errno : EIO;
}

// Looks at the name itself and does not follow links, so a link whose target is gone still counts
// as existing.
bool Exists(std::string const& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct Dir {
    DIR* handle;
    ~Dir() {
        if (handle) ::closedir(handle);
    }
};

// Copies one regular file's bytes and permission bits.
int CopyRegular(char const* from, char const* to, mode_t mode) {
    // O_NOFOLLOW makes the open fail if the name has become a link since CopyEntry looked at it.
    int const in = ::open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return Errno();
    // The copy is readable by its owner alone while it is being filled; the source's mode is set
    // at the end. A source of mode 0640 thus has a 0600 copy until its last byte is written.
    int const out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int const rc = Errno();
        ::close(in);
        return rc;
    }
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    int rc = 0;
    for (;;) {
        ssize_t got = ::read(in, buffer.get(), kChunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            rc = Errno();
            break;
        }
        if (got == 0) break;
        ssize_t done = 0;
        // A write may take fewer bytes than offered. If 65536 were read and 40000 written, the
        // next round writes the remaining 25536 from offset 40000.
        while (done < got) {
            ssize_t const put = ::write(out, buffer.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            // A write of 0 bytes is treated as an I/O error, since retrying it could loop forever.
            if (put <= 0) {
                rc = put < 0 ? Errno() : EIO;
                break;
            }
            done += put;
        }
        if (rc != 0) break;
    }
    // fchmod is not subject to the umask, so the copy gets exactly the source's bits.
    if (rc == 0 && ::fchmod(out, mode & 07777) != 0) rc = Errno();
    // Some file systems report a failed write only at close, so that result counts, but it does
    // not replace an earlier error.
    if (::close(out) != 0 && rc == 0) rc = Errno();
    ::close(in);
    return rc;
}

// Copies the link and not what it points to. The target text is taken over unchanged, so a
// relative target is afterwards read from the new place.
int CopyLink(char const* from, char const* to) {
    std::vector<char> target(4096);
    // readlink adds no terminating zero, so one byte of the buffer is kept free for it.
    ssize_t const n = ::readlink(from, target.data(), target.size() - 1);
    if (n < 0) return Errno();
    target[static_cast<std::size_t>(n)] = 0;
    return ::symlink(target.data(), to) == 0 ? 0 : Errno();
}

// Declared ahead because CopyTree and CopyEntry call each other.
int CopyEntry(std::string const& from, std::string const& to);

int CopyTree(std::string const& from, std::string const& to, mode_t mode) {
    // The new folder is open to its owner until its entries are in, and takes the source's mode
    // last. With a read-only mode such as 0555 set at once, an ordinary user could not create the
    // entries. mkdir also fails if the target exists, so trees are not merged.
    if (::mkdir(to.c_str(), 0700) != 0) return Errno();
    int const rc = dircrawl(from.c_str(),
                            [&](char const* name) { return CopyEntry(from + "/" + name, to + "/" + name); });
    if (rc != 0) return rc;
    return ::chmod(to.c_str(), mode & 07777) == 0 ? 0 : Errno();
}

int CopyEntry(std::string const& from, std::string const& to) {
    struct stat st {};
    // lstat makes a link inside a tree copy as a link; following it could lead out of the tree or
    // round in a circle.
    if (::lstat(from.c_str(), &st) != 0) return Errno();
    if (S_ISLNK(st.st_mode)) return CopyLink(from.c_str(), to.c_str());
    if (S_ISDIR(st.st_mode)) return CopyTree(from, to, st.st_mode);
    if (S_ISREG(st.st_mode)) return CopyRegular(from.c_str(), to.c_str(), st.st_mode);
    return EINVAL;  // devices, pipes and sockets are not copied
}

// Works depth first, because rmdir accepts only an empty folder. A link to a folder is not a
// folder to lstat, so it is unlinked and its target's contents stay. The first failure stops the
// removal and leaves what is not yet deleted.
int RemoveEntry(std::string const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) {
        int const rc =
            dircrawl(path.c_str(), [&](char const* name) { return RemoveEntry(path + "/" + name); });
        if (rc != 0) return rc;
        return ::rmdir(path.c_str()) == 0 ? 0 : Errno();
    }
    return ::unlink(path.c_str()) == 0 ? 0 : Errno();
}

// ---- The tags.

// A parameter's text, and whether there is one.
bool Param(TagCall const& call, int i, std::string& out) {
    // An empty text still counts as a given parameter; only an absent one answers false.
    if (i >= call.Count() || !call.Param(i)) return false;
    out = Utf8(call.Text(i));
    return true;
}

bool IsOverwrite(TagCall const& call, int i) {
    return i < call.Count() && tag_text::Is(call.Text(i), kOverwrite);
}

// Resolves the page's path; on failure the file error is set and false answered.
bool ResolveOrReport(SessionInfo* session, std::string const& given, std::string& internal) {
    if (int rc = file_paths::Resolve(session, given, internal)) {
        SetFileErrorAndMessage(session, rc);
        return false;
    }
    return true;
}

bool AllowedOrReport(SessionInfo* session, secure_operation_t operation, std::string const& internal) {
    if (int rc = file_paths::Allowed(session, operation, internal)) {
        SetFileErrorAndMessage(session, rc);
        return false;
    }
    return true;
}

int FileExists(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    std::string given, internal;
    if (!Param(call, 0, given)) {
        SetFileErrorAndMessage(session, kErrInvalidParam);
        return 0;
    }
    int const rc = file_paths::Resolve(session, given, internal);
    // A path that cannot be resolved because nothing is there is a plain "false" to the page, not
    // an error.
    if (rc == kErrFileNotFound) return orvik_returnTagValueBoolean(token, 0);
    if (rc != 0) {
        SetFileErrorAndMessage(session, rc);
        return 0;
    }
    if (!AllowedOrReport(session, kSecureInspect, internal)) return 0;
    struct stat st {};
    std::string const platform = file_paths::WithoutFinalSlash(file_paths::Platform(internal));
    // Unlike Exists, stat follows links, so a link with a missing target answers false.
    return orvik_returnTagValueBoolean(token, ::stat(platform.c_str(), &st) == 0 ? 1 : 0);
}

int FileDelete(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    std::string given, internal;
    if (!Param(call, 0, given)) {
        SetFileErrorAndMessage(session, kErrInvalidParam);
        return 0;
    }
    // The order matters: the right is checked on the path that ResolveOrReport has just filled in.
    if (!ResolveOrReport(session, given, internal) || !AllowedOrReport(session, kSecureDelete, internal))
        return 0;
    // The result is recorded either way, so a successful delete stores 0.
    SetFileErrorAndMessage(
        session, op_removefile(file_paths::WithoutFinalSlash(file_paths::Platform(internal)).c_str()));
    return 0;
}

// file_copy, file_rename and file_move.
int CopyOrMove(void* token, bool copy) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    std::string source, destination;
    if (!Param(call, 0, source) || !Param(call, 1, destination)) {
        SetFileErrorAndMessage(session, kErrInvalidParam);
        return 0;
    }
    std::string from, to;
    if (!ResolveOrReport(session, source, from) || !ResolveOrReport(session, destination, to)) return 0;
    // The final slashes carry meaning and are noted before they are stripped from both paths.
    bool const sourceFolder = file_paths::EndsWithSlash(from);
    bool const intoFolder = file_paths::EndsWithSlash(to);
    from = file_paths::WithoutFinalSlash(from);
    to = file_paths::WithoutFinalSlash(to);
    // A file sent to a folder keeps its name: "/a/x.txt" to "/b/" becomes "/b/x.txt". When the
    // source also ends in a slash the destination is taken as the new name, so "/a/d/" to "/b/"
    // makes "/b" itself.
    if (intoFolder && !sourceFolder) {
        // A copy is used because op_basename may shorten the text it is given.
        std::string name = from;
        to += "/";
        to += op_basename(name.data());
    }
    std::string const fromPlatform = file_paths::Platform(from);
    std::string const toPlatform = file_paths::Platform(to);
    // The right is asked on the path that is written, its own name included (a folder's with its
    // "/", which has no extension to test).
    struct stat st {};
    // Whether the source is a folder is asked of the disk, since the page may have left out the
    // slash.
    bool const folder = ::lstat(fromPlatform.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!AllowedOrReport(session, copy ? kSecureCopy : kSecureMove, from) ||
        !AllowedOrReport(session, kSecureCreate, folder ? to + "/" : to))
        return 0;
    bool const overwrite = IsOverwrite(call, 2);
    // Overwriting removes what stands at the destination, so it needs the right to delete there as
    // well as to create.
    if (overwrite && Exists(toPlatform) && !AllowedOrReport(session, kSecureDelete, to)) return 0;
    int rc = BuildPath(toPlatform);
    if (rc == 0)
        rc = copy ? op_copyfile(fromPlatform.c_str(), toPlatform.c_str(), overwrite)
                  : op_movefile(fromPlatform.c_str(), toPlatform.c_str(), overwrite);
    // This case gets the tag's own wording, which names the missing option; other codes go through
    // the general message below.
    if (rc == kErrFileExists) {
        file_paths::SetFileError(session, kErrFileExists);
        orvik_setResultMessage(token, kExists);
        return 0;
    }
    SetFileErrorAndMessage(session, rc);
    return 0;
}

int FileCopy(void* token, int) {
    return CopyOrMove(token, true);
}

int FileRename(void* token, int) {
    return CopyOrMove(token, false);
}

int FileCreate(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    std::string given, internal;
    if (!Param(call, 0, given)) {
        SetFileErrorAndMessage(session, kErrInvalidParam);
        return 0;
    }
    if (!ResolveOrReport(session, given, internal) || !AllowedOrReport(session, kSecureCreate, internal))
        return 0;
    // The final slash decides what is made: "/x/logs/" creates a folder, "/x/logs" an empty file.
    bool const folder = file_paths::EndsWithSlash(internal);
    std::string const platform = file_paths::WithoutFinalSlash(file_paths::Platform(internal));
    if (Exists(platform)) {
        if (!IsOverwrite(call, 1)) {
            file_paths::SetFileError(session, kErrFileExists);
            file_paths::SetFileErrorMessage(session, icu::UnicodeString::fromUTF8(kExists));
            return 0;
        }
        if (!AllowedOrReport(session, kSecureDelete, internal)) return 0;
        // The existing entry is removed before the new one is made; a folder goes with all its
        // contents.
        if (int rc = op_removefile(platform.c_str())) {
            SetFileErrorAndMessage(session, rc);
            return 0;
        }
    }
    int rc = BuildPath(platform);
    if (rc == 0 && folder) {
        // The umask may take bits away from mkdir's mode, for example 0775 becoming 0755 under
        // 022, so chmod sets them again. The file branch does the same with fchmod.
        rc = ::mkdir(platform.c_str(), 0775) == 0 && ::chmod(platform.c_str(), 0775) == 0 ? 0 : Errno();
    } else if (rc == 0) {
        int const fd = ::open(platform.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0664);
        if (fd < 0) {
            rc = Errno();
        } else {
            // The error is fetched before close, which could change errno.
            if (::fchmod(fd, 0664) != 0) rc = Errno();
            ::close(fd);
        }
    }
    SetFileErrorAndMessage(session, rc);
    return 0;
}

int FileChmod(void* token, int) {
    TagCall call(token);
    SessionInfo* session = call.Session();
    std::string given, internal;
    // Up to the chmod call itself, failures are returned as the tag's result code; only the
    // outcome of chmod goes into the file error.
    if (!Param(call, 0, given)) return kErrInvalidParam;
    // The mode is used as a plain number, so 420 means octal 0644. Without a second parameter it
    // is 0664.
    long long const mode = call.Count() > 1 && call.Param(1) ? call.Param(1)->GetInt64() : 0664;
    if (int rc = file_paths::Resolve(session, given, internal)) return rc;
    if (int rc = file_paths::Allowed(session, kSecureWrite, internal)) return rc;
    std::string const platform = file_paths::WithoutFinalSlash(file_paths::Platform(internal));
    // Only the nine permission bits: no set-user-id, set-group-id or sticky bit from a page.
    SetFileErrorAndMessage(session,
                           ::chmod(platform.c_str(), static_cast<mode_t>(mode) & 0777) == 0 ? 0 : Errno());
    return 0;
}

}  // namespace

// Works in the caller's buffer: trailing slashes are overwritten with zeros and the result points
// into the same text. "/a/b//" is cut to "/a/b" and answers "b", while "/" answers itself.
char* op_basename(char* path) {
    static char empty[] = "";
    if (!path || !*path) return empty;
    std::size_t length = std::strlen(path);
    while (length > 1 && path[length - 1] == '/') path[--length] = 0;
    if (length == 1 && path[0] == '/') return path;
    char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Calls the action for each name and stops at its first non-zero code, which becomes the result. A
// folder that cannot be opened answers 0, just like an empty one.
int dircrawl(char const* folder, std::function<int(char const* name)> const& action) {
    Dir dir{::opendir(folder)};
    if (!dir.handle) return 0;
    // The names first: the action may change the folder while it is read.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir.handle))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    for (std::string const& name : names)
        if (int rc = action(name.c_str())) return rc;
    return 0;
}

int op_removefile(char const* path) {
    if (!path || !*path) return ENOENT;
    return RemoveEntry(path);
}

int op_copyfile(char const* from, char const* to, bool overwrite) {
    if (!from || !to) return EINVAL;
    // An existing destination is either refused or removed whole, so CopyEntry starts with a free
    // name, which its mkdir and symlink calls need.
    if (Exists(to)) {
        if (!overwrite) return kErrFileExists;
        if (int rc = op_removefile(to)) return rc;
    }
    return CopyEntry(from, to);
}

int op_movefile(char const* from, char const* to, bool overwrite) {
    if (!from || !to) return EINVAL;
    if (Exists(to)) {
        if (!overwrite) return kErrFileExists;
        if (int rc = op_removefile(to)) return rc;
    }
    if (::rename(from, to) == 0) return 0;
    // rename cannot cross file systems and reports EXDEV; only then is the move done as a copy
    // followed by a removal. Other errors are final.
    if (errno != EXDEV) return Errno();
    if (int rc = CopyEntry(from, to)) {
        // A half-made copy is cleared away and the source stays untouched. The copy's error is
        // returned, whatever the clearing gives.
        op_removefile(to);
        return rc;
    }
    return op_removefile(from);
}

// Creates the folders above the last name, not the last name itself: "/a/b/c.txt" makes "/a" and
// then "/a/b". The search starts at 1 to skip the root slash, and a folder that already exists is
// no error.
int BuildPath(std::string const& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string const folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0775) != 0 && errno != EEXIST) return Errno();
    }
    return 0;
}

void file_registerFileSystemTags() {
    struct Row {
        char const* name;
        orvik_tag_func_t function;
        char const* description;
    };
    // file_rename and file_move share one function, so either can change a name, a folder or both.
    static constexpr Row kRows[] = {
        {"file_exists", &FileExists, "Returns true if the specified file exists on the file system."},
        {"file_rename", &FileRename, "Renames the given file/directory."},
        {"file_move", &FileRename, "Moves the given file/directory."},
        {"file_delete", &FileDelete, "Deletes the given file/directory."},
        {"file_copy", &FileCopy, "Copies the given file/directory to the given destination."},
        {"file_create", &FileCreate, "Creates the given file/directory."},
        {"_file_chmod", &FileChmod, "chmod:<path>, <mode>"},
    };
    for (Row const& row : kRows) orvik_registerTagModule("IO", row.name, row.function, 0x2, row.description);
}

}  // namespace orvik
