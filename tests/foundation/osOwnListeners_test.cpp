// The server's own listeners as the outbound tags see them: every form of an address of this machine
// at a recorded port, and nothing else.
#include "foundation/osOwnListeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace orvik;

namespace {

// Records are looked up by port, so the checks that expect no match need this port and the one
// after it to be unrecorded by anything else in the process.
constexpr std::uint16_t kPort = 47191;

sockaddr_storage Address(char const* text, std::uint16_t port, socklen_t& length) {
    sockaddr_storage out{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    return out;
}

// Only asks the question and opens no connection, so nothing has to be listening on the port.
bool Reaches(char const* text, std::uint16_t port = kPort, std::string* where = nullptr) {
    socklen_t length = 0;
    sockaddr_storage const address = Address(text, port, length);
    return osReachesOwnListener(reinterpret_cast<sockaddr const*>(&address), length, where);
}

// Every address of this machine's interfaces, as text.
std::vector<std::string> InterfaceAddresses() {
    // If the interfaces can't be read the list stays empty, and the loop over it then checks
    // nothing rather than failing.
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs const* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        void const* bytes =
            i->ifa_addr->sa_family == AF_INET
                ? static_cast<void const*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                : &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        ::inet_ntop(i->ifa_addr->sa_family, bytes, text, sizeof text);
        out.push_back(text);
    }
    ::freeifaddrs(list);
    return out;
}

// Ties one record of the port to a scope, so that it is dropped on leaving and doesn't carry over
// into the next test.
struct Recorded {
    Recorded() { osAddOwnListenerPort(kPort); }
    ~Recorded() { osRemoveOwnListenerPort(kPort); }
};

}  // namespace

TEST(osOwnListeners, EveryAddressOfThisMachineAtARecordedPort) {
    EXPECT_FALSE(Reaches("127.0.0.1"));
    Recorded const recorded;
    for (char const* local : {"127.0.0.1", "127.31.4.1", "0.0.0.0", "::1", "::", "::ffff:127.0.0.1",
                              "::ffff:127.9.9.9", "::ffff:0.0.0.0"})
        EXPECT_TRUE(Reaches(local)) << local;
    for (std::string const& mine : InterfaceAddresses()) EXPECT_TRUE(Reaches(mine.c_str())) << mine;
    // Documentation ranges are no machine's, and another port is no listener's.
    for (char const* remote : {"192.0.2.7", "2001:db8::7", "::ffff:198.51.100.1"})
        EXPECT_FALSE(Reaches(remote)) << remote;
    EXPECT_FALSE(Reaches("127.0.0.1", kPort + 1));

    std::string where;
    EXPECT_TRUE(Reaches("127.0.0.1", kPort, &where));
    EXPECT_EQ(where, "127.0.0.1:" + std::to_string(kPort));
    EXPECT_TRUE(Reaches("::1", kPort, &where));
    // The IPv6 address is bracketed to keep its colons apart from the one before the port.
    EXPECT_EQ(where, "[::1]:" + std::to_string(kPort));
}

TEST(osOwnListeners, RecordsAreCountedAndDropped) {
    {
        Recorded const first;
        { Recorded const second; }
        // The same port was recorded twice and dropped once, so one record remains until `first`
        // goes.
        EXPECT_TRUE(Reaches("127.0.0.1")) << "the first record still holds";
    }
    EXPECT_FALSE(Reaches("127.0.0.1"));
    osRemoveOwnListenerPort(kPort);  // never recorded: nothing happens
    EXPECT_FALSE(Reaches("127.0.0.1"));
}

TEST(osOwnListeners, ALocalSocketIsKnownByItsFile) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/orvik-own-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    std::string const path = std::string(folder) + "/listener.sock", link = std::string(folder) + "/link";
    int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // Binding is what creates the socket file; listen isn't needed, as only the file's identity is
    // examined.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);

    // O_PATH is needed because a socket file can't be opened for reading or writing. Without
    // O_NOFOLLOW the link is followed, so both descriptors refer to the same socket.
    int const byPath = ::open(path.c_str(), O_PATH | O_CLOEXEC),
              byLink = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    int const folderFile = ::open(folder, O_PATH | O_CLOEXEC);
    EXPECT_FALSE(osIsOwnListenerSocket(byPath));
    // The record is the device and inode pair, not a path, which is why the descriptor opened
    // through the link matches too.
    osAddOwnListenerSocket(st.st_dev, st.st_ino);
    EXPECT_TRUE(osIsOwnListenerSocket(byPath));
    EXPECT_TRUE(osIsOwnListenerSocket(byLink));
    EXPECT_FALSE(osIsOwnListenerSocket(folderFile));
    osRemoveOwnListenerSocket(st.st_dev, st.st_ino);
    EXPECT_FALSE(osIsOwnListenerSocket(byPath));

    // The folder must be emptied before rmdir can remove it, so the link and the socket file go
    // first.
    for (int fd : {byPath, byLink, folderFile, listener}) ::close(fd);
    ::unlink(link.c_str());
    ::unlink(path.c_str());
    ::rmdir(folder);
}
