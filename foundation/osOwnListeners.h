// The server's own connector listeners, so that the outbound tags can refuse to reach them. The
// connector is trusted with a request's credentials and with the paths of the files the server reads,
// so a page that connected to the listener could answer as the connector and name any file as its page.
// The server records each listener once it is bound (a TCP listener's port, a local socket's file) and
// drops it when the listener closes; the tags ask before every connect and send, with the address they
// are about to use (resolved, never the name: a name may resolve to this machine, and differently the
// next time).
//
// Threads: any; one mutex guards the records. The machine's addresses are read (getifaddrs) at each
// check whose port is a listener's, so an address added while the server runs counts at once.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace orvik {

// Records a listener on `port` (of any address of this machine) and drops it again; counted, so two
// services of one process may record the same port.
void osAddOwnListenerPort(std::uint16_t port);
void osRemoveOwnListenerPort(std::uint16_t port);

// Whether connecting or sending to `address` would reach a recorded listener: an IPv4 or IPv6 address
// of this machine (loopback, unspecified, any interface's, their IPv4-mapped forms) at a recorded port.
// `where` then receives the address and port as text ("127.0.0.1:14550", "[::1]:14550").
bool osReachesOwnListener(sockaddr const* address, socklen_t length, std::string* where = nullptr);

// Records a local-socket listener by its file (device and inode) and drops it again.
void osAddOwnListenerSocket(dev_t device, ino_t inode);
void osRemoveOwnListenerSocket(dev_t device, ino_t inode);

// Whether `fd` (an O_PATH descriptor of the file a local socket address names, links followed) is a
// recorded listener's socket. Connecting through "/proc/self/fd/N" afterwards reaches that very file,
// so no link swapped in between the check and the connect can lead elsewhere.
bool osIsOwnListenerSocket(int fd);

}  // namespace orvik
