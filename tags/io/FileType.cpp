/*
 * Implements the script type "file", a value that carries a stdio stream. The stream lives in a
 * FileRecord kept as a native member of the value, and each member function finds it again from
 * the request token through Self and RecordOf. DoOpen is the one place that opens a stream, so
 * creating, opening, moving and assigning pass the same permission checks. Members that read,
 * write or measure need an earlier successful open; without one they report an error and do no
 * work. Errors reach the script as a result message or code on the token, as the function's return
 * value, or both.
 */
#include "tags/io/FileType.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "capi/NativeRecords.h"
#include "capi/SharedMemberTable.h"
#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "tags/common/FilePaths.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "tags/io/FileSystemTags.h"
#include "tags/io/IOModule.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using tag_text::Utf8;

constexpr int kOpenRead = 1;
constexpr int kOpenWrite = 2;
constexpr int kOpenReadWrite = 3;
constexpr int kOpenAppend = 4;
constexpr int kOpenTruncate = 5;
// Get compares with this value alone; any other read mode makes it read byte by byte.
constexpr int kModeLine = 1;
// NewRecord and RecordOf must use the same name, or a stored record would not be found again.
constexpr char16_t kRecordMember[] = u"__native_file__";
constexpr char kMustBeOpen[] = "The file must be open.";
constexpr char kDenied[] = "Permission to open the file was denied by Orvik security.";

// The native record of one file value; the registry frees it (closing the stream) with the member.
struct FileRecord {
    // Kept unresolved: DoOpen, Delete and MoveTo resolve it again each time, so their permission
    // checks work on a fresh result.
    std::string name;  // as the script gave it
    // Stays empty until DoOpen gets past its permission checks or an assignment copies it.
    std::string path;  // the platform path opened
    // Is 0 until an open succeeds or an assignment copies a mode. Close leaves it alone, so MoveTo
    // can open the file again in the same mode.
    int openMode = 0;
    int readMode = 0;
    // Owned by this record; null means closed, and that is the test the members use.
    std::FILE* stream = nullptr;

    // Can be called repeatedly, because the pointer is cleared. OnDestroy and FreeRecord may both
    // close the same record, and a second fclose on one stream would be undefined.
    void Close() {
        if (stream) std::fclose(stream);
        stream = nullptr;
    }
};

void FreeRecord(void* record) {
    auto* file = static_cast<FileRecord*>(record);
    file->Close();
    delete file;
}

OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

Variant* Self(void* token) {
    Variant* self = nullptr;
    return orvik_getTagSelf(token, &self) == 0 ? self : nullptr;
}

// Accepts null and passes it on as null, so RecordOf(Self(token)) needs no check in between.
FileRecord* RecordOf(Variant* value) {
    return value ? static_cast<FileRecord*>(FindNativeMember(value, icu::UnicodeString(kRecordMember), false,
                                                             NativeKind::kFileRecord))
                 : nullptr;
}

// On success the member owns the record and frees it through FreeRecord; if it could not be stored
// nobody else holds it, so it is deleted here.
FileRecord* NewRecord(void* token, Variant* self) {
    auto* record = new FileRecord;
    if (SetNativeMember(StateOf(token), self, icu::UnicodeString(kRecordMember), true,
                        NativeKind::kFileRecord, record, &FreeRecord) != 0) {
        delete record;
        return nullptr;
    }
    return record;
}

// For members that must work on a value without a record yet, such as open, setMode and
// assignment.
FileRecord* RecordOrNew(void* token, Variant* self) {
    FileRecord* record = RecordOf(self);
    return record ? record : NewRecord(token, self);
}

// The message goes to the token, while the code travels only as the return value, so callers must
// return what this gives them.
int Fail(void* token, char const* message, int code) {
    orvik_setResultMessage(token, message);
    return code;
}

// The system's message for the error number, with -9990 as the answer.
int SystemFailure(void* token, int err) {
    // An error number of 0 would give the text for no error, so EIO takes its place.
    SetResultMessage(token, err != 0 ? err : EIO);
    return kErrFile;
}

// "The file must be open." with the request's code -9990; true when a stream is open.
bool NeedOpen(void* token, FileRecord* record) {
    if (record && record->stream) return true;
    orvik_setResultMessage(token, kMustBeOpen);
    orvik_setResultCode(token, kErrFile);
    return false;
}

// Leaves out untouched when the parameter is missing, so callers set their default first and may
// ignore the answer.
bool IntParam(TagCall const& call, int i, long long& out) {
    if (i >= call.Count() || !call.Param(i)) return false;
    out = call.Param(i)->GetInt64();
    return true;
}

// The bytes of a parameter: a bytes value's own, else its UTF-8 text.
bool DataParam(void* token, TagCall const& call, int i, std::string& out) {
    if (i >= call.Count() || !call.Param(i)) return false;
    if (CharBuffer const* bytes = bytes_getCharBuffer(StateOf(token), call.Param(i))) {
        // Copied with an explicit length, so zero bytes inside the data survive.
        out.assign(bytes->Data() ? bytes->Data() : "", static_cast<std::size_t>(bytes->Length()));
        return true;
    }
    out = Utf8(call.Text(i));
    return true;
}

void ReturnInteger(void* token, long long n) {
    orvik_returnTagValueInteger(token, n);
}

// The one open routine. `reopen` opens the writing modes that would empty the file ("wb", "w+b")
// as "r+b", so that moving or copying a value keeps the file's content.
std::FILE* DoOpen(void* token, FileRecord& record, int openMode, bool reopen) {
    // Reading is the default: a mode number not listed below opens as "rb" and asks the read
    // right.
    char const* mode = "rb";
    secure_operation_t operation = kSecureRead;
    switch (openMode) {
        case kOpenWrite:
            mode = reopen ? "r+b" : "wb";
            operation = kSecureWrite;
            break;
        case kOpenReadWrite:
            mode = "r+b";
            operation = kSecureWrite;
            break;
        case kOpenAppend:
            // In this mode the C library sends each write to the end of the file, wherever the
            // position was set.
            mode = "a+b";
            operation = kSecureWrite;
            break;
        case kOpenTruncate:
            mode = reopen ? "r+b" : "w+b";
            operation = kSecureWrite;
            break;
        default:
            break;
    }
    SessionInfo* session = TagCall(token).Session();
    std::string internal;
    // Works from record.name, so callers must set the name before they call.
    int rc = file_paths::Resolve(session, record.name, internal);
    // A refusal by Resolve is let through to the common denial below; other failures are reported
    // here with a system text.
    if (rc != 0 && rc != kErrNoPermission) {
        orvik_setResultCode(token, kErrFile);
        SetResultMessage(token, rc == kErrBadPath ? ENAMETOOLONG : ENOENT);
        return nullptr;
    }
    std::string const platform = file_paths::Platform(internal);
    if (rc == 0) rc = file_paths::Allowed(session, operation, internal);
    // A mode that makes the file makes it with the right to create it (and its extension test).
    struct stat st {};
    // kOpenReadWrite is left out because "r+b" fails on a missing file instead of making it.
    bool const creates = openMode == kOpenWrite || openMode == kOpenAppend || openMode == kOpenTruncate;
    if (rc == 0 && creates && ::lstat(platform.c_str(), &st) != 0)
        rc = file_paths::Allowed(session, kSecureCreate, internal);
    if (rc != 0) {
        orvik_setResultMessage(token, kDenied);
        orvik_setResultCode(token, kErrNoPermission);
        return nullptr;
    }
    record.path = platform;
    std::FILE* stream = std::fopen(platform.c_str(), mode);
    if (!stream) {
        // Saved at once, since the calls that follow may change errno.
        int const err = errno;
        orvik_setResultCode(token, kErrFile);
        SetResultMessage(token, err);
        return nullptr;
    }
    // Without buffering, written bytes reach the system immediately, so sizes taken from the
    // descriptor and other streams on the file see them. setvbuf has to come before any other
    // operation on the stream.
    std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

// ---- Members.

int OnCreate(void* token, int) {
    Variant* self = Self(token);
    if (!self) return kErrInvalidParam;
    FileRecord* record = NewRecord(token, self);
    if (!record) return kErrInvalidParam;
    TagCall call(token);
    // Without a path the value still gets its record and simply starts out closed.
    if (call.Count() < 1 || !call.Param(0)) return 0;
    record->name = Utf8(call.Text(0));
    long long mode = kOpenRead;
    IntParam(call, 1, mode);
    record->stream = DoOpen(token, *record, static_cast<int>(mode), false);
    // A failed open is returned as an error here, whereas Open returns 0 and leaves the failure
    // only on the token.
    if (!record->stream) return kErrFile;
    record->openMode = static_cast<int>(mode);
    long long readMode = 0;
    if (IntParam(call, 2, readMode)) record->readMode = static_cast<int>(readMode);
    return 0;
}

int Open(void* token, int) {
    TagCall call(token);
    if (call.Count() < 2)
        return Fail(token, "file->open requires at least a file path and open mode.", kErrInvalidParam);
    FileRecord* record = RecordOrNew(token, Self(token));
    if (!record) return kErrInvalidParam;
    // The old stream must be closed before its pointer is overwritten, or it would leak.
    record->Close();
    record->name = Utf8(call.Text(0));
    long long mode = kOpenRead;
    IntParam(call, 1, mode);
    record->stream = DoOpen(token, *record, static_cast<int>(mode), false);
    // DoOpen has already put the code and message on the token. The record now holds the new name
    // but no stream.
    if (!record->stream) return 0;
    record->openMode = static_cast<int>(mode);
    long long readMode = 0;
    // Without a third parameter the previous read mode stays in force, including one set by
    // setMode.
    if (IntParam(call, 2, readMode)) record->readMode = static_cast<int>(readMode);
    return 0;
}

int Close(void* token, int) {
    if (FileRecord* record = RecordOf(Self(token))) record->Close();
    return 0;
}

int Read(void* token, int) {
    TagCall call(token);
    long long count = 0;
    if (!IntParam(call, 0, count))
        return Fail(token, "file->read requires a single parameter: the number of bytes to read.",
                    kErrInvalidParam);
    FileRecord* record = RecordOf(Self(token));
    if (!record || !record->stream)
        return Fail(token, "file->read requires that the file be open with read permission.",
                    kErrInvalidParam);
    if (count <= 0) return 0;
    // Read in steps, so that a count far beyond the file allocates no more than the file holds.
    std::string bytes;
    char chunk[65536];
    // A count of 100000 on a large enough file takes two steps, 65536 and then 34464 bytes.
    while (static_cast<long long>(bytes.size()) < count && bytes.size() < 0x7FFFFFFE) {
        std::size_t const want = static_cast<std::size_t>(
            std::min<long long>(count - static_cast<long long>(bytes.size()), sizeof chunk));
        std::size_t const got = std::fread(chunk, 1, want, record->stream);
        bytes.append(chunk, got);
        // fread delivers less than asked only at the end of the file or on an error; what was read
        // until then is still returned.
        if (got < want) break;
    }
    // At the end of the file the script gets no value and no error.
    if (bytes.empty()) return 0;
    return orvik_outputTagBytes(token, bytes.data(), static_cast<int>(bytes.size()));
}

int Write(void* token, int) {
    Variant* self = Self(token);
    if (!self) return 0;
    TagCall call(token);
    std::string data;
    if (!DataParam(token, call, 0, data))
        return Fail(token, "file->write requires at least a single parameter: the data to write.",
                    kErrInvalidParam);
    FileRecord* record = RecordOf(self);
    if (!record || !record->stream)
        return Fail(token, "file->write requires that the file be open with write permission.",
                    kErrInvalidParam);
    // Offset and count select part of the data, not a place in the file; the bytes go where the
    // stream stands. For "abcdef", offset 2 and count 3 write "cde".
    long long offset = 0;
    long long count = static_cast<long long>(data.size());
    IntParam(call, 1, offset);
    IntParam(call, 2, count);
    long long const size = static_cast<long long>(data.size());
    // Comparing count with size - offset avoids the sum offset + count, which a huge count could
    // overflow.
    if (offset < 0 || offset >= size || count <= 0 || count > size - offset) return 0;
    // Cleared so that a failure below cannot report an older error number.
    errno = 0;
    std::size_t const written =
        std::fwrite(data.data() + offset, 1, static_cast<std::size_t>(count), record->stream);
    if (written == static_cast<std::size_t>(count)) return 0;
    // A stream opened for reading rejects the write, and this names the cause more plainly than
    // the system's text would.
    if (record->openMode == kOpenRead || record->openMode == 0)
        return Fail(token, "The file is not open with write permission.", kErrFile);
    return SystemFailure(token, errno);
}

int SetMode(void* token, int) {
    TagCall call(token);
    long long mode = 0;
    if (!IntParam(call, 0, mode))
        return Fail(token, "file->setMode requires one parameter: FILE_MODECHAR or FILE_MODELINE.",
                    kErrInvalidParam);
    FileRecord* record = RecordOrNew(token, Self(token));
    if (!record) return 0;
    // The answer is ignored on purpose of order: a closed file leaves its error on the token, yet
    // the mode is stored and applies once the file is opened.
    NeedOpen(token, record);
    record->readMode = static_cast<int>(mode);
    return 0;
}

int SetPosition(void* token, int) {
    TagCall call(token);
    long long position = 0;
    if (!IntParam(call, 0, position))
        return Fail(token, "file->setPosition requires a single parameter: the new file position.",
                    kErrInvalidParam);
    FileRecord* record = RecordOf(Self(token));
    if (!NeedOpen(token, record)) return 0;
    // Script positions start at 1 and file offsets at 0, so position 1 seeks to offset 0. A
    // position below 1 never reaches fseeko, so EINVAL is reported instead of errno.
    if (position < 1 || ::fseeko(record->stream, static_cast<off_t>(position - 1), SEEK_SET) != 0)
        return SetResultMessage(token, position < 1 ? EINVAL : errno);
    return 0;
}

int SetSize(void* token, int) {
    TagCall call(token);
    long long size = 0;
    IntParam(call, 0, size);
    FileRecord* record = RecordOf(Self(token));
    if (!NeedOpen(token, record)) return 0;
    // ftruncate works on the descriptor beneath the stream, so anything the stream still holds
    // must be written first. The stream's position is not moved by the change of size.
    std::fflush(record->stream);
    if (size < 0) return SetResultMessage(token, EINVAL);
    if (::ftruncate(::fileno(record->stream), static_cast<off_t>(size)) != 0)
        return SetResultMessage(token, errno);
    return 0;
}

int Position(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!record || !record->stream) {
        // Called for its effect on the token, the result code; Fail then adds a message specific
        // to this member.
        NeedOpen(token, record);
        return Fail(token, "file->getPosition requires that the file be opened.", kErrFile);
    }
    std::fflush(record->stream);
    off_t const at = ::ftello(record->stream);
    if (at < 0) return SystemFailure(token, errno);
    // Counts from 1 to match SetPosition: at the start of the file the answer is 1, after reading
    // ten bytes 11.
    ReturnInteger(token, static_cast<long long>(at) + 1);
    return 0;
}

// Differs from GetSize in how it fails: here the script receives -1 and no error, there a system
// failure.
int Size(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!NeedOpen(token, record)) return 0;
    std::fflush(record->stream);
    struct stat st {};
    ReturnInteger(token,
                  ::fstat(::fileno(record->stream), &st) == 0 ? static_cast<long long>(st.st_size) : -1);
    return 0;
}

int GetSize(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!NeedOpen(token, record)) return 0;
    std::fflush(record->stream);
    struct stat st {};
    if (::fstat(::fileno(record->stream), &st) != 0) return SystemFailure(token, errno);
    ReturnInteger(token, static_cast<long long>(st.st_size));
    return 0;
}

int Get(void* token, int) {
    TagCall call(token);
    if (call.Count() > 0)
        return Fail(token, "file->get does not take any parameters. It's sequential.", kErrInvalidParam);
    FileRecord* record = RecordOf(Self(token));
    if (!NeedOpen(token, record)) return 0;
    // Cleared so that the checks below react only to an error number set by this read.
    errno = 0;
    if (record->readMode == kModeLine) {
        char line[1024];
        // Takes at most 1023 characters and keeps the newline. A line of 1500 characters therefore
        // comes in two calls, 1023 and then 477 plus the newline.
        if (!std::fgets(line, sizeof line, record->stream)) {
            if (std::ferror(record->stream) && errno != 0) return SystemFailure(token, errno);
            return 0;
        }
        return orvik_returnTagValueString(token, line, static_cast<int>(std::strlen(line)));
    }
    // Kept as an int so that the byte 0xFF is not mistaken for EOF.
    int const c = std::fgetc(record->stream);
    if (c == EOF) {
        if (std::ferror(record->stream) && errno != 0) return SystemFailure(token, errno);
        return 0;
    }
    char const byte = static_cast<char>(c);
    return orvik_returnTagValueString(token, &byte, 1);
}

int Name(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!record) return 0;
    // A closed file sets the error on the token but its name is still returned.
    NeedOpen(token, record);
    std::size_t const slash = record->name.rfind('/');
    // "docs/a.txt" gives "a.txt"; a name ending in a slash has no last part and gives nothing.
    std::string const last = slash == std::string::npos ? record->name : record->name.substr(slash + 1);
    if (last.empty()) return 0;
    return orvik_returnTagValueString(token, last.data(), static_cast<int>(last.size()));
}

int Path(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!record) return 0;
    NeedOpen(token, record);
    return orvik_returnTagValueString(token, record->path.data(), static_cast<int>(record->path.size()));
}

int IsOpen(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    return orvik_returnTagValueBoolean(token, record && record->stream ? 1 : 0);
}

int Delete(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!record || record->name.empty()) return 0;
    NeedOpen(token, record);
    SessionInfo* session = TagCall(token).Session();
    std::string internal;
    int rc = file_paths::Resolve(session, record->name, internal);
    // Opening the file did not ask the delete right, so it is asked here.
    if (rc == 0) rc = file_paths::Allowed(session, kSecureDelete, internal);
    if (rc != 0)
        return Fail(token, "The user does not have permission to delete the specified file.",
                    kErrNoPermission);
    // Closed only once the right is granted, so a refused deletion leaves the stream usable.
    record->Close();
    if (std::remove(file_paths::Platform(internal).c_str()) != 0 && errno != 0)
        return SystemFailure(token, errno);
    return 0;
}

int Flush(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!record || !record->stream) return 0;
    if (std::fflush(record->stream) != 0) return SetResultMessage(token, errno);
    return 0;
}

int MoveTo(void* token, int) {
    FileRecord* record = RecordOf(Self(token));
    if (!record || !record->stream)
        return Fail(token, "file->moveTo requires that the file be open with write permission.",
                    kErrInvalidParam);
    TagCall call(token);
    if (call.Count() < 1 || !call.Param(0)) return 0;
    // Closed before the paths and rights are checked, so a move refused after this point leaves
    // the value closed.
    record->Close();
    SessionInfo* session = call.Session();
    std::string given = Utf8(call.Text(0));
    std::string from, to;
    int rc = file_paths::Resolve(session, record->name, from);
    if (rc == 0) rc = file_paths::Resolve(session, given, to);
    if (rc != 0) return rc;
    // Into a folder the file keeps its own name: the right is asked on that final path.
    std::string const base = record->path.substr(record->path.rfind('/') + 1);
    // Moving "/a/x.txt" to "/b/" makes the destination "/b/x.txt". The script's own spelling gets
    // the same ending, because it becomes the record's name and is resolved again by DoOpen.
    if (file_paths::EndsWithSlash(to)) {
        to = file_paths::WithoutFinalSlash(to) + "/" + base;
        given = file_paths::WithoutFinalSlash(given) + "/" + base;
    }
    std::string const destination = file_paths::Platform(to);
    struct stat st {};
    // The source disappears from its old place, so moving takes the delete right there and the
    // create right at the destination.
    rc = file_paths::Allowed(session, kSecureDelete, from);
    if (rc == 0) rc = file_paths::Allowed(session, kSecureCreate, to);
    // Replacing what is there destroys it.
    if (rc == 0 && ::lstat(destination.c_str(), &st) == 0)
        rc = file_paths::Allowed(session, kSecureDelete, to);
    if (rc != 0) return rc;
    // Runs after the permission checks, so a refused move creates no folders.
    if (int const err = BuildPath(destination)) return SetResultMessage(token, err);
    rc = op_movefile(file_paths::Platform(from).c_str(), destination.c_str(), true);
    if (rc != 0) return SetResultMessage(token, rc);
    // Name and path must change before DoOpen, which would otherwise look for the file at its old
    // place.
    record->name = given;
    record->path = destination;
    // Reopening keeps the moved content; a plain open in a truncating mode would empty it.
    record->stream = DoOpen(token, *record, record->openMode, true);
    return record->stream ? 0 : kErrInvalidParam;
}

// Assigning a file value gives the target the source's file, opened again for a stream of its own;
// the assignment is then complete.
int OnAssign(void* token, int) {
    Variant* self = Self(token);
    TagCall call(token);
    Variant* source = call.Count() > 0 ? call.Param(0) : nullptr;
    if (!self || !source) return orvik_returnTagValueBoolean(token, 0);
    UChar const* type = source->GetTypeName();
    // A source of another type is answered with false and leaves the target untouched.
    if (!type || icu::UnicodeString(type) != icu::UnicodeString(u"file"))
        return orvik_returnTagValueBoolean(token, 0);
    FileRecord const* from = RecordOf(source);
    FileRecord* record = RecordOrNew(token, self);
    if (!record) return kErrInvalidParam;
    // Assigning a value to itself must stop here, since the Close below would shut the very stream
    // that is to be copied.
    if (record == from) return orvik_returnTagValueBoolean(token, 1);
    record->Close();
    if (from) {
        record->name = from->name;
        record->path = from->path;
        record->openMode = from->openMode;
        record->readMode = from->readMode;
        // Each value owns its stream, so closing one does not affect the other. If this open fails
        // the target stays closed, and the assignment still answers true.
        if (from->stream) record->stream = DoOpen(token, *record, record->openMode, true);
    }
    return orvik_returnTagValueBoolean(token, 1);
}

int OnDestroy(void* token, int) {
    // Releases the file when the value is destroyed; the record itself remains until FreeRecord
    // runs.
    if (FileRecord* record = RecordOf(Self(token))) record->Close();
    return 0;
}

using Member = SharedMemberTable::Member;

// setMarker and marker are second names for setPosition and position, sharing their functions,
// while size and getSize are separate functions.
constexpr Member kMembers[] = {
    {"open", &Open},
    {"close", &Close},
    {"read", &Read},
    {"write", &Write},
    {"setMode", &SetMode},
    {"setMarker", &SetPosition},
    {"setPosition", &SetPosition},
    {"setSize", &SetSize},
    {"marker", &Position},
    {"position", &Position},
    {"size", &Size},
    {"get", &Get},
    {"name", &Name},
    {"path", &Path},
    {"isOpen", &IsOpen},
    {"getSize", &GetSize},
    {"delete", &Delete},
    {"flush", &Flush},
    {"moveto", &MoveTo},
    {"onCreate", &OnCreate},
    {"onAssign", &OnAssign},
    {"onDestroy", &OnDestroy},
};

// constinit makes the compiler prove that the table is initialised statically, so its use does not
// depend on the order in which other globals are constructed.
constinit SharedMemberTable gMembers("file", kMembers);

}  // namespace

int file_init(void* token, int) {
    return gMembers.ReturnNewValue(token);
}

void file_registerOrvikModule() {
    struct Constant {
        char const* name;
        long long value;
    };
    // The open and line mode numbers repeat kOpenRead to kOpenTruncate and kModeLine; changing one
    // side alone would make scripts select a different mode.
    static constexpr Constant kConstants[] = {
        {"FILE_OPENREAD", 1},        {"FILE_OPENWRITE", 2},         {"FILE_OPENREADWRITE", 3},
        {"FILE_OPENWRITEAPPEND", 4}, {"FILE_OPENWRITETRUNCATE", 5}, {"FILE_MODECHAR", 0},
        {"FILE_MODELINE", 1},        {"FILE_WAITTIMEOUT", 0},       {"FILE_WAITREAD", 1},
        {"FILE_WAITWRITE", 2},
    };
    for (Constant const& constant : kConstants) {
        Variant value(constant.value);
        orvik_registerConstant(constant.name, &value);
    }
    orvik_registerTagModule("IO", "file", &file_init, ORVIK_TAG_TYPE_INITIALIZER,
                            "Initializer for the io_file type.");
    file_registerFileSystemTags();
}

}  // namespace orvik
