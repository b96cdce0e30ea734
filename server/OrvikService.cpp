#include "server/OrvikService.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "capi/orvik_datasource.h"
#include "capi/orvik_log.h"
#include "data/DiskSpace.h"
#include "data/EmbeddedDatabase.h"
#include "data/FilePolicy.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "foundation/osError.h"
#include "foundation/osMemoryAccount.h"
#include "foundation/osOwnListeners.h"
#include "foundation/osSignals.h"
#include "foundation/osTLSFiles.h"
#include "foundation/osThread.h"
#include "records/WebInputParams.h"
#include "runtime/DataOutputFilter.h"
#include "runtime/MemoryLimit.h"
#include "runtime/OPExecState.h"
#include "runtime/OPOutputEncoding.h"
#include "runtime/OPWatchdog.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "server/ConnectionGate.h"
#include "server/ConnectionThreads.h"
#include "server/ConnectorProtocol.h"
#include "server/ProcessEntry.h"
#include "server/Service_WebInputParams.h"
#include "value/Variant.h"

namespace orvik {

std::atomic<OrvikService*> gService{nullptr};

namespace {

constexpr int kListenBacklog = 500;

// Connection threads inside the service, bounded by the settings. Static, so that the last thread's
// notification never touches a service the main thread has deleted meanwhile.
ConnectionGate gConnections(ServiceSettings{}.maxConnections);
// The threads that serve them, each kept a while for the next connection.
ConnectionThreads gConnectionThreads(gConnections, &OrvikService::ServeConnections);
constexpr unsigned kMaxAcceptBackoffMillis = 1000;
// Requests that bring at least this many bytes of query, body and cookies, or whose values took this
// much memory at once, give their memory back.
constexpr std::size_t kTrimAfterInputBytes = 1024 * 1024;
constexpr std::int64_t kTrimAfterPeakBytes = 8 * 1024 * 1024;
// Heap held back for a request that finds the heap exhausted (an address-space cap), so that it can
// still make its error reply and free what it held.
constexpr std::size_t kMemoryReserveBytes = 32 * 1024 * 1024;

// A connection thread's request, found by the thread's root session for the stop calls. Each thread
// lists its record once (and again for a new root session); a request sets the record's fields under
// the record's own lock, so serving a request passes no lock that all requests share.
struct RunningRequest {
    std::mutex lock;
    TExecState* state = nullptr;  // guarded by lock
    int socket = -1;              // guarded by lock; -1 between requests
};

// The listed records, by root session. Never destroyed: connection threads may still leave the list
// while the process exits.
struct RunningList {
    std::mutex lock;
    std::unordered_map<SessionInfo*, RunningRequest*> records;  // guarded by lock
};

RunningList& Running() {
    static auto* const list = new RunningList();
    return *list;
}

// The termination signal's call, on the signal thread.
void TerminateFromSignal() {
    std::lock_guard<std::mutex> hold(ServiceLifetimeLock());
    if (OrvikService* service = gService.load()) service->Terminate();
}

Service_WebInputParams* ConnectorParams(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? dynamic_cast<Service_WebInputParams*>(input->GetDBInput()) : nullptr;
}

void SendEnd(int socket) {
    _OPCommandBlock end = ServerBlock(ConnectorCommand::End, 0);
    SendBlock(socket, &end, nullptr);
}

bool StartsWithHTTP(CharBuffer const& text) {
    return text.Length() >= 4 && strncasecmp(text.Data(), "HTTP", 4) == 0;
}

// Room a response header's block leaves beyond the header and the body: the blank line and the
// length line that sending adds.
constexpr int kHeaderRoom = 64;

// The reply as the response sends it: a bytes value as it is, text in the response's character set.
CharBuffer ReplyBody(SessionInfo* session, OPExecState* state, char const* charset) {
    // A plain string without a parent is no bytes value: asking would only make it the empty parent
    // that asking after a type makes.
    if (Variant const* value = session->GetHTMLReplyValue();
        value && !(value->type == kStringType && !value->ParentLink()) && value->IsA(kBytesTypeName) &&
        value->GetBytesLength(state) > 0)
        return CharBuffer(value->GetBytes(state), static_cast<int>(value->GetBytesLength(state)));
    if (icu::UnicodeString const* reply = session->GetHTMLReply())
        return CharBuffer(reply->getBuffer(), reply->length(), charset);
    return CharBuffer();
}

bool EndsWith(CharBuffer const& text, char const* tail) {
    int const n = static_cast<int>(std::strlen(tail));
    return text.Length() >= n && std::memcmp(text.Data() + text.Length() - n, tail, n) == 0;
}

}  // namespace

OrvikService::OrvikService() {
    gService.store(this);
    WebInputParams::sWebInputParamsCreator = &Service_WebInputParams::CreateInputParmObject;
}

OrvikService::~OrvikService() {
    OrvikService* self = this;
    gService.compare_exchange_strong(self, nullptr);
    WebInputParams::sWebInputParamsCreator = nullptr;
}

CharBuffer* OrvikService::GetNamedParam(OrvikParamKeyword keyword, void* arg) {
    if (keyword == kOrvikStorageHost) return new CharBuffer(fSettings.storageHost.c_str(), -1);
    return Orvik::GetNamedParam(keyword, arg);
}

void OrvikService::Initialize(int argc, char** argv) {
    std::printf("Initializing...\n");
    std::fflush(stdout);
    // Blocks of 128 KiB and more get mappings of their own, which go back to the system when freed.
    // The heap would otherwise raise that threshold with every large block freed (up to 32 MiB), and
    // keep the tops of its per-thread arenas up to twice that, which trimming never hands back: a few
    // large requests on many threads would then hold their memory for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    osMemoryKeepReserve(kMemoryReserveBytes);
    osThread::SetSignalHandlers();
    osSetTerminationHook(TerminateFromSignal);
    SetPeerGoneCheck(&PeerHasClosed);
    orvik_InstallLogWriter();

    fSettings.ReadConfigFile("orvikservice.conf");
    for (int i = 1; i < argc; ++i) fSettings.ReadOption(argv[i]);
    if (!fSettings.consoleFile.empty() && !orvik_logSetConsoleFile(fSettings.consoleFile))
        std::printf("Unable to open the console file %s: %s\n", fSettings.consoleFile.c_str(),
                    std::strerror(errno));
    orvik_logSetStatements(fSettings.logStatements != 0);
    osSetPidFilePath(fSettings.pidFile.c_str());
    SetUploadFolder(fSettings.uploadFolder.c_str());
    osSetTLSFiles({fSettings.tlsCertFile, fSettings.tlsKeyFile, fSettings.tlsCAFile});
    SetConnectorWait(fSettings.connectorWait);
    SetRequestLimits({fSettings.maxParameters, fSettings.maxFormBody});
    SetRequestMemoryLimit(static_cast<std::int64_t>(fSettings.memoryLimit));
    gConnections.SetLimit(fSettings.maxConnections);
    // Printed whether set or computed: the default follows the processors the process may use.
    std::printf("Serving at most %u connections at once\n", fSettings.maxConnections);
    gConnectionThreads.SetIdleWait(std::chrono::seconds(fSettings.threadIdle));
    std::fflush(stdout);

    WatchDatabaseDisk(EmbeddedDatabase::DataFolder(), fSettings.diskWait);
    SetStoragePassword(fSettings.StoragePassword().c_str());
    StorageManager::SetAdministratorPasswordSource(nullptr, fSettings.adminPasswordFile.c_str());
    try {
        Orvik::Initialize(argc, argv);
    } catch (OrvikCantRunException const& e) {
        orvik_log(0, "OrvikCantRunException: %s", e.what());
        std::exit(1);
    } catch (osException const& e) {
        orvik_log(0, "Start-up failed: %d %s", e.Code(), e.Message());
        std::exit(1);
    }
}

void OrvikService::Terminate() {
    StopListening();
    Orvik::Terminate();
}

int OrvikService::StopListening() {
    fStopping.store(true);
    gConnections.Stop();
    gConnectionThreads.Stop();
    std::lock_guard<std::mutex> hold(fListenerLock);
    int const fd = fListenSocket.load();
    // Closing alone would not wake the accept call; the accept loop closes the socket itself.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return 0;
}

namespace {

// The accept loop on a thread of its own while a module's main loop has the main thread.
struct AcceptThread {
    OrvikService* service;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;

    static void Run(void* argument) {
        auto* self = static_cast<AcceptThread*>(argument);
        self->service->RunLoop();
        std::lock_guard<std::mutex> hold(self->lock);
        self->done = true;
        self->ended.notify_all();
    }
};

}  // namespace

void OrvikService::DoRun() {
    orvik_main_loop_t const loop = orvik_getMainLoop();
    if (!loop) {
        RunLoop();
        return;
    }
    AcceptThread accept;
    accept.service = this;
    if (osThread::Run(&AcceptThread::Run, &accept) == 0) {
        orvik_log(0, "The module's main loop cannot run: no thread for the accept loop");
        RunLoop();
        return;
    }
    {
        // The module's loop works as the administrator of site 1.
        TExecState state(nullptr);
        auto* session = new SessionInfo(SessionInfo::GetSiteSession(1));
        session->SetToRoot();
        OXMakeAdminSession(session);
        state.session = session;
        try {
            loop();
        } catch (...) {
            orvik_log(0, "The module's main loop ended with an exception");
        }
        state.session = nullptr;
        session->RemoveFromRoot();
        delete session;
    }
    // The accept loop ends with its listener; it is waited for, since the service may be deleted next.
    StopListening();
    std::unique_lock<std::mutex> hold(accept.lock);
    accept.ended.wait(hold, [&] { return accept.done; });
}

namespace {

// A socket for the listener above the standard descriptors, so nothing of the server ever writes to
// them by mistake; -1 when none can be had.
int ListenerSocket(int family) {
    for (;;) {
        int const fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0 || fd > 2) return fd;
    }
}

// Binds `fd` to a local socket at `path`, readable and writable by its owner and group only. A socket
// left there by an earlier run is replaced; anything else at the path is kept and refused.
bool BindLocal(int fd, std::string const& path, dev_t& device, ino_t& inode) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            orvik_log(0, "The listen path %s is there and is no socket; it is left alone", path.c_str());
            return false;
        }
        // Only a socket nobody listens on any more is taken over: one whose server is busy (its queue
        // full) or that this user may not reach is not.
        int const probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        bool const stale = probe >= 0 &&
                           ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                           errno == ECONNREFUSED;
        if (probe >= 0) ::close(probe);
        if (!stale) {
            orvik_log(0, "The listen path %s is in use by another server", path.c_str());
            return false;
        }
        ::unlink(path.c_str());
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    if (::chmod(path.c_str(), 0660) != 0 || ::lstat(path.c_str(), &st) != 0) {
        ::unlink(path.c_str());
        return false;
    }
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

}  // namespace

int OrvikService::RunLoop() {
    bool const local = !fSettings.listenPath.empty();
    int const fd = ListenerSocket(local ? AF_UNIX : AF_INET);
    if (fd < 0) {
        orvik_log(0, "Unable to create socket");
        fStartFailed.store(true);
        return -1;
    }
    dev_t localDevice = 0;
    ino_t localInode = 0;
    bool bound = false;
    if (local) {
        bound = BindLocal(fd, fSettings.listenPath, localDevice, localInode);
    } else {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Inherited too. Blocks go out whole, each in one write: holding small ones back only adds a
        // round trip.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(fSettings.listenPort);
        bound = ::inet_pton(AF_INET, fSettings.listenAddr.c_str(), &address.sin_addr) == 1 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        if (bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            fBoundPort.store(ntohs(address.sin_port));
    }
    if (!bound || ::listen(fd, kListenBacklog) != 0) {
        orvik_log(0, "Unable to bind socket");
        if (bound && local) ::unlink(fSettings.listenPath.c_str());
        ::close(fd);
        fBoundPort.store(0);
        fStartFailed.store(true);
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(fListenerLock);
        fListenSocket.store(fd);
    }
    // From now on no page's outbound tag may reach the listener.
    std::uint16_t const ownPort = local ? 0 : fBoundPort.load();
    if (local)
        osAddOwnListenerSocket(localDevice, localInode);
    else
        osAddOwnListenerPort(ownPort);
    orvik_log(2, "Accepting connections on socket %d", fd);
    // From here on lines are written in batches: one write per request at most, not one per line. The
    // flusher's thread is there before the console says the server listens.
    orvik_logStartBuffering();
    if (local)
        std::printf("Listening on %s\n", fSettings.listenPath.c_str());
    else
        std::printf("Listening on %s:%d\n", fSettings.listenAddr.c_str(), fBoundPort.load());
    std::fflush(stdout);

    unsigned backoff = 0;
    if (!fStopping.load()) {
        gConnections.Reopen();
        gConnectionThreads.Reopen();
    }
    // The listener does not block, so a thread whose connection ended can look for the next one
    // itself; this loop waits for the connections no such thread is there for.
    gConnectionThreads.SetListener(fd);
    while (!fStopping.load() && gProcessIsRunning.load()) {
        // A place first: beyond the bound, connections wait in the listen queue, not on threads.
        if (!gConnections.Enter(fd)) break;
        bool loopback = false;
        int const connection = ConnectionThreads::Accept(fd, loopback);
        if (connection >= 0) {
            backoff = 0;
            if (!gConnectionThreads.Dispatch(connection, loopback)) {
                ::close(connection);
                gConnections.Leave();
            }
            continue;
        }
        int const error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Without the place: a thread waiting on the listener takes one when a connection comes.
            gConnections.Leave();
            gConnectionThreads.AwaitConnection();
            continue;
        }
        gConnections.Leave();
        if (fStopping.load()) break;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            // Out of descriptors or memory: wait for requests to finish instead of giving up.
            backoff = backoff == 0 ? 10 : std::min(backoff * 2, kMaxAcceptBackoffMillis);
            osThread::SleepMillis(backoff);
            continue;
        }
        break;
    }
    gConnectionThreads.ClearListener();
    {
        std::lock_guard<std::mutex> hold(fListenerLock);
        fListenSocket.store(-1);
        ::close(fd);
    }
    fBoundPort.store(0);
    if (local)
        osRemoveOwnListenerSocket(localDevice, localInode);
    else
        osRemoveOwnListenerPort(ownPort);
    if (local) {
        // Only the socket this loop made: another server may have taken the path since.
        struct stat st {};
        if (::lstat(fSettings.listenPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_ino == localInode)
            ::unlink(fSettings.listenPath.c_str());
    }
    orvik_log(2, "Bailing from Run");
    return 0;
}

// What a connection thread keeps from one request to the next: its root execution state and its root
// session. Between requests the session is reset and out of the site session's children, so that the
// site's walks (shutdown) see only running requests.
struct RequestThread {
    TExecState state;
    icu::UnicodeString name;
    SessionInfo* session = nullptr;  // owned; listed with `running` while set
    RunningRequest running;

    RequestThread() {
        char text[64];
        std::snprintf(text, sizeof text, "%s %d", "THREAD", static_cast<int>(pthread_self()));
        name = icu::UnicodeString(text, -1, icu::UnicodeString::kInvariant);
        state.name.store(name.getTerminatedBuffer());
        Renew();
    }
    ~RequestThread() { Drop(); }
    RequestThread(RequestThread const&) = delete;
    RequestThread& operator=(RequestThread const&) = delete;

    // A new root session, made below site 1's and then taken out of its children until a request.
    void Renew() {
        Drop();
        SessionInfo* site = SessionInfo::GetSiteSession(1);
        std::unique_ptr<SessionInfo> made(new SessionInfo(site));
        made->SetToRoot();
        site->RemoveChildSession(made.get());
        {
            std::lock_guard<std::mutex> hold(Running().lock);
            Running().records[made.get()] = &running;
        }
        session = made.release();
        state.session = session;
    }
    void Drop() {
        if (session) {
            std::lock_guard<std::mutex> hold(Running().lock);
            Running().records.erase(session);
        }
        state.session = nullptr;
        delete session;
        session = nullptr;
    }
};

// A cancellation's unwinding carries no C++ object, so binding the handlers' reference trips the
// null-reference check; the handlers only rethrow it.
__attribute__((no_sanitize("null"))) void OrvikService::ServeConnections(ConnectionThreads::Feed& feed) {
    std::optional<RequestThread> thread;
    for (int socket; (socket = feed.Next()) >= 0;) {
        OrvikService* service = gService.load();
        if (!service) {
            ::close(socket);
            continue;
        }
        if (!thread) {
            try {
                thread.emplace();
            } catch (abi::__forced_unwind const&) {
                throw;
            } catch (...) {
                orvik_log(1, "No root session for a connection thread");
                ::close(socket);
                continue;
            }
        }
        service->RunSession(socket, feed.PeerIsLoopback(), *thread, feed);
    }
}

bool OrvikService::WaitForRequests(unsigned millis) {
    // The connections first, then the threads that served them (told to end by StopListening).
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    if (!gConnections.WaitIdle(std::chrono::milliseconds(millis))) return false;
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return gConnectionThreads.WaitGone(std::max(left, std::chrono::milliseconds{0}));
}

__attribute__((no_sanitize("null"))) int OrvikService::RunSession(int socket, bool loopback,
                                                                  RequestThread& thread,
                                                                  ConnectionThreads::Feed& feed) {
    // The batch settles the feed as soon as it went out; a request that sends none, when it ends.
    struct Settled {
        ConnectionThreads::Feed& feed;
        ~Settled() { feed.Settle(); }
    } settled{feed};
    std::size_t inputBytes = 0;
    // What the request's values take is counted from here on, against the memory limit.
    OpenRequestMemory();
    TExecState& state = thread.state;
    SessionInfo* const session = thread.session;
    SessionInfo* const site = SessionInfo::GetSiteSession(1);
    site->AddChildSession(session);
    bool const local = !fSettings.listenPath.empty();  // the listener is a local socket
    bool reset = false;
    {
        Service_WebInputParams* params = ConnectorParams(session);
        if (params) {
            params->SetSocket(socket);
            // What the 'SLoc' keyword sets, on the root session's own set, without its answer's copy.
            params->fLocalClient = fSettings.localFiles || (fSettings.localPeerFiles && loopback);
            delete params->GetNamedParam(kParamSetDocPath, const_cast<char*>(fSettings.documentRoot.c_str()));
        }
        {
            std::lock_guard<std::mutex> hold(thread.running.lock);
            thread.running.state = &state;
            thread.running.socket = socket;
        }

        SiteSettings const* settings = GetSiteSettings(&state);
        try {
            if (params && params->BatchInitialParams(&gConnections, fSettings.firstBlockWait, &feed)) {
                inputBytes = static_cast<std::size_t>(session->GetQueryText().Length()) +
                             static_cast<std::size_t>(session->GetRequestBody().Length()) +
                             static_cast<std::size_t>(session->GetCookieText().Length());
                // The site's limit where it sets one, else the service's. The watchdog also stops a
                // request whose connector has gone; it looks at the connection only while the request
                // is listed, so the descriptor is never looked at after it is closed.
                long const siteLimit = settings->Get(SiteSettings::kTimeLimit);
                if (siteLimit != 0)
                    state.SetExecutionTimeLimit(siteLimit);
                else
                    state.SetExecutionTimeLimit(fSettings.timeLimit, 1);
                state.peer.store(socket);
                struct Watched {
                    TExecState& state;
                    ~Watched() {
                        state.SetExecutionStopTime();
                        state.peer.store(-1);
                    }
                } watched{state};
                state.SetExecutionStartTime();
                ProcessRequestNew(session);
                state.SetExecutionStopTime();
                session->ResetPrivateVars();
                // What the request logged is in the files before its answer goes out.
                orvik_logFlush();

                char charset[kOutputEncodingBufferSize];
                GetOutputEncoding(&state, session, charset);
                // The body first: the header's block is made with room for it and for the length
                // line, so that a response of one block is written there without growing it.
                CharBuffer body = ReplyBody(session, &state, charset);
                icu::UnicodeString const* headerText = session->GetHTTPHeader();
                long long const room =
                    static_cast<long long>(headerText->length()) + kHeaderRoom + body.Length();
                CharBuffer header(room < INT_MAX / 2 ? static_cast<int>(room) : headerText->length());
                header.AppendUnicode(headerText->getBuffer(), headerText->length(), charset);
                if (strcasecmp(charset, "UTF-8") != 0) {
                    int const at = header.Search("charset=UTF-8", 0, -1);
                    if (at >= 0) {
                        CharBuffer named(charset, -1);
                        header.Remove(at + 8, 5);
                        header.Insert(at + 8, named, 0, named.Length());
                    }
                }
                // The response's last block waits for the end block, so both go out in one write.
                CharBuffer last;
                if (SendResponse(session, header, body, true, &last)) {
                    session->ResetRequestRoot();
                    reset = true;
                    _OPCommandBlock const lastHead =
                        ServerBlock(ConnectorCommand::Data, static_cast<std::uint32_t>(last.Length()));
                    OutgoingBlock const blocks[] = {{lastHead, last.Data()},
                                                    {ServerBlock(ConnectorCommand::End, 0), nullptr}};
                    // On a local socket nothing joins a held tail and the close right after tells the
                    // peer the same as a shutdown: one system call less.
                    auto const sendLast = local ? &SendBlocks : &SendLastBlocks;
                    bool const whole =
                        last.Length() > 0 ? sendLast(socket, blocks, 2) : sendLast(socket, blocks + 1, 1);
                    if (!whole) ::shutdown(socket, SHUT_RDWR);
                } else {
                    session->ResetRequestRoot();
                    reset = true;
                }
            }
        } catch (abi::__forced_unwind const&) {
            throw;  // a cancelled thread unwinds to its start
        } catch (osException const& e) {
            orvik_log(1, "%s", *e.Message() ? e.Message() : "osException with no message");
            CharBuffer header;
            CharBuffer body("Orvik: Internal exception: ", -1);
            body.Append(e.Message());
            PushDataToClient(session, header, body, false);
            SendEnd(socket);
        } catch (...) {
            orvik_log(1, "unknown exception caught");
            CharBuffer header;
            CharBuffer body("Orvik: Internal exception of unknown type.", -1);
            PushDataToClient(session, header, body, false);
            SendEnd(socket);
        }

        {
            std::lock_guard<std::mutex> hold(thread.running.lock);
            thread.running.socket = -1;
        }
        ::close(socket);
    }
    // Nothing of this request may reach the next one on the thread: a session that cannot be made
    // like new again is replaced.
    try {
        if (!reset) session->ResetRequestRoot();
        state.ResetRoot();
        site->RemoveChildSession(session);
    } catch (abi::__forced_unwind const&) {
        throw;
    } catch (...) {
        orvik_log(1, "A request's session could not be reset; the thread makes a new one");
        site->RemoveChildSession(session);
        thread.Renew();
    }
    // The values and parameters of a large request leave their memory free in the heap when they
    // go; it is handed back to the system rather than kept by every thread that ever served one.
    std::int64_t const peak = CloseRequestMemory();
    if (inputBytes >= kTrimAfterInputBytes || peak >= kTrimAfterPeakBytes) malloc_trim(0);
    return 0;
}

void OrvikService::PushDataToClient(SessionInfo* session, CharBuffer& header, CharBuffer& body,
                                    bool addLength) {
    SendResponse(session, header, body, addLength, nullptr);
}

bool OrvikService::SendResponse(SessionInfo* session, CharBuffer& header, CharBuffer& body, bool addLength,
                                CharBuffer* last) {
    Service_WebInputParams* params = ConnectorParams(session);
    int const socket = params ? params->GetSocket() : -1;
    if (body.Length() > 0 && session) {
        for (DataOutputFilter* filter : session->GetOutputFilters()) filter->FilterData(session, body);
    }
    bool const headed = header.Length() > 0 && StartsWithHTTP(header);
    if (headed) {
        while (!EndsWith(header, "\r\n\r\n")) header.Append("\r\n");
        if (addLength) {
            header.SetLength(header.Length() - 2);
            header.Append("Content-Length: ");
            header.AppendNum(body.Length());
            header.Append("\r\n\r\n");
        }
        if (body.Length() < static_cast<int>(kResponseBlockSize)) {
            header.Append(body.Data() ? body.Data() : "", static_cast<unsigned>(body.Length()));
            body.Reset();
        }
    }
    // The header's block (with the body when it fits), then the body's; the last one is kept for the
    // caller when it asks.
    int const block = static_cast<int>(kResponseBlockSize);
    int const blocks = (headed ? 1 : 0) + (body.Length() + block - 1) / block;
    int index = 0;
    bool sent = true;
    auto send = [&](char const* data, int n) {
        if (!sent) return;
        if (last && ++index == blocks) {
            last->Append(data, static_cast<unsigned>(n));
            return;
        }
        _OPCommandBlock head = ServerBlock(ConnectorCommand::Data, static_cast<std::uint32_t>(n));
        sent = SendBlock(socket, &head, data);
        if (params) params->NoteSentData();
    };
    if (headed) {
        if (last && blocks == 1) {
            last->StealBuffer(header);
        } else {
            send(header.Data(), header.Length());
        }
    }
    for (int at = 0; sent && at < body.Length(); at += block)
        send(body.Data() + at, std::min(body.Length() - at, block));
    header.Reset();
    body.Reset();
    // Nobody reads the answer any more: the request's code stops at its next halt check. A block may
    // have gone out in part, so nothing more is sent on the connection (not even the end block).
    if (!sent) {
        ::shutdown(socket, SHUT_RDWR);
        AbortRunningCode(SessionInfo::GetRootSession(session));
    }
    return sent;
}

bool OrvikService::SentData(SessionInfo* session) const {
    Service_WebInputParams const* params = ConnectorParams(SessionInfo::GetRootSession(session));
    return params && params->SentData();
}

void OrvikService::AbortRunningCode(SessionInfo* root) {
    std::lock_guard<std::mutex> hold(Running().lock);
    auto it = Running().records.find(root);
    if (it == Running().records.end()) return;
    std::lock_guard<std::mutex> running(it->second->lock);
    if (it->second->socket < 0) return;
    TExecState* state = it->second->state;
    StLineWalk line(state->linkLock);
    AbortRequestLine(state);
}

void OrvikService::StopRequest(SessionInfo* root) {
    Orvik::StopRequest(root);
    AbortRunningCode(root);
}

void OrvikService::ForceStopRequest(SessionInfo* root) {
    std::lock_guard<std::mutex> hold(Running().lock);
    auto it = Running().records.find(root);
    if (it == Running().records.end()) return;
    std::lock_guard<std::mutex> running(it->second->lock);
    if (it->second->socket >= 0) ::shutdown(it->second->socket, SHUT_RDWR);
}

}  // namespace orvik
