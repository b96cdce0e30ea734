/*
 * Carries out the File_ tags, with a single path from tag call to error code. Format resolves the
 * parameters, turns the called name into an Operation, resolves the path, asks for the right and
 * only then hands a Call and an unopened osFile to the function for that operation. Those
 * functions first attach the file through LookUp, then open it if they need its content, put any
 * result in the call's output and return 0 or an error code. Format closes the file and stores
 * that code, so a success also replaces the code of an earlier failure. File_CurrentError leaves
 * this path early, since it reads the stored code instead of setting one.
 */
#include "tags/io/FileTags.h"

#include <strings.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "capi/orvik_bytes.h"
#include "data/FilePolicy.h"
#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osFile.h"
#include "runtime/Tag.h"
#include "tags/common/FilePaths.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/common/TagCall.h"
#include "tags/common/TagText.h"
#include "tags/io/DirectoryTags.h"
#include "tags/io/FileControlTag.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using file_paths::SetFileError;
using tag_text::Utf8;

constexpr char kModuleName[] = "File";
// Serves both as the keyword that Has looks up and as the text Write must skip when it searches
// the parameters for its data.
constexpr char kOverwrite[] = "-fileoverwrite";
constexpr char kDefaultLineEnd[] = "\n";

// kUnknown stands for a name without a row in kOperations; Format answers it with kErrInvalidParam
// before touching any path.
enum class Operation {
    kCreate,
    kRead,
    kWrite,
    kGetSize,
    kSetSize,
    kCreationDate,
    kModDate,
    kCurrentError,
    kGetLineCount,
    kReadLine,
    kIsDirectory,
    kUnknown,
};

struct NamedOperation {
    char const* name;
    Operation operation;
};

// A tag name registered for FileTag needs a row here and a case in Format's switch, otherwise the
// call ends in kErrInvalidParam.
constexpr NamedOperation kOperations[] = {
    {"File_Create", Operation::kCreate},
    {"File_Read", Operation::kRead},
    {"File_Write", Operation::kWrite},
    {"File_GetSize", Operation::kGetSize},
    {"File_SetSize", Operation::kSetSize},
    {"File_CreationDate", Operation::kCreationDate},
    {"File_ModDate", Operation::kModDate},
    {"File_CurrentError", Operation::kCurrentError},
    {"File_GetlineCount", Operation::kGetLineCount},
    {"File_ReadLine", Operation::kReadLine},
    {"File_IsDirectory", Operation::kIsDirectory},
};

// Compares without case, as the registry does, so a page may spell the tag name either way.
Operation OperationOf(std::string const& name) {
    for (NamedOperation const& row : kOperations)
        if (strcasecmp(row.name, name.c_str()) == 0) return row.operation;
    return Operation::kUnknown;
}

// One call: its node, parameters, request and the one resolved path.
struct Call {
    Tag const* tag;
    Variant* output;
    SessionInfo* session;
    OPExecState* state;
    // Refers to the deque in Format, so a Call must not outlive that function. Element 0 is the
    // path.
    std::deque<var_pair_t_>& params;
    std::string path;  // full internal form
    bool folder;       // the path ends with a slash

    bool Has(char const* keyword) const { return tag->ParamIsDefined(keyword, &params); }
    // Follows references down to the value itself; nullptr means the keyword was not given, which
    // lets callers choose their own default.
    Variant* Keyword(char const* keyword) const {
        Variant* v = tag->FindParamValue(keyword, &params, nullptr);
        return v ? v->GetReferenceDeep() : nullptr;
    }
    // An absent keyword and one with empty text both give "\n", so the line functions are not
    // handed an empty terminator.
    std::string LineEnd() const {
        Variant* v = Keyword("-fileendofline");
        std::string text = v ? Utf8(TextOf(v, state)) : std::string();
        return text.empty() ? kDefaultLineEnd : text;
    }
};

// The lookup's code becomes the thread's last error, as the platform layer's own failures do.
int LookUp(Call const& call, osFile& file, FileCreationMode mode) {
    int const rc = FindFile(call.path.c_str(), file, mode, call.session);
    if (rc != 0) osSetLastError(rc);
    return rc;
}

// For use straight after a failed osFile call. If no error number was recorded it falls back to
// kErrFile, because a 0 here would be stored by Format as success.
int LastError() {
    int const rc = osGetLastError();
    return rc != 0 ? rc : kErrFile;
}

// The lookup itself does the creating, through the mode passed to it, so no Open follows.
int Create(Call const& call, osFile& file) {
    bool const overwrite = call.Has(kOverwrite);
    if (overwrite) {
        // Emptying what is there destroys it: that takes the right to delete it as well.
        struct stat st {};
        // With a trailing slash lstat would follow a link to a folder; without it the link itself
        // is examined.
        std::string const platform = file_paths::WithoutFinalSlash(file_paths::Platform(call.path));
        // The delete right is asked only if something is there, so -fileoverwrite on a new path
        // needs no more than the usual right.
        if (::lstat(platform.c_str(), &st) == 0 &&
            file_paths::Allowed(call.session, kSecureDelete, call.path) != 0)
            return kErrNoPermission;
    }
    return LookUp(call, file, overwrite ? kCreateTruncate : kCreateNew);
}

// Gives the bytes from start up to but not including end; an absent end or -1 means the file's
// length. In a 10-byte file, 4 and 7 give the three bytes at 4, 5 and 6, while 4 and 50 are cut to
// 4 and 10 and give six.
int Read(Call const& call, osFile& file) {
    if (call.folder) return kErrInvalidParam;
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    Variant* startValue = call.Keyword("-filestartpos");
    Variant* endValue = call.Keyword("-fileendpos");
    long long const start = startValue ? startValue->GetInt64() : 0;
    long long end = endValue ? endValue->GetInt64() : -1;
    if (!file.Open(kReadOnly)) return LastError();
    long length = 0;
    if (!file.GetEOF(length, kFromStart)) return LastError();
    if (end == -1) end = length;
    // Must run before end is cut to the length: with length 10, start 20 and end 50 the cut would
    // leave a count of -10. A start equal to the length passes with a count of 0 and is answered
    // below like a failed read.
    if (start < 0 || end < start || (start > length && endValue)) return kErrInvalidParam;
    if (end > length) end = length;  // what lies past the end cannot be read anyway
    long long const count = end - start;
    if (count > INT_MAX - 1) return kErrInvalidParam;  // a bytes value holds at most that much
    if (!file.SetFilePointer(static_cast<long>(start), kFromStart)) return LastError();
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(count > 0 ? count : 1)]);
    unsigned long got = 0;
    // An empty range, a failed read and a read that delivers nothing share this exit, and kErrRead
    // keeps the answer non-zero when no system error is recorded.
    if (count <= 0 || !file.ReadFrom(buffer.get(), static_cast<unsigned long>(count), &got) || got == 0) {
        int const rc = osGetLastError();
        return rc != 0 ? rc : kErrRead;
    }
    // Uses got rather than count, since a read may deliver fewer bytes than were asked for.
    call.output->SetBytes(call.state, buffer.get(), static_cast<int>(got));
    return 0;
}

int ReadLine(Call const& call, osFile& file) {
    if (call.folder) return kErrInvalidParam;
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    if (!file.Open(kReadOnly)) return LastError();
    std::string const end = call.LineEnd();
    Variant* number = call.Keyword("-filelinenumber");
    long long const line = number ? number->GetInt64() : 0;
    if (line < 0 || line > UINT_MAX) return 0;  // no such line: nothing to give
    CharBuffer text(512);
    unsigned long length = 0;
    // A line that cannot be delivered leaves the output empty and the stored code 0.
    if (!file.ReadLine(&text, &length, end.c_str(), static_cast<unsigned int>(line))) return 0;
    // The tag's encoding has to be applied to the raw line before it is appended to the output.
    SubstitutionTag::HandleEncoding(static_cast<opEncodingType>(call.tag->encoding), text);
    request_tags::AppendUtf8(
        call.output, call.state,
        std::string_view(text.Data() ? text.Data() : "", static_cast<std::size_t>(text.Length())));
    return 0;
}

int GetLineCount(Call const& call, osFile& file) {
    if (call.folder) return kErrInvalidParam;
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    if (!file.Open(kReadOnly)) return LastError();
    unsigned long count = 0;
    // The string from LineEnd() is a temporary that lives until this full expression ends, so its
    // c_str() stays valid during the count.
    if (!file.GetLineCount(&count, call.LineEnd().c_str())) return LastError();
    call.output->SetInt64(static_cast<long long>(count));
    return 0;
}

// Appends by default and replaces the content with -fileoverwrite. It writes one value, the first
// parameter after the path that is neither null nor the flag.
int Write(Call const& call, osFile& file) {
    if (call.folder) return kErrInvalidParam;
    bool const overwrite = call.Has(kOverwrite);
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    if (!file.Open(kWriteOnly)) return LastError();
    // This happens before any data is looked for, so -fileoverwrite without data still empties the
    // file.
    if (!(overwrite ? file.Clear() : file.GotoEnd())) return LastError();
    for (std::size_t i = 1; i < call.params.size(); ++i) {
        Variant* data = request_tags::ParamAt(call.params, i);
        if (!data) continue;
        if (tag_text::Is(TextOf(data, call.state), kOverwrite)) continue;
        unsigned long written = 0;
        bool ok = true;
        // Bytes go out unchanged and anything else as UTF-8; an empty value writes nothing and
        // counts as success.
        if (bytes_isBytes(data)) {
            CharBuffer const* bytes = bytes_getCharBuffer(call.state, data);
            if (bytes && bytes->Length() > 0)
                ok = file.WriteTo(bytes->Data(), static_cast<unsigned long>(bytes->Length()), &written);
        } else {
            std::string const text = Utf8(TextOf(data, call.state));
            if (!text.empty()) ok = file.WriteTo(text.data(), text.size(), &written);
        }
        // Returning inside the loop is what limits the call to a single data value.
        return ok ? 0 : LastError();
    }
    return 0;
}

int SetSize(Call const& call, osFile& file) {
    if (call.folder) return kErrInvalidParam;
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    Variant* size = call.params.size() >= 2 ? request_tags::ParamAt(call.params, 1) : nullptr;
    if (!size) return kErrInvalidParam;
    // The size is checked before Open, so a refused value never gets the file opened for writing.
    long long const wanted = size->GetInt64();
    if (wanted < 0) return kErrInvalidParam;
    if (!file.Open(kWriteOnly)) return LastError();
    long length = static_cast<long>(wanted);
    if (!file.SetEOF(length, kFromStart)) return LastError();
    return 0;
}

int GetSize(Call const& call, osFile& file) {
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    // Tested after the lookup, so a folder the lookup refuses reports the lookup's code, and one
    // it accepts reports kErrAccess.
    if (call.folder) return kErrAccess;  // a folder is no file to measure
    unsigned long size = 0;
    if (!file.GetSize(size)) return LastError();
    call.output->SetInt64(static_cast<long long>(size));
    return 0;
}

int Date(Call const& call, osFile& file, bool modification) {
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    if (call.folder) return kErrAccess;
    if (!file.Open(kReadOnly)) return LastError();
    if (!modification) return 0;  // the file system keeps no creation time
    struct stat st {};
    char const* platform = file.GetFullPath();
    // stat follows symbolic links, so the date is that of the file a link points to.
    if (!platform || ::stat(platform, &st) != 0) return kErrFile;
    bool const gmt = call.Has("-dategmt");
    std::tm parts{};
    time_t const when = st.st_mtime;
    if (!(gmt ? gmtime_r(&when, &parts) : localtime_r(&when, &parts))) return 0;  // out of range: nothing
    // The tm fields count years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    FileTag::OutputOrvikDate(call.output, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                             parts.tm_hour, parts.tm_min, parts.tm_sec, gmt);
    return 0;
}

int IsDirectory(Call const& call, osFile& file) {
    // The answer comes from the resolved path alone, without a lookup, so a missing file gives
    // false and code 0.
    if (!call.folder) {
        call.output->SetBool(false);
        return 0;
    }
    if (int rc = LookUp(call, file, kOpenExisting)) return rc;
    call.output->SetBool(file.IsDirectory());
    return 0;
}

// Only reads the stored error, so repeated calls give the same answer. Either code keyword selects
// the number; otherwise the stored message is given, or the system's text for the code if that
// message is empty.
void CurrentError(Tag const* tag, Variant* output, SessionInfo* session, std::deque<var_pair_t_>& params) {
    int const code = file_paths::FileError(session);
    if (tag->ParamIsDefined("-fileerrorcode", &params) || tag->ParamIsDefined("-errorcode", &params)) {
        output->SetInt64(code);
        return;
    }
    icu::UnicodeString message = file_paths::FileErrorMessage(session);
    if (message.isEmpty()) message = osGetErrorMessage(code);
    output->SetString(message.getBuffer(), message.length());
}

// The month must already be known to be 1 to 12, as it indexes the table. Centuries are leap years
// only when divisible by 400: February has 29 days in 2000 but 28 in 2100.
int DaysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool const leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

char const* FileTag::GetModuleName() const {
    return kModuleName;
}

void FileTag::OutputOrvikDate(Variant* output, int year, int month, int day, int hour, int minute, int second,
                              bool gmt) {
    if (!output) return;
    // The month is tested before DaysInMonth is called, and the short-circuit keeps a bad month
    // from indexing outside its table.
    if (year < 1904 || year > 2039 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return;
    // The longest text, "12/31/2039 23:59:59 GMT", has 23 characters, so n stays below the buffer
    // size and the remaining size cannot wrap.
    char text[64];
    int n = std::snprintf(text, sizeof text, "%02d/%02d/%d", month, day, year);
    // Midnight gives the date alone, and zero seconds are dropped: 14:30:00 becomes " 14:30",
    // 14:30:09 becomes " 14:30:09".
    if (hour != 0 || minute != 0 || second != 0) {
        n += std::snprintf(text + n, sizeof text - n, " %02d:%02d", hour, minute);
        if (second != 0) n += std::snprintf(text + n, sizeof text - n, ":%02d", second);
    }
    if (gmt) n += std::snprintf(text + n, sizeof text - n, " GMT");
    request_tags::AppendUtf8(output, nullptr, std::string_view(text, static_cast<std::size_t>(n)));
}

void FileTag::Format(Tag const* tag, Variant* output, SessionInfo* session) {
    if (!tag || !output) return;
    OPExecState* state = request_tags::StateOf(tag);
    std::deque<var_pair_t_> params;
    tag->Resolve(&params, session);
    std::string const name = Utf8(request_tags::CalledName(tag));
    Operation const operation = OperationOf(name);
    // Handled before the parameter check because this tag needs no path.
    if (operation == Operation::kCurrentError) {
        CurrentError(tag, output, session, params);
        return;
    }
    if (params.empty() || operation == Operation::kUnknown) {
        SetFileError(session, kErrInvalidParam);
        return;
    }
    std::string const given = Utf8(TextOf(request_tags::ParamAt(params, 0), state));
    Call call{tag, output, session, state, params, {}, false};
    if (int rc = file_paths::Resolve(session, given, call.path)) {
        SetFileError(session, rc);
        return;
    }
    // Asked on the resolved path, the one the operation will use, and with the called name, before
    // the file is looked up.
    if (!FileControlTag::AllowFileOperation(session, call.path.c_str(), name.c_str())) {
        SetFileError(session, kErrNoPermission);
        return;
    }
    call.folder = file_paths::EndsWithSlash(call.path);
    osFile file;
    int rc = 0;
    switch (operation) {
        case Operation::kCreate:
            rc = Create(call, file);
            break;
        case Operation::kRead:
            rc = Read(call, file);
            break;
        case Operation::kWrite:
            rc = Write(call, file);
            break;
        case Operation::kGetSize:
            rc = GetSize(call, file);
            break;
        case Operation::kSetSize:
            rc = SetSize(call, file);
            break;
        case Operation::kCreationDate:
            rc = Date(call, file, false);
            break;
        case Operation::kModDate:
            rc = Date(call, file, true);
            break;
        case Operation::kGetLineCount:
            rc = GetLineCount(call, file);
            break;
        case Operation::kReadLine:
            rc = ReadLine(call, file);
            break;
        case Operation::kIsDirectory:
            rc = IsDirectory(call, file);
            break;
        case Operation::kCurrentError:
        case Operation::kUnknown:
            break;
    }
    // The operations return from many points without closing, and this one call serves all of
    // those exits.
    file.Close();
    SetFileError(session, rc);
}

SubstitutionTag* FileTag::NewFileTag() {
    return new FileTag;
}

void FileTags::Register(TagRegistry* registry) {
    // Both names share one factory; only File_Control is registered as a container.
    registry->RegTag("File_Control", &FileControlTag::NewFileControlTag, "", kTagRegContainer);
    registry->RegTag("FileControlAdmin", &FileControlTag::NewFileControlTag, "", 0);
    // The IO module's file_create takes this name right after (names compare without case); the
    // object stays reachable here, since the registry frees no tag object it stops naming.
    static SubstitutionTag* const sCreate = FileTag::NewFileTag();
    registry->RegTag(u"File_Create", sCreate, u"", 0);
    for (char const* name :
         {"File_Read", "File_Write", "File_GetSize", "File_SetSize", "File_CreationDate", "File_ModDate",
          "File_CurrentError", "File_GetlineCount", "File_ReadLine", "File_IsDirectory"})
        registry->RegTag(name, &FileTag::NewFileTag, "", 0);
    registry->RegTag("file_listdirectory", &DirectoryList::NewDirectoryList, "", 0);
    registry->RegTag("directory_lister", &DirectoryLister::NewDirectoryLister, "", kTagRegLooping);
    registry->RegTag("directory_nameitem", &DirectoryListItem::NewDirectoryListItem, "", 0);
    registry->RegTag("directorynameitem", &DirectoryListItem::NewDirectoryListItem, "", 0);
}

}  // namespace orvik
