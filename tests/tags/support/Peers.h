// Loopback peers for the network tests: the scripts of tests/peers/ run by Debian's python3 on
// 127.0.0.1 with ephemeral ports, and a test certificate authority made with openssl in a temporary
// folder. Never an outside host.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace orvik::test {

// A peer process: started with its arguments, it prints one line "name=port ..." when it listens;
// killed when the object goes.
class Peer {
public:
    Peer(std::string const& script, std::vector<std::string> const& arguments = {});
    ~Peer();
    Peer(Peer const&) = delete;
    Peer& operator=(Peer const&) = delete;

    // The port printed under the name; 0 when the peer did not start.
    int Port(std::string const& name) const;

private:
    pid_t fPid = -1;
    std::map<std::string, int> fPorts;
};

// A CA, a certificate for "localhost" and 127.0.0.1 signed by it, and one for "wrong.example".
struct TestCertificates {
    TestCertificates();
    ~TestCertificates();
    std::string folder;
    std::string ca, cert, key, wrongCert, wrongKey;
    bool ok = false;
};

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreePort();

// A port on 127.0.0.1 that refuses connections for as long as the object lives: it stays bound without
// listening, so no test running beside it can take the port over and answer instead.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(RefusingPort const&) = delete;
    RefusingPort& operator=(RefusingPort const&) = delete;
    int Port() const { return port; }

private:
    int fd = -1;
    int port = 0;
};

// A loopback port held bound, not listening, with SO_REUSEADDR while it lives: no other process's
// connection, free-port pick or plain bind takes it meanwhile, and a page's net->bind (which sets the
// same option) still binds and listens there. A process that picked the port free before and binds it
// with that option too still can, and listen there first. A port only picked free could be taken
// before the page bound it.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(HeldPort const&) = delete;
    HeldPort& operator=(HeldPort const&) = delete;
    int Port() const { return port; }

private:
    int fd = -1;
    int port = 0;
};

// The folder of the peer scripts.
std::string PeerScript(char const* name);

}  // namespace orvik::test
