/*
 * Opens client connections under a page-chosen name, sends texts over them, collects the answers
 * and closes them again. Opening stores the descriptor twice: in a closer object of the root
 * session, which owns it, and as hexadecimal text in a page variable, which marks the name as
 * taken. Sending and closing go through one lookup that accepts a connection only when both agree.
 * Sockets are non-blocking, so each transfer waits in poll with a time-out. When the peer closes
 * during a send, the closer holds -1 and the variable stays until the name is closed.
 */
#include "tags/io/TCPTags.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "capi/orvik_internal.h"
#include "foundation/osError.h"
#include "foundation/osOwnListeners.h"
#include "runtime/PrivateVar.h"
#include "runtime/SessionInfo.h"
#include "tags/io/IOModule.h"

namespace orvik {

namespace {

constexpr char const* kHandleSuffix = "__TCP_ConnHandle";
// Has the same value as kNoConnection; the two are told apart only by the message set with them.
constexpr int kConnectTimedOut = -1;
constexpr int kUnknownHost = 103;
constexpr int kNoSocket = 1;
constexpr int kNoConnection = -1;
constexpr int kOwnListener = kErrNoPermission;

// Closes the connection's descriptor when the root session ends, unless it was closed before.
class TCPCloserVar : public PrivateVar {
public:
    explicit TCPCloserVar(int fd) : fFD(fd) {}
    ~TCPCloserVar() override {
        if (fFD != -1) ::close(fFD);
    }
    // The open descriptor, or -1 once closed. Code that closes it must store -1 as well, because
    // the system may reuse the number and the destructor would then close somebody else's file.
    int fFD;
};

// Opening and looking up both go through here, so a connection opened in a nested session is found
// from the outer one. A session without a root stands in for it; null means that the token has no
// session.
SessionInfo* RootOf(void* token) {
    SessionInfo* session = nullptr;
    if (orvik_getSessionInfo(token, &session) != 0 || !session) return nullptr;
    SessionInfo* root = SessionInfo::GetRootSession(session);
    return root ? root : session;
}

// The value of a keyword parameter; false when it is not given.
bool Keyword(void* token, char const* name, std::string& out) {
    // A keyword given without data yields true and an empty text, which lets the caller tell
    // "-host" left empty from "-host" left out. The copy goes by size, so zero bytes in a stop
    // text survive.
    orvik_value_t record{};
    if (orvik_findTagParam(token, name, &record) != 0) return false;
    out.assign(record.data ? record.data : "", record.data ? record.dataSize : 0);
    return true;
}

// Returns the code it was given, so a tag can report and leave in one statement. With `setCode`
// false only the message is set and the code goes back as the return value alone.
int Refuse(void* token, char const* message, int code, bool setCode) {
    orvik_setResultMessage(token, message);
    if (setCode) orvik_setResultCode(token, code);
    return code;
}

// Text without leading digits gives the fallback, which is not clamped itself; anything else is
// cut to the range. For a port with range 0 to 65535, "8080x" gives 8080, "abc" gives 80 and
// "70000" gives 65535. Digits beyond the range of long saturate in strtol and end at the limit
// too.
long Number(std::string const& text, long fallback, long low, long high) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    long const n = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str()) return fallback;
    return n < low ? low : n > high ? high : n;
}

int Poll(int fd, short events, long seconds, short* revents) {
    pollfd p{fd, events, 0};
    // poll takes an int of milliseconds. 2147483 seconds is the largest count whose thousandfold
    // still fits (2147483000), so anything above becomes the int maximum. Zero or less only asks
    // for the present state.
    long const millis = seconds <= 0 ? 0 : (seconds > 2147483 ? 2147483647L : seconds * 1000);
    int rc;
    do {
        // A signal arriving during the wait is no result, so the wait is started again.
        rc = ::poll(&p, 1, static_cast<int>(millis));
    } while (rc < 0 && errno == EINTR);
    *revents = p.revents;
    return rc;
}

// `ownListener` receives the address when it is the server's own connector listener (kOwnListener).
int Connect(std::string const& host, unsigned short port, long timeout, int* out, std::string& ownListener) {
    addrinfo hints{};
    // Only IPv4 addresses are asked for, and only the first one found is tried.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return kUnknownHost;
    // Copied out because the list it points into is freed on the next line.
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    // The lookup was made without a service, so the port has to be filled in before the listener
    // check and the connect use the address.
    address.sin_port = htons(port);
    // Decided on the resolved address and before a socket exists, so another host name for the
    // same listener is refused as well and there is nothing to close.
    if (osReachesOwnListener(reinterpret_cast<sockaddr*>(&address), sizeof address, &ownListener))
        return kOwnListener;
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSocket;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // On a non-blocking socket connect normally fails with EINPROGRESS, and the outcome is read
    // from SO_ERROR once the socket turns writable. Every other ending, a refused connection
    // included, closes the descriptor and shares the time-out code.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        short revents = 0;
        int err = 0;
        socklen_t length = sizeof err;
        if (errno != EINPROGRESS || Poll(fd, POLLOUT, timeout, &revents) <= 0 ||
            (revents & (POLLERR | POLLHUP)) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0 ||
            err != 0) {
            ::close(fd);
            return kConnectTimedOut;
        }
    }
    *out = fd;
    return 0;
}

// The connection of the name: the closer's descriptor when the page variable names that very one.
TCPCloserVar* FindConnection(void* token, std::string const& variable) {
    orvik_value_t record{};
    if (orvik_getVariable(token, variable.c_str(), 0, &record) != 0) return nullptr;
    // The closer lives in the root session and stays owned by it; callers may change its
    // descriptor but must not delete it.
    SessionInfo* root = RootOf(token);
    auto* closer = root ? dynamic_cast<TCPCloserVar*>(root->GetPrivateVar(variable.c_str(), false)) : nullptr;
    if (!closer || closer->fFD == -1) return nullptr;
    std::string const shown(record.data ? record.data : "", record.data ? record.dataSize : 0);
    char* end = nullptr;
    // The variable holds what tcp_open printed with "%X": descriptor 26 is shown as "1A" and read
    // back as 26. Empty text, trailing characters or another number means no connection.
    unsigned long const fd = std::strtoul(shown.c_str(), &end, 16);
    if (shown.empty() || *end != '\0' || fd != static_cast<unsigned long>(closer->fFD)) return nullptr;
    return closer;
}

int TCPOpen(void* token, int action) {
    if (action != 1) return 0;
    std::string host, port, timeout, name;
    if (!Keyword(token, "-host", host))
        return Refuse(token, "TCP_Open: The TCP_Open tag requires you to specify a '-host' parameter",
                      ORVIK_ERR_INVALID_PARAM, true);
    if (host.empty()) return Refuse(token, "The -host parameter was empty.", ORVIK_ERR_INVALID_PARAM, true);
    Keyword(token, "-port", port);
    Keyword(token, "-timeout", timeout);
    if (!Keyword(token, "-name", name))
        return Refuse(token, "TCP_Open: The TCP_Open tag requires you to specify a '-name' parameter",
                      ORVIK_ERR_INVALID_PARAM, true);
    std::string const variable = name + kHandleSuffix;
    char text[1024];
    int count = 0;
    // Success here means that the variable exists. The name stays taken until tcp_close removes
    // the variable, even if the peer has closed the connection meanwhile.
    if (orvik_getVariableCount(token, variable.c_str(), &count) == 0) {
        std::snprintf(text, sizeof text,
                      "TCP_Open: Attempted to open a second connection with the same name '%s'",
                      name.c_str());
        return Refuse(token, text, ORVIK_ERR_INVALID_PARAM, true);
    }
    int fd = -1;
    std::string ownListener;
    // The clamp to 65535 makes the cast to unsigned short lossless. Defaults are port 80 and 60
    // seconds.
    int const rc = Connect(host, static_cast<unsigned short>(Number(port, 80, 0, 65535)),
                           Number(timeout, 60, 0, 2147483), &fd, ownListener);
    if (rc == kOwnListener) {
        orvik_setResultCode(token, rc);
        return RefuseOwnListener(token, "TCP_Open", ownListener);
    }
    if (rc != 0) {
        if (rc == kConnectTimedOut)
            std::snprintf(text, sizeof text, "TCP_Open: Timed out connecting to '%s'", host.c_str());
        else if (rc == kUnknownHost)
            std::snprintf(text, sizeof text, "TCP_Open: Couldn't connect to '%s' -- unknown host",
                          host.c_str());
        else
            std::snprintf(text, sizeof text, "TCP_Open: Unknown error");
        return Refuse(token, text, rc, true);
    }
    SessionInfo* root = RootOf(token);
    // No closer can be stored without a session, so the descriptor must be closed here or nobody
    // would close it.
    if (!root) {
        ::close(fd);
        return Refuse(token, "TCP_Open: Unknown error", kNoSocket, true);
    }
    // From here on the closer owns the descriptor. The variable is written afterwards, and both
    // are needed before FindConnection accepts the name.
    root->AddPrivateVar(variable.c_str(), new TCPCloserVar(fd));
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(fd));
    orvik_setVariable(token, variable.c_str(), text, 0);
    orvik_setResultCode(token, 0);
    return 0;
}

// kClosed is the peer's orderly end and is kept apart from kError: the sender closes its own side
// then but still reports success.
enum class Step { kDone, kClosed, kError };

// Sends every byte, waiting for room within the read time-out.
Step SendAll(int fd, std::string_view data, long timeout) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a vanished peer show up as an error code; without it SIGPIPE could
        // end the whole process.
        ssize_t const n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // send may take only part: of 10 bytes with 4 accepted, the remaining 6 go into the
            // next round.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short revents = 0;
            // The time-out applies to each wait, not to the whole text. Unlike in ReadAnswer,
            // running out of time is an error here, since part of the text is unsent.
            if (Poll(fd, POLLOUT, timeout, &revents) <= 0 || (revents & (POLLERR | POLLHUP | POLLNVAL)))
                return Step::kError;
            continue;
        }
        return Step::kError;
    }
    return Step::kDone;
}

// Reads the answer to one text until the stop text has come in this answer, the peer closes, or no
// byte comes within the time-out. Bytes after the stop text stay in the socket for the next send.
Step ReadAnswer(int fd, std::string const& stop, long timeout, std::string& answer) {
    // `answer` gathers the answers to all texts of the call. This mark keeps the stop text from
    // matching across the border to an earlier answer.
    std::size_t const start = answer.size();
    char buffer[4096];
    for (;;) {
        short revents = 0;
        int const ready = Poll(fd, POLLIN, timeout, &revents);
        // Silence for the whole time-out ends the answer normally. With an empty stop text, only
        // this, a close or an error ends the loop.
        if (ready == 0) return Step::kDone;
        // POLLHUP is not treated as an error because unread bytes may still be waiting; once they
        // are read, recv returns 0 and the close is noticed.
        if (ready < 0 || (revents & (POLLERR | POLLNVAL))) return Step::kError;
        // The bytes are only peeked at first, so that those after the stop text can be left in the
        // socket.
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
        if (n == 0) return Step::kClosed;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return Step::kError;
        }
        std::size_t take = static_cast<std::size_t>(n);
        bool found = false;
        if (!stop.empty()) {
            // Only the new bytes and the stop text's length before them are searched.
            std::size_t const back = std::min(answer.size() - start, stop.size() - 1);
            // Catches a stop text split over two reads. With stop "END", "abcEN" already read and
            // "Dxyz" waiting, `back` is 2, the window is "ENDxyz", the match is at 0 and `take`
            // becomes 0 + 3 - 2 = 1, just the "D".
            std::string window = answer.substr(answer.size() - back);
            window.append(buffer, take);
            std::size_t const at = window.find(stop);
            if (at != std::string::npos) {
                take = at + stop.size() - back;
                found = true;
            }
        }
        ssize_t const got = ::recv(fd, buffer, take, 0);
        if (got <= 0) return got == 0 ? Step::kClosed : Step::kError;
        answer.append(buffer, static_cast<std::size_t>(got));
        // If fewer bytes came than asked for, the stop text is not complete in `answer` yet, and
        // the next round finds it again.
        if (found && static_cast<std::size_t>(got) == take) return Step::kDone;
    }
}

int TCPSend(void* token, int action) {
    if (action != 1) return 0;
    std::string name, timeout, stop, dontWait;
    if (!Keyword(token, "-name", name))
        return Refuse(token, "TCP_Send: The TCP_Send tag requires you to specify a 'name' parameter",
                      ORVIK_ERR_INVALID_PARAM, true);
    TCPCloserVar* connection = FindConnection(token, name + kHandleSuffix);
    if (!connection)
        return Refuse(token,
                      "TCP_Send: No open TCP/IP socket.  Make sure you call [TCP_Open] successfully first.",
                      kNoConnection, true);
    Keyword(token, "-timeout", timeout);
    Keyword(token, "-stopafter", stop);
    // Only the exact text "true" turns waiting off; the comparison respects case.
    bool const noAnswer = Keyword(token, "-dontwait", dontWait) && dontWait == "true";
    long const readTimeout = Number(timeout, 60, 0, 2147483);
    int count = 0;
    orvik_getTagParamCount(token, &count);
    std::string answer;
    int code = 0;
    for (int i = 0; i < count && code == 0; ++i) {
        Variant* param = nullptr;
        if (orvik_getTagParam2(token, static_cast<unsigned>(i), &param) != 0 || !param ||
            orvik_typeIsA(token, param, ORVIK_TYPE_PAIR) == 0)
            continue;
        orvik_value_t record{};
        if (orvik_getTagParam(token, static_cast<unsigned>(i), &record) != 0) continue;
        // The text sent is the record's name, taken by its size, so zero bytes inside it are sent
        // too.
        std::string_view const text(record.name ? record.name : "", record.name ? record.nameSize : 0);
        Step step = SendAll(connection->fFD, text, readTimeout);
        if (step == Step::kDone && !noAnswer) step = ReadAnswer(connection->fFD, stop, readTimeout, answer);
        // The remaining texts are dropped, yet what was collected is still returned with result
        // code 0. The closer stays with -1, which makes later sends fail and lets tcp_close free
        // the name.
        if (step == Step::kClosed) {
            ::close(connection->fFD);
            connection->fFD = -1;
            break;
        }
        if (step == Step::kError) code = kErrNetwork;
    }
    // Set before the error check, so a failing call still hands over the answers received up to
    // then.
    orvik_returnTagValueString(token, answer.data(), static_cast<int>(answer.size()));
    if (code != 0) return Refuse(token, "An error occurred during send or receive.", code, true);
    orvik_setResultCode(token, 0);
    return 0;
}

int TCPClose(void* token, int action) {
    if (action != 1) return 0;
    std::string name;
    if (!Keyword(token, "-name", name))
        return Refuse(token, "TCP_Close: The TCP_Close tag requires you to specify a 'name' parameter",
                      ORVIK_ERR_INVALID_PARAM, false);
    std::string const variable = name + kHandleSuffix;
    TCPCloserVar* connection = FindConnection(token, variable);
    if (!connection) {
        // The peer closed it during a send: the name is freed, nothing is closed again.
        SessionInfo* root = RootOf(token);
        auto* closed =
            root ? dynamic_cast<TCPCloserVar*>(root->GetPrivateVar(variable.c_str(), false)) : nullptr;
        int count = 0;
        // A closer at -1 alone is not enough: it also stays behind after a normal tcp_close. The
        // variable still being there shows that the name has not been freed yet.
        if (closed && closed->fFD == -1 && orvik_getVariableCount(token, variable.c_str(), &count) == 0) {
            orvik_removeVariable(token, variable.c_str(), 0);
            return 0;
        }
    }
    if (!connection)
        return Refuse(token,
                      "TCP_Close: No open TCP/IP socket.  Make sure you call [TCP_Open] successfully first.",
                      kNoConnection, true);
    ::close(connection->fFD);
    connection->fFD = -1;
    // Frees the name for another tcp_open; the emptied closer remains in the root session.
    orvik_removeVariable(token, variable.c_str(), 0);
    return 0;
}

}  // namespace

void TCPTagsCAPI_Register(TagRegistry*) {
    orvik_registerTagModule("TCP", "tcp_send", &TCPSend, 0x2, "");
    orvik_registerTagModule("TCP", "tcp_open", &TCPOpen, 0x2, "");
    orvik_registerTagModule("TCP", "tcp_close", &TCPClose, 0x2, "");
}

}  // namespace orvik
