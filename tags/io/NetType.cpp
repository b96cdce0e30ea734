/*
 * Gives page scripts a socket value whose members run on one NetPriv record per value, stored as a
 * private native member. Members reach that record through RecordOf, which creates it when absent,
 * and then call GetSocket, which opens a TCP socket unless setType or an earlier call already
 * opened one. Plain and TLS traffic share the same paths: a non-null ssl field switches NetRecv,
 * NetSend and Handshake over to OpenSSL. Failures travel as return codes with a result message,
 * and CloseSequence brings a record back to the unconnected state.
 */
#include "tags/io/NetType.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capi/NativeRecords.h"
#include "capi/orvik.h"
#include "foundation/osError.h"
#include "foundation/osOwnListeners.h"
#include "foundation/osTLSFiles.h"
#include "runtime/OPExecState.h"
#include "tags/io/IOModule.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The plain type numbers are handed to socket() unchanged, where on Linux 1 is SOCK_STREAM and 2
// is SOCK_DGRAM. The two TLS numbers are no socket kinds, so GetSocket has to map them first.
constexpr int kTypeTCP = 1;
constexpr int kTypeUDP = 2;
constexpr int kTypeTLS = 1024;
constexpr int kTypeTLSUDP = 1025;
// Used in both directions: scripts pass these to wait as conditions, and wait returns the same
// number for the condition that was met.
constexpr int kWaitRead = 1;
constexpr int kWaitWrite = 2;
constexpr int kTLSWaitMillis = 5000;
// One read allocates at most this much, whatever maximum the page asks for.
constexpr int kMaxReadSize = 16 * 1024 * 1024;

// The state behind one net value. An fd of -1 means unconnected, and then ctx and ssl are null
// too, because CloseSequence looks at fd alone to decide whether there is anything to release. The
// record owns all three handles, so moving them to another record must reset them here.
struct NetPriv {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int pending = 0;  // a non-blocking TLS connect whose handshake is still to be completed
    // A value accept made and nothing used yet: its first assignment (to a variable) takes the socket
    // over, where a copy of a net value starts unconnected.
    bool handOver = false;
};

// Releases the handles and leaves the record reusable. A null record or one without a socket is
// accepted, so callers need no test of their own and a second call does nothing.
void CloseSequence(NetPriv* p) {
    if (!p || p->fd == -1) return;
    if (p->ssl) {
        // Has to run while the descriptor is still open, since it sends the TLS close notice. It
        // is called once, without waiting for the peer's answer.
        SSL_shutdown(p->ssl);
        SSL_free(p->ssl);
    }
    // SSL_set_fd does not hand the descriptor over to OpenSSL, so freeing the SSL objects leaves
    // it open and it needs its own close().
    if (p->ctx) SSL_CTX_free(p->ctx);
    ::close(p->fd);
    p->ssl = nullptr;
    p->ctx = nullptr;
    p->fd = -1;
}

// Passed to SetNativeMember as the release function of the record. NetPriv has no destructor, so
// the handles must be closed before the delete or they would leak.
void FreeNetPriv(void* record) {
    auto* p = static_cast<NetPriv*>(record);
    CloseSequence(p);
    delete p;
}

// The string is allocated once and never deleted, so the name remains valid even for values
// released while the process shuts down.
icu::UnicodeString const& PrivateName() {
    static icu::UnicodeString const* name = new icu::UnicodeString(u"_private_");
    return *name;
}

OPExecState* StateOf(void* token) {
    return static_cast<OPExecState*>(token);
}

// Gives null when the call has no self value. Find and MakeRecord both accept null, so the chain
// RecordOf(token, Self(token)) ends in a null record instead of a crash, and members must allow
// for that.
Variant* Self(void* token) {
    Variant* self = nullptr;
    return orvik_getTagSelf(token, &self) == 0 ? self : nullptr;
}

// Looks up without creating anything and without touching handOver. OnAssign and Close depend on
// this; the other members go through RecordOf.
NetPriv* Find(Variant* value) {
    return value ? static_cast<NetPriv*>(FindNativeMember(value, PrivateName(), true, NativeKind::kNetSocket))
                 : nullptr;
}

// A fresh record for the value, replacing (and closing) any it had.
NetPriv* MakeRecord(void* token, Variant* value) {
    if (!value) return nullptr;
    auto* p = new NetPriv;
    // Once this succeeds the record belongs to the native member and FreeNetPriv deletes it. On
    // failure ownership stays here, hence the delete below.
    if (SetNativeMember(StateOf(token), value, PrivateName(), true, NativeKind::kNetSocket, p,
                        &FreeNetPriv) != 0) {
        delete p;
        return nullptr;
    }
    return p;
}

// The record a member works on; using a value ends its hand-over.
NetPriv* RecordOf(void* token, Variant* value) {
    // The order matters for a new value from accept: as soon as a member works on it, its socket
    // is its own, and a later assignment produces an unconnected copy instead of moving the
    // socket.
    NetPriv* p = Find(value);
    if (!p) p = MakeRecord(token, value);
    if (p) p->handOver = false;
    return p;
}

// A failing call leaves the count at 0, so callers see it as a call without parameters.
int ParamCount(void* token) {
    int count = 0;
    orvik_getTagParamCount(token, &count);
    return count;
}

// When the parameter is absent, out is not written, so callers put their default in it beforehand
// and may ignore the result, as SetType does with TCP.
bool IntParam(void* token, int index, std::int64_t& out) {
    Variant* v = nullptr;
    return ParamCount(token) > index && orvik_getTagParam2(token, static_cast<unsigned>(index), &v) == 0 &&
           v && orvik_typeGetInteger(token, v, &out) == 0;
}

// The text (or a bytes value's raw bytes) of a parameter.
bool TextParam(void* token, int index, std::string& out) {
    if (ParamCount(token) <= index) return false;
    orvik_value_t record{};
    if (orvik_getTagParam(token, static_cast<unsigned>(index), &record) != 0) return false;
    // The explicit size keeps zero bytes inside the data, which a plain C string assignment would
    // cut off. A null pointer becomes an empty text and still counts as a parameter that is
    // present.
    out.assign(record.name ? record.name : "", record.name ? record.nameSize : 0);
    return true;
}

// Returns the code it was given so that a member can set the message and leave in one statement.
int Fail(void* token, char const* message, int code) {
    orvik_setResultMessage(token, message);
    return code;
}

// Waits for the descriptor; the poll result (0 on time-out). -1 waits without limit.
int WaitFor(int fd, bool read, bool write, int millis, short* revents = nullptr) {
    pollfd p{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    int rc;
    // A signal may interrupt poll() before anything happened, so EINTR starts it again. Each
    // restart uses the full time: with 5000 ms and a signal after 3000 ms, the wait can last 8000
    // ms.
    do {
        rc = ::poll(&p, 1, millis);
    } while (rc < 0 && errno == EINTR);
    if (revents) *revents = p.revents;
    return rc;
}

// One kind of context serves clients and servers, because TLS_method fixes neither role;
// SSL_set_connect_state or SSL_set_accept_state decides later. Auto-retry lets SSL_read on a
// blocking socket carry on past records that hold no page data. The caller owns the result, which
// may be null.
SSL_CTX* NewContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    return ctx;
}

// Reports the oldest entry of the thread's OpenSSL error queue and empties the rest, so that
// nothing left over is blamed on a later call. The queue can be empty after a failure, for
// instance when the peer just drops the connection, and then the general text is used.
std::string TLSErrorText() {
    unsigned long const e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "The TLS handshake failed.";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The socket of the record, made (of `type`) when it has none.
int GetSocket(void* token, NetPriv* p, int type) {
    if (!p) return -1;
    if (p->fd != -1) return p->fd;
    if (type == kTypeTLS || type == kTypeTLSUDP) {
        p->ctx = NewContext();
        p->ssl = p->ctx ? SSL_new(p->ctx) : nullptr;
    }
    int const kind = (type == kTypeTLS) ? SOCK_STREAM : (type == kTypeTLSUDP) ? SOCK_DGRAM : type;
    int const fd = ::socket(AF_INET, kind, 0);
    if (fd < 0) {
        // errno is saved before the OpenSSL calls can change it. The objects are freed by hand
        // because CloseSequence would return at once while fd is still -1.
        int const err = errno;
        if (p->ssl) SSL_free(p->ssl);
        if (p->ctx) SSL_CTX_free(p->ctx);
        p->ssl = nullptr;
        p->ctx = nullptr;
        SetResultMessage(token, err);
        return -1;
    }
    p->fd = fd;
    if (p->ssl) SSL_set_fd(p->ssl, fd);
    return fd;
}

// The host as an IPv4 address; the broadcast address is refused like a name that does not resolve.
bool MakeAddress(sockaddr_in* address, char const* host, unsigned short port) {
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    if (!host || !*host) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    // The address is copied out here because the list it sits in is freed on the next line.
    address->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return address->sin_addr.s_addr != INADDR_BROADCAST;
}

// Completes a TLS handshake (client or server), waiting for readiness up to 5 seconds at a time.
int Handshake(void* token, NetPriv* p, bool server) {
    if (!p->ssl) return 0;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an old entry would turn a
        // simple request to wait into a failure.
        ERR_clear_error();
        int const rc = server ? SSL_accept(p->ssl) : SSL_connect(p->ssl);
        if (rc == 1) return 0;
        int const reason = SSL_get_error(p->ssl, rc);
        if (rc < 0 && (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)) {
            int const ready =
                WaitFor(p->fd, reason == SSL_ERROR_WANT_READ, reason == SSL_ERROR_WANT_WRITE, kTLSWaitMillis);
            if (ready == 0)
                return Fail(token,
                            server ? "Accept timed out during SSL handshake."
                                   : "Connection timed out during SSL handshake.",
                            kErrNetwork);
            if (ready < 0) return SetResultMessage(token, errno);
            continue;
        }
        // Reached for a refused certificate, a protocol error or a peer that closed the
        // connection. The socket is left open; closing it is up to the caller or the release of
        // the record.
        return Fail(token, TLSErrorText().c_str(), kErrNetwork);
    }
}

// Finishes a client handshake, either right after connect or on the first read or write of a
// pending connection. Repeating it is harmless, since SSL_connect returns 1 at once when the
// handshake is already done.
int TrySSLConnection(void* token, NetPriv* p) {
    return Handshake(token, p, false);
}

// The client checks the chain against the system's trusted certificates and the configured file,
// and the name (or address) it connected to.
void VerifyPeer(NetPriv* p, char const* host) {
    if (!p->ssl || !p->ctx) return;
    SSL_CTX_set_default_verify_paths(p->ctx);
    std::string const ca = osGetTLSFiles().caFile;
    if (!ca.empty()) SSL_CTX_load_verify_locations(p->ctx, ca.c_str(), nullptr);
    SSL_set_verify(p->ssl, SSL_VERIFY_PEER, nullptr);
    in_addr ip{};
    if (::inet_pton(AF_INET, host, &ip) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(p->ssl), host);
    } else {
        SSL_set1_host(p->ssl, host);
        SSL_set_tlsext_host_name(p->ssl, host);
    }
}

// One read or write, plain or through TLS; `tlsError` receives SSL_get_error of a TLS call.
int NetRecv(NetPriv* p, char* buffer, int size, int* tlsError, sockaddr_in* from = nullptr) {
    // The plain path makes one system call and leaves the reason for a failure in errno; tlsError
    // is written only on the TLS path below.
    if (!p->ssl) {
        if (from) {
            socklen_t length = sizeof *from;
            return static_cast<int>(::recvfrom(p->fd, buffer, static_cast<std::size_t>(size), 0,
                                               reinterpret_cast<sockaddr*>(from), &length));
        }
        return static_cast<int>(::recv(p->fd, buffer, static_cast<std::size_t>(size), 0));
    }
    for (;;) {
        ERR_clear_error();
        int const rc = SSL_read(p->ssl, buffer, size);
        int const reason = SSL_get_error(p->ssl, rc);
        *tlsError = reason;
        // TLS may need to write in order to read and the reverse, so the wait follows the reason
        // and not the direction of the call. If nothing arrives within 5 seconds, the result stays
        // negative with a WANT reason, which ReadFailure turns into EAGAIN.
        if (rc < 0 && (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) &&
            WaitFor(p->fd, reason == SSL_ERROR_WANT_READ, reason == SSL_ERROR_WANT_WRITE, kTLSWaitMillis) > 0)
            continue;
        return rc;
    }
}

int NetSend(NetPriv* p, char const* data, int length, int* tlsError) {
    // MSG_NOSIGNAL makes a closed connection show up as EPIPE; without it the process would
    // receive SIGPIPE. Fewer bytes than asked for may be sent, and the caller gets the real
    // number.
    if (!p->ssl) return static_cast<int>(::send(p->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL));
    for (;;) {
        ERR_clear_error();
        // A retry passes the same pointer and length, as OpenSSL demands after a WANT result.
        int const rc = SSL_write(p->ssl, data, length);
        int const reason = SSL_get_error(p->ssl, rc);
        *tlsError = reason;
        if (rc < 0 && (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) &&
            WaitFor(p->fd, reason == SSL_ERROR_WANT_READ, reason == SSL_ERROR_WANT_WRITE, kTLSWaitMillis) > 0)
            continue;
        return rc;
    }
}

std::string Dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// ---- Members

int OnCreate(void* token, int) {
    // A record that is already there is kept, because MakeRecord would replace it and close its
    // socket.
    Variant* self = Self(token);
    if (!Find(self)) MakeRecord(token, self);
    return 0;
}

int OnDestroy(void* token, int) {
    Variant* self = Self(token);
    if (!self) return 0;
    Variant* member = self->GetReferenceDeep()->FindDataMemberShallow(PrivateName());
    // The flag tells that the integer holds the id of a native record; without it the number must
    // not be released. Setting it to 0 afterwards keeps the member from naming a record that is
    // gone.
    if (member && (member->flags.load() & kVarNativeRecord)) {
        NativeRecordRelease(member->value.integer, member);  // runs the close sequence
        member->value.integer = 0;
    }
    return 0;
}

// A copy starts unconnected with a record of its own; nothing of the source is taken, unless the
// source is accept's new value, whose socket moves to the copy.
int OnAssign(void* token, int) {
    Variant* self = Self(token);
    NetPriv* p = Find(self);
    if (p)
        CloseSequence(p);
    else
        p = MakeRecord(token, self);
    Variant* source = nullptr;
    // Uses Find because RecordOf would clear handOver on the source before it is tested below.
    NetPriv* from = orvik_getTagParam2(token, 0, &source) == 0 ? Find(source) : nullptr;
    // The test against p matters because both names could lead to one record, and the move would
    // then wipe what it had just stored.
    if (p && from && from != p && from->handOver) {
        p->fd = from->fd;
        p->ctx = from->ctx;
        p->ssl = from->ssl;
        p->pending = from->pending;
        // From here the target is the single owner. Without this reset, releasing the source would
        // close the socket under the new value.
        from->fd = -1;
        from->ctx = nullptr;
        from->ssl = nullptr;
        from->handOver = false;
    }
    return orvik_returnTagValueBoolean(token, 1);
}

int SetType(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    if (!p) return 0;
    std::int64_t type = kTypeTCP;
    IntParam(token, 0, type);
    // The old socket has to go first, since GetSocket returns an existing one without looking at
    // the type. Any connection the value had ends here.
    CloseSequence(p);
    GetSocket(token, p, static_cast<int>(type));
    return 0;
}

int Connect(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    std::string host;
    std::int64_t port = 0;
    if (!TextParam(token, 0, host) || host.empty() || !IntParam(token, 1, port))
        return Fail(token, "net->connect requires host and port parameters.", ORVIK_ERR_INVALID_PARAM);
    // Keeps a socket that setType or setBlocking prepared earlier, so those settings apply to this
    // connection.
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    sockaddr_in address{};
    if (!MakeAddress(&address, host.c_str(), static_cast<unsigned short>(port & 0xFFFF)))
        return Fail(token, "net->connect: the provided host was invalid.", kErrNetwork);
    // The check uses the same resolved address that is connected to below. Checking the host name
    // instead would allow a second lookup to give a different answer.
    if (std::string where;
        osReachesOwnListener(reinterpret_cast<sockaddr*>(&address), sizeof address, &where))
        return RefuseOwnListener(token, "net->connect", where);
    if (p->ssl) {
        SSL_set_connect_state(p->ssl);
        VerifyPeer(p, host.c_str());
    }
    if (::connect(p->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // With a plain socket this returns 0 immediately. With TLS the script gets NET_CONNECTOK
        // only after the handshake, including the certificate checks, has succeeded.
        if (int const rc = TrySSLConnection(token, p); rc != 0) return rc;
        return orvik_returnTagValueInteger(token, 0);
    }
    int const err = errno;
    // Normal for a non-blocking socket: the script gets NET_CONNECTINPROGRESS and can call wait.
    // TLS cannot start before the connection stands, so the handshake is marked as pending and the
    // first read or write completes it.
    if (err == EINPROGRESS) {
        if (p->ssl) p->pending = 1;
        return orvik_returnTagValueInteger(token, 1);
    }
    // The number was saved above because setting the message and closing may both change errno.
    // Closing lets the next connect begin with a fresh socket.
    SetResultMessage(token, err);
    CloseSequence(p);
    return err;
}

int Bind(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    std::int64_t port = 0;
    if (!IntParam(token, 0, port))
        return Fail(token, "net->bind: missing port parameter.", ORVIK_ERR_INVALID_PARAM);
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    // Lets a restarted server take its port again while old connections on it are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(p->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port & 0xFFFF));
    // Binds to all IPv4 interfaces of the machine; the port is the one thing a script can choose.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(p->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int const err = errno;
        CloseSequence(p);
        return SetResultMessage(token, err);
    }
    return 0;
}

int Listen(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    // 500 is the requested queue of connections not yet accepted; the kernel may lower it to its
    // own limit.
    if (::listen(p->fd, 500) != 0) {
        int const err = errno;
        CloseSequence(p);
        return SetResultMessage(token, err);
    }
    return 0;
}

// Takes one connection and wraps it in a new value made from this one. The listener's own ssl
// object carries no traffic; it just marks that accepted connections are to speak TLS. On a
// non-blocking listener with nobody waiting, accept gives EAGAIN, which is reported as an error
// here.
int Accept(void* token, int) {
    Variant* self = Self(token);
    NetPriv* p = RecordOf(token, self);
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    int const fd = ::accept(p->fd, nullptr, nullptr);
    if (fd < 0) return SetResultMessage(token, errno);
    bool const tls = p->ssl != nullptr;
    osTLSFiles const files = tls ? osGetTLSFiles() : osTLSFiles{};
    // Until the new record owns the descriptor, every early exit has to close it explicitly, here
    // and below.
    if (tls && (files.certFile.empty() || files.keyFile.empty())) {
        ::close(fd);
        return Fail(token, "net->accept: no TLS certificate and key are configured.", kErrNetwork);
    }
    Variant* made = nullptr;
    NetPriv* q = nullptr;
    if (orvik_typeAllocFromProto(token, self->GetReferenceDeep(), &made) != 0 || !made ||
        !(q = RecordOf(token, made))) {
        ::close(fd);
        return Fail(token, "Could not create new NET type instance.", kErrUnknown);
    }
    CloseSequence(q);
    // Stored before the TLS setup so that CloseSequence can clean up a failure there; with fd at
    // -1 it would skip the context.
    q->fd = fd;
    if (tls) {
        q->ctx = NewContext();
        if (q->ctx && SSL_CTX_use_certificate_chain_file(q->ctx, files.certFile.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(q->ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) == 1)
            q->ssl = SSL_new(q->ctx);
        if (!q->ssl) {
            // The text is read first, while the error queue still describes the setup that failed.
            std::string const text = TLSErrorText();
            CloseSequence(q);
            return Fail(token, text.c_str(), kErrNetwork);
        }
        SSL_set_fd(q->ssl, fd);
        SSL_set_accept_state(q->ssl);
        if (int const rc = Handshake(token, q, true); rc != 0) return rc;
    }
    // Set last, because RecordOf cleared it above. The script's first assignment then moves the
    // connection into its variable.
    q->handOver = true;
    return orvik_returnTagValue(token, made);
}

// The error of a read that gave nothing: 0 when nothing is available yet, else the error number.
int ReadFailure(NetPriv* p, int rc, int tlsError) {
    int err = errno;
    if (rc == 0 || (p->ssl && tlsError == SSL_ERROR_ZERO_RETURN)) return ENOTCONN;
    if (p->ssl && (tlsError == SSL_ERROR_WANT_READ || tlsError == SSL_ERROR_WANT_WRITE)) return EAGAIN;
    return err == 0 ? ENOTCONN : err;
}

// Shared by read and readFrom: the first returns the bytes, the second a pair of bytes and sender
// address. It has three endings: data, no value and code 0 when nothing is available yet, or an
// error that also closes the socket.
int ReadMember(void* token, bool from) {
    NetPriv* p = RecordOf(token, Self(token));
    if (!p) return ORVIK_ERR_INVALID_PARAM;
    if (!from && p->ssl && p->pending) {
        if (int const rc = TrySSLConnection(token, p); rc != 0) return rc;
    }
    std::int64_t maximum = 0;
    if (!IntParam(token, 0, maximum))
        return Fail(token,
                    from ? "net->readFrom missing one parameter: the maximum number of bytes to read."
                         : "net->read missing one parameter: the maximum number of bytes to read.",
                    ORVIK_ERR_INVALID_PARAM);
    if (maximum <= 0) return 0;
    if (from && p->ssl && p->pending) {
        if (int const rc = TrySSLConnection(token, p); rc != 0) return rc;
    }
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    // Asking for 100000000 bytes allocates 16777216. A script must expect less than it asked for
    // anyway, since a read returns what has arrived.
    std::vector<char> buffer(static_cast<std::size_t>(maximum > kMaxReadSize ? kMaxReadSize : maximum));
    int tlsError = 0;
    sockaddr_in sender{};
    // Cleared so that a value left from an earlier call is not taken as the reason for this
    // failure.
    errno = 0;
    int const n = from ? NetRecv(p, buffer.data(), static_cast<int>(buffer.size()), &tlsError,
                                 p->ssl ? nullptr : &sender)
                       : NetRecv(p, buffer.data(), static_cast<int>(buffer.size()), &tlsError);
    if (n > 0) {
        Variant* data = nullptr;
        if (!from) {
            if (int const rc = orvik_typeAllocStringConv(token, &data, buffer.data(), n, "BINARY"); rc != 0)
                return rc;
            return orvik_returnTagValue(token, data);
        }
        Variant* address = nullptr;
        Variant* pair = nullptr;
        // Through TLS no sender is requested, so the address is still all zeros and the pair shows
        // 0.0.0.0.
        std::string const dotted = Dotted(sender.sin_addr);
        if (int rc = orvik_typeAllocString(token, &data, buffer.data(), n); rc != 0) return rc;
        if (int rc = orvik_typeAllocString(token, &address, dotted.data(), static_cast<int>(dotted.size()));
            rc != 0)
            return rc;
        if (int rc = orvik_typeAllocPair(token, &pair, data, address); rc != 0) return rc;
        return orvik_returnTagValue(token, pair);
    }
    int const err = from ? (n == 0 || errno == 0 ? ENOTCONN : errno) : ReadFailure(p, n, tlsError);
    // The connection is intact and just has no data, so the socket stays open and the script may
    // try again.
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    SetResultMessage(token, err);
    CloseSequence(p);
    return err;
}

int Read(void* token, int) {
    return ReadMember(token, false);
}

int ReadFrom(void* token, int) {
    return ReadMember(token, true);
}

// The part of `data` that offset and count select; a message and -9956 when they do not fit.
int Slice(void* token, char const* member, std::string const& data, int offsetIndex, std::int64_t& offset,
          std::int64_t& count) {
    std::int64_t const length = static_cast<std::int64_t>(data.size());
    offset = 0;
    count = length;
    IntParam(token, offsetIndex, offset);
    IntParam(token, offsetIndex + 1, count);
    char text[1024];
    if (offset < 0 || offset > length) {
        std::snprintf(text, sizeof text,
                      "net->%s: the offset (%lld) was greater than the data length (%lld).", member,
                      static_cast<long long>(offset), static_cast<long long>(length));
        return Fail(token, text, ORVIK_ERR_INVALID_PARAM);
    }
    // Comparing with the remainder avoids adding offset and count, which could overflow. With 10
    // bytes and offset 4 the rest is 6, so a count of 6 passes and 7 is refused. An offset equal
    // to the length is valid and leaves a rest of 0.
    std::int64_t const rest = length - offset;
    if (count < 0 || count > rest) {
        if (offset != 0)
            std::snprintf(
                text, sizeof text,
                "net->%s: the number of bytes to send (%lld) was greater than the data length (%lld) "
                "when combined with the provided offset (%lld).",
                member, static_cast<long long>(count), static_cast<long long>(rest),
                static_cast<long long>(offset));
        else
            std::snprintf(
                text, sizeof text,
                "net->%s: the number of bytes to send (%lld) was greater than the data length (%lld).",
                member, static_cast<long long>(count), static_cast<long long>(length));
        return Fail(token, text, ORVIK_ERR_INVALID_PARAM);
    }
    return 0;
}

// Turns the result of a send into the member's result: the number of bytes, no value and code 0
// when the socket cannot take data now, or an error. Callers set errno to 0 before sending, so a 0
// here means that no reason was given, and ENOTCONN stands in.
int SendResult(void* token, int n) {
    if (n > 0) return orvik_returnTagValueInteger(token, n);
    int const err = errno == 0 ? ENOTCONN : errno;
    if (err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK) return 0;
    return SetResultMessage(token, err);
}

int Write(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    std::string data;
    if (!p || !TextParam(token, 0, data))
        return Fail(token, "net->write: missing one parameter: the data to send.", ORVIK_ERR_INVALID_PARAM);
    std::int64_t offset = 0, count = 0;
    if (int const rc = Slice(token, "write", data, 1, offset, count); rc != 0) return rc;
    if (p->ssl && p->pending) {
        if (int const rc = TrySSLConnection(token, p); rc != 0) return rc;
    }
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    // Answered here because SendResult treats 0 bytes sent as a failure, and SSL_write is not
    // defined for a length of 0.
    if (count == 0) return orvik_returnTagValueInteger(token, 0);
    int tlsError = 0;
    errno = 0;
    return SendResult(token, NetSend(p, data.data() + offset, static_cast<int>(count), &tlsError));
}

// Sends to an address given with the call, without a connect. A script that wants datagrams must
// have called setType before, as the default socket is TCP.
int WriteTo(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    std::string host, data;
    std::int64_t port = 0;
    if (!TextParam(token, 0, host))
        return Fail(token, "net->writeTo: missing parameter: the host to send to.", ORVIK_ERR_INVALID_PARAM);
    if (!IntParam(token, 1, port))
        return Fail(token, "net->writeTo: missing parameter: the port to send to.", ORVIK_ERR_INVALID_PARAM);
    if (!p || !TextParam(token, 2, data))
        return Fail(token, "net->writeTo: missing parameter: the data to send.", ORVIK_ERR_INVALID_PARAM);
    std::int64_t offset = 0, count = 0;
    if (int const rc = Slice(token, "writeTo", data, 3, offset, count); rc != 0) return rc;
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    sockaddr_in address{};
    if (!MakeAddress(&address, host.c_str(), static_cast<unsigned short>(port & 0xFFFF)))
        return Fail(token, "net->connect: the provided host was invalid.", kErrNetwork);
    if (std::string where;
        osReachesOwnListener(reinterpret_cast<sockaddr*>(&address), sizeof address, &where))
        return RefuseOwnListener(token, "net->writeTo", where);
    errno = 0;
    auto const n = ::sendto(p->fd, data.data() + offset, static_cast<std::size_t>(count), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&address), sizeof address);
    // An empty datagram is legal and sendto returns 0 for it, so this case must be settled before
    // SendResult would report it as an error.
    if (n == 0 && count == 0) return orvik_returnTagValueInteger(token, 0);
    return SendResult(token, static_cast<int>(n));
}

// Without a parameter the socket becomes blocking. The mode belongs to the descriptor, so it is
// lost when setType or a close replaces the socket. FIONBIO expects the opposite sense, 1 for
// non-blocking.
int SetBlocking(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    unsigned char blocking = 1;
    Variant* v = nullptr;
    if (ParamCount(token) > 0 && orvik_getTagParam2(token, 0, &v) == 0 && v)
        orvik_typeGetBoolean(token, v, &blocking);
    int nonBlocking = blocking ? 0 : 1;
    if (::ioctl(p->fd, FIONBIO, &nonBlocking) != 0) return SetResultMessage(token, errno);
    return 0;
}

int Wait(void* token, int) {
    NetPriv* p = RecordOf(token, Self(token));
    double seconds = 0;
    int const count = ParamCount(token);
    Variant* v = nullptr;
    if (count > 0 && orvik_getTagParam2(token, 0, &v) == 0 && v) orvik_typeGetDecimal(token, v, &seconds);
    bool read = false, write = false;
    // The first parameter is the time and the conditions follow it, so the loop starts at 1. A
    // value that matches neither condition is refused before a socket is made.
    for (int i = 1; i < count; ++i) {
        std::int64_t condition = 0;
        IntParam(token, i, condition);
        if (condition == kWaitRead)
            read = true;
        else if (condition == kWaitWrite)
            write = true;
        else
            return Fail(token,
                        "net->wait: invalid wait condition parameter. Valid values are NET_WAITREAD and/or "
                        "NET_WAITWRITE.",
                        ORVIK_ERR_INVALID_PARAM);
    }
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    // No time, 0 or a negative one waits without limit. 2.5 seconds become 2500 ms, and from
    // 2147483 seconds up the largest int is used, because the multiplication would soon exceed it.
    // A positive time below a millisecond becomes 0, so poll() returns at once.
    int millis = -1;
    if (seconds > 0) millis = seconds >= 2147483.0 ? 2147483647 : static_cast<int>(seconds * 1000.0);
    short revents = 0;
    int const rc = WaitFor(p->fd, read, write, millis, &revents);
    if (rc == 0) return orvik_returnTagValueInteger(token, 0);
    if (rc > 0) {
        // When both conditions are met, reading is reported first. A hang-up counts as readable
        // because the next read is what tells the script about the end.
        if (read && (revents & (POLLIN | POLLHUP))) return orvik_returnTagValueInteger(token, kWaitRead);
        if (write && (revents & POLLOUT)) return orvik_returnTagValueInteger(token, kWaitWrite);
        // poll() woke up for something other than the requested conditions, such as an error on
        // the socket. SO_ERROR yields the stored reason, and if there is none the socket is
        // reported as not connected.
        int err = 0;
        socklen_t length = sizeof err;
        ::getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &length);
        return SetResultMessage(token, err ? err : ENOTCONN);
    }
    return SetResultMessage(token, errno);
}

// The remote address needs a connected socket, otherwise getpeername fails with ENOTCONN. The
// local address of a socket not yet bound or connected is 0.0.0.0.
int Address(void* token, bool remote) {
    NetPriv* p = RecordOf(token, Self(token));
    if (GetSocket(token, p, kTypeTCP) < 0) return errno ? errno : kErrNetwork;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int const rc = remote ? ::getpeername(p->fd, reinterpret_cast<sockaddr*>(&address), &length)
                          : ::getsockname(p->fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0) return SetResultMessage(token, errno);
    std::string const text = Dotted(address.sin_addr);
    return orvik_returnTagValueString(token, text.data(), static_cast<int>(text.size()));
}

int LocalAddress(void* token, int) {
    return Address(token, false);
}

int RemoteAddress(void* token, int) {
    return Address(token, true);
}

int Close(void* token, int) {
    // Find avoids creating a record just to close it. The value remains usable: the next member
    // that needs a socket opens a new one.
    CloseSequence(Find(Self(token)));
    return 0;
}

}  // namespace

// Builds the value by attaching a tag for each function under its member name. No socket record is
// made here; it comes from oncreate or from the first member that calls RecordOf.
int net_init(void* token, int) {
    Variant* value = nullptr;
    if (int const rc = orvik_typeAllocCustom(token, &value, "net"); rc != 0) return rc;
    struct Member {
        char const* name;
        orvik_tag_func_t function;
    };
    for (Member const& m :
         {Member{"connect", &Connect}, Member{"listen", &Listen}, Member{"accept", &Accept},
          Member{"bind", &Bind}, Member{"close", &Close}, Member{"read", &Read}, Member{"write", &Write},
          Member{"readFrom", &ReadFrom}, Member{"writeTo", &WriteTo}, Member{"setBlocking", &SetBlocking},
          Member{"setType", &SetType}, Member{"wait", &Wait}, Member{"remoteAddress", &RemoteAddress},
          Member{"localAddress", &LocalAddress}, Member{"onAssign", &OnAssign},
          Member{"onDestroy", &OnDestroy}, Member{"oncreate", &OnCreate}}) {
        Variant* tag = nullptr;
        if (int const rc = orvik_typeAllocTag(token, &tag, m.function); rc != 0) return rc;
        if (int const rc = orvik_typeAddMember(token, value, m.name, tag); rc != 0) return rc;
    }
    return orvik_returnTagValue(token, value);
}

void net_registerOrvikModule() {
    // Sets up OpenSSL at registration, before any script can create a TLS context.
    OPENSSL_init_ssl(0, nullptr);
    struct Constant {
        char const* name;
        std::int64_t value;
    };
    // NET_CONNECTOK and NET_CONNECTINPROGRESS are the integers connect returns, and
    // NET_WAITTIMEOUT is what wait returns when the time runs out, so changing those results means
    // changing this table as well.
    for (Constant const& c : {Constant{"NET_CONNECTOK", 0}, Constant{"NET_CONNECTINPROGRESS", 1},
                              Constant{"NET_TYPETCP", kTypeTCP}, Constant{"NET_TYPEUDP", kTypeUDP},
                              Constant{"NET_TYPESSLTCP", kTypeTLS}, Constant{"NET_TYPESSL", kTypeTLS},
                              Constant{"NET_TYPESSLUDP", kTypeTLSUDP}, Constant{"NET_WAITTIMEOUT", 0},
                              Constant{"NET_WAITREAD", kWaitRead}, Constant{"NET_WAITWRITE", kWaitWrite}}) {
        Variant value(static_cast<long long>(c.value));
        orvik_registerConstant(c.name, &value);
    }
    orvik_registerTagModule("IO", "net", &net_init, ORVIK_TAG_TYPE_INITIALIZER,
                            "Initializer for the io_net type.");
}

}  // namespace orvik
