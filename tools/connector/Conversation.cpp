/*
 * Plays the connector's half of a conversation with the application server. Converse connects,
 * then loops: each block read goes to Exchange::Take, which answers a query through Answer,
 * gathers response data or ends the conversation, and the returned Step says whether to read on,
 * send the reply or stop. Failures end up as an HTTP status and a reason in the Outcome, where
 * status 0 means the data can be relayed. Answer draws on the request, the settings and MapPath,
 * which turns page paths into disk paths. The address cache is shared by all callers under a lock;
 * an Exchange keeps its own state.
 */
#include "Conversation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace standin {

// The first match wins when a header is repeated. The pointer goes into `headers`, so it holds
// only while that list is unchanged; Answer hands out views that rest on it.
const std::string* Request::Find(const char* name) const {
    for (auto const& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0) return &h.second;
    return nullptr;
}

std::string Request::Header(const std::string& name) const {
    const std::string* v = Find(name.c_str());
    return v ? *v : std::string();
}

// One pass, so decoded text is not decoded again: "%2541" becomes "%41". A "%" without two hex
// digits after it stays as written, and so does "+".
std::string PercentDecode(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the string: in "%41" i is 0 and i + 2 is 2, below the size
        // of 3, while a trailing "%4" fails here and is copied.
        if (in[i] == '%' && i + 2 < in.size() + 0 && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

namespace {

// The character after the prefix must be a slash, or a sibling would pass: with root "/srv/www",
// "/srv/www2/x" shares the prefix but has "2" there.
bool UnderRoot(const std::string& root, const std::string& path) {
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

}  // namespace

// Tries the cheap way first, one look-up per component, and turns to realpath only when a
// component is a symbolic link. ".." is taken out of the text before the disk is looked at, so
// "/a/../b" never touches "a". The views in `parts` need `pagePath` to stay unchanged throughout.
std::string MapPath(const Settings& s, const std::string& pagePath, bool* isFolder) {
    // Normalise the page path's components first: "." goes, ".." takes one back, never above the root.
    // The components are views into the page path, and the paths below are built in one buffer each.
    std::vector<std::string_view> parts;
    parts.reserve(8);
    std::string_view const whole(pagePath);
    size_t i = 0;
    // `<=` lets the scan reach the empty piece after a final slash, or of an empty path; empty
    // pieces are skipped below, so doubled slashes collapse too.
    while (i <= whole.size()) {
        size_t j = whole.find('/', i);
        if (j == std::string_view::npos) j = whole.size();
        std::string_view const c = whole.substr(i, j - i);
        if (c == "..") {
            // "/a/../../b" ends here: the second ".." finds nothing left to take back.
            if (parts.empty()) return "";
            parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    bool folder = !pagePath.empty() && pagePath.back() == '/';
    auto below = [&parts](std::string& path, size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) path.append(1, '/').append(parts[k]);
    };
    // The root is canonical already: the components below it are walked one by one, and only a
    // symbolic link among them needs the full resolution below.
    {
        std::string resolved;
        resolved.reserve(s.docroot.size() + pagePath.size() + 2);
        resolved = s.docroot;
        // folderSeen starts true because with no components the result is the root itself.
        bool folderSeen = true, linked = false;
        size_t k = 0;
        for (; k < parts.size(); ++k) {
            size_t const before = resolved.size();
            below(resolved, k, k + 1);
            // From the open root the look-up walks only the components below it.
            char const* fromRoot = resolved.c_str() + s.docroot.size() + 1;
            struct stat st;
            int const found = s.rootFd >= 0 ? fstatat(s.rootFd, fromRoot, &st, AT_SYMLINK_NOFOLLOW)
                                            : lstat(resolved.c_str(), &st);
            // A component that cannot be looked up ends the walk as a missing one does. The
            // component just appended is cut off again, since the rest is added from k on below.
            if (found != 0 || S_ISLNK(st.st_mode)) {
                linked = found == 0;
                resolved.resize(before);
                break;  // the rest is kept as written, unless a link needs resolving
            }
            folderSeen = S_ISDIR(st.st_mode);
        }
        if (!linked) {
            below(resolved, k, parts.size());
            if (folder && resolved.back() != '/') resolved += "/";
            // k reaches the end only when each component was found, so a missing path is never
            // reported as a folder.
            if (isFolder) *isFolder = k == parts.size() && folderSeen;
            return resolved;
        }
    }
    // Resolve the longest prefix that exists, so a symbolic link cannot lead outside the root.
    size_t existing = parts.size();
    std::string resolved;
    // Drops one component from the end until realpath succeeds. For "/link/new/x" with only "link"
    // present, the third probe succeeds and "new/x" is put back after the resolved prefix. Should
    // even the root fail to resolve, the result is empty.
    for (;; --existing) {
        std::string probe = s.docroot;
        below(probe, 0, existing);
        char buf[PATH_MAX];
        if (realpath(probe.c_str(), buf)) {
            resolved = buf;
            break;
        }
        if (existing == 0) return "";
    }
    below(resolved, existing, parts.size());
    if (!UnderRoot(s.docroot, resolved)) return "";
    if (isFolder) {
        struct stat st;
        *isFolder = stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder && resolved.back() != '/') resolved += "/";
    return resolved;
}

// The view may point into `scratch`, so the caller must copy it before asking for the next answer.
// An unknown keyword and an absent header both give an empty answer, and `w3` is left alone except
// for a failed RmFl.
std::string_view Answer(const Settings& s, const Request& r, const QueryEntry& q, uint32_t& w3,
                        std::string& scratch) {
    const std::string& k = q.keyword;
    auto header = [&r](const char* name) -> std::string_view {
        const std::string* v = r.Find(name);
        return v ? std::string_view(*v) : std::string_view();
    };
    if (k == "kfor") return r.query;
    if (k == "post") return r.body;
    if (k == "koky") return header("Cookie");
    if (k == "scnm") return r.path;
    if (k == "user") return r.user;
    if (k == "pass") return r.password;
    if (k == "ctyp") return r.contentType;
    if (k == "RsFP" || k == "RmFl") {
        std::string arg = q.argument;
        // Only one ending NUL is taken off; left in place, it would spoil the comparison with
        // `mappedFrom`.
        if (!arg.empty() && arg.back() == '\0') arg.pop_back();
        if (k == "RsFP") {
            if (!r.mappedFrom.empty() && arg == r.mappedFrom) return r.mapped;
            return scratch = MapPath(s, arg);
        }
        std::string p = MapPath(s, arg);
        struct stat st;
        if (!p.empty() && p.back() != '/' && stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size <= static_cast<off_t>(kMaxPayload)) {
            int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                std::string& data = scratch;
                data.clear();
                char buf[65536];
                ssize_t n;
                bool ok = true;
                while ((n = read(fd, buf, sizeof buf)) != 0) {
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        ok = false;
                        break;
                    }
                    data.append(buf, static_cast<size_t>(n));
                    // The size from stat is only a first check: the file may grow while it is
                    // read, so the limit is enforced on the bytes that actually came.
                    if (data.size() > kMaxPayload) {
                        ok = false;
                        break;
                    }
                }
                close(fd);
                if (ok) return data;
            }
        }
        // Reached by each RmFl failure. The empty answer alone would look like an empty file; the
        // 1 tells them apart.
        w3 = 1;
        return {};
    }
    if (k == "SPth") {
        // "/a/b.x" gives "/a", while "/b.x" gives an empty answer rather than "/".
        size_t slash = r.path.rfind('/');
        if (slash == std::string::npos || slash == 0) return {};
        return std::string_view(r.path).substr(0, slash);
    }
    if (k == "addr" || k == "Kcip") return r.clientAddress;
    if (k == "Agnt") return header("User-Agent");
    if (k == "refr") return header("Referer");
    if (k == "CRlm") return s.realm;
    if (k == "Kfrq") {
        scratch.clear();
        for (auto const& h : r.headers) {
            scratch += h.first;
            scratch += ": ";
            scratch += h.second;
            scratch += "\r\n";
        }
        return scratch;
    }
    if (k == "svnm") {
        if (!s.serverName.empty()) return s.serverName;
        std::string_view host = header("Host");
        // A bracketed IPv6 host contains colons itself, so it is cut after the bracket:
        // "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the
        // answer is empty.
        if (!host.empty() && host[0] == '[') return host.substr(0, host.find(']') + 1);
        return host.substr(0, host.find(':'));
    }
    if (k == "svpt") return scratch = std::to_string(s.httpPort);
    return {};
}

namespace {

// The server's addresses, resolved once per host and port (the front end asks for the same one
// every time).
struct Addresses {
    std::mutex lock;
    std::string host, path;
    int port = -1;
    std::vector<std::pair<sockaddr_storage, socklen_t>> list;  // guarded by lock
};

}  // namespace

// Returns a copy, made while the lock is held, so callers can walk it freely. The lock also covers
// getaddrinfo, so other callers wait while a name is being resolved. An empty list means no usable
// address.
std::vector<std::pair<sockaddr_storage, socklen_t>> ServerAddresses(const Settings& s) {
    static Addresses cache;
    std::lock_guard<std::mutex> hold(cache.lock);
    if (cache.port == s.serverPort && cache.host == s.serverHost && cache.path == s.serverPath &&
        !cache.list.empty())
        return cache.list;
    if (!s.serverPath.empty()) {
        sockaddr_storage address{};
        auto* local = reinterpret_cast<sockaddr_un*>(&address);
        // `>=` keeps a byte for the ending NUL, which the memcpy below copies along.
        if (s.serverPath.size() >= sizeof local->sun_path) return {};
        local->sun_family = AF_UNIX;
        memcpy(local->sun_path, s.serverPath.c_str(), s.serverPath.size() + 1);
        cache.list.assign(1, {address, static_cast<socklen_t>(sizeof(sockaddr_un))});
        cache.path = s.serverPath;
        return cache.list;
    }
    addrinfo hints{}, *res = nullptr;
    // Without a socket type getaddrinfo would list the same address once per type, and each would
    // be tried in turn.
    hints.ai_socktype = SOCK_STREAM;
    std::string port = std::to_string(s.serverPort);
    // A failed look-up returns before the cache is touched, so it is not remembered and the next
    // call tries again.
    if (getaddrinfo(s.serverHost.c_str(), port.c_str(), &hints, &res) != 0) return {};
    cache.list.clear();
    for (addrinfo* a = res; a; a = a->ai_next) {
        sockaddr_storage address{};
        memcpy(&address, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof address));
        cache.list.emplace_back(address, a->ai_addrlen);
    }
    freeaddrinfo(res);
    cache.host = s.serverHost;
    cache.port = s.serverPort;
    cache.path.clear();
    return cache.list;
}

namespace {

// Tries the addresses in the resolver's order and returns the first socket that connects, which
// the caller then owns, or -1 when none does.
int Connect(const Settings& s) {
    for (auto const& [address, length] : ServerAddresses(s)) {
        int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            // Every block is written whole: nothing is gained by holding small ones back.
            int on = 1;
            if (address.ss_family != AF_UNIX) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
    }
    return -1;
}

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// The settings and the request are kept by reference and must outlive the exchange; the faults and
// both callbacks are copied.
Exchange::Exchange(const Settings& s, const Request& r, const Faults& f,
                   const std::function<void(const char*, const Block&)>& observer,
                   const std::function<void(const std::string&)>& onData)
    : fSettings(s), fRequest(r), fFaults(f), fObserver(observer), fOnData(onData) {}

// Only a plain close after some data counts as success, with the status left at 0 and sawEnd
// false. A time-out or read error gives 502 even when data has arrived.
Exchange::Step Exchange::Stopped(ReadResult why) {
    // The server closing without an end block: relay what came.
    if (why == ReadResult::closed && !fOutcome.data.empty()) return Step::done;
    fOutcome.httpStatus = 502;
    fOutcome.failure = why == ReadResult::timeout   ? "timed out waiting for the application server"
                       : why == ReadResult::tooLong ? "block too long"
                       : why == ReadResult::closed  ? "application server closed the connection"
                                                    : "read error";
    return Step::done;
}

void Exchange::Unreachable() {
    fOutcome.httpStatus = 502;
    fOutcome.failure = "cannot reach the application server";
}

void Exchange::WriteFailed() {
    fOutcome.httpStatus = 502;
    fOutcome.failure = "write error";
}

namespace {
// One answer of a reply: its big-endian length and its bytes.
void AppendAnswer(std::string& payload, std::string_view answer) {
    // The bytes are copied at once, which is what lets the next answer overwrite the scratch text
    // this view may point into.
    PutWord(payload, static_cast<uint32_t>(answer.size()));
    payload.append(answer);
}
}  // namespace

// Takes the block by non-const reference because a data block's payload may be moved out of it;
// the observer therefore sees the block first.
Exchange::Step Exchange::Take(Block& b) {
    if (fObserver) fObserver("S>C", b);
    switch (b.command) {
        case kCmdQuery: {
            fEntries.clear();
            if (!ParseQuery(b.payload, fEntries)) {
                fOutcome.httpStatus = 502;
                fOutcome.failure = "malformed query";
                return Step::done;
            }
            // The flag is cleared before any fault is applied, so the injected faults below touch
            // the first query only; fixedAnswers apply to every query.
            bool const first = fFirstQuery;
            fFirstQuery = false;
            if (first && fFaults.earlyClose) {
                fOutcome.httpStatus = 502;
                fOutcome.failure = "closed early (injected)";
                return Step::done;
            }
            fReply.command = kCmdQuery;
            // w3 is one word for the whole reply: a single failed RmFl sets it for the batch, and
            // it must be zeroed here or it would carry over into the next reply.
            fReply.w1 = fReply.w2 = fReply.w3 = 0;
            fReply.payload.clear();
            fReply.payload.reserve(64);  // the opening batch's answers mostly fit at once
            if (first && fFaults.unknownCommand) fReply.command = 11;
            if (first && fFaults.dataReply) fReply.command = kCmdData;
            if (!(first && fFaults.zeroLengthReply)) {
                // One big-endian length and the bytes per keyword asked, built in place.
                for (auto const& e : fEntries) {
                    auto fixed = fFaults.fixedAnswers.find(e.keyword);
                    AppendAnswer(fReply.payload, fixed != fFaults.fixedAnswers.end()
                                                     ? std::string_view(fixed->second)
                                                     : Answer(fSettings, fRequest, e, fReply.w3, fScratch));
                }
            }
            if (fObserver) fObserver("C>S", fReply);
            return Step::write;
        }
        case kCmdData:
            // The callback must run before the move below, which would leave it an emptied
            // payload. The first block's text is moved rather than copied, and later ones are
            // appended.
            if (fOnData) fOnData(b.payload);
            if (fOutcome.data.empty())
                fOutcome.data = std::move(b.payload);
            else
                fOutcome.data += b.payload;
            return Step::read;
        case kCmdEnd:
            // Set even when no data came and the outcome is a 503: the front loop reads it to
            // decide whether the link may be closed with a reset.
            fOutcome.sawEnd = true;
            if (fOutcome.data.empty()) {
                fOutcome.httpStatus = 503;
                fOutcome.failure = "the application server sent no response";
            }
            return Step::done;
        case kCmdLog: {
            std::string text = b.payload;
            if (!text.empty() && text.back() == '\0') text.pop_back();
            fprintf(stderr, "server: %s\n", text.c_str());
            return Step::read;
        }
        case kCmdProtoError: {
            int32_t code = 0;
            std::string msg;
            if (b.payload.size() >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(b.payload.data());
                // This code is little-endian, unlike the head's words: bytes 02 01 00 00 give 2 +
                // 256 = 258. A payload under four bytes leaves code 0 and an empty message.
                code = static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                            uint32_t(p[3]) << 24);
                msg = b.payload.substr(4);
            }
            fOutcome.httpStatus = 502;
            fOutcome.failure = "protocol error " + std::to_string(code) + ": " + msg;
            return Step::done;
        }
        default:
            fOutcome.httpStatus = 502;
            fOutcome.failure = "unknown command " + std::to_string(b.command);
            return Step::done;
    }
}

// Blocks the calling thread until the conversation ends. The server speaks first, so each turn
// starts with a read, and a reply is written only when Take asks for one.
Outcome Converse(const Settings& s, const Request& r, const Faults& f,
                 const std::function<void(const char*, const Block&)>& observer,
                 const std::function<void(const std::string&)>& onData) {
    Exchange exchange(s, r, f, observer, onData);
    int fd = Connect(s);
    if (fd < 0) {
        exchange.Unreachable();
        return std::move(exchange.Result());
    }
    // Closes the socket on every return below. The outcome is moved out explicitly because
    // Result() gives a reference, which would otherwise be copied with all its data.
    Closer closer{fd};
    BlockReader reader(fd, s.timeoutSeconds);
    for (;;) {
        Block b;
        ReadResult rr = reader.Next(b);
        Exchange::Step const step = rr == ReadResult::ok ? exchange.Take(b) : exchange.Stopped(rr);
        if (step == Exchange::Step::done) return std::move(exchange.Result());
        if (step == Exchange::Step::write && !WriteBlock(fd, exchange.Reply(), f.splitHead)) {
            exchange.WriteFailed();
            return std::move(exchange.Result());
        }
    }
}

}  // namespace standin
