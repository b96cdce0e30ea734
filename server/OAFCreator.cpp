/*
 * Packs a folder of pages and images into one compressed XML archive. CreateOAF points the
 * request's document root at the folder, passes the main file and then the other files it accepts
 * through BuildUnit, and hands the result to WriteOAF. BuildUnit turns a file into an entry of
 * fUnits: images become base64 text, while other files are compiled as pages and stored as the
 * serialized value. WriteOAF joins the entries into a document, compresses it and puts it in place
 * by renaming a temporary file. The units live in fUnits between these steps and are dropped once
 * the XML has been assembled, so a lookup by GetUnitIndex finds them only before that.
 */
#include "server/OAFCreator.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capi/orvik_log.h"
#include "compiler/OrvikPage.h"
#include "compiler/PToken.h"
#include "data/FilePolicy.h"
#include "foundation/osDirectoryIterator.h"
#include "foundation/osError.h"
#include "foundation/osFile.h"
#include "foundation/osPath.h"
#include "foundation/osPermFileRef.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "server/OAFRunner.h"
#include "text/OPCompress.h"
#include "text/OPEncoding.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kNoRoot[] = "Could not find the application root.";
constexpr char kNoMainFile[] = "Could not find the application's main file.";
constexpr char kCannotOpen[] = "Could not open result file.";
constexpr char kTooLarge[] = "The OrvikApp is too large.";

// Null when there is no session, no input variant or no parameter set behind it; callers test this
// one result instead of each step.
WebInputParams* ParamsOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

// GetNamedParam hands over a buffer the caller must free, hence the unique_ptr. A missing answer
// and an empty one both come back as an empty string.
std::string Ask(WebInputParams* params, RequestParamKeyword keyword) {
    std::unique_ptr<CharBuffer> answer(params->GetNamedParam(keyword, nullptr));
    return answer && answer->Data() ? answer->Data() : "";
}

bool EndsWithNoCase(std::string const& text, char const* tail) {
    std::size_t const n = std::strlen(tail);
    // The length test must come first: with a text shorter than the tail, the subtraction would
    // wrap and the pointer would leave the string.
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

std::string Platform(std::string const& path) {
    std::string out(path.size() + 1, '\0');
    osGetPlatformSpecificPath(path.c_str(), out.data());
    // The string was sized for the input path; cutting it at the first NUL drops the unused rest,
    // so that later size and rfind calls see only the converted path.
    out.resize(std::strlen(out.c_str()));
    return out;
}

// An attribute value: the markup characters and the line-end and tab characters (which a reader
// would fold into blanks) as references; everything else byte for byte.
std::string EscapeAttribute(std::string const& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                // Each input character is looked at once, so the ampersands of the references
                // written here are not escaped again: a&b becomes a&amp;b.
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The MIME type of an image file name, or null for any other file.
char const* ImageType(char const* name) {
    // Only the text after the last dot counts, in either case: photos/a.JPG gives image/jpeg. A
    // name without a dot is no image.
    char const* dot = std::strrchr(name, '.');
    if (!dot) return nullptr;
    if (strcasecmp(dot, ".gif") == 0) return "image/gif";
    if (strcasecmp(dot, ".png") == 0) return "image/png";
    if (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0) return "image/jpeg";
    return nullptr;
}

// Writes all of `bytes` to `fd`; false when the system writes less.
bool WriteAll(int fd, char const* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t const n = ::write(fd, bytes, count);
        // An interrupted call wrote nothing, so the same bytes are tried again. A partial write
        // instead moves the pointer on, and the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too; otherwise a descriptor that accepts nothing would keep the
        // loop running forever.
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new file beside `path` (mode 0666 less the process mask), opened for writing; -1 when none can
// be made.
int CreateSibling(std::string const& path, std::string& made) {
    // Shared by all threads of the process; together with the process id in the name it keeps
    // simultaneous writers apart.
    static std::atomic<unsigned> counter{0};
    std::size_t const slash = path.rfind('/');
    std::string const folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string const name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // With process id 4711 and counter 0, /srv/out/site gives /srv/out/.site.4711.0.tmp.
        // Staying in the target's folder lets WriteOAF rename the file into place without crossing
        // file systems.
        made =
            folder + "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
        // O_EXCL makes the call fail on a name that exists, so a file or link already there is not
        // opened or truncated.
        int const fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) return fd;
        // Only a taken name is worth another try with the next counter value; a missing folder or
        // a lack of permission would fail the same way each time.
        if (errno != EEXIST) break;
    }
    made.clear();
    return -1;
}

}  // namespace

// ---- StSetRoot

StSetRoot::StSetRoot(SessionInfo* session, char const* root) : fSession(session) {
    WebInputParams* params = ParamsOf(session);
    if (!params) {
        // Without parameters nothing was changed; the null session makes the destructor skip the
        // restore.
        fSession = nullptr;
        return;
    }
    // Both old values must be read before the two set calls below overwrite them.
    fOldRoot = Ask(params, kParamGetDocPath).c_str();
    fWasLocal = strcasecmp(Ask(params, kParamGetLocal).c_str(), "yes") == 0;
    // The set calls also return a buffer the caller owns; it is deleted unread.
    delete params->GetNamedParam(kParamSetDocPath, const_cast<char*>(root ? root : ""));
    delete params->GetNamedParam(kParamSetLocal, const_cast<char*>("yes"));
}

StSetRoot::~StSetRoot() {
    // The parameter set is looked up again rather than kept as a pointer, so the session must
    // outlive this object.
    WebInputParams* params = ParamsOf(fSession);
    if (!params) return;
    try {
        delete params->GetNamedParam(kParamSetDocPath,
                                     const_cast<char*>(fOldRoot.Data() ? fOldRoot.Data() : ""));
        delete params->GetNamedParam(kParamSetLocal, const_cast<char*>(fWasLocal ? "yes" : "no"));
    } catch (...) {
        // Nothing may leave a destructor; the settings are the parameter set's own.
    }
}

// ---- OAFCreator

int OAFCreator::CreateOAF(char const* root, char const* mainFile, char const* output) {
    if (!root || !mainFile || !output) return kErrInvalidParam;
    if (!osDirectoryExists(root)) {
        fErrorText = kNoRoot;
        return kErrFileNotFound;
    }
    SessionInfo* const requestRoot = SessionInfo::GetRootSession(nullptr);
    // Lives until CreateOAF returns, so the old root comes back on every path out, including the
    // error returns below.
    StSetRoot switchRoot(requestRoot, root);
    fRoot = root;

    // Unit names are paths below the folder; nothing reached through a link that leaves it is packed.
    char resolved[kPathBufferSize];
    std::string walkRoot = fRoot;
    // Reduces a path with three leading slashes to one: ///srv/app becomes /srv/app.
    if (walkRoot.compare(0, 3, "///") == 0) walkRoot.erase(0, 2);
    if (!osResolvePath(walkRoot.c_str(), resolved)) {
        fErrorText = kNoRoot;
        return kErrFileNotFound;
    }
    std::string base = resolved;
    // The closing slash matters twice: the main file's name is appended directly, and cutting base
    // off a full path leaves a unit name without a leading slash.
    if (base.empty() || base.back() != '/') base += '/';
    // The comparison needs links resolved on both sides, as the root may itself be reached through
    // one. If this comes back empty, `inside` refuses every path.
    std::string const realRoot = ResolveLinks(base);
    auto inside = [&](std::string const& platform) {
        return !realRoot.empty() && PathIsInside(realRoot, ResolveLinks(platform));
    };

    std::string const mainPath = base + mainFile;
    if (!osFileExists(mainPath.c_str(), kFileTypeNone) || !inside(mainPath)) {
        fErrorText = kNoMainFile;
        return kErrFileNotFound;
    }
    {
        osFile main;
        if (!main.AttachTo(mainPath.c_str(), kFileTypeNone, kOpenExisting, true)) {
            fErrorText = kNoMainFile;
            return kErrFileNotFound;
        }
        // The main file is built before the walk, so it precedes the other units in fUnits and in
        // the archive.
        if (int const built = BuildUnit(main, mainFile); built != 0) return built;
    }

    osDirectoryIterator walk(base.c_str(), true, true, true);
    osFile file;
    while (walk.GetNextFile(file)) {
        if (!file.IsValid() || file.IsDirectory()) continue;
        char const* name = file.GetFilename();
        // Tests the file's own name only, not the folders above it.
        if (!name || name[0] == '.') continue;
        std::string const platform = file.GetFullPath();
        // With base /srv/app/, the path /srv/app/inc/a.html passes and becomes the unit
        // inc/a.html; a path that does not start with base has no such name and is skipped.
        if (platform.size() <= base.size() || platform.compare(0, base.size(), base) != 0) continue;
        std::string const unitName = platform.substr(base.size());
        // Already built above. The comparison ignores case, as GetUnitIndex does.
        if (strcasecmp(unitName.c_str(), mainFile) == 0) continue;
        if (!inside(platform)) continue;
        if (int const built = BuildUnit(file, unitName.c_str()); built != 0) return built;
    }

    std::string archive = output;
    if (!EndsWithNoCase(archive, kOAFExtension)) archive += kOAFExtension;
    return WriteOAF(archive.c_str());
}

// Reads the whole file, then adds one unit to fUnits. Returns 0 or an error code, and CreateOAF
// stops at the first error.
int OAFCreator::BuildUnit(osFile& file, char const* unitName) {
    if (!unitName) return kErrInvalidParam;
    orvik_log(2, "OrvikApp Creator: building %s", unitName);
    unsigned long size = 0;
    if (!file.GetSize(size)) return osGetLastError();
    // CharBuffer takes int lengths, and one byte more than the size is requested below; the
    // largest size let through, INT_MAX - 1, still fits.
    if (size >= static_cast<unsigned long>(INT_MAX)) {
        fErrorText = kTooLarge;
        return kErrWrite;
    }

    // The page compiles in a request of its own below the thread's root.
    SessionInfo* const requestRoot = SessionInfo::GetRootSession(nullptr);
    StSessionInfo compiling(requestRoot);
    if (WebInputParams* from = ParamsOf(requestRoot))
        if (WebInputParams* to = ParamsOf(compiling.Get())) from->CopyTo(*to);

    CharBuffer bytes(static_cast<int>(size) + 1);
    unsigned long got = 0;
    if (!file.Open(kReadOnly)) return osGetLastError();
    // An empty file skips the read and leaves `got` at 0, giving an empty unit source rather than
    // an error.
    bool const read = size == 0 || file.ReadFrom(bytes.Data(), size, &got);
    // Saved before Close, which could replace the last error.
    int const readError = read ? 0 : osGetLastError();
    file.Close();
    // A failed read with no system error recorded must still not return 0, which callers take as
    // success.
    if (!read) return readError != 0 ? readError : kErrRead;
    bytes.SetLength(static_cast<int>(got));

    fUnits.push_back(Unit{unitName, {}, {}});
    // This reference holds only until the next push_back, which may move the units.
    Unit& unit = fUnits.back();
    if (char const* image = ImageType(unitName)) {
        unit.type = image;
        CharBuffer encoded;
        OPEncodeBase64(bytes, encoded);
        unit.content = "<bytesType>";
        if (encoded.Data()) unit.content.append(encoded.Data(), static_cast<std::size_t>(encoded.Length()));
        unit.content += "</bytesType>";
        return 0;
    }
    char const* dot = std::strrchr(unitName, '.');
    unit.type = dot && strcasecmp(dot, ".css") == 0 ? "text/css" : "text/html";

    OPExecState* const state = GetThreadState();
    var_ref_t_ value(NewVariant(state));
    // Gives the variant back on both the compile error return and the normal one. Being declared
    // before the page, it runs after the page is destroyed.
    struct Release {
        var_ref_t_& value;
        OPExecState* state;
        ~Release() { value.Remove(state); }
    } release{value, state};
    OrvikPage page;
    PToken token{bytes.Data(), 0, bytes.Length(), 0, 0};
    if (int const compiled = page.BuildTag(value.Get(), unitName, token, compiling.Get(), 0); compiled != 0) {
        fErrorText = page.GetErrorText();
        return compiled;
    }
    CharBuffer xml;
    value->Serialize(state, xml, true);
    if (xml.Data()) unit.content.assign(xml.Data(), static_cast<std::size_t>(xml.Length()));
    return 0;
}

// The target is touched only by the final rename, so a failure before that leaves an existing
// archive as it was.
int OAFCreator::WriteOAF(char const* path) {
    if (!path) return kErrInvalidParam;
    std::string const target = Platform(path);
    std::string made;
    int const fd = CreateSibling(target, made);
    if (fd < 0) {
        fErrorText = kCannotOpen;
        return kErrOpen;
    }
    // Undoes whatever is still pending on return: the descriptor unless it is -1, the temporary
    // file unless its name is empty. The success path disarms both. `made` is a reference, so
    // clearing the local string is enough.
    struct Cleanup {
        int fd;
        std::string& made;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            if (!made.empty()) ::unlink(made.c_str());
        }
    } cleanup{fd, made};

    // An estimate that sizes the buffer and rejects oversized input early. The fixed markup takes
    // 54 characters for the document and 33 per unit, so 64 each leaves some room for escapes; the
    // finished length is checked again below.
    std::size_t total = 64 + std::strlen(path);
    for (Unit const& unit : fUnits) total += unit.name.size() + unit.type.size() + unit.content.size() + 64;
    if (total > kMaxOAFLength) {
        fErrorText = kTooLarge;
        fUnits.clear();
        return kErrWrite;
    }
    CharBuffer xml(static_cast<int>(total));
    xml.Append("<?xml version=\"1.0\"?>\r\n<orvikapp name=\"");
    std::string const name = EscapeAttribute(path);
    xml.Append(name.data(), static_cast<unsigned int>(name.size()));
    xml.Append("\">\r\n");
    for (Unit& unit : fUnits) {
        std::string const unitName = EscapeAttribute(unit.name);
        std::string const type = EscapeAttribute(unit.type);
        xml.Append("<unit name=\"");
        xml.Append(unitName.data(), static_cast<unsigned int>(unitName.size()));
        xml.Append("\" type=\"");
        xml.Append(type.data(), static_cast<unsigned int>(type.size()));
        xml.Append("\">\r\n");
        xml.Append(unit.content.data(), static_cast<unsigned int>(unit.content.size()));
        xml.Append("</unit>\r\n");
        // Swapping with an empty string releases the memory at once, where clear() may keep it;
        // the content is now in the XML, and holding both would nearly double the peak.
        std::string().swap(unit.content);
    }
    xml.Append("</orvikapp>");
    fUnits.clear();

    // Nothing the runner would refuse is written.
    if (static_cast<unsigned long>(xml.Length()) > kMaxOAFLength || Compress(xml) != 0) {
        fErrorText = kTooLarge;
        return kErrWrite;
    }
    if (!WriteAll(fd, xml.Data(), static_cast<std::size_t>(xml.Length()))) return kErrWrite;
    // Closed before the rename because close can report a write error that came late; such a file
    // must not replace the target.
    int const closed = ::close(cleanup.fd);
    // Set even when close failed, so that Cleanup does not close the same number again.
    cleanup.fd = -1;
    if (closed != 0) return kErrWrite;
    if (::rename(made.c_str(), target.c_str()) != 0) {
        fErrorText = kCannotOpen;
        return kErrOpen;
    }
    // The temporary name no longer exists after the rename; emptying it keeps Cleanup from
    // unlinking.
    made.clear();
    return 0;
}

// Linear search ignoring case; the first match wins. A miss returns -1 and appends to the error
// text, so messages from several lookups add up.
int OAFCreator::GetUnitIndex(char const* unitName) const {
    if (unitName)
        for (std::size_t i = 0; i < fUnits.size(); ++i)
            if (strcasecmp(fUnits[i].name.c_str(), unitName) == 0) return static_cast<int>(i);
    fErrorText += "Could not find the unit \"";
    fErrorText += unitName ? unitName : "";
    fErrorText += "\". ";
    return -1;
}

}  // namespace orvik
