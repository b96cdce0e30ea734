#include "foundation/osOwnListeners.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace orvik {

namespace {

std::mutex gListenersLock;
std::atomic<unsigned> gRecorded{0};  // ports recorded, so that a process without a listener asks nothing

// Recorded ports and how often each was recorded; guarded by gListenersLock.
std::map<std::uint16_t, unsigned>& Ports() {
    static auto* ports = new std::map<std::uint16_t, unsigned>;
    return *ports;
}

// Recorded local sockets' files, device and inode; guarded by gListenersLock.
std::vector<std::pair<dev_t, ino_t>>& Sockets() {
    static auto* sockets = new std::vector<std::pair<dev_t, ino_t>>;
    return *sockets;
}

bool Recorded(std::uint16_t port) {
    if (gRecorded.load() == 0) return false;
    std::lock_guard<std::mutex> hold(gListenersLock);
    return Ports().count(port) != 0;
}

// Whether an interface of this machine has the address (`size` bytes of `family`). When the list
// cannot be read the address counts as this machine's: a refused connection beats a reached listener.
bool InterfaceHas(int family, void const* address, std::size_t size) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return true;
    bool found = false;
    for (ifaddrs const* i = list; i && !found; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
        void const* mine =
            family == AF_INET
                ? static_cast<void const*>(&reinterpret_cast<sockaddr_in const*>(i->ifa_addr)->sin_addr)
                : &reinterpret_cast<sockaddr_in6 const*>(i->ifa_addr)->sin6_addr;
        found = std::memcmp(mine, address, size) == 0;
    }
    ::freeifaddrs(list);
    return found;
}

// Every address of 127.0.0.0/8 is the loopback's; an address of 0.0.0.0/8 (0.0.0.0 itself is
// "this host") is never a remote peer's either.
bool ThisMachineV4(in_addr address) {
    std::uint32_t const top = ntohl(address.s_addr) >> 24;
    return top == 127 || top == 0 || InterfaceHas(AF_INET, &address, sizeof address);
}

bool ThisMachineV6(in6_addr const& address) {
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        in_addr v4{};
        std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
        return ThisMachineV4(v4);
    }
    return IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address) ||
           InterfaceHas(AF_INET6, &address, sizeof address);
}

}  // namespace

void osAddOwnListenerPort(std::uint16_t port) {
    std::lock_guard<std::mutex> hold(gListenersLock);
    ++Ports()[port];
    gRecorded.fetch_add(1);
}

void osRemoveOwnListenerPort(std::uint16_t port) {
    std::lock_guard<std::mutex> hold(gListenersLock);
    auto const at = Ports().find(port);
    if (at == Ports().end()) return;
    if (--at->second == 0) Ports().erase(at);
    gRecorded.fetch_sub(1);
}

bool osReachesOwnListener(sockaddr const* address, socklen_t length, std::string* where) {
    if (!address) return false;
    char text[INET6_ADDRSTRLEN] = "";
    std::uint16_t port = 0;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        auto const* v4 = reinterpret_cast<sockaddr_in const*>(address);
        port = ntohs(v4->sin_port);
        if (!Recorded(port) || !ThisMachineV4(v4->sin_addr)) return false;
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        if (where) *where = std::string(text) + ":" + std::to_string(port);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        auto const* v6 = reinterpret_cast<sockaddr_in6 const*>(address);
        port = ntohs(v6->sin6_port);
        if (!Recorded(port) || !ThisMachineV6(v6->sin6_addr)) return false;
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        if (where) *where = "[" + std::string(text) + "]:" + std::to_string(port);
        return true;
    }
    return false;
}

void osAddOwnListenerSocket(dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> hold(gListenersLock);
    Sockets().push_back({device, inode});
}

void osRemoveOwnListenerSocket(dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> hold(gListenersLock);
    auto& sockets = Sockets();
    for (auto at = sockets.begin(); at != sockets.end(); ++at) {
        if (at->first != device || at->second != inode) continue;
        sockets.erase(at);
        return;
    }
}

bool osIsOwnListenerSocket(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    std::lock_guard<std::mutex> hold(gListenersLock);
    for (auto const& [device, inode] : Sockets())
        if (device == st.st_dev && inode == st.st_ino) return true;
    return false;
}

}  // namespace orvik
