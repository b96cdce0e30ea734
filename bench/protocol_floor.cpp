// The least an application server can do for a page over the connector protocol: per connection it sends
// the batch query, reads its reply, asks the page path (RsFP) and sends a fixed hello response with the
// end block, exactly the blocks the real server exchanges for the hello page, and nothing else (no page,
// no session, no log). What it costs is what the protocol itself costs; bench/protocol-floor.sh runs it
// behind the stand-in connector beside the real server.
//
//   bench_protocol_floor [--mode=threads|epoll|parked|parked-both] [--threads=N]
//                        [--listenport=0 | --listenpath=PATH]
//
// threads: N threads block in accept on one listener, each serving one connection at a time with the
// server's own reader and writers (ConnectorReader, SendBlock, SendLastBlocks), its sockets set up as
// the server sets them (TCP_NODELAY, the receive timeout inherited from the listener).
// epoll: one thread, non-blocking sockets in one epoll instance, a connection's blocks gathered in a
// buffer of its own; the same writers.
// parked, parked-both: N threads that park a connection's wait for a reply in one shared epoll instance
// (see RunParked), the batch reply's wait alone or the path reply's too.
// It prints "Listening on 127.0.0.1:PORT" (or "Listening on PATH", a local socket) once it accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/CharBuffer.h"
#include "server/ConnectorProtocol.h"

using namespace orvik;

namespace {

// The hello page's response as the real server sends it, status line and headers included.
constexpr char kResponse[] =
    "HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; charset=UTF-8\r\n"
    "Content-Length: 13\r\n\r\nHello, world\n";

constexpr uint32_t Keyword(char const (&k)[5]) {
    return (uint32_t(uint8_t(k[0])) << 24) | (uint32_t(uint8_t(k[1])) << 16) |
           (uint32_t(uint8_t(k[2])) << 8) | uint32_t(uint8_t(k[3]));
}

// The batch query: the seven keywords the server asks first, each with an empty argument.
CharBuffer const& BatchQuery() {
    static CharBuffer const query = [] {
        CharBuffer out;
        for (uint32_t keyword : {Keyword("kfor"), Keyword("post"), Keyword("koky"), Keyword("scnm"),
                                 Keyword("user"), Keyword("pass"), Keyword("ctyp")})
            AppendQueryEntry(out, keyword, nullptr, 0);
        return out;
    }();
    return query;
}
constexpr std::size_t kPagePathAnswer = 3;  // scnm
constexpr std::size_t kBatchAnswers = 7;

bool SendQuery(int socket, CharBuffer const& query) {
    _OPCommandBlock const block = ServerBlock(ConnectorCommand::Query, static_cast<uint32_t>(query.Length()));
    return SendBlock(socket, &block, query.Data());
}

// The RsFP query for the page path the batch reply gave (its fourth answer), the path NUL-ended; false
// when the reply is not a batch reply.
bool SendPathQuery(int socket, _OPCommandBlock const& reply, char const* payload) {
    std::vector<std::string_view> answers;
    if (reply.command != static_cast<uint32_t>(ConnectorCommand::Query) ||
        !SplitAnswers(payload, reply.length, answers) || answers.size() < kBatchAnswers)
        return false;
    std::string path(answers[kPagePathAnswer]);
    CharBuffer query;
    AppendQueryEntry(query, Keyword("RsFP"), path.c_str(), static_cast<uint32_t>(path.size() + 1));
    return SendQuery(socket, query);
}

// The response and the end block in one write, the sending side shut down after them.
bool SendHello(int socket) {
    OutgoingBlock const blocks[] = {{ServerBlock(ConnectorCommand::Data, sizeof kResponse - 1), kResponse},
                                    {ServerBlock(ConnectorCommand::End, 0), nullptr}};
    return SendLastBlocks(socket, blocks, 2);
}

void Refuse(int socket) {
    SendProtoError(socket, 1, "Unexpected reply", 0);
    ::shutdown(socket, SHUT_RDWR);
}

int Listen(int port, bool nonBlocking) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    std::printf("Listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    return fd;
}

// The same on a local socket at `path` (what is there goes first).
int ListenAt(std::string const& path, bool nonBlocking) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return -1;
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
        ::close(fd);
        return -1;
    }
    std::printf("Listening on %s\n", path.c_str());
    std::fflush(stdout);
    return fd;
}

// One connection from accept to close, the way a connection thread of the server goes through it.
void Serve(int socket, ConnectorReader& reader) {
    reader.Reset(socket);
    _OPCommandBlock reply{};
    char* received = nullptr;
    if (SendQuery(socket, BatchQuery()) && reader.Read(&reply, &received, true)) {
        std::unique_ptr<char[]> batch(received);
        if (!SendPathQuery(socket, reply, batch.get())) {
            Refuse(socket);
        } else if (reader.Read(&reply, &received, true)) {
            std::unique_ptr<char[]> path(received);
            if (reply.command == static_cast<uint32_t>(ConnectorCommand::Query))
                SendHello(socket);
            else
                Refuse(socket);
        }
    }
    ::close(socket);
}

void RunThreads(int listener, int threads) {
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
        all.emplace_back([=] {
            ConnectorReader reader;
            for (;;) {
                int const socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (socket >= 0)
                    Serve(socket, reader);
                else if (errno != EINTR && errno != ECONNABORTED && errno != EMFILE && errno != ENFILE)
                    return;
            }
        });
    for (auto& t : all) t.join();
}

// Parked: N threads share one epoll instance holding the listener and every connection waiting for a
// reply, each one-shot, so an event wakes one thread and the thread it wakes serves the connection from
// there. A thread that accepts sends the batch query and parks the connection instead of waiting on it,
// then takes whatever is ready next; the thread the reply wakes reads it and asks the page path. With
// `parkPath` the path query's wait is parked as well (whoever its reply wakes answers it), otherwise
// that thread waits for the reply on the connection, as a connection thread waits inside its page.
struct Parked {
    int socket;
    bool askedPath = false;
};

void Park(int poll, Parked* c) {
    epoll_event ready{};
    ready.events = EPOLLIN | EPOLLONESHOT;
    ready.data.ptr = c;
    if (::epoll_ctl(poll, EPOLL_CTL_ADD, c->socket, &ready) != 0 &&
        (errno != EEXIST || ::epoll_ctl(poll, EPOLL_CTL_MOD, c->socket, &ready) != 0)) {
        ::close(c->socket);
        delete c;
    }
}

void RunParked(int listener, int threads, bool parkPath) {
    int const poll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = nullptr;  // the listener
    if (poll < 0 || ::epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event) != 0) {
        std::perror("epoll");
        return;
    }
    std::vector<std::thread> all;
    for (int i = 0; i < threads; ++i)
        all.emplace_back([=] {
            ConnectorReader reader;
            for (;;) {
                epoll_event got{};
                int const n = ::epoll_wait(poll, &got, 1, -1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return;
                auto* c = static_cast<Parked*>(got.data.ptr);
                if (!c) {
                    int const socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    epoll_event again{};
                    again.events = EPOLLIN | EPOLLONESHOT;
                    ::epoll_ctl(poll, EPOLL_CTL_MOD, listener, &again);
                    if (socket < 0) continue;
                    if (!SendQuery(socket, BatchQuery())) {
                        ::close(socket);
                        continue;
                    }
                    Park(poll, new Parked{socket});
                    continue;
                }
                reader.Reset(c->socket);
                _OPCommandBlock reply{};
                char* received = nullptr;
                if (reader.Read(&reply, &received, true)) {
                    std::unique_ptr<char[]> payload(received);
                    if (c->askedPath) {
                        if (reply.command == static_cast<uint32_t>(ConnectorCommand::Query))
                            SendHello(c->socket);
                        else
                            Refuse(c->socket);
                    } else if (!SendPathQuery(c->socket, reply, payload.get())) {
                        Refuse(c->socket);
                    } else if (parkPath) {
                        c->askedPath = true;
                        Park(poll, c);
                        continue;
                    } else if (reader.Read(&reply, &received, true)) {
                        std::unique_ptr<char[]> path(received);
                        if (reply.command == static_cast<uint32_t>(ConnectorCommand::Query))
                            SendHello(c->socket);
                        else
                            Refuse(c->socket);
                    }
                }
                ::close(c->socket);
                delete c;
            }
        });
    for (auto& t : all) t.join();
}

// A connection of the epoll loop: where it stands and the bytes of the block it is gathering.
struct Connection {
    int socket;
    bool askedPath = false;
    std::string in;
};

// Takes the whole blocks that have arrived; false when the connection is done (answered or failed).
bool Advance(Connection& c) {
    while (c.in.size() >= 20) {
        _OPCommandBlock head;
        std::memcpy(&head, c.in.data(), 20);
        EndianConversion_H(&head);
        if (head.command > kMaxConnectorCommand || head.length > kMaxServicePayload) return false;
        if (c.in.size() < 20 + std::size_t{head.length}) return true;
        char const* const payload = c.in.data() + 20;
        if (head.command == static_cast<uint32_t>(ConnectorCommand::Log)) {
            c.in.erase(0, 20 + std::size_t{head.length});
            continue;
        }
        if (c.askedPath) {
            if (head.command == static_cast<uint32_t>(ConnectorCommand::Query))
                SendHello(c.socket);
            else
                Refuse(c.socket);
            return false;
        }
        if (!SendPathQuery(c.socket, head, payload)) {
            Refuse(c.socket);
            return false;
        }
        c.askedPath = true;
        c.in.erase(0, 20 + std::size_t{head.length});
    }
    return true;
}

void RunEpoll(int listener) {
    int const poll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the listener
    if (poll < 0 || ::epoll_ctl(poll, EPOLL_CTL_ADD, listener, &event) != 0) {
        std::perror("epoll");
        return;
    }
    auto close = [](Connection* c) {
        ::close(c->socket);
        delete c;
    };
    epoll_event events[256];
    char chunk[16384];
    for (;;) {
        int const n = ::epoll_wait(poll, events, 256, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Connection*>(events[i].data.ptr);
            if (!c) {
                for (;;) {
                    int const socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (socket < 0) break;
                    auto* made = new Connection{socket, false, {}};
                    epoll_event ready{};
                    ready.events = EPOLLIN;
                    ready.data.ptr = made;
                    if (!SendQuery(socket, BatchQuery()) ||
                        ::epoll_ctl(poll, EPOLL_CTL_ADD, socket, &ready) != 0)
                        close(made);
                }
                continue;
            }
            // One receive per wake-up: what stays unread wakes the loop again.
            ssize_t const k = ::recv(c->socket, chunk, sizeof chunk, 0);
            if (k < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (k <= 0) {
                close(c);
                continue;
            }
            c->in.append(chunk, static_cast<std::size_t>(k));
            if (!Advance(*c)) close(c);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = "threads";
    int threads = 16;
    int port = 0;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string_view const a = argv[i];
        if (a.rfind("--mode=", 0) == 0)
            mode = a.substr(7);
        else if (a.rfind("--threads=", 0) == 0)
            threads = std::atoi(argv[i] + 10);
        else if (a.rfind("--listenport=", 0) == 0)
            port = std::atoi(argv[i] + 13);
        else if (a.rfind("--listenpath=", 0) == 0)
            path = a.substr(13);
        else {
            std::fprintf(stderr,
                         "usage: %s [--mode=threads|epoll|parked|parked-both] [--threads=N] [--listenport=0 "
                         "| --listenpath=PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    if ((mode != "threads" && mode != "epoll" && mode != "parked" && mode != "parked-both") || threads < 1 ||
        port < 0 || port > 65535) {
        std::fprintf(stderr, "bad option\n");
        return 2;
    }
    bool const nonBlocking = mode != "threads";
    int const listener = path.empty() ? Listen(port, nonBlocking) : ListenAt(path, nonBlocking);
    if (listener < 0) {
        std::perror("listen");
        return 1;
    }
    if (mode == "epoll")
        RunEpoll(listener);
    else if (mode == "parked" || mode == "parked-both")
        RunParked(listener, threads, mode == "parked-both");
    else
        RunThreads(listener, threads);
    return 1;
}
