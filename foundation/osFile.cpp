/*
 * Ties an object to a path on disk and then opens, reads, writes, measures, renames, links or
 * removes what the path names. Attaching comes first: it resolves the path, creates what the mode
 * asks for, checks the result and only then stores the path, both whole and split into folder and
 * name. Opening is a separate step that sets the descriptor and access mode on which reading,
 * writing and seeking depend. Failures mostly return false and leave a code in the last error. The
 * free functions at the end attach a local object and run one operation on it.
 */
#include "foundation/osFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/CharBuffer.h"
#include "foundation/osDateTime.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"

namespace orvik {

namespace {

// Returns false in every case, so a caller can record the code and leave in one statement.
bool Fail(int code) {
    osSetLastError(code);
    return false;
}

bool FailOS(int code) {
    osSetLastError(osGetOSError(code));
    return false;
}

// Opening an existing file asks for reading only, so a check of a read-only file passes. O_EXCL
// makes kCreateNew fail when the name is taken, and the default creates a missing file but keeps
// the contents of a present one.
int CreationFlags(FileCreationMode mode) {
    switch (mode) {
        case kCreateTruncate:
            return O_RDWR | O_CREAT | O_TRUNC;
        case kCreateNew:
            return O_RDWR | O_CREAT | O_EXCL;
        case kOpenExisting:
            return O_RDONLY;
        default:
            return O_RDWR | O_CREAT;
    }
}

bool EndsWith(char const* text, char c) {
    size_t len = std::strlen(text);
    return len > 0 && text[len - 1] == c;
}

// Copies `path` without a final "/" into `out` (kPathBufferSize bytes).
void WithoutFinalSlash(char const* path, char* out) {
    size_t len = std::strlen(path);
    // A lone "/" is the root folder and keeps its slash; "/a/" becomes "/a".
    if (len > 1 && path[len - 1] == '/') --len;
    std::memcpy(out, path, len);
    out[len] = 0;
}

// Puts no "/" between the parts, so `a` has to end with one where it is needed. `size` includes
// the terminator: "/a/" and "b" need 5 bytes. When they do not fit, `out` is left untouched and no
// error code is set.
bool Join(char const* a, char const* b, char* out, size_t size) {
    size_t la = std::strlen(a);
    size_t lb = std::strlen(b);
    if (la + lb + 1 > size) return false;
    std::memcpy(out, a, la);
    std::memcpy(out + la, b, lb + 1);
    return true;
}

// A name, not a path: no "/" inside (a directory's own final "/" aside), not "." or "..".
bool IsPlainName(char const* name, bool directory) {
    size_t len = std::strlen(name);
    if (directory && len > 0 && name[len - 1] == '/') --len;
    if (len == 0) return false;
    if (std::memchr(name, '/', len)) return false;
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return false;
    return true;
}

// A name for `path`'s folder that no one else picks: this process's id, a per-process counter and
// the clock.
bool TempNameBeside(char const* path, char* out, std::size_t size) {
    static std::atomic<unsigned long> counter{0};
    char const* slash = std::strrchr(path, '/');
    // Counts the slash itself: for "/a/b.txt" this is 3, so "/a/" is kept. Without a slash it is 0
    // and the name lands in the current folder. Staying in the same folder lets the later rename
    // work, since rename cannot cross file systems.
    std::size_t folder = slash ? static_cast<std::size_t>(slash - path) + 1 : 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char name[64];
    int n = std::snprintf(name, sizeof name, ".orvik-copy-%ld-%lu-%lx", static_cast<long>(::getpid()),
                          counter.fetch_add(1), static_cast<unsigned long>(now.tv_nsec));
    if (n <= 0 || folder + static_cast<std::size_t>(n) + 1 > size) return false;
    std::memcpy(out, path, folder);
    std::memcpy(out + folder, name, static_cast<std::size_t>(n) + 1);
    return true;
}

}  // namespace

// ---- construction and copying ----

osFile::osFile()
    : fAttached(false),
      fLocked(false),
      fAccess(kAccessClosed),
      fKind(kKindNone),
      fType(kFileTypeText),
      fFD(-1) {
    // Empty strings mark the detached state, so the path fields can be read as text even before
    // the first attach.
    fFullPath[0] = 0;
    fDirectory[0] = 0;
    fName[0] = 0;
}

// A constructor has no result to return, so a failed attach shows only in the object: it stays
// detached, and IsFile(), for example, answers false.
osFile::osFile(char const* path, FileTypeID type, FileCreationMode mode) : osFile() {
    AttachTyped(path, type, mode);
}

osFile::~osFile() {
    // The last error is carried across the clean-up, so a function whose local file dies on
    // return, such as osDeleteFile, still hands its failure code to the caller.
    int saved = osGetLastError();
    CloseDescriptor();
    osSetLastError(saved);
}

osFile::osFile(osFile const& other) : osFile() {
    Copy(other);
}

osFile& osFile::operator=(osFile const& other) {
    // Assigning a file to itself records an error here, while Copy() treats the same case as
    // success. Copy's result is dropped by the assignment, so a caller that has to know calls
    // Copy() directly.
    if (&other == this) {
        osSetLastError(kErrInvalidParam);
        return *this;
    }
    Copy(other);
    return *this;
}

bool osFile::Copy(osFile const& other) {
    if (&other == this) {
        osClearLastError();
        return true;
    }
    // A descriptor is not shared between objects, so an open source is refused. The test comes
    // before Detach(), which means a refused copy leaves this object as it was.
    if (other.fAccess != kAccessClosed) return Fail(kErrAccess);
    Detach();
    fType = other.fType;
    fType.SetFileExtension(other.fType.GetExtension());
    // An unattached source still passes on its type and extension; this object then stays
    // detached.
    if (!other.fAttached) return true;
    fAttached = true;
    fLocked = other.fLocked;
    std::memcpy(fFullPath, other.fFullPath, sizeof fFullPath);
    std::memcpy(fDirectory, other.fDirectory, sizeof fDirectory);
    std::memcpy(fName, other.fName, sizeof fName);
    fKind = other.fKind;
    // Each object owns its own reference, so closing or detaching one leaves the other's intact.
    if (other.fPermRef) fPermRef = std::make_unique<osPermFileRef>(*other.fPermRef);
    osClearLastError();
    return true;
}

// Can be called at any time, also on a closed or detached file. It resets the descriptor and the
// access mode together but keeps the stored paths, so the file can be opened again.
void osFile::CloseDescriptor() {
    if (fFD >= 0) ::close(fFD);
    fFD = -1;
    fAccess = kAccessClosed;
}

// Returns to the unattached state but leaves fType alone on purpose: AttachTyped() sets the type
// first, and an attach with kFileTypeKeep then reads it after this call. The last error is
// cleared, so a failure code has to be set after detaching.
void osFile::Detach() {
    CloseDescriptor();
    fPermRef.reset();
    osClearLastError();
    fFullPath[0] = 0;
    fDirectory[0] = 0;
    fName[0] = 0;
    fAttached = false;
    fKind = kKindNone;
}

bool osFile::NeedAttached() {
    if (!fAttached) return Fail(kErrInvalidFile);
    return true;
}

// Guards the calls that use the descriptor directly: it tells a detached file (kErrInvalidFile)
// from an attached but closed one (kErrAccess).
bool osFile::NeedOpen() {
    if (!fAttached) return Fail(kErrInvalidFile);
    if (fAccess == kAccessClosed) return Fail(kErrAccess);
    if (fFD < 0) return Fail(kErrInvalidFile);
    return true;
}

// ---- attaching ----

bool osFile::AttachTo(char const* path, FileTypeID type, FileCreationMode mode, bool resolveLinks) {
    // Detaching comes before any check, so each failed attach leaves the object unattached. It
    // also empties the path fields, so `path` must not point into this object's own buffers, such
    // as the result of GetFullPath().
    Detach();
    if (!path) return Fail(kErrInvalidParam);
    return AttachPath(path, type, mode, resolveLinks);
}

bool osFile::AttachTo(osPermFileRef& ref, FileTypeID type, FileCreationMode mode, bool resolveLinks) {
    // This frees the object's own permanent reference, so `ref` must not be the one handed out by
    // GetPermFileRef() on this same file.
    Detach();
    char path[kPathBufferSize];
    if (!ref.GetFullPath(path)) return Fail(kErrInvalidFile);
    return AttachPath(path, type, mode, resolveLinks);
}

bool osFile::AttachTo(osPermFileRef& directory, char const* name, FileTypeID type, FileCreationMode mode,
                      bool resolveLinks) {
    Detach();
    char dir[kPathBufferSize];
    if (!directory.GetFullPath(dir)) return Fail(kErrInvalidFile);
    if (!name) return Fail(kErrInvalidParam);
    char path[kPathBufferSize];
    // Join adds no separator, so the directory's path has to end with "/" itself.
    if (!Join(dir, name, path, sizeof path)) return Fail(kErrBadPath);
    return AttachPath(path, type, mode, resolveLinks);
}

bool osFile::Create(char const* path, FileTypeID type, FileCreationMode mode, bool resolveLinks) {
    // The same as attaching: whether anything is created is decided by the mode alone.
    return AttachTo(path, type, mode, resolveLinks);
}

bool osFile::Create(osPermFileRef& ref, FileTypeID type, FileCreationMode mode, bool resolveLinks) {
    return AttachTo(ref, type, mode, resolveLinks);
}

bool osFile::Create(osPermFileRef& directory, char const* name, FileTypeID type, FileCreationMode mode,
                    bool resolveLinks) {
    return AttachTo(directory, name, type, mode, resolveLinks);
}

// Adds the extension held by fType; `type` only matters for kFileTypeNone, which leaves the path
// as given. `path` needs room for kMaxPathLength characters and a terminator. With ".txt",
// "/a/song" becomes "/a/song.txt", while "/a/song.TXT" is left alone because case is ignored.
bool osFile::AppendExtension(char* path, FileTypeID type) const {
    if (type == kFileTypeNone) return true;
    char const* ext = fType.GetExtension();
    size_t el = std::strlen(ext);
    size_t len = std::strlen(path);
    if (el == 0) return true;
    // Entries of a directory walk already carry their extension in the name.
    if (len >= el && strcasecmp(path + len - el, ext) == 0) return true;
    if (len + el > static_cast<size_t>(kMaxPathLength)) return Fail(kErrBadPath);
    std::memcpy(path + len, ext, el + 1);
    return true;
}

// Checks (and, unless the mode is kOpenExisting, creates) what `path` names.
bool osFile::CheckTarget(char const* path, bool directory, FileCreationMode mode) {
    if (directory) {
        char dir[kPathBufferSize];
        WithoutFinalSlash(path, dir);
        // The result is not looked at, because a folder that is already there is fine and the stat
        // below decides. For a directory the creating modes therefore act alike, and none of them
        // empties it.
        if (mode != kOpenExisting) ::mkdir(dir, 0777);
        struct stat st;
        if (::stat(dir, &st) != 0) return FailOS(kErrOpen);
        if (!S_ISDIR(st.st_mode)) return Fail(kErrOpen);
        return true;
    }
    // O_NONBLOCK: a check of a FIFO must not wait for a writer.
    int fd = ::open(path, CreationFlags(mode) | O_CLOEXEC | O_NONBLOCK, 0777);
    // The open above does the creating and truncating, so with kCreateTruncate a file loses its
    // contents at attach time, not when Open() is called. The descriptor serves only this check.
    if (fd < 0) return FailOS(kErrOpen);
    struct stat st;
    // Opening a directory for reading succeeds, so without this test kOpenExisting would accept a
    // folder as a file.
    bool isDir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (isDir) return Fail(kErrOpen);
    return true;
}

// A symbolic link's target is checked the same way; a relative target is read against the link's own
// folder, as the operating system reads it.
bool osFile::CheckLinkTarget(char const* path, bool directory, FileCreationMode mode) {
    char link[kPathBufferSize];
    // With a final slash lstat would follow the link and report the folder behind it, and the link
    // would go unnoticed.
    WithoutFinalSlash(path, link);
    struct stat st;
    // Anything that is not a link has already been checked by CheckTarget(), so there is nothing
    // more to do.
    if (::lstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char target[kPathBufferSize];
    ssize_t n = ::readlink(link, target, sizeof target);
    if (n < 0) return FailOS(kErrOpen);
    // readlink cuts a long target without saying so, and it writes no terminator. A completely
    // filled buffer may be a cut one, and it would leave no room for the zero written next.
    if (n >= static_cast<ssize_t>(sizeof target)) return Fail(kErrBadPath);
    target[n] = 0;
    char resolved[kPathBufferSize];
    if (target[0] == '/') {
        std::memcpy(resolved, target, static_cast<size_t>(n) + 1);
    } else {
        char const* slash = std::strrchr(link, '/');
        // For a link "/a/b/l" pointing to "../c" this is 5, which gives "/a/b/../c". The ".."
        // stays in place for the operating system to follow.
        size_t dirLen = slash ? static_cast<size_t>(slash - link) + 1 : 0;
        if (dirLen + static_cast<size_t>(n) > static_cast<size_t>(kMaxPathLength)) return Fail(kErrBadPath);
        std::memcpy(resolved, link, dirLen);
        std::memcpy(resolved + dirLen, target, static_cast<size_t>(n) + 1);
    }
    return CheckTarget(resolved, directory, mode);
}

// Stores a platform full path and its split internal form; nothing changes when the name is too long.
bool osFile::StorePaths(char const* full) {
    char internal[kInternalPathBufferSize];
    osGetInternalPath(full, internal);
    char dirPart[kInternalPathBufferSize];
    char namePart[kFileNameBufferSize];
    if (!osGetPathAndFilename(internal, dirPart, namePart)) return false;
    // memmove, unlike memcpy, also allows `full` to be fFullPath itself.
    std::memmove(fFullPath, full, std::strlen(full) + 1);
    std::memcpy(fDirectory, dirPart, std::strlen(dirPart) + 1);
    std::memcpy(fName, namePart, std::strlen(namePart) + 1);
    return true;
}

bool osFile::AttachPath(char const* path, FileTypeID type, FileCreationMode mode, bool resolveLinks) {
    // Other table types do not come this way: AttachTyped() puts them into fType and passes
    // kFileTypeKeep.
    if (type != kFileTypeDirectory && type != kFileTypeKeep && type != kFileTypeNone) return false;
    // Relies on the enum order, with kCreateTruncate as the lowest mode and kOpenOrCreate as the
    // highest.
    if (mode < kCreateTruncate || mode > kOpenOrCreate) return Fail(kErrInvalidParam);
    // Keeping the type means the object's earlier type also decides whether a directory is
    // expected.
    FileTypeID effective = type == kFileTypeKeep ? fType.GetTypeID() : type;
    bool directory = effective == kFileTypeDirectory;
    // Drops two of three leading slashes: "///usr/x" becomes "/usr/x".
    if (std::strncmp(path, "///", 3) == 0) path += 2;
    // A directory path has to end in "/". Delete() later relies on that slash to choose between
    // rmdir and unlink.
    if (directory && !EndsWith(path, '/')) return Fail(kErrBadPath);

    char full[kPathBufferSize];
    if (!osResolvePath(path, full)) return false;
    if (!directory && !AppendExtension(full, effective)) return false;

    // Split before touching the file system, so a path that cannot be stored creates nothing.
    char internal[kInternalPathBufferSize];
    osGetInternalPath(full, internal);
    char dirPart[kInternalPathBufferSize];
    char namePart[kFileNameBufferSize];
    if (!osGetPathAndFilename(internal, dirPart, namePart)) return false;

    if (mode != kOpenExisting) {
        // Only prefixes shorter than this are made here, which leaves the final item to
        // CheckTarget(). For the directory "/a/b/" the limit is 4, so "/a/" with 3 characters is
        // made, but "/a/b" with 4 is not. A failed mkdir is ignored because a missing parent makes
        // the check below fail.
        size_t limit = std::strlen(full) - (directory ? 1 : 0);
        char prefix[kPathBufferSize] = "";
        while (BuildPath(prefix, full))
            if (std::strlen(prefix) < limit) ::mkdir(prefix, 0777);
    }
    // Nothing is stored in the object until both checks pass, so a failure leaves it detached,
    // although parent folders made above remain on disk.
    if (!CheckTarget(full, directory, mode)) return false;
    if (resolveLinks && !CheckLinkTarget(full, directory, mode)) return false;

    // The result can be ignored: the same path was split successfully above.
    StorePaths(full);
    fKind = directory ? kKindDirectory : kKindFile;
    // Keeps the type in step with the kind. An object last used for a directory and now attached
    // with kFileTypeNone to a file would otherwise still call itself a directory, and the next
    // kFileTypeKeep would expect one.
    if (directory && fType.GetTypeID() != kFileTypeDirectory) fType.SetType(kFileTypeDirectory);
    if (!directory && fType.GetTypeID() == kFileTypeDirectory) fType.SetType(kFileTypeOther);
    fAttached = true;
    osClearLastError();
    return true;
}

bool osFile::Exists() {
    // More than a query, since it attaches again: an open file is closed, the permanent reference
    // is dropped, and when the item is gone the object ends up detached.
    if (!NeedAttached()) return false;
    // Built in a local buffer because the attach empties fDirectory and fName before it reads the
    // path.
    char path[kInternalPathBufferSize + kFileNameBufferSize];
    Join(fDirectory, fName, path, sizeof path);
    FileTypeID type = fKind == kKindDirectory ? kFileTypeDirectory : kFileTypeKeep;
    return AttachTo(path, type, kOpenExisting, true);
}

// ---- opening and closing ----

bool osFile::Open(FileAccessMode mode) {
    if (mode < kWriteOnly || mode > kReadWrite) return Fail(kErrInvalidParam);
    if (!NeedAttached()) return false;
    if (fKind != kKindFile) return Fail(kErrAccess);
    // Opening an open file starts afresh at position 0 with the new mode. If the open below fails,
    // the file stays attached but closed.
    CloseDescriptor();
    int flags = mode == kWriteOnly ? O_WRONLY : mode == kReadOnly ? O_RDONLY : O_RDWR;
    // Neither creates nor truncates; both belong to the attach. A file removed since then makes
    // this fail.
    int fd = ::open(fFullPath, flags | O_CLOEXEC);
    if (fd < 0) return FailOS(kErrOpen);
    fFD = fd;
    fAccess = mode;
    osClearLastError();
    return true;
}

// Also frees the permanent reference, so a pointer obtained from GetPermFileRef() is no longer
// valid afterwards. Closing a closed or detached file succeeds.
bool osFile::Close() {
    CloseDescriptor();
    fPermRef.reset();
    osClearLastError();
    return true;
}

bool osFile::IsOpen() {
    if (!NeedAttached()) return false;
    return fAccess != kAccessClosed;
}

bool osFile::IsClosed() {
    // A detached file counts as closed, yet kErrInvalidFile is still recorded.
    if (!NeedAttached()) return true;
    return fAccess == kAccessClosed;
}

bool osFile::Flush() {
    if (!NeedAttached()) return false;
    if (fAccess == kAccessClosed || fFD < 0) return Fail(kErrClosed);
    if (::fsync(fFD) != 0) return FailOS(kErrFile);
    osClearLastError();
    return true;
}

// A descriptor for an operation on a closed file; the caller closes it.
bool osFile::OpenInternal(int flags) {
    // Call this only while the file is closed, because an open descriptor in fFD would be
    // overwritten and lost. fAccess stays closed, so ReadFrom() and WriteTo() keep refusing the
    // temporary descriptor.
    if (fKind != kKindFile) return Fail(kErrAccess);
    int fd = ::open(fFullPath, flags | O_CLOEXEC);
    if (fd < 0) return FailOS(kErrOpen);
    fFD = fd;
    return true;
}

// ---- reading and writing ----

bool osFile::ReadFrom(void* buffer, unsigned long n, unsigned long* read) {
    // Makes one successful read at most, so fewer than `n` bytes may arrive and the caller has to
    // use `*read`. The count is zeroed first and is therefore valid on failure too.
    if (read) *read = 0;
    if (fAccess != kReadOnly && fAccess != kReadWrite) return Fail(kErrAccess);
    if (fFD < 0) return Fail(kErrInvalidFile);
    if (!buffer && n > 0) return Fail(kErrInvalidParam);
    ssize_t r;
    do {
        r = ::read(fFD, buffer, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return FailOS(kErrRead);
    // The end of the file is reported as a failure with a count of 0, which is what ends a loop of
    // reads. A request for 0 bytes takes the same way out.
    if (r == 0) return Fail(kErrRead);
    if (read) *read = static_cast<unsigned long>(r);
    osClearLastError();
    return true;
}

bool osFile::WriteTo(void const* data, unsigned long n, unsigned long* written) {
    if (written) *written = 0;
    if (fAccess != kWriteOnly && fAccess != kReadWrite) return Fail(kErrAccess);
    if (fFD < 0) return Fail(kErrInvalidFile);
    if (!data && n > 0) return Fail(kErrInvalidParam);
    unsigned long done = 0;
    char const* p = static_cast<char const*>(data);
    // write may accept only part of the data, so the rest is offered again until all of it is out.
    // For 0 bytes the loop is skipped and the call succeeds.
    while (done < n) {
        ssize_t w = ::write(fFD, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Tells the caller how much had reached the file before the failure.
            if (written) *written = done;
            return w < 0 ? FailOS(kErrWrite) : Fail(kErrWrite);
        }
        done += static_cast<unsigned long>(w);
    }
    if (written) *written = done;
    osClearLastError();
    return true;
}

bool osFile::WriteString(char const* text, unsigned long* written) {
    if (!text) {
        if (written) *written = 0;
        return Fail(kErrInvalidParam);
    }
    return WriteTo(text, std::strlen(text), written);
}

bool osFile::FileSize(long& size) {
    struct stat st;
    if (::fstat(fFD, &st) != 0) return FailOS(kErrFile);
    size = static_cast<long>(st.st_size);
    return true;
}

// Reading up to the end needs a size that means something: a device, pipe or socket (size 0, reads
// that never end) is refused.
bool osFile::RegularFileSize(long& size) {
    struct stat st;
    if (::fstat(fFD, &st) != 0) return FailOS(kErrFile);
    if (!S_ISREG(st.st_mode)) return Fail(kErrAccess);
    size = static_cast<long>(st.st_size);
    return true;
}

bool osFile::ReadLine(CharBuffer* line, unsigned long* length, char const* endOfLine,
                      unsigned int lineNumber) {
    // Appends to what `line` already holds, without the line end, and reports only the added
    // length. Line numbers start at 1; 0 reads on from the current position.
    if (length) *length = 0;
    if (!line || !endOfLine || !*endOfLine) return Fail(kErrInvalidParam);
    if (lineNumber != 0 && !AdvanceToLine(lineNumber, endOfLine)) return false;
    // Without a descriptor the test is skipped, and ReadFrom() below reports the proper access
    // error.
    if (fFD >= 0) {
        long size;
        if (!RegularFileSize(size)) return false;
    }
    int const start = line->Length();
    size_t const eolLen = std::strlen(endOfLine);
    osClearLastError();
    int searchFrom = start;
    for (;;) {
        constexpr int kChunk = 511;
        // Keeps room for a full chunk of 511 bytes and a terminator behind the present text.
        if (line->Capacity() - line->Length() < kChunk + 1) line->GrowBufferSize(kChunk + 1);
        unsigned long got = 0;
        if (!ReadFrom(line->Data() + line->Length(), kChunk, &got)) {
            line->SetLength(line->Length());
            return false;
        }
        line->SetLength(line->Length() + static_cast<int>(got));
        // Search only the new bytes, plus enough before them to catch a line end split by the read.
        char const* data = line->Data();
        size_t span = static_cast<size_t>(line->Length() - searchFrom);
        void const* hit = memmem(data + searchFrom, span, endOfLine, eolLen);
        if (hit) {
            int at = static_cast<int>(static_cast<char const*>(hit) - data);
            // Bytes read beyond the line end are given back by seeking, so the next call starts at
            // the next line. With 511 bytes read from position 0, a line end at 20 and a one-byte
            // mark, `after` is 490 and the position returns to 21.
            long after = static_cast<long>(line->Length() - (at + static_cast<int>(eolLen)));
            if (::lseek(fFD, -after, SEEK_CUR) < 0) return FailOS(kErrFile);
            line->SetLength(at);
            if (length) *length = static_cast<unsigned long>(at - start);
            return true;
        }
        // With a two-byte mark and 511 bytes searched in an empty buffer, the next search starts
        // at 510, so a mark lying on 510 and 511 is found. The lower bound `start` keeps text that
        // was there before the call from being taken for a line end.
        searchFrom = std::max(start, line->Length() - static_cast<int>(eolLen) + 1);
        // A line that no longer fits a buffer ends the read rather than the process.
        if (line->Length() > INT_MAX - 2 * (kChunk + 1)) return Fail(kErrRead);
        long size;
        off_t pos = ::lseek(fFD, 0, SEEK_CUR);
        if (pos < 0 || !FileSize(size)) return FailOS(kErrFile);
        // A last line without a line end is still a line. Stopping here matters because another
        // read would return nothing and turn the result into a failure.
        if (pos >= size) {
            if (length) *length = static_cast<unsigned long>(line->Length() - start);
            return true;
        }
    }
}

bool osFile::AdvanceToLine(unsigned int lineNumber, char const* endOfLine) {
    if (lineNumber == 0) return Fail(kErrInvalidParam);
    if (!GotoBeginning()) return false;
    for (unsigned int i = 1; i < lineNumber; ++i) {
        CharBuffer skipped;
        if (!ReadLine(&skipped, nullptr, endOfLine, 0)) return false;
    }
    return true;
}

bool osFile::GetLineCount(unsigned long* count, char const* endOfLine) {
    if (!count) return Fail(kErrInvalidParam);
    *count = 0;
    // Counting needs reading; a file that cannot be read has no count rather than zero lines.
    if (fAccess != kReadOnly && fAccess != kReadWrite) return Fail(kErrAccess);
    // Counting moves the file position, so it is remembered here and put back after the count.
    long position;
    if (!GetFilePointer(position, kFromStart)) return false;
    long size = 0;
    if (!RegularFileSize(size)) return false;
    if (!GotoBeginning()) return false;
    // Only what the file held when counting began is counted, so a file that keeps growing under
    // the count cannot keep it going.
    unsigned long lines = 0;
    CharBuffer line;
    long at = 0;
    // For "a", "b" and "c" parted by one-byte line ends the size is 5 and `at` goes 2, 4, 5,
    // giving 3 lines. A line end at the very end of the file adds no empty line.
    while (at < size && ReadLine(&line, nullptr, endOfLine, 0)) {
        ++lines;
        // ReadLine() appends, so without this the buffer would gather the whole file.
        line.Reset();
        if (!GetFilePointer(at, kFromStart)) return false;
    }
    *count = lines;
    return SetFilePointer(position, kFromStart);
}

// ---- positions and length ----

bool osFile::SetFilePointer(long offset, FilePointerMode mode) {
    // From the end, a positive offset counts backwards: 10 in a file of 100 bytes gives position
    // 90.
    if (!NeedOpen()) return false;
    off_t r;
    switch (mode) {
        case kFromCurrent:
            r = ::lseek(fFD, offset, SEEK_CUR);
            break;
        case kFromStart:
            r = ::lseek(fFD, offset, SEEK_SET);
            break;
        case kFromEnd:
            // LONG_MIN has no positive counterpart in a long, so negating it would overflow.
            if (offset == LONG_MIN) return Fail(kErrInvalidParam);
            r = ::lseek(fFD, -offset, SEEK_END);
            break;
        default:
            return Fail(kErrInvalidParam);
    }
    if (r < 0) return FailOS(kErrFile);
    osClearLastError();
    return true;
}

bool osFile::GetFilePointer(long& position, FilePointerMode mode) {
    if (!NeedOpen()) return false;
    if (mode != kFromStart && mode != kFromEnd) return Fail(kErrInvalidParam);
    off_t pos = ::lseek(fFD, 0, SEEK_CUR);
    if (pos < 0) return FailOS(kErrFile);
    if (mode == kFromStart) {
        position = static_cast<long>(pos);
    } else {
        long size;
        if (!FileSize(size)) return false;
        // Zero at the end and negative before it: position 90 of 100 gives -10, the opposite sign
        // to what SetFilePointer() takes for the same place.
        position = static_cast<long>(pos) - size;
    }
    osClearLastError();
    return true;
}

bool osFile::AtEnd() {
    long fromEnd;
    // Seeking past the end is allowed, so a position beyond it counts as the end as well. A failed
    // query gives false, which alone does not prove that data is left.
    return GetFilePointer(fromEnd, kFromEnd) && fromEnd >= 0;
}

bool osFile::AtBeginning() {
    long pos;
    return GetFilePointer(pos, kFromStart) && pos == 0;
}

bool osFile::GotoEnd() {
    return SetFilePointer(0, kFromEnd);
}
bool osFile::GotoBeginning() {
    return SetFilePointer(0, kFromStart);
}

bool osFile::GetEOF(long& length, FilePointerMode mode) {
    if (!NeedOpen()) return false;
    if (mode != kFromCurrent && mode != kFromStart) return Fail(kErrInvalidParam);
    long size;
    if (!FileSize(size)) return false;
    if (mode == kFromStart) {
        length = size;
    } else {
        off_t pos = ::lseek(fFD, 0, SEEK_CUR);
        if (pos < 0) return FailOS(kErrFile);
        // The number of bytes still ahead; negative when the position lies beyond the end.
        length = size - static_cast<long>(pos);
    }
    osClearLastError();
    return true;
}

bool osFile::SetEOF(long& length, FilePointerMode mode) {
    if (!fAttached) return Fail(kErrInvalidFile);
    // Tested before NeedOpen(), so a closed file and one opened only for reading both give
    // kErrAccess.
    if (fAccess != kWriteOnly && fAccess != kReadWrite) return Fail(kErrAccess);
    if (!NeedOpen()) return false;
    long target;
    switch (mode) {
        case kFromCurrent: {
            off_t pos = ::lseek(fFD, 0, SEEK_CUR);
            if (pos < 0) return FailOS(kErrFile);
            // The length is the caller's; a sum past the range of a file offset is refused.
            if (__builtin_add_overflow(static_cast<long>(pos), length, &target))
                return Fail(kErrInvalidParam);
            break;
        }
        case kFromStart:
            target = length;
            break;
        case kFromEnd: {
            long size;
            if (!FileSize(size)) return false;
            // Counts back from the present end: a length of 10 on a file of 100 bytes leaves 90,
            // and a negative length makes the file grow.
            if (__builtin_sub_overflow(size, length, &target)) return Fail(kErrInvalidParam);
            break;
        }
        default:
            return Fail(kErrInvalidParam);
    }
    if (target < 0) return Fail(kErrInvalidParam);
    // Growth is filled with zero bytes, and the file position does not move in either direction.
    if (::ftruncate(fFD, target) != 0) return FailOS(kErrFile);
    osClearLastError();
    return true;
}

bool osFile::Clear() {
    if (!NeedAttached()) return false;
    if (fLocked) return Fail(kErrLocked);
    if (fAccess == kReadOnly) return Fail(kErrAccess);
    if (fAccess == kAccessClosed) {
        // A closed file is opened just for the truncation and closed again, so the caller finds it
        // closed as before.
        if (!OpenInternal(O_WRONLY)) return false;
        bool ok = ::ftruncate(fFD, 0) == 0;
        int saved = errno;
        CloseDescriptor();
        // Closing may overwrite errno, so the value left by ftruncate is put back before the
        // failure is recorded.
        errno = saved;
        if (!ok) return FailOS(kErrFile);
    } else if (::ftruncate(fFD, 0) != 0) {
        return FailOS(kErrFile);
    }
    osClearLastError();
    return true;
}

bool osFile::GetSize(unsigned long& size, bool) {
    if (!NeedAttached()) return false;
    // A closed file is opened only for the question; an open one is asked through its own
    // descriptor, which stays open.
    bool temporary = fAccess == kAccessClosed;
    if (temporary && !OpenInternal(O_RDONLY)) return false;
    long s = 0;
    bool ok = FileSize(s);
    // Closed before the result is tested, so the failing path does not leave the temporary
    // descriptor open.
    if (temporary) CloseDescriptor();
    if (!ok) return false;
    size = static_cast<unsigned long>(s);
    osClearLastError();
    return true;
}

// ---- times ----

bool osFile::GetModTime(osDateTime& time) {
    if (!NeedAttached()) return false;
    bool temporary = fAccess == kAccessClosed;
    if (temporary && !OpenInternal(O_RDONLY)) return false;
    struct stat st;
    bool ok = ::fstat(fFD, &st) == 0;
    if (temporary) CloseDescriptor();
    if (!ok) return FailOS(kErrFile);
    time_t when = st.st_mtime;
    // The time is broken down in UTC, not in local time.
    tm gmt;
    if (!gmtime_r(&when, &gmt)) return Fail(kErrFile);
    time.SetDateTime(&gmt);
    osClearLastError();
    return true;
}

bool osFile::SetModTime(osDateTime const&) {
    if (!NeedAttached()) return false;
    if (fAccess == kAccessClosed && OpenInternal(O_RDONLY)) {
        CloseDescriptor();
        osClearLastError();
    }
    return false;
}

bool osFile::GetCreationTime(osDateTime&) {
    if (!NeedAttached()) return false;
    if (fAccess == kAccessClosed && OpenInternal(O_RDONLY)) {
        CloseDescriptor();
        osClearLastError();
    }
    return false;
}

// ---- names, kinds and paths ----

bool osFile::IsFile() {
    if (!NeedAttached()) return false;
    return fKind == kKindFile;
}

bool osFile::IsDirectory() {
    if (!NeedAttached()) return false;
    return fKind == kKindDirectory;
}

bool osFile::IsAlias() {
    if (!NeedAttached()) return false;
    return fKind == kKindAlias;
}

bool osFile::IsInvisible() const {
    // Goes by the Unix custom of a leading dot. A detached file has an empty name and therefore
    // counts as visible; no error is recorded for it.
    return fName[0] == '.';
}
bool osFile::MakeInvisible(bool) {
    return false;
}

bool osFile::Lock() {
    if (!NeedAttached()) return false;
    if (fAccess != kAccessClosed) return Fail(kErrLockRefused);
    return false;
}

bool osFile::Unlock() {
    if (!NeedAttached()) return false;
    if (fAccess != kAccessClosed) return Fail(kErrLockRefused);
    return false;
}

bool osFile::Launch(char*) {
    if (!fAttached || fKind != kKindFile) return Fail(kErrInvalidFile);
    osClearLastError();
    return true;
}

bool osFile::ResolveAlias(osFile& target) {
    if (!NeedAttached()) return false;
    if (fKind == kKindAlias) return false;
    // Anything but an alias is its own target, so `target` becomes a copy of this file. Copy()
    // refuses an open source, so the file has to be closed first.
    return target.Copy(*this);
}

bool osFile::SetFileType(FileTypeID, bool) {
    return false;
}

bool osFile::GetPath(char* out) {
    if (!out) return Fail(kErrInvalidParam);
    if (!NeedAttached()) return false;
    // The size of `out` is not known here: the caller provides room for the whole folder part and
    // its terminator.
    std::memcpy(out, fDirectory, std::strlen(fDirectory) + 1);
    osClearLastError();
    return true;
}

bool osFile::GetFilename(char* out) {
    if (!out) return Fail(kErrInvalidParam);
    if (!NeedAttached()) return false;
    std::memcpy(out, fName, std::strlen(fName) + 1);
    osClearLastError();
    return true;
}

bool osFile::GetFullPath(char* out) {
    if (!out) return Fail(kErrInvalidParam);
    if (!NeedAttached()) return false;
    // Joins the internal folder and name, while the overload without arguments returns the
    // platform form, so the two texts may differ.
    size_t dl = std::strlen(fDirectory);
    std::memcpy(out, fDirectory, dl);
    std::memcpy(out + dl, fName, std::strlen(fName) + 1);
    osClearLastError();
    return true;
}

char const* osFile::GetPath() {
    // Returns an empty string rather than null when detached. Otherwise the pointer leads into
    // this object, and its text changes with the next attach, rename or detach.
    if (!NeedAttached()) return "";
    return fDirectory;
}

char const* osFile::GetFilename() {
    if (!NeedAttached()) return "";
    return fName;
}

char const* osFile::GetFullPath() {
    if (!NeedAttached()) return "";
    return fFullPath;
}

bool osFile::UpdateFullPath() {
    if (!NeedAttached()) return false;
    char platformDir[kInternalPathBufferSize];
    // The folder is kept in internal form, so it is converted before the platform path is put
    // together.
    osGetPlatformSpecificPath(fDirectory, platformDir);
    char joined[kInternalPathBufferSize + kFileNameBufferSize];
    Join(platformDir, fName, joined, sizeof joined);
    // `joined` is larger than a full path buffer, so its length is checked before it is resolved.
    // The stored paths stay as they are until StorePaths() near the end.
    if (std::strlen(joined) > static_cast<size_t>(kMaxPathLength)) return Fail(kErrBadPath);
    char full[kPathBufferSize];
    if (!osResolvePath(joined, full)) return false;
    if (fKind == kKindFile && !AppendExtension(full, kFileTypeKeep)) return false;
    if (!StorePaths(full)) return false;
    osClearLastError();
    return true;
}

bool osFile::CreatePermFileRef() {
    if (!NeedAttached()) return false;
    auto ref = std::make_unique<osPermFileRef>();
    if (!ref->SetReference(fFullPath)) return false;
    // The new reference replaces the old one only after it was set successfully, so a failed
    // attempt keeps the earlier one.
    fPermRef = std::move(ref);
    return true;
}

bool osFile::GetPermFileRef(osPermFileRef*& ref) {
    // The object keeps ownership. The pointer holds until Close(), a detach or the next
    // CreatePermFileRef(), and it is null when no reference was made.
    ref = fPermRef.get();
    return ref != nullptr;
}

bool osFile::SwitchToDirectory() {
    if (!NeedAttached()) return false;
    // For a file, the folder that contains it is used instead.
    if (fKind == kKindDirectory) return osSetCurrentPlatformSpecificPath(fFullPath);
    char dir[kInternalPathBufferSize];
    osGetPlatformSpecificPath(fDirectory, dir);
    return osSetCurrentPlatformSpecificPath(dir);
}

// ---- removing, renaming, moving, linking ----

bool osFile::Delete() {
    CloseDescriptor();
    if (!NeedAttached()) return false;
    // Attaching guarantees the final slash for a directory, so it tells the two kinds apart. rmdir
    // removes only an empty directory.
    if (EndsWith(fFullPath, '/')) {
        char dir[kPathBufferSize];
        WithoutFinalSlash(fFullPath, dir);
        if (::rmdir(dir) != 0) {
            // Copied at once, because the calls that follow may change errno before the message is
            // written.
            int err = errno;
            int code = osGetOSError(kErrFile);
            char reason[256];
            // This form of strerror_r may return a text of its own instead of filling `reason`, so
            // the returned pointer is the one to print.
            char const* text = strerror_r(err, reason, sizeof reason);
            osLogMessage(1, "FAILED remove: %s %d %s\n", dir, err, text);
            return Fail(code);
        }
    } else if (::unlink(fFullPath) != 0) {
        return FailOS(kErrFile);
    }
    // The name is gone, so the object lets go of it. After a failure it stays attached, though
    // closed.
    Detach();
    return true;
}

bool osFile::Rename(char const* newName) {
    if (!NeedAttached()) return false;
    if (!newName) return Fail(kErrInvalidParam);
    bool directory = fKind == kKindDirectory;
    // The new name has to stay in the same folder; moving elsewhere is the job of Move(). A
    // directory's name may carry its final slash.
    if (std::strlen(newName) > static_cast<size_t>(kMaxFileNameLength) || !IsPlainName(newName, directory))
        return Fail(kErrBadName);
    char platformDir[kInternalPathBufferSize];
    osGetPlatformSpecificPath(fDirectory, platformDir);
    char name[kFileNameBufferSize];
    WithoutFinalSlash(newName, name);
    char target[kPathBufferSize];
    if (!Join(platformDir, name, target, sizeof target)) return Fail(kErrBadPath);
    // The object's own extension is added when missing: with ".txt", renaming to "b" gives
    // "b.txt".
    if (!directory && !AppendExtension(target, kFileTypeKeep)) return false;
    char source[kPathBufferSize];
    WithoutFinalSlash(fFullPath, source);
    // Room for the slash added after the rename is checked now, while a failure can still leave
    // the disk unchanged.
    if (directory && std::strlen(target) + 1 > static_cast<size_t>(kMaxPathLength)) return Fail(kErrBadPath);
    if (::rename(source, target) != 0) return FailOS(kErrFile);
    if (directory) std::strcat(target, "/");
    StorePaths(target);  // the name was checked above, so it fits
    osClearLastError();
    return true;
}

bool osFile::Copy(char const* destination, bool replace) {
    if (!NeedAttached()) return false;
    // Makes a second hard link, not a second set of bytes: a later write through either name shows
    // in both. Links cannot cross file systems or be made to directories, and those cases return
    // false.
    CloseDescriptor();
    if (!destination) return Fail(kErrInvalidParam);
    if (std::strlen(destination) >= static_cast<size_t>(kPathBufferSize)) return Fail(kErrBadPath);
    if (std::strncmp(destination, "///", 3) == 0) destination += 2;
    char target[kPathBufferSize];
    if (!osResolvePath(destination, target)) return false;
    // The code is cleared before linking, and a failing link or rename below sets none, so false
    // may come with a clear last error.
    osClearLastError();
    // link refuses a name that exists, so nothing is overwritten without `replace`.
    if (!replace) return ::link(fFullPath, target) == 0;
    // The destination already being this file is left as it is.
    struct stat src, dst;
    // Needed for the rename below: renaming one link onto another link of the same file does
    // nothing yet reports success, which would leave the temporary name behind. lstat looks at the
    // destination itself, so a symbolic link there is not followed.
    if (::stat(fFullPath, &src) == 0 && ::lstat(target, &dst) == 0 && src.st_dev == dst.st_dev &&
        src.st_ino == dst.st_ino)
        return false;
    // Link under a fresh name in the destination's folder, then rename it over the destination: the
    // old destination stays until the new name is in place, whatever fails on the way.
    char temp[kPathBufferSize];
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (!TempNameBeside(target, temp, sizeof temp)) return Fail(kErrBadPath);
        if (::link(fFullPath, temp) == 0) {
            if (::rename(temp, target) == 0) return true;
            ::unlink(temp);
            return false;
        }
        // Only a temporary name that is already taken is worth another try; other errors would
        // come back each time.
        if (errno != EEXIST) return false;
    }
    return false;
}

bool osFile::Move(char const* directory, char const* name, bool replace) {
    if (!NeedAttached()) return false;
    CloseDescriptor();
    if (!directory) return Fail(kErrInvalidParam);
    if (std::strlen(directory) >= static_cast<size_t>(kPathBufferSize)) return Fail(kErrBadPath);
    if (name && (std::strlen(name) > static_cast<size_t>(kMaxFileNameLength) || std::strchr(name, '/')))
        return Fail(kErrBadName);
    char destination[kPathBufferSize];
    // Without a name, `directory` is the whole destination. With one, `directory` has to end in
    // "/" because Join adds none.
    if (!Join(directory, name ? name : "", destination, sizeof destination)) return Fail(kErrBadPath);
    // The new name is made before the old one is removed, so the contents keep at least one name
    // whichever step fails.
    if (!Copy(destination, replace)) return false;
    // The removal runs on a copy, so this object stays attached to the old path if it fails.
    // Copying works because the descriptor was closed above.
    osFile old(*this);
    if (!old.Delete()) return false;
    // kFileTypeNone keeps AppendExtension() from changing the destination, which has to be found
    // under exactly the name just linked.
    FileTypeID type = fKind == kKindDirectory ? kFileTypeDirectory : kFileTypeNone;
    return AttachTo(destination, type, kOpenExisting, false);
}

// ---- free functions ----

// The free functions and the path constructor take any table type; it becomes the object's type and the
// attach keeps it.
bool osFile::AttachTyped(char const* path, FileTypeID type, FileCreationMode mode) {
    if (type == kFileTypeDirectory || type == kFileTypeKeep || type == kFileTypeNone)
        return AttachTo(path, type, mode, true);
    if (type < kFileTypeText || type > kFileTypeNone) {
        Detach();
        return false;
    }
    // Set before the attach, which keeps fType while detaching and takes the extension from it.
    fType.SetType(type);
    return AttachTo(path, kFileTypeKeep, mode, true);
}

bool osFileExists(char const* path, FileTypeID type) {
    if (!path) return Fail(kErrInvalidParam);
    osFile file;
    // The attach opens the file for reading, so one that exists but may not be read gives false,
    // as a directory does. kOpenExisting ensures that asking creates nothing.
    return file.AttachTyped(path, type, kOpenExisting) && !file.IsDirectory();
}

bool osCreateFile(char const* path, FileTypeID type, osFile& file, FileCreationMode mode) {
    // Bad arguments are turned away before the attach, so `file` keeps what it was attached to.
    if (!path || mode < kCreateTruncate || mode > kOpenOrCreate) return Fail(kErrInvalidParam);
    return file.AttachTyped(path, type, mode);
}

bool osDeleteFile(char const* path, FileTypeID type) {
    if (!path) return Fail(kErrInvalidParam);
    osFile file;
    // The attach completes the path first: "/a/b" with a type whose extension is ".txt" removes
    // "/a/b.txt".
    return file.AttachTyped(path, type, kOpenExisting) && file.Delete();
}

bool osRenameFile(char const* path, FileTypeID type, char const* newName) {
    if (!path || !newName) return Fail(kErrInvalidParam);
    osFile file;
    return file.AttachTyped(path, type, kOpenExisting) && file.Rename(newName);
}

bool osMoveFile(char const* path, FileTypeID type, char const* directory, char const* name, bool replace) {
    // `name` may be null, in which case `directory` is taken as the full destination path.
    if (!path || !directory) return Fail(kErrInvalidParam);
    osFile file;
    return file.AttachTyped(path, type, kOpenExisting) && file.Move(directory, name, replace);
}

}  // namespace orvik
