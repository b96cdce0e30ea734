#include "FrontLoop.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>

namespace standin {

// A socket to the server and the conversation it carries, if any. Each conversation has a socket of its
// own: one dissolved and connected again starts from the old connection's sequence numbers, which the
// server's lingering record of an earlier connection on the same ports may refuse, and the connect then
// waits for a retransmission. Links live as long as the loop, so an event that names one never finds it
// gone.
// What an event of the set names besides the daemon and the stop: a link or a browser connection.
struct FrontLoop::Watched {
    bool browser = false;
};

struct FrontLoop::Link : Watched {
    int fd = -1;
    int family = AF_UNSPEC;
    bool noDelay = false;
    bool reset = false;  // closed with a reset: the conversation ended with the server's end block
    Live* live = nullptr;
};

struct FrontLoop::Live {
    Live(const Settings& s, Request&& r, std::function<void(Outcome&)>&& d)
        : request(std::move(r)), exchange(s, request), done(std::move(d)) {}
    Request request;
    Exchange exchange;  // refers to `request`
    std::function<void(Outcome&)> done;
    Link* link = nullptr;
    size_t address = 0;  // the server address being tried
    bool heard = false;  // a byte came from the server: the connection stands
    BlockReader reader{-1};
    Block block;         // the block being played: its payload's room serves the next one
    std::string unsent;  // what a write left for the socket to take later
    size_t unsentAt = 0;
    int64_t deadline = 0;
    Live* older = nullptr;
    Live* newer = nullptr;
    bool linked = false;
    // Played inside the daemon's handler, its link not in the set; ended there.
    bool held = false;
    bool ended = false;
    Browser* browser = nullptr;  // whose request this is, watched for going away while it waits
};

enum class FrontLoop::BrowserState { waiting, heading, busy, conversing };

// A browser connection of the daemon's. The loop watches its socket beside the daemon, for bytes
// arriving and the browser's closing, each reported once as it happens (edge-triggered), so the watch
// is set once for the connection's life: while it waits for a request head, the head's first byte
// starts the head's time-out; while its request waits suspended for the server (the daemon does not
// look at it then), its closing ends the conversation. The daemon alone reads and writes it. What
// came at other times is noted, and the socket is asked again when it comes to matter: bytes that
// came while a request was served (the next request's, or its own body's) when it has ended, a
// closing when its conversation begins.
struct FrontLoop::Browser : Watched {
    Browser() { browser = true; }
    using State = BrowserState;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    State state = State::waiting;
    bool cut = false;        // shut down by the loop: the daemon closes it next
    bool bytesCame = false;  // since its head was taken
    bool hungUp = false;     // the browser closed or shut down its side, or the connection broke
    int64_t headSince = 0;
    int64_t idleSince = 0;
    // The bytes of the requests the daemon took, heads and bodies; unknown after a body whose bytes on
    // the wire are not what it gave (chunked, or not taken whole). The rest of what the connection
    // received and the daemon read is the next request's: a head that came with the previous request
    // or while it was served, which no event reports.
    uint64_t taken = 0;
    uint64_t bodyExpected = 0;
    bool chunked = false;
    bool uncounted = false;
    Live* live = nullptr;
    struct Place {
        Browser* prev = nullptr;
        Browser* next = nullptr;
        bool listed = false;
    };
    // In the loop's lists of waiting connections, of begun heads and of connections to look at.
    Place idle, head, check;
};

namespace {
// Tags of the two descriptors in the set besides the conversations.
char gDaemonTag, gStopTag;

// The browser lists: appended at the end, taken from anywhere, each through its place in the record.
template <typename T, typename P>
void Append(T*& first, T*& last, T* b, P T::*place) {
    if ((b->*place).listed) return;
    (b->*place).prev = last;
    (b->*place).next = nullptr;
    (last ? (last->*place).next : first) = b;
    last = b;
    (b->*place).listed = true;
}

template <typename T, typename P>
void Remove(T*& first, T*& last, T* b, P T::*place) {
    if (!(b->*place).listed) return;
    P& at = b->*place;
    (at.prev ? (at.prev->*place).next : first) = at.next;
    (at.next ? (at.next->*place).prev : last) = at.prev;
    at.prev = at.next = nullptr;
    at.listed = false;
}
// Edge-triggered: a socket is read until it has given what it holds, so none is looked at again without
// news.
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLET;
constexpr uint32_t kBrowserEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// How long a conversation may be held inside the handler before it goes to the set: the loop looks
// at nothing else meanwhile but its own set's readiness, so its timers wait this long at most.
constexpr int64_t kHeldMicros = 10000;

int64_t NowMicros() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
}  // namespace

FrontLoop::FrontLoop(MHD_Daemon* daemon, const Settings& settings, const FrontLimits& limits)
    : fDaemon(daemon), fSettings(settings), fLimits(limits), fAddresses(ServerAddresses(settings)) {}

FrontLoop::~FrontLoop() {
    for (auto const& k : fLinks)
        if (k->fd >= 0) close(k->fd);
    if (fEpoll >= 0) close(fEpoll);
}

int64_t FrontLoop::Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void FrontLoop::Unlink(Live* l) {
    if (!l->linked) return;
    (l->older ? l->older->newer : fOldest) = l->newer;
    (l->newer ? l->newer->older : fNewest) = l->older;
    l->older = l->newer = nullptr;
    l->linked = false;
}

void FrontLoop::Touch(Live* l) {
    Unlink(l);
    l->deadline = Now() + int64_t(fSettings.timeoutSeconds) * 1000;
    l->older = fNewest;
    (fNewest ? fNewest->newer : fOldest) = l;
    fNewest = l;
    l->linked = true;
}

void FrontLoop::Drop(Link* k) {
    if (k->fd >= 0) {
        if (k->reset && k->family != AF_UNIX) {
            linger const now{1, 0};
            setsockopt(k->fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        close(k->fd);  // leaves the epoll set with it
    }
    k->fd = -1;
    k->live = nullptr;
    k->noDelay = false;
    k->reset = false;
    fFree.push_back(k);
}

FrontLoop::Link* FrontLoop::NewLink(int family) {
    if (fFree.empty()) {
        fLinks.push_back(std::make_unique<Link>());
        fFree.push_back(fLinks.back().get());
    }
    Link* k = fFree.back();
    fFree.pop_back();
    k->fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    k->family = family;
    return k;
}

void FrontLoop::AckWithReplies(Link* k) {
    if (k->family == AF_UNIX) return;
    // Acknowledgements ride on what the link sends next: a query's goes with its reply instead of a
    // segment of its own. The kernel still acknowledges bulk data at once, and a lone delayed one at
    // the latest after its timer. Only once the server has spoken: before, the handshake's last
    // acknowledgement would wait for something of ours to ride on, and we send nothing until asked, so
    // the server would not see the connection before the timer (200 ms a request).
    int off = 0;
    setsockopt(k->fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
}

bool FrontLoop::Connect(Live* l) {
    for (; l->address < fAddresses.size(); ++l->address) {
        auto const& [address, length] = fAddresses[l->address];
        Link* k = NewLink(address.ss_family);
        if (k->fd >= 0 && (connect(k->fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ||
                           errno == EINPROGRESS)) {
            k->live = l;
            l->link = k;
            if (l->held || Watch(l)) {
                l->reader = BlockReader(k->fd, TakeBuffer());
                return true;
            }
            k->live = nullptr;
            l->link = nullptr;
        }
        Drop(k);
    }
    return false;
}

// Puts the link in the set, with what it waits for now.
bool FrontLoop::Watch(Live* l) {
    epoll_event ev{};
    ev.events = kReadEvents | (l->unsent.empty() ? 0u : uint32_t{EPOLLOUT});
    ev.data.ptr = static_cast<Watched*>(l->link);
    return epoll_ctl(fEpoll, EPOLL_CTL_ADD, l->link->fd, &ev) == 0;
}

void FrontLoop::Rewatch(Live* l, uint32_t events) {
    if (l->held) return;  // the hold's own wait asks for what the link needs
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = static_cast<Watched*>(l->link);
    epoll_ctl(fEpoll, EPOLL_CTL_MOD, l->link->fd, &ev);
}

// Waits for the server right here, on the link and on the loop's own set at once, and plays what comes;
// true when the conversation ended so. False the moment anything else waits for the loop (a new
// connection, another request's bytes, a browser going, the stop), or when the server has not ended
// within kHeldMicros: the conversation then goes on in the set from where it stands.
bool FrontLoop::Hold(Live* l) {
    int64_t const until = NowMicros() + kHeldMicros;
    for (;;) {
        int64_t const left = until - NowMicros();
        if (left <= 0) return false;
        pollfd waits[2] = {{l->link->fd, static_cast<short>(POLLIN | (l->unsent.empty() ? 0 : POLLOUT)), 0},
                           {fEpoll, POLLIN, 0}};
        timespec const wait{0, static_cast<long>(left) * 1000};
        int const n = ppoll(waits, 2, &wait, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (short const got = waits[0].revents) {
            uint32_t events = 0;
            if (got & POLLIN) events |= EPOLLIN;
            if (got & POLLOUT) events |= EPOLLOUT;
            if (got & POLLERR) events |= EPOLLERR;
            if (got & POLLHUP) events |= EPOLLHUP;
            Ready(l, events);
            if (l->ended) return true;
        }
        if (n == 0 || waits[1].revents) return false;
    }
}

bool FrontLoop::Begin(MHD_Connection* c, Request&& request, std::function<void(Outcome&)> done,
                      Outcome& answered) {
    auto* l = new Live(fSettings, std::move(request), std::move(done));
    ++fConversing;
    // Alone in the loop (no other conversation, no other connection with a request under way, so nothing
    // the daemon took in waits behind it): its wait for the server holds up nobody, and spares the
    // connection's suspension and resumption. A browser already heard going takes the set's road, which
    // ends the conversation for it; the hold's wait would not hear it again.
    Browser const* const asking = BrowserOf(c);
    l->held = fConversing == 1 && fFinished.empty() && fAtWork <= 1 && !(asking && asking->hungUp);
    auto const ended = [&] {
        Unlink(l);
        answered = std::move(l->exchange.Result());
        delete l;
        --fConversing;
        return true;
    };
    if (!Connect(l)) {
        l->exchange.Unreachable();
        if (l->held) return ended();
        fFinished.push_back(l);
        return false;
    }
    Touch(l);
    if (l->held) {
        if (Hold(l)) return ended();
        l->held = false;
        if (!Watch(l)) {
            l->exchange.Stopped(ReadResult::error);
            Finish(l);
            return false;
        }
    }
    if (Browser* b = BrowserOf(c)) {
        Become(b, Browser::State::conversing);
        b->live = l;
        l->browser = b;
        if (b->hungUp) Ask(b);  // its closing is reported again, now that it ends the conversation
    }
    return false;
}

void FrontLoop::Finish(Live* l) {
    Unlink(l);
    if (Browser* b = l->browser) {
        // The answer is the daemon's to send; an event still armed is of no use any more.
        b->live = nullptr;
        Become(b, Browser::State::busy);
        l->browser = nullptr;
    }
    if (Link* k = l->link) {
        l->link = nullptr;
        k->live = nullptr;
        // After its end block the server has sent all it will and read all we sent: a reset spares
        // both sides the closing handshake and the server a lingering record of the connection. The
        // socket is closed once the browser's answer is out, so the answer does not wait for it.
        k->reset = l->exchange.Result().sawEnd;
        fClosing.push_back(k);
    }
    GiveBuffer(l->reader.ReleaseBuffer());
    if (l->held)
        l->ended = true;  // its outcome goes back through Begin
    else
        fFinished.push_back(l);
}

std::unique_ptr<char[]> FrontLoop::TakeBuffer() {
    if (fSpare.empty()) return nullptr;
    std::unique_ptr<char[]> b = std::move(fSpare.back());
    fSpare.pop_back();
    return b;
}

void FrontLoop::GiveBuffer(std::unique_ptr<char[]> b) {
    constexpr size_t kKept = 64;  // enough for the conversations a loop runs at once, mostly
    if (b && fSpare.size() < kKept) fSpare.push_back(std::move(b));
}

void FrontLoop::NoDelay(Live* l) {
    Link* k = l->link;
    if (k->noDelay || k->family == AF_UNIX) return;
    int on = 1;
    setsockopt(k->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    k->noDelay = true;
}

bool FrontLoop::Write(Live* l) {
    // The rest of an earlier reply goes first; the server answers nothing before it has it.
    while (l->unsentAt < l->unsent.size()) {
        ssize_t k =
            send(l->link->fd, l->unsent.data() + l->unsentAt, l->unsent.size() - l->unsentAt, MSG_NOSIGNAL);
        if (k > 0) {
            l->unsentAt += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (!l->unsent.empty()) {
        l->unsent.clear();
        l->unsentAt = 0;
        Rewatch(l, kReadEvents);
    }
    return true;
}

// Lets go of a conversation's link and of what it read or left unsent.
void FrontLoop::DropLink(Live* l) {
    Drop(l->link);
    l->link = nullptr;
    GiveBuffer(l->reader.ReleaseBuffer());
    l->unsent.clear();
    l->unsentAt = 0;
}

// The connection never stood: the next address, if there is one.
void FrontLoop::Retry(Live* l) {
    DropLink(l);
    ++l->address;
    if (!Connect(l)) {
        l->exchange.Unreachable();
        Finish(l);
    }
}

void FrontLoop::Ready(Live* l, uint32_t events) {
    if ((events & EPOLLOUT) && !Write(l)) {
        if (!l->heard) return Retry(l);
        l->exchange.WriteFailed();
        Finish(l);
        return;
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    for (;;) {
        ReadResult const got = l->reader.Receive();
        if (got == ReadResult::later) return;
        if (got == ReadResult::error && !l->heard) return Retry(l);
        if (got == ReadResult::ok) {
            if (!l->heard) AckWithReplies(l->link);
            l->heard = true;
            Touch(l);
        }
        if (!TakeBlocks(l)) return;
        if (got == ReadResult::closed || got == ReadResult::error) {
            l->exchange.Stopped(got);
            return Finish(l);
        }
        if (!l->reader.Filled()) return;
    }
}

// Plays the blocks that are whole in the buffer; false when the conversation ended.
bool FrontLoop::TakeBlocks(Live* l) {
    for (;;) {
        Block& b = l->block;
        ReadResult const taken = l->reader.Take(b);
        if (taken == ReadResult::later) break;
        Exchange::Step const step =
            taken == ReadResult::ok ? l->exchange.Take(b) : l->exchange.Stopped(taken);
        if (step == Exchange::Step::done) {
            Finish(l);
            return false;
        }
        if (step != Exchange::Step::write) continue;
        if (!SendReply(l)) {
            l->exchange.WriteFailed();
            Finish(l);
            return false;
        }
    }
    return true;
}

// Sends the exchange's reply; false when the socket refused it.
bool FrontLoop::SendReply(Live* l) {
    // Head and payload in one call; what the socket does not take now waits for it to drain.
    Block const& reply = l->exchange.Reply();
    char head[kHeadSize];
    PutHead(head, reply.command, reply.w1, reply.w2, reply.w3, static_cast<uint32_t>(reply.payload.size()));
    iovec parts[2] = {{head, kHeadSize}, {const_cast<char*>(reply.payload.data()), reply.payload.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    size_t const whole = kHeadSize + reply.payload.size();
    // The server asks again only once it has read the previous reply, so nothing of ours waits for an
    // acknowledgement and a reply of one segment goes out at once. A larger one, or one the socket takes in
    // parts, must not leave its last piece to wait for one.
    constexpr size_t kOneSegment = 1024;
    if (whole > kOneSegment) NoDelay(l);
    ssize_t k;
    do k = l->unsent.empty() ? sendmsg(l->link->fd, &message, MSG_NOSIGNAL) : 0;
    while (k < 0 && errno == EINTR);
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    size_t const sent = k > 0 ? static_cast<size_t>(k) : 0;
    if (sent < whole) {
        NoDelay(l);
        bool const waiting = !l->unsent.empty();
        if (sent < kHeadSize) l->unsent.append(head + sent, kHeadSize - sent);
        l->unsent.append(reply.payload, sent > kHeadSize ? sent - kHeadSize : 0);
        if (!waiting) Rewatch(l, kReadEvents | EPOLLOUT);
    }
    return true;
}

FrontLoop::Browser* FrontLoop::BrowserOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Browser*>(info->socket_context) : nullptr;
}

void FrontLoop::Ask(Browser* b) {
    // Looked at anew: what the socket holds or says now is reported as if it had just happened.
    epoll_event ev{};
    ev.events = kBrowserEvents;
    ev.data.ptr = static_cast<Watched*>(b);
    epoll_ctl(fEpoll, EPOLL_CTL_MOD, b->fd, &ev);
}

void* FrontLoop::Opened(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info) return nullptr;
    auto* b = new Browser;
    b->connection = c;
    b->fd = info->connect_fd;
    epoll_event ev{};
    ev.events = kBrowserEvents;
    ev.data.ptr = static_cast<Watched*>(b);
    if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, b->fd, &ev) != 0) {
        delete b;
        return nullptr;
    }
    // At the bound the connection idle longest makes room; with none idle, the new one goes.
    if (fBrowsers >= fLimits.maxBrowsers && fIdleFirst) Cut(fIdleFirst);
    ++fBrowsers;
    Idle(b);
    if (fBrowsers > fLimits.maxBrowsers) Cut(b);
    return b;
}

void FrontLoop::Closed(void* browser) {
    auto* b = static_cast<Browser*>(browser);
    if (!b) return;
    Become(b, Browser::State::waiting);
    // Still open: the daemon closes the socket after this.
    epoll_ctl(fEpoll, EPOLL_CTL_DEL, b->fd, nullptr);
    Unlist(b);
    if (!b->cut) --fBrowsers;
    if (b->live) b->live->browser = nullptr;
    delete b;
}

void FrontLoop::HeadTaken(MHD_Connection* c) {
    if (Browser* b = BrowserOf(c)) {
        Unlist(b);
        Become(b, Browser::State::busy);
        b->bytesCame = false;
        const MHD_ConnectionInfo* size = MHD_get_connection_info(c, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        b->chunked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        b->bodyExpected = length ? strtoull(length, nullptr, 10) : 0;
        if (size)
            b->taken += size->header_size;
        else
            b->uncounted = true;
    }
}

void FrontLoop::RequestEnded(MHD_Connection* c, uint64_t bodyBytes) {
    Browser* b = BrowserOf(c);
    if (!b || b->cut) return;
    if (b->chunked || bodyBytes != b->bodyExpected) b->uncounted = true;
    b->taken += bodyBytes;
    Idle(b);
    // Bytes that came meanwhile may be the next request's first: they start its head's time-out.
    if (b->bytesCame) Ask(b);
}

void FrontLoop::Become(Browser* b, Browser::State state) {
    bool const was = b->state != Browser::State::waiting, is = state != Browser::State::waiting;
    if (is && !was) ++fAtWork;
    if (was && !is) --fAtWork;
    b->state = state;
}

void FrontLoop::Idle(Browser* b) {
    Become(b, Browser::State::waiting);
    b->idleSince = Now();
    Append(fIdleFirst, fIdleLast, b, &Browser::idle);
    if (b->taken > 0 && !b->uncounted) Append(fCheckFirst, fCheckLast, b, &Browser::check);
}

void FrontLoop::Unlist(Browser* b) {
    Remove(fIdleFirst, fIdleLast, b, &Browser::idle);
    Remove(fHeadFirst, fHeadLast, b, &Browser::head);
    Remove(fCheckFirst, fCheckLast, b, &Browser::check);
}

bool FrontLoop::DaemonHoldsBytes(const Browser* b) const {
    // What the connection received, less what waits unread in the socket, is what the daemon read.
    tcp_info info{};
    socklen_t size = sizeof info;
    int unread = 0;
    if (getsockopt(b->fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
        ioctl(b->fd, SIOCINQ, &unread) != 0)
        return false;
    return info.tcpi_bytes_received - static_cast<uint64_t>(unread) > b->taken;
}

void FrontLoop::Cut(Browser* b) {
    // The daemon sees the socket end and closes the connection.
    Unlist(b);
    b->cut = true;
    --fBrowsers;
    shutdown(b->fd, SHUT_RDWR);
}

void FrontLoop::Heard(Browser* b, uint32_t events) {
    if (b->cut) return;
    if (events & kHangUp) b->hungUp = true;
    if (b->state == Browser::State::waiting && (events & EPOLLIN)) {
        Become(b, Browser::State::heading);
        b->headSince = Now();
        Append(fHeadFirst, fHeadLast, b, &Browser::head);
    } else if (b->state == Browser::State::busy || b->state == Browser::State::conversing) {
        if (events & EPOLLIN) b->bytesCame = true;
    }
    if (b->state == Browser::State::conversing && b->live && b->hungUp) {
        // Closed, reset or shut down on its side: nobody reads the answer, and the server's link
        // goes with the conversation, so the server stops the page.
        Live* l = b->live;
        Outcome& o = l->exchange.Result();
        o.browserGone = true;
        o.httpStatus = 502;
        o.failure = "the browser has gone";
        Finish(l);
    }
}

int64_t FrontLoop::NextHeadDeadline() const {
    return fHeadFirst ? fHeadFirst->headSince + int64_t(fLimits.headSeconds) * 1000 : -1;
}

int64_t FrontLoop::NextIdleCheck() const {
    return fCheckFirst ? fCheckFirst->idleSince + int64_t(fLimits.headSeconds) * 1000 : -1;
}

bool FrontLoop::Run(int stop) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(fDaemon, MHD_DAEMON_INFO_EPOLL_FD);
    fEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (stop < 0 || !info || fEpoll < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &gDaemonTag;
    if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, info->epoll_fd, &ev) != 0) return false;
    ev.data.ptr = &gStopTag;
    if (epoll_ctl(fEpoll, EPOLL_CTL_ADD, stop, &ev) != 0) return false;
    MHD_run(fDaemon);
    epoll_event events[256];
    for (;;) {
        int timeout = -1;
        MHD_UNSIGNED_LONG_LONG daemonWait = 0;
        if (MHD_get_timeout(fDaemon, &daemonWait) == MHD_YES)
            timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(daemonWait, INT_MAX));
        for (int64_t const deadline :
             {fOldest ? fOldest->deadline : -1, NextHeadDeadline(), NextIdleCheck()}) {
            if (deadline < 0) continue;
            int64_t const left = std::max<int64_t>(0, deadline - Now() + 1);
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(std::min<int64_t>(left, INT_MAX));
        }
        if (!fFinished.empty()) timeout = 0;
        int const n = epoll_wait(fEpoll, events, 256, timeout);
        if (n < 0 && errno != EINTR) return false;
        bool runDaemon = n == 0;
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &gDaemonTag) {
                runDaemon = true;
            } else if (tag == &gStopTag) {
                return true;
            } else if (auto* w = static_cast<Watched*>(tag); w->browser) {
                Heard(static_cast<Browser*>(w), events[i].events);
            } else if (Live* l = static_cast<Link*>(w)->live) {
                Ready(l, events[i].events);  // news of a link whose conversation ended is of no use
            }
        }
        int64_t const now = Now();
        while (fOldest && fOldest->deadline <= now) {
            Live* l = fOldest;
            l->exchange.Stopped(ReadResult::timeout);
            Finish(l);
        }
        // A head that has not come whole within its time since its first byte: the connection goes.
        for (int64_t deadline; (deadline = NextHeadDeadline()) >= 0 && deadline <= now;) {
            Cut(fHeadFirst);
            runDaemon = true;
        }
        // A connection that has waited as long with part of a head the daemon took in before it began
        // to wait (sent with the previous request, or while it was served): that head began earlier
        // still, and goes the same way. Looked at once, so only connections idle that long cost the
        // two system calls. One whose head began meanwhile has that head's own time-out.
        for (int64_t check; (check = NextIdleCheck()) >= 0 && check <= now;) {
            Browser* b = fCheckFirst;
            Remove(fCheckFirst, fCheckLast, b, &Browser::check);
            if (b->state == Browser::State::waiting && DaemonHoldsBytes(b)) {
                Cut(b);
                runDaemon = true;
            }
        }
        // Outcomes go to their connections, which then wait to be resumed by the daemon.
        for (size_t i = 0; i < fFinished.size(); ++i) {
            Live* l = fFinished[i];
            l->done(l->exchange.Result());
            delete l;
            --fConversing;
            runDaemon = true;
        }
        fFinished.clear();
        if (runDaemon) {
            // A daemon that has more to do at once (a resumed connection answered, then its next
            // request begun) runs again without a wait in between; a few passes, so the conversations
            // wait little.
            MHD_UNSIGNED_LONG_LONG again = 1;
            for (int pass = 0;
                 pass < 4 && (pass == 0 || (MHD_get_timeout(fDaemon, &again) == MHD_YES && again == 0));
                 ++pass)
                MHD_run(fDaemon);
        }
        for (Link* k : fClosing) Drop(k);
        fClosing.clear();
    }
}

}  // namespace standin
