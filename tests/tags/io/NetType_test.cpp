// The net type against the loopback echo peer, with more than 1,024 descriptors open, so every wait
// works on descriptors above the old select() limit.
#include "tags/io/NetType.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "compiler/support/PageSite.h"
#include "foundation/osTLSFiles.h"
#include "tags/io/ThreadRecords.h"
#include "tests/tags/support/Peers.h"
#include "value/Variant.h"

using namespace orvik;

namespace {

// Holds 1,100 descriptors open for the test's life.
class ManyDescriptors {
public:
    ManyDescriptors() {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < 1400 && limit.rlim_max >= 1400) {
            limit.rlim_cur = 1400;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int i = 0; i < 1100; ++i) {
            int const fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds.push_back(fd);
        }
    }
    ~ManyDescriptors() {
        for (int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
};

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

std::string Replace(std::string text, std::string const& what, std::string const& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Connects to the loopback port until it accepts or `done`; the socket, or -1.
int ConnectUntil(int port, std::atomic<bool> const& done) {
    while (!done) {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<unsigned short>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// What a page that listens gave, and what its client heard.
struct Listened {
    test::EvalResult page;
    std::string client;
};

class NetType : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(many.fds.size(), 1100u);
        ASSERT_TRUE(certs.ok);
        peer = std::make_unique<test::Peer>(
            test::PeerScript("echo_peer.py"),
            std::vector<std::string>{"--cert", certs.cert, "--key", certs.key, "--wrongcert", certs.wrongCert,
                                     "--wrongkey", certs.wrongKey});
        ASSERT_NE(peer->Port("tcp"), 0);
        osSetTLSFiles({"", "", certs.ca});
        test::TagSite();
    }
    void TearDown() override { osSetTLSFiles({}); }

    // The page with {TCP}, {UDP}, {TLS}, {WRONG} and {DEAD} replaced by ports; the output with the
    // page encoding of messages undone.
    std::string Page(std::string page) const {
        page = Replace(page, "{TCP}", std::to_string(peer->Port("tcp")));
        page = Replace(page, "{UDP}", std::to_string(peer->Port("udp")));
        page = Replace(page, "{TLS}", std::to_string(peer->Port("tls")));
        page = Replace(page, "{WRONG}", std::to_string(peer->Port("tlswrong")));
        return Replace(page, "{DEAD}", std::to_string(dead.Port()));
    }
    test::EvalResult Run(std::string const& page) {
        test::PageRequest request(test::TagSite());
        test::EvalResult r = request.EvaluateText(Page(page));
        r.output = Replace(Replace(r.output, "&gt;", ">"), "&amp;", "&");
        return r;
    }
    // Runs the page that binds and listens at {PORT} while a client connects there and `talk`s over
    // the socket. The port is held meanwhile, but a process that picked it free before may still bind
    // it (both sockets allow reuse) and listen first: the page's bind is then refused as in use, the
    // client is cut off from whoever it reached, and the page runs again on another port.
    Listened RunListening(std::string const& page, std::function<std::string(int fd)> const& talk) {
        Listened heard;
        for (int attempt = 0; attempt < 5; ++attempt) {
            test::HeldPort const held;
            std::atomic<bool> done{false};
            std::atomic<bool> cut{false};
            std::atomic<int> connected{-1};
            heard.client.clear();
            std::thread client([&] {
                int const fd = ConnectUntil(held.Port(), done);
                if (fd < 0) return;
                // A page may be done before its client talks (it refused and closed the connection):
                // the client talks all the same, unless it reached another listener.
                connected = fd;
                if (!cut) heard.client = talk(fd);
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::close(fd);
            });
            heard.page = Run(Replace(page, "{PORT}", std::to_string(held.Port())));
            bool const taken = heard.page.code == EADDRINUSE;
            if (taken) {
                // Either the client sees the cut before it talks, or its socket is seen here and shut.
                cut = true;
                if (int const fd = connected; fd >= 0) ::shutdown(fd, SHUT_RDWR);
            }
            done = true;
            client.join();
            if (!taken) break;
        }
        return heard;
    }

    ManyDescriptors many;
    test::TestCertificates certs;
    test::PageSiteRoot root;
    std::unique_ptr<test::Peer> peer;
    test::RefusingPort dead;
};

// A failure shown as code and message.
constexpr char const* kCaught =
    "[handle][error_currenterror: -errorcode] [error_currenterror][/handle][/protect]";

}  // namespace

TEST_F(NetType, TalksToTheEchoPeer) {
    test::EvalResult const r = Run(
        "[var: 'n' = net][$n->connect('127.0.0.1', {TCP})] [$n->write('PING\\n')] "
        "[$n->wait(5, NET_WAITREAD)] [$n->read(100)]|[$n->localAddress] [$n->remoteAddress] "
        "[$n->wait(0.2, NET_WAITREAD, NET_WAITWRITE)] [$n->setBlocking(false)][$n->read(100)->type]|"
        "[$n->read(0)->type]|[$n->setBlocking(true)][$n->write('abcdef', 2, 3)] [$n->write('\\n')] "
        "[$n->read(100)]|[$n->write(bytes('ECHO raw\\n'))] [$n->read(100)]|[$n->close][$n->localAddress]");
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.output, "0 5 1 PONG\n|127.0.0.1 127.0.0.1 2 null|null|3 1 cde\n|9 raw\n|0.0.0.0");
}

TEST_F(NetType, RefusalsAndMessages) {
    std::string const page =
        std::string("[var: 'n' = net]") + "[protect][$n->connect('127.0.0.1', {DEAD})]" + kCaught + "|" +
        "[protect][$n->connect('no-such-host.invalid', 80)]" + kCaught + "|" +
        "[protect][$n->connect('255.255.255.255', 80)]" + kCaught + "|" + "[protect][$n->connect]" + kCaught +
        "|" + "[protect][$n->write('abcdef', 2, 5)]" + kCaught + "|" + "[protect][$n->write('abc', 4)]" +
        kCaught + "|" + "[protect][$n->write('abc', 0, 4)]" + kCaught + "|" +
        "[protect][$n->writeTo('127.0.0.1', 9, 'abc', 1, 3)]" + kCaught + "|" + "[protect][$n->wait(1, 3)]" +
        kCaught + "|" + "[protect][$n->read]" + kCaught + "|" + "[protect][$n->bind]" + kCaught;
    test::EvalResult const r = Run(page);
    EXPECT_EQ(r.output,
              "111 The target address was not listening for connections or refused the connection request. |"
              "-9965 net->connect: the provided host was invalid.|"
              "-9965 net->connect: the provided host was invalid.|"
              "-9956 net->connect requires host and port parameters.|"
              "-9956 net->write: the number of bytes to send (5) was greater than the data length (4) when "
              "combined with the provided offset (2).|"
              "-9956 net->write: the offset (4) was greater than the data length (3).|"
              "-9956 net->write: the number of bytes to send (4) was greater than the data length (3).|"
              "-9956 net->writeTo: the number of bytes to send (3) was greater than the data length (2) when "
              "combined with the provided offset (1).|"
              "-9956 net->wait: invalid wait condition parameter. Valid values are NET_WAITREAD and/or "
              "NET_WAITWRITE.|"
              "-9956 net->read missing one parameter: the maximum number of bytes to read.|"
              "-9956 net->bind: missing port parameter.");
}

// A refused connect leaves no socket behind; a peer's close is 107 and closes the value's socket.
TEST_F(NetType, FailuresLeaveNoSocket) {
    Run("[var: 'w' = net][$w->localAddress]");  // whatever a first page opens for good is open before
    int const before = OpenDescriptors();
    int during = -1;
    std::thread page([&] {
        test::EvalResult const r =
            Run(std::string("[var: 'n' = net][protect][$n->connect('127.0.0.1', {DEAD})]") + kCaught +
                "[pipe_set('net-mid', 1)][var: 'go' = pipe_wait('net-go')]"
                "[var: 'c' = net][$c->connect('127.0.0.1', {TCP})] [$c->write('CLOSE\\n')] "
                "[protect][$c->read(10)]" +
                kCaught + "|[pipe_set('net-mid', 2)][var: 'go' = pipe_wait('net-go')]");
        EXPECT_EQ(
            r.output,
            "111 The target address was not listening for connections or refused the connection request. "
            "0 6 107 A receive or send was attempted on a connection-mode socket that is not connected.|");
    });
    // The page's own value goes back as the go-ahead: queued, so it is never missed.
    Variant* v = FindThreadPipe("net-mid")->Take(-1);
    during = OpenDescriptors();
    FindThreadPipe("net-go")->Put(v);
    v = FindThreadPipe("net-mid")->Take(-1);
    int const afterClose = OpenDescriptors();
    FindThreadPipe("net-go")->Put(v);
    page.join();
    EXPECT_EQ(during, before);
    EXPECT_EQ(afterClose, before);
}

TEST_F(NetType, DatagramsBindListenAndAccept) {
    Listened const r = RunListening(
        "[var: 'u' = net][$u->setType(NET_TYPEUDP)][$u->writeTo('127.0.0.1', {UDP}, 'datagram')] "
        "[$u->wait(5, NET_WAITREAD)] [var: 'p' = $u->readFrom(100)][$p->first] [$p->second]|"
        "[var: 's' = net][$s->bind({PORT})][$s->localAddress] [$s->listen]"
        "[var: 'c' = $s->accept][$c->type] [$c->read(5)] [$c->write('back')] [$c->remoteAddress]|"
        "[var: 'copy' = $c][$copy->localAddress] [$c->localAddress]",
        [](int fd) {
            ::send(fd, "hello", 5, MSG_NOSIGNAL);
            char buf[16];
            ssize_t const n = ::recv(fd, buf, sizeof buf, 0);
            return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("-");
        });
    EXPECT_EQ(r.page.rc, 0) << r.page.message;
    EXPECT_EQ(r.page.output, "8 1 datagram 127.0.0.1|0.0.0.0 net hello 4 127.0.0.1|0.0.0.0 127.0.0.1")
        << r.page.message;
    EXPECT_EQ(r.client, "back");
}

TEST_F(NetType, TLSVerifiesThePeer) {
    test::EvalResult const r =
        Run(std::string(
                "[var: 'n' = net][$n->setType(NET_TYPESSL)][$n->connect('localhost', {TLS})] "
                "[$n->write('PING\\n')] [$n->read(100)]|[var: 'i' = net][$i->setType(NET_TYPESSL)]"
                "[$i->connect('127.0.0.1', {TLS})]|"
                "[var: 'w' = net][$w->setType(NET_TYPESSL)][protect][$w->connect('localhost', {WRONG})]") +
            kCaught);
    EXPECT_EQ(r.output.substr(0, r.output.find("-9965") + 5), "0 5 PONG\n|0|-9965") << r.output;
    EXPECT_NE(r.output.find("certificate verify failed"), std::string::npos) << r.output;
    // Without the test CA the chain is not trusted.
    osSetTLSFiles({});
    test::EvalResult const untrusted = Run(
        std::string("[var: 'n' = net][$n->setType(NET_TYPESSL)][protect][$n->connect('localhost', {TLS})]") +
        kCaught);
    EXPECT_NE(untrusted.output.find("-9965"), std::string::npos) << untrusted.output;
}

TEST_F(NetType, TLSAcceptNeedsAConfiguredCertificate) {
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured);
        osSetTLSFiles(configured ? osTLSFiles{certs.cert, certs.key, certs.ca} : osTLSFiles{});
        Listened const r = RunListening(
            std::string("[var: 's' = net][$s->setType(NET_TYPESSL)][$s->bind({PORT})][$s->listen]") +
                "[protect][var: 'c' = $s->accept][$c->read(2)] [$c->write('ok')]" + kCaught,
            [&](int fd) {
                SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
                SSL_CTX_load_verify_locations(ctx, certs.ca.c_str(), nullptr);
                SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                SSL_set1_host(ssl, "localhost");
                std::string reply = "refused";
                if (SSL_connect(ssl) == 1) {
                    SSL_write(ssl, "hi", 2);
                    char buf[16];
                    int const n = SSL_read(ssl, buf, sizeof buf);
                    reply.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
                }
                SSL_free(ssl);
                SSL_CTX_free(ctx);
                return reply;
            });
        if (configured) {
            EXPECT_EQ(r.page.output, "hi 20 No error") << r.page.message;
            EXPECT_EQ(r.client, "ok");
        } else {
            EXPECT_EQ(r.page.output, "-9965 net->accept: no TLS certificate and key are configured.")
                << r.page.message;
            EXPECT_EQ(r.client, "refused");
        }
    }
}
