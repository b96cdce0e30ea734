/*
 * Runs python3 scripts as child processes, makes short-lived certificates with openssl, and picks
 * or holds loopback ports for network tests. A peer's constructor blocks until the script has
 * printed its line of ports, so the lookups afterwards read a map that no longer changes. The port
 * classes share one bind helper and differ in whether the address may be reused. Each object gives
 * back in its destructor what its constructor took, so it has to outlive the connections or files
 * a test draws from it.
 */
#include "tests/tags/support/Peers.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace orvik::test {

std::string PeerScript(char const* name) {
    return std::string(ORVIK_TEST_PEER_DIR) + "/" + name;
}

Peer::Peer(std::string const& script, std::vector<std::string> const& arguments) {
    int out[2];
    if (::pipe(out) != 0) return;
    // With -u python does not buffer its output; otherwise the line of ports could sit in the
    // child while the constructor waits for it.
    std::vector<std::string> words = {"/usr/bin/python3", "-u", script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, which must not change from here until the
    // spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&fPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) fPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Read byte by byte so that nothing past the newline is consumed. The parent's write end is
    // closed by now, so a child that dies early gives end of file instead of a hang.
    std::string line;
    char c;
    while (fPid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream words2(line);
    std::string word;
    while (words2 >> word) {
        // A line "http=4100 tls=4101" gives two entries; a word without "=" is passed over.
        auto const eq = word.find('=');
        if (eq != std::string::npos) fPorts[word.substr(0, eq)] = std::atoi(word.c_str() + eq + 1);
    }
}

Peer::~Peer() {
    if (fPid <= 0) return;
    ::kill(fPid, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie stays behind.
    int status = 0;
    ::waitpid(fPid, &status, 0);
}

int Peer::Port(std::string const& name) const {
    auto const it = fPorts.find(name);
    return it == fPorts.end() ? 0 : it->second;
}

TestCertificates::TestCertificates() {
    char pattern[] = "/tmp/orvik-certs-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder = pattern;
    ca = folder + "/ca.pem";
    cert = folder + "/cert.pem";
    key = folder + "/key.pem";
    wrongCert = folder + "/wrong.pem";
    wrongKey = folder + "/wrongkey.pem";
    std::string const d = folder;
    // The steps are joined with &&, so one failing command fails the whole chain and `ok` stays
    // false.
    std::string const script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout cakey.pem -out ca.pem -days 2 -subj "
        "/CN=OrvikTestCA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr -subj /CN=localhost "
        "2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > good.ext"
        " && openssl x509 -req -in cert.csr -CA ca.pem -CAkey cakey.pem -CAcreateserial -out cert.pem -days 2"
        " -extfile good.ext 2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout wrongkey.pem -out wrong.csr -subj /CN=wrong.example"
        " 2>/dev/null"
        " && printf 'subjectAltName=DNS:wrong.example\\n' > wrong.ext"
        " && openssl x509 -req -in wrong.csr -CA ca.pem -CAkey cakey.pem -CAcreateserial -out wrong.pem "
        "-days 2"
        " -extfile wrong.ext 2>/dev/null";
    ok = std::system(script.c_str()) == 0;
}

TestCertificates::~TestCertificates() {
    if (!folder.empty()) std::system(("rm -rf " + folder).c_str());
}

namespace {

// Binds the socket to a free loopback port, not listening: the port, or 0.
int BindLoopback(int fd) {
    // The port stays zero from the initialisation, which makes the kernel choose a free one;
    // getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        return ntohs(address.sin_port);
    return 0;
}

}  // namespace

// The members are initialised in the order of their declaration, so `fd` is open when the bind
// uses it.
RefusingPort::RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM, 0)), port(BindLoopback(fd)) {}

RefusingPort::~RefusingPort() {
    if (fd >= 0) ::close(fd);
}

int FreePort() {
    // The temporary closes its socket before the caller sees the number.
    return RefusingPort().Port();
}

HeldPort::HeldPort() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The option has to be set before the bind to count for it.
    int const on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port = BindLoopback(fd);
}

HeldPort::~HeldPort() {
    if (fd >= 0) ::close(fd);
}

}  // namespace orvik::test
