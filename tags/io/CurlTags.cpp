/*
 * Fetches web pages into the output, downloads and uploads files and lists FTP folders through
 * libcurl, with one tag function behind five tag names. tagCurlFunc turns the called name into a
 * Kind, fills a Request (local file first, then URL, proxy and credentials) and hands it to
 * PerformInclude or PerformFile. Each of those makes its own curl handle and a Transfer, which
 * curl hands back to the callbacks as their user pointer; what they gather there is read once
 * curl_easy_perform returns. The Transfer has to outlive the handle, since its open files serve
 * the connects. CURL_Register must run before a tag is called, because it initializes libcurl.
 */
#include "tags/io/CurlTags.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "capi/orvik_internal.h"
#include "data/StorageManager.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osOwnListeners.h"
#include "foundation/osTLSFiles.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "tags/common/FilePaths.h"
#include "tags/common/RequestTagSupport.h"
#include "tags/io/FtpParse.h"
#include "tags/io/IOModule.h"
#include "value/Variant.h"

namespace orvik {

namespace {

constexpr char kIncludeUrl[] = "Include_URL";
constexpr char kHttpGetFile[] = "http_getfile";
constexpr char kFtpGetFile[] = "ftp_getfile";
constexpr char kFtpPutFile[] = "ftp_putfile";
constexpr char kGetListing[] = "FTP_GetListing";
// Root variable that ProcessFileInfo sets on each of its paths: 0 when the local file passed its
// checks, otherwise a code.
constexpr char16_t kCurlCurrentError[] = u"__curlfile_error__";
constexpr char kCurlFtpPortIp[] = "_curl_ftpport_ip";
constexpr char kFileName[] = "FileName";
constexpr char kFileType[] = "FileType";
constexpr char kFileModDate[] = "FileModDate";
constexpr char kFileSize[] = "FileSize";
constexpr char kAnonymousPasswordKey[] = "ftp_anonymous_password";
constexpr char kDefaultAnonymousPassword[] = "ftpvisit@domain";
// Counted in bytes of the -file text as given, before it is resolved; exactly 256 still passes.
constexpr std::size_t kMaxFilePath = 256;
constexpr std::size_t kMaxPortText = 5;
constexpr std::size_t kMaxScheme = 127;
constexpr std::size_t kMaxProxy = 255;

std::once_flag gCurlOnce;

// Chooses the callbacks, the allowed schemes and the fallback login. kInclude goes to
// PerformInclude, the other four to PerformFile.
enum class Kind { kInclude, kHttpGet, kFtpGet, kFtpPut, kListing };

// The token is the execution state itself, passed through the C interface as an untyped pointer,
// so it must have been made from an OPExecState pointer.
OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

SessionInfo* SessionOf(void* token) {
    SessionInfo* session = nullptr;
    return orvik_getSessionInfo(token, &session) == 0 ? session : nullptr;
}

// Does nothing when no root variable can be had, so recording the code never makes a tag fail by
// itself.
void SetCurlError(void* token, int code) {
    if (Variant* v =
            request_tags::RootVariable(SessionOf(token), icu::UnicodeString(kCurlCurrentError), true))
        v->SetInt64(code);
}

// Sets the message and hands the code back, so that a caller can refuse in a single return
// statement.
int Refuse(void* token, std::string const& message, int code) {
    orvik_setResultMessage(token, message.c_str());
    return code;
}

// False means the parameter was not found, and `out` then keeps its old value. A parameter that is
// present but empty gives true and an empty text, so callers that need a value test for both.
bool Keyword(void* token, char const* name, std::string& out) {
    orvik_value_t record{};
    if (orvik_findTagParam(token, name, &record) != 0) return false;
    out.assign(record.data ? record.data : "", record.data ? record.dataSize : 0);
    return true;
}

// A null value, a failed conversion and a missing text all give an empty string, so callers can
// pass on an element they could not fetch.
std::string TextOf(void* token, Variant* v) {
    orvik_value_t record{};
    if (!v || orvik_typeGetString(token, v, &record) != 0 || !record.name) return {};
    return std::string(record.name, record.nameSize);
}

// These three bytes could end a protocol line or cut a C string early, which would let one value
// run on into further header lines or commands. Tabs and other control characters pass.
bool HasControl(std::string const& text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

// Accepts what HTTP allows as a header name: visible ASCII without separators, at least one
// character. "X-Id" passes; "X Id" and "X:Id" do not.
bool IsToken(std::string const& name) {
    if (name.empty()) return false;
    // The unsigned type makes bytes from 128 up fail the upper bound instead of turning negative.
    // The lower bound also stops a zero byte before strchr, which would otherwise find it as the
    // string's terminator.
    for (unsigned char c : name)
        if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    return true;
}

// The buffer encodes its own copy in place. An empty result may come with a null data pointer,
// which std::string must not be given, hence the test.
std::string EncodeURL(std::string const& text) {
    CharBuffer buffer(text.data(), static_cast<int>(text.size()));
    buffer.EncodeURL();
    return std::string(buffer.Data() ? buffer.Data() : "", static_cast<std::size_t>(buffer.Length()));
}

// Pairs of an array or a map as "first=second&..." (URL-encoded); any other value as its text.
std::string QueryText(void* token, Variant* value) {
    // The type test answers 0 for a match, like the interface's other calls, so the comparison
    // reads as "is an array".
    bool const array = orvik_typeIsA(token, value, ORVIK_TYPE_ARRAY) == 0;
    bool const map = orvik_typeIsA(token, value, ORVIK_TYPE_MAP) == 0;
    if (!array && !map) return TextOf(token, value);
    int size = 0;
    array ? orvik_arrayGetSize(token, value, &size) : orvik_mapGetSize(token, value, &size);
    std::string out;
    for (int i = 0; i < size; ++i) {
        Variant* element = nullptr;
        // Elements that can't be fetched or are not pairs are skipped without an error: an array
        // of the pair a=1, the text x and the pair b=2 gives "a=1&b=2".
        if ((array ? orvik_arrayGetElement(token, value, i, &element)
                   : orvik_mapGetNthElement(token, value, i, &element)) != 0 ||
            !element || orvik_typeIsA(token, element, ORVIK_TYPE_PAIR) != 0)
            continue;
        Variant *first = nullptr, *second = nullptr;
        orvik_pairGetFirst(token, element, &first);
        orvik_pairGetSecond(token, element, &second);
        // The separator depends on what was written so far and not on the index, so a skipped
        // first element leaves no leading "&".
        if (!out.empty()) out += '&';
        out += EncodeURL(TextOf(token, first)) + "=" + EncodeURL(TextOf(token, second));
    }
    return out;
}

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, so each byte goes through unsigned
    // char first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The page variable's text, or empty.
std::string Variable(void* token, std::string const& name) {
    orvik_value_t record{};
    if (orvik_getVariable(token, name.c_str(), 0, &record) != 0 || !record.data) return {};
    return std::string(record.data, record.dataSize);
}

// The login password for FTP when the page does not give both a user name and a password. The
// stored preference wins; without a store, or with a failed query, no row, or a null or empty
// column, the default stays.
std::string AnonymousPassword() {
    std::string password = kDefaultAnonymousPassword;
    StorageManager* store = StorageManager::Instance();
    if (!store) return password;
    StorageRows rows;
    // The statement is built from constants alone, so no quoting is needed. A key taken from a
    // page would need it.
    std::string const sql = std::string("SELECT data FROM orvik_internal.global_prefs WHERE store_key = '") +
                            kAnonymousPasswordKey + "'";
    if (store->Execute(sql.c_str(), &rows, nullptr) == 0 && !rows.empty() && !rows[0].empty() && rows[0][0] &&
        rows[0][0]->Data() && rows[0][0]->Length() > 0)
        password = rows[0][0]->Data();
    // The rows are released only after the text was copied into `password`, and also when the
    // query failed or found nothing.
    StorageManager::KillRows(rows);
    return password;
}

// The numbers are libcurl's CURLcode values. Null means there is no text here, and
// ProcessCurlError then prints the number instead.
char const* CurlText(int code) {
    switch (code) {
        case 1:
            return "protocol not supported";
        case 2:
            return "Initialization failed";
        case 3:
        case 4:
            return "malformat URL";
        case 5:
            return "unable to resolve proxy";
        case 6:
            return "could not resolve host";
        case 7:
            return "unable to connect web server";
        case 8:
        case 11:
        case 12:
            return "got weird ftp server reply";
        case 9:
            return "access denied to ftp server";
        case 10:
            return "ftp user/password incorrect";
        case 15:
            return "ftp host not reached";
        case 17:
            return "unable to set binary mode";
        case 19:
            return "can not retrieve file from ftp server";
        case 20:
            return "ftp write error";
        case 22:
            return "http server not found";
        case 23:
            return "write error";
        case 24:
            return "user name is illegally specified";
        case 25:
            return "failed FTP upload";
        case 26:
            return "unable to open/read from file";
        case 27:
            return "out of memory";
        case 28:
            return "the timeout time was reached";
        case 29:
            return "unable to set ascii mode";
        case 30:
            return "FTP PORT operation failed";
        case 34:
            return "http post error";
        case 35:
            return "SSL connect error";
        case 47:
            return "too many redirects";
        case 51:
        case 60:
            return "peer's certificate wasn't ok";
        default:
            return nullptr;
    }
}

// The curl code survives only in the message; the tag's result is the same kErrUnknown for each of
// them. Code 6 on FTP_GetListing reads "FTP_GetListing: connection library - could not resolve
// host", while code 42, an abort by callback, has no text and reads "returned 42". Longer messages
// are cut to the buffer.
int ProcessCurlError(void* token, std::string const& tag, int code) {
    char text[512];
    if (char const* what = CurlText(code))
        std::snprintf(text, sizeof text, "%s: connection library - %s", tag.c_str(), what);
    else
        std::snprintf(text, sizeof text, "%s: connection library - returned %d", tag.c_str(), code);
    return Refuse(token, text, kErrUnknown);
}

// State of one transfer, shared by the callbacks and the function that runs it. It owns the
// descriptors in `files`, but not `file`, which belongs to the Download. Copying is deleted
// because two copies would close the same descriptors twice.
struct Transfer {
    void* token = nullptr;
    bool wantHeaders = false;
    int status = 0;
    std::string reason;
    std::string headers;
    std::string listing;
    std::FILE* file = nullptr;
    std::string refused;     // the server's own listener a socket would have reached
    std::vector<int> files;  // local sockets' files opened for the connects, closed with the transfer

    Transfer() = default;
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;
    ~Transfer() {
        for (int file : files) ::close(file);
    }
};

// Sends the body straight to the page as it arrives, so nothing can be taken back if the transfer
// fails later. Returning 0 for a non-empty block tells curl that the write failed, and it stops
// with its write error, 23.
std::size_t WriteOutput(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t const n = size * count;
    if (n > 0 && orvik_outputTagData2(t->token, data, static_cast<int>(n)) != 0) return 0;
    return n;
}

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
    // fwrite counts whole items, while curl expects bytes, hence the multiplication. A short write
    // gives a smaller number than curl passed, which ends the transfer.
    return std::fwrite(data, size, count, static_cast<Transfer*>(user)->file) * size;
}

std::size_t WriteList(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->listing.append(data, size * count);
    return size * count;
}

// The status of the last response (a redirect's target answers last) and, when asked, every header
// line, status lines included.
std::size_t WriteHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t const n = size * count;
    // curl passes one complete header line per call, but without a terminating zero, so it is
    // copied before atoi and find work on it.
    std::string const line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
        std::size_t const blank = line.find(' ');
        if (blank != std::string::npos) {
            t->status = std::atoi(line.c_str() + blank + 1);
            // Skips the blank, three status digits and the blank after them. In "HTTP/1.1 404 Not
            // Found" the first blank is at 8, so the number is read from 9 and the reason starts
            // at 13.
            std::size_t const from = blank + 5;
            std::size_t const to = line.find_first_of("\r\n", from);
            // A status line may end right after its number. "HTTP/1.1 200" without a line end has
            // 12 characters and `from` is 13, where substr would throw an exception through curl's
            // C code.
            t->reason = from < line.size()
                            ? line.substr(from, to == std::string::npos ? std::string::npos : to - from)
                            : std::string();
        }
    }
    if (t->wantHeaders) t->headers += line;
    return n;
}

// curl calls this during the transfer, and a value other than 0 aborts it. That is how a halted
// request gets out of a slow or silent connection.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return StateOf(t->token)->WasHalted() ? 1 : 0;
}

// The request's time limit, in seconds; 0 for none.
long RequestTimeLimit(void* token) {
    // Walks outwards from the current state, since a nested state is not the one that carries the
    // limit. The first thread root found decides, and a negative limit counts as none.
    for (OPExecState* s = StateOf(token); s; s = s->parent) {
        auto* t = dynamic_cast<TExecState*>(s);
        if (t && t->IsThreadRoot()) {
            long const limit = t->GetExecutionTimeLimit();
            return limit > 0 ? limit : 0;
        }
    }
    return 0;
}

// Every socket of a transfer (redirects, proxies and FTP data connections included) is made here, with
// the address it is for: none may reach the server's own connector listener. A local socket's path (a
// SOCKS proxy's) is opened here and the address changed to "/proc/self/fd/N", so the connect reaches
// the very file that was checked, whatever link is swapped in meanwhile.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    // Checked before a socket exists. A refusal leaves the listener's name in `refused`, which
    // TransferFailed reads to report more than a failed connect.
    if (osReachesOwnListener(&address->addr, address->addrlen, &t->refused)) return CURL_SOCKET_BAD;
    auto* local = address->family == AF_UNIX ? reinterpret_cast<sockaddr_un*>(&address->addr) : nullptr;
    // A path that starts with a zero byte is a Linux abstract socket name; it has no file to open
    // and keeps its address.
    if (local && local->sun_path[0] != '\0') {
        // strnlen is needed because a path may fill sun_path completely, with no terminating zero.
        std::string const path(local->sun_path, strnlen(local->sun_path, sizeof local->sun_path));
        // O_PATH gives a descriptor that refers to the file without opening it for reading or
        // writing. A plain open of a socket file fails.
        int const file = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (file < 0) return CURL_SOCKET_BAD;
        // Stored before the check, so the Transfer closes it on the refusal too. It must stay open
        // after this function returns: curl connects later, and the "/proc/self/fd/N" path works
        // only while the descriptor is open.
        t->files.push_back(file);
        if (osIsOwnListenerSocket(file)) {
            t->refused = path;
            return CURL_SOCKET_BAD;
        }
        int const length = std::snprintf(local->sun_path, sizeof local->sun_path, "/proc/self/fd/%d", file);
        // The length covers the part before sun_path, the text and its terminating zero. With
        // descriptor 12 the text has 16 characters, so on Linux, where the path starts at offset
        // 2, the length is 2 + 16 + 1 = 19.
        address->addrlen = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + length + 1);
    }
    int const fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// A failed transfer's error: the refusal when a socket would have reached the server's own listener.
int TransferFailed(void* token, Transfer const& t, std::string const& tag, CURLcode code) {
    // Tested before the curl code, because a socket refused in OpenSocket reaches curl as a plain
    // connection failure.
    if (!t.refused.empty()) return RefuseOwnListener(token, tag.c_str(), t.refused);
    return ProcessCurlError(token, tag, code);
}

// Options every transfer shares: the schemes it may speak (redirects included), no signals, the
// request's limits and abort, the trusted certificates, the proxy and the active-mode address.
void CommonOptions(CURL* curl, void* token, Transfer& t, char const* protocols, std::string const& proxy) {
    // The list applies to the first URL, the next line's to redirects. A scheme outside it ends
    // with curl's code 1, reported as "protocol not supported".
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // Without this, curl may use signals for its timeouts, which is not usable in a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // The sixth redirect fails with code 47, "too many redirects", which also ends redirect loops.
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps header lines out of the body callback, so they cannot end up in the page or in a
    // downloaded file.
    curl_easy_setopt(curl, CURLOPT_HEADER, 0L);
    // curl calls the progress function only when progress is switched on. Without this line a
    // halted request would not stop its transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
    // With no limit the option stays unset, and curl then sets no limit on the whole transfer.
    if (long const limit = RequestTimeLimit(token); limit > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, limit);
    // An empty name leaves curl's built-in certificate location in force.
    std::string const ca = osGetTLSFiles().caFile;
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    if (!proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    std::string const port = Variable(token, kCurlFtpPortIp);
    // Setting this option switches FTP to active mode, in which the server connects back to this
    // address. Without the variable, or with the text "null", curl stays with passive mode.
    if (!port.empty() && port != "null") curl_easy_setopt(curl, CURLOPT_FTPPORT, port.c_str());
}

// What tagCurlFunc has checked and the Perform functions only read. `file` is filled for the three
// file tags alone; `proxy` is empty when none applies.
struct Request {
    Kind kind;
    std::string tag;
    std::string url;
    std::string user, password;
    bool credentials = false;
    std::string proxy;
    std::string file;  // platform path of the local file
};

// A temporary file beside the target, renamed over it once the download succeeded.
class Download {
public:
    explicit Download(std::string target) : fTarget(std::move(target)) {}
    ~Download() {
        if (fFile) std::fclose(fFile);
        if (!fTemp.empty()) ::unlink(fTemp.c_str());
    }
    std::FILE* Open() {
        // Keeps the last slash: "/a/b/c.txt" gives "/a/b/", which MakeFolders needs in order to
        // create "/a/b" as well. Being in the same folder also keeps the temporary file on the
        // target's file system, where rename can replace the target in one step.
        std::string const folder = fTarget.substr(0, fTarget.rfind('/') + 1);
        MakeFolders(folder);
        std::vector<char> name(fTarget.begin(), fTarget.end());
        // mkstemp needs a writable, zero-terminated name that ends in six X, and writes the name
        // it chose over them. Hence the vector and the zero added below.
        for (char c : std::string(".XXXXXX")) name.push_back(c);
        name.push_back('\0');
        int const fd = ::mkstemp(name.data());
        if (fd < 0) return nullptr;
        ::fchmod(fd, 0644);
        // Remembered before fdopen, so the destructor also removes the file if fdopen fails.
        fTemp = name.data();
        fFile = ::fdopen(fd, "wb");
        return fFile;
    }
    bool Commit() {
        // fclose writes out the last buffered bytes, so a full disk may show only here. The rename
        // runs only if that worked.
        bool ok = std::fclose(fFile) == 0;
        // The stream is gone even when fclose reports an error; without this the destructor would
        // close it a second time.
        fFile = nullptr;
        ok = ok && ::rename(fTemp.c_str(), fTarget.c_str()) == 0;
        // Clearing the name marks the file as handed over. After a failed rename it stays set, and
        // the destructor deletes the temporary file.
        if (ok) fTemp.clear();
        return ok;
    }

private:
    static void MakeFolders(std::string const& folder) {
        // Starts after the root slash and creates one level at a time: "/a/b/" makes "/a", then
        // "/a/b". Results are ignored because existing folders fail here as well; a folder that is
        // really missing makes mkstemp fail afterwards.
        for (std::size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
            ::mkdir(folder.substr(0, at).c_str(), 0755);
    }
    std::string fTarget;
    std::string fTemp;
    std::FILE* fFile = nullptr;
};

// Cuts at "\r\n", else "\r", else "\n"; the text after the last separator is not used.
std::vector<std::string> Lines(std::string const& text) {
    // One separator is chosen for the whole text. Once a "\r\n" occurs anywhere, a lone "\n" no
    // longer cuts and stays inside its line.
    char const* separator = text.find("\r\n") != std::string::npos ? "\r\n"
                            : text.find('\r') != std::string::npos ? "\r"
                                                                   : "\n";
    std::size_t const step = std::strlen(separator);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + step;
    }
    return lines;
}

// Turns the collected header lines into an array of name and value pairs and stores it in the page
// variable. Headers of redirect responses are included, since WriteHeader appends those of each
// response.
int HeadersIntoVariable(void* token, std::string const& headers, std::string const& variable) {
    std::vector<Variant*> pairs;
    for (std::string const& line : Lines(headers)) {
        std::size_t const colon = line.find(':');
        // Drops status lines such as "HTTP/1.1 200 OK" and the blank line between responses, which
        // hold no colon, as well as names that are empty or longer than 64 bytes.
        if (colon == std::string::npos || colon == 0 || colon > 64) continue;
        std::string const name = line.substr(0, colon);
        std::string rest = line.substr(colon + 1);
        // Removes the one character after the colon, normally a blank: "Server: x" gives "Server"
        // and "x".
        if (!rest.empty()) rest.erase(0, 1);
        Variant *first = nullptr, *second = nullptr, *pair = nullptr;
        if (orvik_typeAllocString(token, &first, name.data(), static_cast<int>(name.size())) != 0 ||
            orvik_typeAllocString(token, &second, rest.data(), static_cast<int>(rest.size())) != 0 ||
            orvik_typeAllocPair(token, &pair, first, second) != 0)
            return ORVIK_ERR_OUT_OF_MEMORY;
        pairs.push_back(pair);
    }
    Variant* array = nullptr;
    if (int const rc = orvik_typeAllocArray(token, &array, static_cast<int>(pairs.size()), pairs.data());
        rc != 0)
        return rc;
    return orvik_setVariable2(token, variable.c_str(), array);
}

// Makes one map per entry, with four texts under the FileName, FileType, FileModDate and FileSize
// keys, and returns the array of maps as the tag's value.
int ListingValue(void* token, std::string const& listing) {
    std::vector<Variant*> maps;
    for (std::string const& line : Lines(listing)) {
        struct ftpparse fp;
        // Lines the parser does not recognize as an entry, such as the "total 12" heading of a
        // Unix listing, are left out of the result.
        if (!ftpparse(&fp, line.data(), static_cast<int>(line.size()))) continue;
        // The parser's name points into `line` and has no terminating zero, so it has to be copied
        // with its length.
        std::string const name(fp.name, static_cast<std::size_t>(fp.namelen));
        // The flags say what is worth trying with the name: only a download means a file, only a
        // change of folder a directory. A symbolic link in a Unix listing sets both, since it can
        // lead to either, and becomes "Link".
        char const* type = (fp.flagtryretr && !fp.flagtrycwd)   ? "File"
                           : (fp.flagtrycwd && !fp.flagtryretr) ? "Directory"
                                                                : "Link";
        char date[64] = "";
        std::time_t const when = fp.mtime;
        if (!ctime_r(&when, date)) date[0] = '\0';
        std::string const size = std::to_string(fp.size);
        Variant* map = nullptr;
        if (int const rc = orvik_typeAllocMap(token, &map, 0, nullptr); rc != 0) return rc;
        struct Entry {
            char const* key;
            std::string value;
        };
        for (Entry const& e : {Entry{kFileName, name}, Entry{kFileType, type}, Entry{kFileModDate, date},
                               Entry{kFileSize, size}}) {
            Variant *key = nullptr, *value = nullptr;
            if (orvik_typeAllocString(token, &key, e.key, static_cast<int>(std::strlen(e.key))) != 0 ||
                orvik_typeAllocString(token, &value, e.value.data(), static_cast<int>(e.value.size())) != 0)
                return ORVIK_ERR_OUT_OF_MEMORY;
            orvik_mapSetElement(token, map, key, value);
        }
        maps.push_back(map);
    }
    Variant* array = nullptr;
    if (int const rc = orvik_typeAllocArray(token, &array, static_cast<int>(maps.size()), maps.data());
        rc != 0)
        return rc;
    return orvik_returnTagValue(token, array);
}

// Runs the three file tags and the listing. Each early return after the handle was made cleans it
// up first; the Download and the Transfer tidy up in their destructors.
int PerformFile(void* token, Request const& r) {
    CURL* curl = curl_easy_init();
    if (!curl) return ProcessCurlError(token, r.tag, CURLE_FAILED_INIT);
    Transfer t;
    t.token = token;
    std::string url = r.url;
    // With a trailing slash curl lists the folder; without it curl would try to fetch a file of
    // that name.
    if (r.kind == Kind::kListing && (url.empty() || url.back() != '/')) url += '/';
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (r.credentials) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
    }
    Download download(r.file);
    std::FILE* upload = nullptr;
    if (r.kind == Kind::kHttpGet || r.kind == Kind::kFtpGet) {
        // The temporary file is opened before the connection, so a folder that can't be written
        // fails without any network traffic.
        t.file = download.Open();
        if (!t.file) {
            curl_easy_cleanup(curl);
            return ProcessCurlError(token, r.tag, CURLE_WRITE_ERROR);
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    } else if (r.kind == Kind::kListing) {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteList);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    } else {
        upload = std::fopen(r.file.c_str(), "rb");
        if (!upload) {
            curl_easy_cleanup(curl);
            return ProcessCurlError(token, r.tag, CURLE_READ_ERROR);
        }
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        // No read callback is set, so curl uses its default, fread on this stream. The stream must
        // stay open until curl_easy_perform has returned.
        curl_easy_setopt(curl, CURLOPT_READDATA, upload);
    }
    if (r.kind == Kind::kHttpGet) {
        // No header text is kept; the status decides whether the download counts.
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    }
    CommonOptions(curl, token, t, r.kind == Kind::kHttpGet ? "http,https" : "ftp,ftps", r.proxy);
    CURLcode const code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (upload) std::fclose(upload);
    if (code != CURLE_OK) return TransferFailed(token, t, r.tag, code);
    // To curl an error page is a successful transfer. The status check comes before Commit, so a
    // 404 page never replaces the target and the tag's result is the status itself.
    if (r.kind == Kind::kHttpGet && t.status >= 400) {
        char text[512];
        std::snprintf(text, sizeof text, "Include_url: An error occurred on the remote server: %d %s",
                      t.status, t.reason.c_str());
        return Refuse(token, text, t.status);
    }
    if ((r.kind == Kind::kHttpGet || r.kind == Kind::kFtpGet) && !download.Commit())
        return ProcessCurlError(token, r.tag, CURLE_WRITE_ERROR);
    // An empty listing gives success without a value. It does not return an empty array.
    if (r.kind == Kind::kListing && !t.listing.empty()) return ListingValue(token, t.listing);
    return 0;
}

int PerformInclude(void* token, Request const& r) {
    int count = 0;
    orvik_getTagParamCount(token, &count);
    bool const noData = orvik_tagParamIsDefined(token, "-nodata") == 0;
    std::string get, post, port, headerVariable;
    Variant* v = nullptr;
    // Searched without reading the text yet, because the value may be an array or a map, which
    // QueryText turns into a query.
    bool const hasGet = orvik_findTagParam2(token, "-getparams", &v) == 0 && v;
    if (hasGet) get = QueryText(token, v);
    v = nullptr;
    bool const hasPost = orvik_findTagParam2(token, "-postparams", &v) == 0 && v;
    if (hasPost) post = QueryText(token, v);
    curl_slist* headers = nullptr;
    // Frees the list on each way out, the refusals included. It holds a reference because the head
    // is null now and changes with the first append; curl reads the list in place, so it may not
    // be freed before the transfer ends.
    struct Headers {
        curl_slist*& list;
        ~Headers() { curl_slist_free_all(list); }
    } freeHeaders{headers};
    v = nullptr;
    if (orvik_findTagParam2(token, "-sendmimeheaders", &v) == 0 && v &&
        orvik_typeIsA(token, v, ORVIK_TYPE_ARRAY) == 0) {
        int size = 0;
        orvik_arrayGetSize(token, v, &size);
        for (int i = 0; i < size; ++i) {
            Variant* element = nullptr;
            if (orvik_arrayGetElement(token, v, i, &element) != 0 || !element ||
                orvik_typeIsA(token, element, ORVIK_TYPE_PAIR) != 0)
                continue;
            Variant *first = nullptr, *second = nullptr;
            orvik_pairGetFirst(token, element, &first);
            orvik_pairGetSecond(token, element, &second);
            std::string const name = TextOf(token, first), value = TextOf(token, second);
            // A line break in a value would end the header and begin another. One bad header
            // refuses the whole tag, and this happens before a curl handle exists.
            if (!IsToken(name) || HasControl(value))
                return Refuse(token,
                              r.tag + ": a header name must be a token and no header may hold a line break.",
                              ORVIK_ERR_INVALID_PARAM);
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
    }
    // An absent or empty -port leaves the port to the URL. Digits only and at most five of them
    // also keep the later atol far from overflow.
    if (Keyword(token, "-port", port) && !port.empty() &&
        (port.size() > kMaxPortText || port.find_first_not_of("0123456789") != std::string::npos))
        return Refuse(token, r.tag + ": the -port parameter must be a number of at most five digits.",
                      ORVIK_ERR_INVALID_PARAM);
    // The result is not needed: without the parameter the name stays empty, which means that no
    // headers are collected or stored.
    Keyword(token, "-retrievemimeheaders", headerVariable);

    CURL* curl = curl_easy_init();
    if (!curl) return ProcessCurlError(token, r.tag, CURLE_FAILED_INIT);
    Transfer t;
    t.token = token;
    t.wantHeaders = !headerVariable.empty();
    std::string url = r.url;
    if (!port.empty()) curl_easy_setopt(curl, CURLOPT_PORT, std::atol(port.c_str()));
    if (!get.empty()) url += "?" + get;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (r.credentials) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, r.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, r.password.c_str());
    }
    // -getparams takes precedence: when it gives any text, -postparams is not sent. An empty
    // -postparams also leaves the request a GET.
    if (hasPost && !post.empty() && get.empty()) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // Has to come before the copy option below, which copies that many bytes. Without it curl
        // would measure the data up to the first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, post.c_str());
    }
    // For HTTP this sends a HEAD request: the status and headers still arrive, but no body reaches
    // the page.
    if (noData) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteOutput);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &WriteHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CommonOptions(curl, token, t, "http,https,ftp,ftps", r.proxy);
    CURLcode const code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) return TransferFailed(token, t, r.tag, code);
    // Done before the status check, so a page can read the headers of an error response too.
    if (!headerVariable.empty())
        if (int const rc = HeadersIntoVariable(token, t.headers, headerVariable); rc != 0) return rc;
    // Unlike PerformFile, this returns 0 and only sets the message and result code, because the
    // remote error page has already gone to the output.
    if (t.status >= 400) {
        char text[512];
        std::snprintf(text, sizeof text, "Include_url: An error occurred on the remote server: %d %s",
                      t.status, t.reason.c_str());
        orvik_setResultMessage(token, text);
        orvik_setResultCode(token, t.status);
    }
    return 0;
}

}  // namespace

// Returns 0 when the operation is allowed. An upload only reads the local file; a download needs
// the right to write if the target exists and the right to create if it does not.
int CURLTag::AllowFileOperation(SessionInfo* session, std::string const& internal, bool upload) {
    secure_operation_t operation = kSecureRead;
    if (!upload) {
        struct stat st {};
        operation = ::stat(file_paths::Platform(internal).c_str(), &st) == 0 ? kSecureWrite : kSecureCreate;
    }
    return file_paths::Allowed(session, operation, internal);
}

// Checks the -file parameter and gives its platform path; `platform` is set only after the
// permission check has passed. For a download nothing is created here, that is left to
// Download::Open.
int CURLTag::ProcessFileInfo(void* token, bool upload, std::string& platform) {
    std::string given;
    if (!Keyword(token, "-file", given) || given.empty()) {
        SetCurlError(token, ORVIK_ERR_INVALID_PARAM);
        return ORVIK_ERR_INVALID_PARAM;
    }
    if (given.size() > kMaxFilePath) {
        SetCurlError(token, kErrBadPath);
        return kErrBadPath;
    }
    // Done before the path is resolved, so the permission check and the later open work on the
    // same separators: "a\b.txt" becomes "a/b.txt".
    for (char& c : given)
        if (c == '\\') c = '/';
    SessionInfo* session = SessionOf(token);
    std::string internal;
    if (int const rc = file_paths::Resolve(session, given, internal); rc != 0) {
        SetCurlError(token, rc);
        return rc;
    }
    if (AllowFileOperation(session, internal, upload) != 0) {
        SetCurlError(token, kErrNoPermission);
        return kErrNoPermission;
    }
    if (file_paths::EndsWithSlash(given)) {
        SetCurlError(token, ORVIK_ERR_INVALID_PARAM);
        return kErrBadName;
    }
    platform = file_paths::Platform(internal);
    if (upload && ::access(platform.c_str(), R_OK) != 0) {
        // Saved at once, because the calls that follow may change errno.
        int const err = errno;
        SetCurlError(token, err);
        return SetResultMessage(token, err);
    }
    SetCurlError(token, 0);
    return 0;
}

// The one entry point of all five tags. It finds out which one was called by name, so a new tag
// needs an entry in the table below as well as a registration.
int tagCurlFunc(void* token, int action) {
    if (action != 1) return 0;
    orvik_value_t name{};
    if (orvik_getTagName(token, &name) != 0 || !name.name) return 0;
    std::string const tag(name.name, name.nameSize);
    struct Name {
        char const* text;
        Kind kind;
    };
    Request r{};
    bool known = false;
    for (Name const& n : {Name{kIncludeUrl, Kind::kInclude}, Name{kHttpGetFile, Kind::kHttpGet},
                          Name{kFtpGetFile, Kind::kFtpGet}, Name{kFtpPutFile, Kind::kFtpPut},
                          Name{kGetListing, Kind::kListing}}) {
        // Tag names are compared without regard to case. Messages use the spelling from the table,
        // not the one on the page.
        if (strcasecmp(tag.c_str(), n.text) == 0) {
            r.kind = n.kind;
            r.tag = n.text;
            known = true;
        }
    }
    if (!known) return 0;
    // The local file is checked before the URL is looked at, so a tag with both wrong reports the
    // file.
    bool const fileTag = r.kind == Kind::kHttpGet || r.kind == Kind::kFtpGet || r.kind == Kind::kFtpPut;
    if (fileTag)
        if (int const rc = CURLTag::ProcessFileInfo(token, r.kind == Kind::kFtpPut, r.file); rc != 0)
            return rc;
    if (r.kind == Kind::kInclude) {
        int count = 0;
        orvik_getTagParamCount(token, &count);
        Variant* first = nullptr;
        // Include_URL takes its URL from the first parameter; the other tags need -url.
        if (count < 1 || orvik_getTagParam2(token, 0, &first) != 0 || !first) return ORVIK_ERR_INVALID_PARAM;
        orvik_value_t record{};
        if (int const rc = orvik_getTagParam(token, 0, &record); rc != 0) return rc;
        r.url.assign(record.name ? record.name : "", record.name ? record.nameSize : 0);
    } else if (!Keyword(token, "-url", r.url)) {
        char text[256];
        std::snprintf(text, sizeof text, "%s: The %s tag requires you to specify a -url parameter",
                      r.tag.c_str(), r.tag.c_str());
        return Refuse(token, text, ORVIK_ERR_INVALID_PARAM);
    }
    if (HasControl(r.url))
        return Refuse(token, r.tag + ": the URL holds a line break.", ORVIK_ERR_INVALID_PARAM);

    std::string const lowered = Lower(r.url);
    std::size_t const marker = lowered.find("://");
    std::string const scheme = marker != std::string::npos           ? lowered.substr(0, marker)
                               : lowered.compare(0, 3, "ftp") == 0   ? "ftp"
                               : lowered.compare(0, 5, "https") == 0 ? "https"
                                                                     : "http";
    if (scheme.size() > kMaxScheme)
        return Refuse(token, r.tag + ": the URL's scheme is too long.", ORVIK_ERR_INVALID_PARAM);
    std::string const proxy = Variable(token, "_curl_" + scheme + "_proxy");
    if (proxy.size() > kMaxProxy)
        return Refuse(token, r.tag + ": the proxy is too long.", ORVIK_ERR_INVALID_PARAM);
    // The text "null" counts as no proxy, just as an empty variable does.
    if (!proxy.empty() && proxy != "null") r.proxy = proxy;

    std::string user, password;
    bool const hasUser = Keyword(token, "-username", user);
    bool const hasPassword = Keyword(token, "-password", password);
    if (HasControl(user) || HasControl(password))
        return Refuse(token, r.tag + ": a user name or password may not hold a line break.",
                      ORVIK_ERR_INVALID_PARAM);
    // Both parameters are needed. With only one of them the HTTP tags send no login, while the FTP
    // tags and the listing fall back to "anonymous".
    if (hasUser && hasPassword) {
        r.credentials = true;
        r.user = user;
        r.password = password;
    } else if (r.kind == Kind::kFtpGet || r.kind == Kind::kFtpPut || r.kind == Kind::kListing) {
        r.credentials = true;
        r.user = "anonymous";
        r.password = AnonymousPassword();
    }
    return r.kind == Kind::kInclude ? PerformInclude(token, r) : PerformFile(token, r);
}

void CURL_Register(TagRegistry*) {
    // The global setup must come before the first curl handle and is not safe to run from several
    // threads in every libcurl build; call_once also covers a repeated registration.
    std::call_once(gCurlOnce, [] { curl_global_init(CURL_GLOBAL_ALL); });
    orvik_registerTagModule("Include", kHttpGetFile, &tagCurlFunc, 0x2, "Download a file using http");
    orvik_registerTagModule("Include", kFtpGetFile, &tagCurlFunc, 0x2, "Download a file using ftp");
    orvik_registerTagModule("Include", kFtpPutFile, &tagCurlFunc, 0x2, "Upload a file using ftp");
    orvik_registerTagModule("Include", kIncludeUrl, &tagCurlFunc, 0x2, "Include tag for http/https/ftp");
    orvik_registerTagModule("Include", kGetListing, &tagCurlFunc, 0x2, "Get ftp file listing");
}

}  // namespace orvik
