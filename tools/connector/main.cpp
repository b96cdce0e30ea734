// orvik-connector: a stand-in for the web server's connector module, apart from the product.
//
//   orvik-connector http  --listen=127.0.0.1:8080 --server=127.0.0.1:14550|unix:PATH --docroot=DIR
//   [--index=index.orvik]
//                         [--forward-ext=.orvik,.orv,.inc,.orvikapp] [--upload-dir=DIR] [--server-name=NAME]
//                         [--realm=TEXT] [--timeout=S] [--max-connections=4096] [--idle-timeout=30]
//                         [--head-timeout=10] [--max-parts=1000] [--max-upload=67108864] [--runas=USER]
//   orvik-connector probe --server=127.0.0.1:14550 --docroot=DIR [--method=GET] [--path=/x.orvik]
//   [--query=TEXT]
//                         [--header="Name: value"]... [--body=TEXT | --body-file=F] [--content-type=T]
//                         [--client=ADDR] [--user=U --pass=P] [--fault=zero-reply|unknown-command|data-reply|
//                         split-head|early-close]... [--answer=KEYW=TEXT]...
//
// The http mode serves static files itself and forwards page requests to the application server, one
// connection per request. One thread waits (epoll) on all browser connections and on every
// conversation with the server, so neither an idle connection nor a running page costs a thread; idle
// connections are closed after the idle time-out, a request head that has not come whole within
// --head-timeout of its first byte is cut however it trickles, and at --max-connections the connection
// idle longest makes room for a new one. A browser that goes while its page runs ends the page's
// conversation, so the server stops the page. A request head larger than a connection's 20 KB hold
// is refused (431); a line of 8 KB, or 8 KB in up to 100 lines, always fits. A body beyond --max-upload
// (or a multipart body of more than --max-parts parts) is answered 413 and nothing of it is kept; an
// uploaded part's file is closed when the part ends. --runas switches to that user once listening. The
// probe plays one scripted request and prints every block both ways and the assembled HTTP response.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "Conversation.h"
#include "FrontLoop.h"

using namespace standin;

namespace {

struct Options {
    Settings settings;
    std::string listenHost = "127.0.0.1";
    int listenPort = 8080;
    std::vector<std::string> forwardExt{".orvik", ".orv", ".inc", ".orvikapp"};
    std::string uploadDir;
    // Browser connections open at once, and how long one may sit idle (a front end's idle time-out).
    unsigned maxConnections = 4096;
    unsigned idleTimeout = 30;
    // How long a request head may take from its first byte, however it trickles in.
    unsigned headTimeout = 10;
    // A multipart body's parts (fields and files) and its bytes; beyond either: 413.
    size_t maxParts = 1000;
    size_t maxUpload = 64u * 1024 * 1024;
    std::string runAs;  // the user to switch to once listening (when started as root)
};

bool Opt(const std::string& arg, const char* name, std::string& value) {
    size_t n = strlen(name);
    if (arg.compare(0, n, name) == 0 && arg.size() > n && arg[n] == '=') {
        value = arg.substr(n + 1);
        return true;
    }
    return false;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = atoi(text.c_str() + colon + 1);
    return port > 0 && port < 65536;
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() &&
           strncasecmp(s.data() + s.size() - tail.size(), tail.data(), tail.size()) == 0;
}

std::string UrlEncode(const std::string& in) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Drops "-upload.*" items from URL-encoded text: only the stand-in itself may name uploaded files.
std::string StripUploadItems(const std::string& encoded) {
    std::string out;
    size_t i = 0;
    while (i <= encoded.size()) {
        size_t amp = encoded.find('&', i);
        if (amp == std::string::npos) amp = encoded.size();
        std::string item = encoded.substr(i, amp - i);
        std::string name = item.substr(0, item.find('='));
        for (auto& c : name)
            if (c == '+') c = ' ';
        if (Lower(PercentDecode(name)).compare(0, 8, "-upload.") != 0 && !item.empty()) {
            if (!out.empty()) out.push_back('&');
            out += item;
        }
        i = amp + 1;
    }
    return out;
}

std::string Base64Decode(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int buf = 0, bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) break;
        buf = (buf << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buf >> bits) & 0xFF));
        }
    }
    return out;
}

void BasicCredentials(Request& r) {
    std::string auth = r.Header("Authorization");
    if (strncasecmp(auth.c_str(), "Basic ", 6) != 0) return;
    std::string decoded = Base64Decode(auth.substr(6));
    size_t colon = decoded.find(':');
    r.user = decoded.substr(0, colon);
    r.password = colon == std::string::npos ? "" : decoded.substr(colon + 1);
}

// What a browser gets: the server's status line and headers (minus those this front end manages), and
// where in the server's data the body begins. The names and values point into the data, whose head
// ParseResponse ends each of with a NUL (the head is not sent on), or are constant texts.
struct ParsedResponse {
    unsigned status = 500;
    std::vector<std::pair<const char*, const char*>> headers;
    size_t bodyAt = 0;
};

ParsedResponse ParseResponse(std::string& data) {
    ParsedResponse p;
    p.headers.reserve(8);  // room for a page's usual headers at once
    if (data.compare(0, 5, "HTTP/") != 0) {
        p.headers.emplace_back("Content-Type", "text/plain");
        return p;
    }
    size_t end = data.find("\r\n\r\n");
    size_t sep = 4;
    if (end == std::string::npos) {
        end = data.find("\n\n");
        sep = 2;
    }
    size_t const headEnd = end == std::string::npos ? data.size() : end;
    p.bodyAt = end == std::string::npos ? data.size() : end + sep;
    bool first = true;
    auto is = [](std::string_view name, const char* managed) {
        return name.size() == strlen(managed) && strncasecmp(name.data(), managed, name.size()) == 0;
    };
    char* const text = data.data();
    for (size_t at = 0; at < headEnd;) {
        size_t eol = data.find('\n', at);
        if (eol == std::string::npos || eol > headEnd) eol = headEnd;
        size_t const lineAt = at;
        size_t lineEnd = eol;
        at = eol + 1;
        if (lineEnd > lineAt && text[lineEnd - 1] == '\r') --lineEnd;
        std::string_view line(text + lineAt, lineEnd - lineAt);
        if (first) {
            first = false;
            size_t sp = line.find(' ');
            p.status = sp == std::string_view::npos
                           ? 500
                           : static_cast<unsigned>(atoi(std::string(line.substr(sp + 1)).c_str()));
            if (p.status < 100 || p.status > 999) p.status = 500;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        size_t valueAt = lineAt + colon + 1;
        while (valueAt < lineEnd && text[valueAt] == ' ') ++valueAt;
        if (is(name, "content-length") || is(name, "transfer-encoding") || is(name, "connection")) continue;
        // lineEnd is at most the data's size, where the string keeps a NUL of its own.
        text[lineAt + colon] = '\0';
        text[lineEnd] = '\0';
        p.headers.emplace_back(text + lineAt, text + valueAt);
    }
    return p;
}

// ---- http mode ----

Options gOpts;

struct Upload {
    std::string field, realName, type, path;
    size_t size = 0;
    int fd = -1;
};

struct Pending {
    std::string rawUri;
    // Where the request line's target ended as the library handed it over: a NUL the browser sent
    // inside the target ends it early, which the version's place after it shows.
    const char* rawUriEnd = nullptr;
    std::string path;  // the target's path, percent-decoded, as the head's first look took it
    bool started = false;
    std::string body;
    bool multipart = false;
    MHD_PostProcessor* post = nullptr;
    std::vector<std::pair<std::string, std::string>> fields;  // multipart text fields, in order
    std::vector<Upload> uploads;
    std::string uploadFolder;
    std::vector<int> order;  // >= 0: field index, < 0: -(upload index) - 1
    size_t parts = 0;        // multipart parts begun
    size_t received = 0;     // body bytes so far
    bool tooLarge = false;   // a cap was passed: 413, and nothing is kept
    // The conversation with the server runs while MHD holds the connection suspended; `outcome` is
    // written before the connection is resumed.
    bool conversing = false;
    bool answered = false;
    Outcome outcome;

    // Closes the file of the part that is being written, if any: one part's file is open at a time.
    void CloseOpenPart() {
        if (!uploads.empty() && uploads.back().fd >= 0) {
            close(uploads.back().fd);
            uploads.back().fd = -1;
        }
    }
    // Removes what the body wrote so far.
    void Discard() {
        for (auto& u : uploads) {
            if (u.fd >= 0) close(u.fd);
            if (!u.path.empty()) unlink(u.path.c_str());
        }
        uploads.clear();
        fields.clear();
        order.clear();
        body.clear();
        body.shrink_to_fit();
        if (!uploadFolder.empty()) rmdir(uploadFolder.c_str());
        uploadFolder.clear();
    }
    ~Pending() {
        if (post) MHD_destroy_post_processor(post);
        Discard();
    }
};

void* UriLogger(void*, const char* uri, MHD_Connection*) {
    auto* p = new Pending;
    p->rawUri = uri ? uri : "/";
    if (uri) p->rawUriEnd = uri + p->rawUri.size();
    return p;
}

// The loop of this thread: its daemon's connections and their conversations with the server.
thread_local FrontLoop* gLoop = nullptr;

void Completed(void*, MHD_Connection* c, void** ctx, MHD_RequestTerminationCode) {
    auto* p = static_cast<Pending*>(*ctx);
    uint64_t const body = p ? p->received : 0;
    delete p;
    *ctx = nullptr;
    gLoop->RequestEnded(c, body);
}

void ConnectionNotice(void*, MHD_Connection* c, void** socketContext, MHD_ConnectionNotificationCode what) {
    if (what == MHD_CONNECTION_NOTIFY_STARTED)
        *socketContext = gLoop->Opened(c);
    else
        gLoop->Closed(*socketContext);
}

MHD_Result PostIterator(void* cls, MHD_ValueKind, const char* key, const char* filename,
                        const char* contentType, const char*, const char* data, uint64_t off, size_t size) {
    auto* p = static_cast<Pending*>(cls);
    if (p->tooLarge) return MHD_NO;
    if (off == 0) {
        // A part begins: the previous one has ended.
        p->CloseOpenPart();
        if (++p->parts > gOpts.maxParts) {
            p->tooLarge = true;
            return MHD_NO;
        }
    }
    std::string name = key ? key : "";
    if (!filename) {
        if (off == 0 || p->order.empty() || p->order.back() < 0 || p->fields[p->order.back()].first != name) {
            p->fields.emplace_back(name, "");
            p->order.push_back(static_cast<int>(p->fields.size() - 1));
        }
        p->fields[p->order.back()].second.append(data, size);
        return MHD_YES;
    }
    if (off == 0) {
        if (p->uploadFolder.empty()) {
            std::string base =
                (gOpts.uploadDir.empty() ? std::string("/tmp") : gOpts.uploadDir) + "/orvik-upload-XXXXXX";
            std::vector<char> tmpl(base.begin(), base.end());
            tmpl.push_back('\0');
            if (!mkdtemp(tmpl.data()))  // mkdtemp makes the folder 0700
                return MHD_NO;
            p->uploadFolder = tmpl.data();
        }
        Upload u;
        u.field = name;
        u.realName = filename;
        u.type = contentType ? contentType : "application/octet-stream";
        u.path = p->uploadFolder + "/file" + std::to_string(p->uploads.size());
        u.fd = open(u.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (u.fd < 0) return MHD_NO;
        p->uploads.push_back(u);
        p->order.push_back(-static_cast<int>(p->uploads.size()));
    }
    Upload& u = p->uploads.back();
    if (size && write(u.fd, data, size) != static_cast<ssize_t>(size)) return MHD_NO;
    u.size += size;
    return MHD_YES;
}

std::string EncodeMultipart(Pending& p) {
    std::string out;
    auto add = [&](const std::string& name, const std::string& value) {
        if (!out.empty()) out.push_back('&');
        out += UrlEncode(name) + "=" + UrlEncode(value);
    };
    for (int o : p.order) {
        if (o >= 0) {
            if (Lower(p.fields[o].first).compare(0, 8, "-upload.") != 0)
                add(p.fields[o].first, p.fields[o].second);
            continue;
        }
        Upload& u = p.uploads[-o - 1];
        if (u.fd >= 0) {
            close(u.fd);
            u.fd = -1;
        }
        add("-upload.realname", u.realName);
        add("-upload.name", u.path);
        add("-upload.size", std::to_string(u.size));
        add("-upload.type", u.type);
        add("-upload.fieldname", u.field);
    }
    return out;
}

MHD_Result HeaderCollector(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Request*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

MHD_Result Reply(MHD_Connection* c, unsigned status, const std::string& type, const std::string& body) {
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", type.c_str());
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

const char* GuessType(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},     {".htm", "text/html"},        {".css", "text/css"},
        {".js", "text/javascript"}, {".png", "image/png"},        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},      {".svg", "image/svg+xml"},    {".txt", "text/plain"},
        {".ico", "image/x-icon"},   {".json", "application/json"}};
    for (auto const& t : types)
        if (EndsWith(path, t.first)) return t.second;
    return "application/octet-stream";
}

// A static file's response. A small file is read whole, so its bytes go out with the headers in one
// write; a larger one is sent from its descriptor. Takes the descriptor; null when the file cannot be read.
MHD_Response* StaticResponse(int fd, const struct stat& st) {
    constexpr off_t kInMemory = 64 * 1024;
    if (st.st_size > kInMemory) return MHD_create_response_from_fd(static_cast<uint64_t>(st.st_size), fd);
    size_t const size = static_cast<size_t>(st.st_size);
    char* bytes = static_cast<char*>(malloc(size ? size : 1));
    size_t got = 0;
    while (bytes && got < size) {
        ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!bytes || got < size) {  // shrunk or unreadable meanwhile
        free(bytes);
        return nullptr;
    }
    return MHD_create_response_from_buffer_with_free_callback(size, bytes, &free);
}

// Answers with the file open on `fd` (its type from `name`), 404 when there is none or it is not a
// regular file. Takes the descriptor.
MHD_Result ServeStatic(MHD_Connection* c, int fd, const std::string& name,
                       const struct stat* known = nullptr) {
    struct stat st;
    if (known) st = *known;
    if (fd < 0 || (!known && fstat(fd, &st) != 0) || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return Reply(c, 404, "text/plain", "Not found\n");
    }
    MHD_Response* resp = StaticResponse(fd, st);
    if (!resp) return Reply(c, 404, "text/plain", "Not found\n");
    MHD_add_response_header(resp, "Content-Type", GuessType(name));
    MHD_Result ok = MHD_queue_response(c, 200, resp);
    MHD_destroy_response(resp);
    return ok;
}

constexpr int kNotPlain = -2;

// A path of plain names (no "." or "..", not a folder's) is opened below the root (the settings'
// `rootFd`) in one step that refuses any symbolic link on the way: then it is the file MapPath would
// give, under the same name.
// -1 when no such file exists; kNotPlain when MapPath has to decide (a link, a folder, dots, ...).
int OpenPlainStatic(const std::string& path, struct stat& st) {
    int const root = gOpts.settings.rootFd;
    if (root < 0 || path.size() < 2 || path[0] != '/' || path.back() == '/') return kNotPlain;
    for (size_t at = 1; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        size_t const n = end - at;
        if (n == 0 || (path[at] == '.' && (n == 1 || (n == 2 && path[at + 1] == '.')))) return kNotPlain;
        at = end + 1;
    }
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int const fd = static_cast<int>(syscall(SYS_openat2, root, path.c_str() + 1, &how, sizeof how));
    if (fd < 0) return errno == ENOENT ? -1 : kNotPlain;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // a folder: its index is looked for
        close(fd);
        return kNotPlain;
    }
    return fd;
}

bool IsPage(const std::string& path) {
    for (auto const& e : gOpts.forwardExt)
        if (EndsWith(path, e)) return true;
    return false;
}

// The most body bytes a request may bring: a multipart body's parts are written to files, any other
// body is held and forwarded whole.
size_t BodyCap(bool multipart) {
    return multipart ? gOpts.maxUpload : std::min<size_t>(kMaxPayload, gOpts.maxUpload);
}

// A client's address as text. Every forwarded request needs it: an IPv4 address is written here, as
// the library's formatter goes through printf.
std::string Dotted(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET) {
        auto const* bytes =
            reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        char* out = buf;
        for (int i = 0; i < 4; ++i) {
            unsigned const v = bytes[i];
            if (i > 0) *out++ = '.';
            if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
            if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
            *out++ = static_cast<char>('0' + v % 10);
        }
        return std::string(buf, out);
    }
    if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// The percent-decoded path of a request target, without its query and fragment.
std::string UrlPath(const std::string& target) {
    return PercentDecode(target.substr(0, target.find_first_of("?#")));
}

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        auto const u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7F;
    });
}

// The answer of the conversation to the browser.
MHD_Result QueueOutcome(MHD_Connection* c, const char* method, const std::string& path, Outcome& o) {
    if (o.httpStatus) {
        fprintf(stderr, "orvik-connector: %s %s: %s\n", method, path.c_str(), o.failure.c_str());
        if (o.browserGone) return MHD_NO;  // the connection is closed
        return Reply(c, o.httpStatus, "text/plain",
                     o.httpStatus == 503 ? "Service unavailable\n" : "Bad gateway\n");
    }
    // The response takes the server's data as it came: the body is sent from it, no copy made.
    auto* data = new std::string(std::move(o.data));
    ParsedResponse pr = ParseResponse(*data);
    MHD_Response* resp = MHD_create_response_from_buffer_with_free_callback_cls(
        data->size() - pr.bodyAt, data->data() + pr.bodyAt,
        [](void* owned) { delete static_cast<std::string*>(owned); }, data);
    for (auto const& h : pr.headers) MHD_add_response_header(resp, h.first, h.second);
    MHD_Result ok = MHD_queue_response(c, pr.status, resp);
    MHD_destroy_response(resp);
    return ok;
}

MHD_Result Handler(void*, MHD_Connection* c, const char*, const char* method, const char* version,
                   const char* upload, size_t* uploadSize, void** ctx) {
    auto* p = static_cast<Pending*>(*ctx);
    if (!p) return MHD_NO;
    if (p->answered) return QueueOutcome(c, method, p->rawUri, p->outcome);
    if (*uploadSize) {
        size_t const n = *uploadSize;
        *uploadSize = 0;
        p->received += n;
        // A body longer than it said (or a chunked one) past the cap: the connection is closed.
        if (p->received > BodyCap(p->multipart)) {
            p->Discard();
            return MHD_NO;
        }
        if (p->tooLarge) return MHD_YES;  // too many parts: the rest is read and dropped, then 413
        if (!p->multipart) {
            p->body.append(upload, n);
        } else if (MHD_post_process(p->post, upload, n) != MHD_YES) {
            if (!p->tooLarge) return MHD_NO;  // a broken body, or its file could not be written
            p->Discard();
        }
        return MHD_YES;
    }
    const char* ct = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Type");
    if (!p->started) {
        // The first call comes with the headers only: get ready for the body and wait for it.
        p->started = true;
        gLoop->HeadTaken(c);
        // A path holding a NUL or another control byte, sent as it is or percent-encoded, names no
        // file: the text before a NUL would be opened while the whole decided what kind of file it is.
        p->path = UrlPath(p->rawUri);
        if ((version && *version && version != p->rawUriEnd + 1) || HasControl(p->path))
            return Reply(c, 400, "text/plain", "Bad request\n");
        if (ct && strncasecmp(ct, "multipart/form-data", 19) == 0) {
            p->post = MHD_create_post_processor(c, 65536, PostIterator, p);
            if (!p->post) return Reply(c, 400, "text/plain", "Bad multipart body\n");
            p->multipart = true;
        }
        // A body announced larger than the cap is refused before a byte of it is read.
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        if (length && strtoull(length, nullptr, 10) > BodyCap(p->multipart))
            return Reply(c, 413, "text/plain", "Request entity too large\n");
        return MHD_YES;
    }
    if (p->tooLarge) return Reply(c, 413, "text/plain", "Request entity too large\n");

    Request r;
    r.method = method;
    std::string raw = p->rawUri;
    size_t hash = raw.find('#');
    if (hash != std::string::npos) raw.erase(hash);
    size_t q = raw.find('?');
    r.path = p->path;  // its path ends at the first "?" or "#" with or without the fragment
    if (!IsPage(r.path)) {
        struct stat st;
        int const fd = OpenPlainStatic(r.path, st);
        if (fd != kNotPlain) return ServeStatic(c, fd, r.path, fd >= 0 ? &st : nullptr);
    }
    r.query = q == std::string::npos ? "" : StripUploadItems(raw.substr(q + 1));
    MHD_get_connection_values(c, MHD_HEADER_KIND, HeaderCollector, &r);
    r.contentType = ct ? ct : "";
    if (p->multipart) {
        r.body = EncodeMultipart(*p);
        r.contentType = "application/x-www-form-urlencoded";
    } else if (strncasecmp(r.contentType.c_str(), "application/x-www-form-urlencoded", 33) == 0) {
        r.body = StripUploadItems(p->body);
    } else {
        r.body = std::move(p->body);
    }
    BasicCredentials(r);
    if (auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
        r.clientAddress = Dotted(info->client_addr);

    const Settings& s = gOpts.settings;
    bool folder = false;
    std::string mapped = MapPath(s, r.path, &folder);
    bool indexed = false;
    if (!mapped.empty() && folder) {
        std::string idx = mapped + (mapped.back() == '/' ? "" : "/") + s.index;
        if (access(idx.c_str(), F_OK) == 0) {
            if (r.path.empty() || r.path.back() != '/') r.path += "/";
            r.path += s.index;
            mapped = idx;
            indexed = true;
        }
    }
    if (!IsPage(r.path)) {
        int const fd = mapped.empty() ? -1 : open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
        return ServeStatic(c, fd, mapped);
    }

    if (!indexed) {
        r.mappedFrom = r.path;
        r.mapped = std::move(mapped);
    }
    // A conversation the loop could finish at once is answered now. Otherwise the page may run a
    // while: the connection waits suspended, so the loop serves the others meanwhile, and is resumed
    // when the conversation has ended. The connect goes first, so the server is at work while the
    // connection is set aside.
    if (p->conversing) return MHD_YES;
    p->conversing = true;
    Outcome now;
    if (gLoop->Begin(
            c, std::move(r),
            [c, p](Outcome& o) {
                p->outcome = std::move(o);
                p->answered = true;
                MHD_resume_connection(c);
            },
            now))
        return QueueOutcome(c, method, p->rawUri, now);
    MHD_suspend_connection(c);
    return MHD_YES;
}

// Switches to the named user (groups, group, user); false with a message when it cannot.
bool SwitchUser(const std::string& name) {
    struct passwd* user = getpwnam(name.c_str());
    if (!user) {
        fprintf(stderr, "orvik-connector: no user %s\n", name.c_str());
        return false;
    }
    if ((geteuid() == 0 && initgroups(name.c_str(), user->pw_gid) != 0) || setgid(user->pw_gid) != 0 ||
        setuid(user->pw_uid) != 0) {
        fprintf(stderr, "orvik-connector: cannot switch to user %s\n", name.c_str());
        return false;
    }
    return true;
}

int RunHttp() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(gOpts.listenPort));
    if (inet_pton(AF_INET, gOpts.listenHost.c_str(), &addr.sin_addr) != 1) {
        fprintf(stderr, "orvik-connector: --listen needs an IPv4 address\n");
        return 2;
    }
    gOpts.settings.httpPort = gOpts.listenPort;
    // Every connection is a descriptor, and a forwarded one a second: take what the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // One listening socket, served by a few loops, each a thread with a daemon of its own; a
    // connection stays with the loop that accepted it, and its conversation with the server runs on
    // that loop too. A daemon has no thread of its own: its loop waits on the daemon's epoll set
    // beside the conversations' sockets and runs it without blocking (the library's own blocking
    // wait, when it fills its array of events, waits again as long as the idle time-out before
    // serving them, so connections that become ready together would stall). Idle connections are
    // closed after the idle time-out.
    gOpts.settings.rootFd = open(gOpts.settings.docroot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int const listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int const on = 1;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        fprintf(stderr, "orvik-connector: cannot listen on %s:%d\n", gOpts.listenHost.c_str(),
                gOpts.listenPort);
        return 1;
    }
    // Two loops at most, and one when the process may run on one processor only: two loops on one
    // processor only take turns, each waking for fewer events.
    unsigned loopCount = 2;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1) loopCount = 1;
    // A connection's memory holds its request head and then the response head, and the library clears
    // all of it for every request kept alive: 20 KB (not the library's 32) still holds an 8 KB request
    // head (in up to 100 lines) with a 4 KB response head, and clears less per request, a cost that
    // grows once the connections' memory no longer fits the cache.
    constexpr size_t kConnectionMemory = 20 * 1024;
    unsigned const perLoop = std::max(1u, (gOpts.maxConnections + loopCount - 1) / loopCount);
    // The loop keeps to its share itself, closing the connection idle longest for a new one; the
    // daemon's own bound leaves room for those closed and not yet let go, so it never refuses the new.
    constexpr unsigned kClosingRoom = 256;
    FrontLimits const limits{perLoop, static_cast<int>(gOpts.headTimeout)};
    std::vector<MHD_Daemon*> daemons;
    for (unsigned i = 0; i < loopCount; ++i) {
        MHD_Daemon* d = MHD_start_daemon(
            MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, Handler,
            nullptr, MHD_OPTION_LISTEN_SOCKET, listener, MHD_OPTION_URI_LOG_CALLBACK, UriLogger, nullptr,
            MHD_OPTION_NOTIFY_COMPLETED, Completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION, ConnectionNotice,
            nullptr, MHD_OPTION_CONNECTION_TIMEOUT, gOpts.idleTimeout, MHD_OPTION_CONNECTION_LIMIT,
            perLoop + kClosingRoom, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
        if (!d) {
            fprintf(stderr, "orvik-connector: cannot serve on %s:%d\n", gOpts.listenHost.c_str(),
                    gOpts.listenPort);
            return 1;
        }
        daemons.push_back(d);
    }
    if (!gOpts.runAs.empty() && !SwitchUser(gOpts.runAs)) return 1;
    std::string const server =
        gOpts.settings.serverPath.empty()
            ? gOpts.settings.serverHost + ":" + std::to_string(gOpts.settings.serverPort)
            : "unix:" + gOpts.settings.serverPath;
    fprintf(stderr, "orvik-connector: http://%s:%d/ -> %s, document root %s\n", gOpts.listenHost.c_str(),
            gOpts.listenPort, server.c_str(), gOpts.settings.docroot.c_str());
    signal(SIGPIPE, SIG_IGN);
    // The loops end when `stop` becomes readable: on SIGINT or SIGTERM, which only this thread takes.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int const stop = eventfd(0, EFD_CLOEXEC);
    std::vector<std::unique_ptr<FrontLoop>> loops;
    std::vector<std::thread> threads;
    for (MHD_Daemon* d : daemons) {
        loops.push_back(std::make_unique<FrontLoop>(d, gOpts.settings, limits));
        threads.emplace_back([loop = loops.back().get(), stop] {
            gLoop = loop;
            if (!loop->Run(stop)) {
                fprintf(stderr, "orvik-connector: cannot wait for events: %s\n", strerror(errno));
                fflush(stderr);
                _exit(1);
            }
        });
    }
    int sig = 0;
    sigwait(&set, &sig);
    uint64_t const one = 1;
    if (stop < 0 || write(stop, &one, sizeof one) != sizeof one) {
        fflush(stderr);
        _exit(0);
    }
    size_t conversing = 0;
    for (size_t i = 0; i < threads.size(); ++i) {
        threads[i].join();
        conversing += loops[i]->Conversing();
    }
    // Conversations still running hold suspended connections, which a daemon must not be stopped
    // with: the process ends without stopping them.
    if (conversing > 0) {
        fflush(stderr);
        _exit(0);
    }
    // The daemons share the listening socket: each lets go of it before it stops, and it is closed once.
    for (size_t i = 0; i < daemons.size(); ++i) {
        gLoop = loops[i].get();  // the daemon reports its connections' ends to its loop
        MHD_quiesce_daemon(daemons[i]);
        MHD_stop_daemon(daemons[i]);
    }
    close(listener);
    close(stop);
    return 0;
}

// ---- probe mode ----

int RunProbe(Request& r, const Faults& f) {
    const Settings& s = gOpts.settings;
    std::string transcript;
    Outcome o =
        Converse(s, r, f, [&](const char* dir, const Block& b) { transcript += DescribeBlock(dir, b); });
    fputs(transcript.c_str(), stdout);
    printf("== outcome: %s\n", o.httpStatus ? (std::to_string(o.httpStatus) + " " + o.failure).c_str()
                                            : (o.sawEnd ? "end" : "closed"));
    printf("== response\n");
    if (o.httpStatus) {
        printf("HTTP/1.1 %d %s\r\n\r\n", o.httpStatus,
               o.httpStatus == 503 ? "Service Unavailable" : "Bad Gateway");
    } else if (o.data.compare(0, 5, "HTTP/") != 0) {
        printf("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\n");
        fwrite(o.data.data(), 1, o.data.size(), stdout);
    } else {
        fwrite(o.data.data(), 1, o.data.size(), stdout);
    }
    return o.sawEnd && !o.httpStatus ? 0 : 3;
}

int Usage() {
    fprintf(stderr,
            "usage: orvik-connector http|probe [options]  (see the head of tools/connector/main.cpp)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string mode = argv[1];
    Request r;
    Faults f;
    std::string v;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (Opt(a, "--listen", v)) {
            if (!SplitHostPort(v, gOpts.listenHost, gOpts.listenPort)) return Usage();
        } else if (Opt(a, "--server", v)) {
            if (v.rfind("unix:", 0) == 0) {
                gOpts.settings.serverPath = v.substr(5);
                if (gOpts.settings.serverPath.empty()) return Usage();
            } else if (!SplitHostPort(v, gOpts.settings.serverHost, gOpts.settings.serverPort)) {
                return Usage();
            }
        } else if (Opt(a, "--docroot", v)) {
            char buf[PATH_MAX];
            if (!realpath(v.c_str(), buf)) {
                fprintf(stderr, "orvik-connector: no document root %s\n", v.c_str());
                return 2;
            }
            gOpts.settings.docroot = buf;
        } else if (Opt(a, "--index", v)) {
            gOpts.settings.index = v;
        } else if (Opt(a, "--forward-ext", v)) {
            gOpts.forwardExt.clear();
            std::stringstream ss(v);
            std::string e;
            while (std::getline(ss, e, ','))
                if (!e.empty()) gOpts.forwardExt.push_back(e[0] == '.' ? e : "." + e);
        } else if (Opt(a, "--upload-dir", v)) {
            gOpts.uploadDir = v;
        } else if (Opt(a, "--max-connections", v)) {
            gOpts.maxConnections = static_cast<unsigned>(std::max(1, atoi(v.c_str())));
        } else if (Opt(a, "--idle-timeout", v)) {
            gOpts.idleTimeout = static_cast<unsigned>(std::max(1, atoi(v.c_str())));
        } else if (Opt(a, "--head-timeout", v)) {
            gOpts.headTimeout = static_cast<unsigned>(std::max(1, atoi(v.c_str())));
        } else if (Opt(a, "--max-parts", v)) {
            gOpts.maxParts = static_cast<size_t>(std::max(1, atoi(v.c_str())));
        } else if (Opt(a, "--max-upload", v)) {
            gOpts.maxUpload = static_cast<size_t>(std::max(1LL, atoll(v.c_str())));
        } else if (Opt(a, "--runas", v)) {
            gOpts.runAs = v;
        } else if (Opt(a, "--server-name", v)) {
            gOpts.settings.serverName = v;
        } else if (Opt(a, "--realm", v)) {
            gOpts.settings.realm = v;
        } else if (Opt(a, "--timeout", v)) {
            gOpts.settings.timeoutSeconds = std::max(1, atoi(v.c_str()));
        } else if (Opt(a, "--method", v)) {
            r.method = v;
        } else if (Opt(a, "--path", v)) {
            r.path = v;
        } else if (Opt(a, "--query", v)) {
            r.query = v;
        } else if (Opt(a, "--header", v)) {
            size_t colon = v.find(':');
            if (colon == std::string::npos) return Usage();
            std::string value = v.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            r.headers.emplace_back(v.substr(0, colon), value);
        } else if (Opt(a, "--body", v)) {
            r.body = v;
        } else if (Opt(a, "--body-file", v)) {
            std::ifstream in(v, std::ios::binary);
            r.body.assign(std::istreambuf_iterator<char>(in), {});
        } else if (Opt(a, "--content-type", v)) {
            r.contentType = v;
        } else if (Opt(a, "--client", v)) {
            r.clientAddress = v;
        } else if (Opt(a, "--user", v)) {
            r.user = v;
        } else if (Opt(a, "--pass", v)) {
            r.password = v;
        } else if (Opt(a, "--fault", v)) {
            if (v == "zero-reply")
                f.zeroLengthReply = true;
            else if (v == "unknown-command")
                f.unknownCommand = true;
            else if (v == "data-reply")
                f.dataReply = true;
            else if (v == "split-head")
                f.splitHead = true;
            else if (v == "early-close")
                f.earlyClose = true;
            else
                return Usage();
        } else if (Opt(a, "--answer", v)) {
            size_t eq = v.find('=');
            if (eq != 4) return Usage();
            f.fixedAnswers[v.substr(0, 4)] = v.substr(5);
        } else {
            return Usage();
        }
    }
    if (gOpts.settings.docroot.empty()) {
        fprintf(stderr, "orvik-connector: --docroot is required\n");
        return 2;
    }
    if (mode == "http") return RunHttp();
    if (mode == "probe") {
        if (r.contentType.empty()) r.contentType = r.Header("Content-Type");
        if (r.user.empty() && r.password.empty()) BasicCredentials(r);
        return RunProbe(r, f);
    }
    return Usage();
}
