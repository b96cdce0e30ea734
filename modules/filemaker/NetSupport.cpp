/*
 * Carries prepared HTTP requests to a FileMaker server over a plain connection and reads the raw
 * answers. FetchResource lets libcurl connect, sends head and body itself and collects bytes until
 * the server closes; the two name-list calls build a request, run it through FetchResource and
 * split the answer into elements. Around that stand helpers for addresses, ports, character
 * conversion and the Base64 login line. Addresses and ports for FetchResource are in network byte
 * order, as AddressToHost and PortOf return them. The one state shared between calls is libcurl's
 * global set-up, done once.
 */
#include "modules/filemaker/NetSupport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "capi/orvik.h"

namespace filemaker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kConnectMillis = 5000;
// Granted separately to sending and to receiving, so with the connect limit one exchange can take
// about 5 + 60 + 60 = 125 seconds.
constexpr auto kAnswerAllowance = std::chrono::seconds(60);
constexpr std::size_t kReceiveChunk = 2048;

// Indexed by the byte minus 0x80, so it needs exactly 128 entries. Each byte maps to one byte,
// which lets MapMacRoman work in place.
constexpr unsigned char kMacRomanToWindows[128] = {
    0xC4, 0xC5, 0xC7, 0xC9, 0xD1, 0xD6, 0xDC, 0xE1, 0xE0, 0xE2, 0xE4, 0xE3, 0xE5, 0xE7, 0xE9, 0xE8,
    0xEA, 0xEB, 0xED, 0xEC, 0xEE, 0xEF, 0xF1, 0xF3, 0xF2, 0xF4, 0xF6, 0xF5, 0xFA, 0xF9, 0xFB, 0xFC,
    0xDD, 0xB0, 0xA2, 0xA3, 0xA7, 0x95, 0xB6, 0xDF, 0xAE, 0xA9, 0x99, 0xB4, 0xA8, 0x2A, 0xC6, 0xD8,
    0x2A, 0xB1, 0x2A, 0x2A, 0xA5, 0xB5, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0xAA, 0xBA, 0x2A, 0xE6, 0xF8,
    0xBF, 0xA1, 0xAC, 0x2A, 0x83, 0x3D, 0x2A, 0xAB, 0xBB, 0x85, 0xA0, 0xC0, 0xC3, 0xD5, 0x8C, 0x9C,
    0x96, 0x97, 0x93, 0x94, 0x91, 0x92, 0xF7, 0x2A, 0xFF, 0x9F, 0x2F, 0xA4, 0xD0, 0xF0, 0xDE, 0xFE,
    0xFD, 0xB7, 0x82, 0x84, 0x89, 0xC2, 0xCA, 0xC1, 0xCB, 0xC8, 0xCD, 0xCE, 0xCF, 0xCC, 0xD3, 0xD4,
    0x2A, 0xD2, 0xDA, 0xDB, 0xD9, 0x69, 0x88, 0x98, 0xAF, 0x2A, 0xB7, 0xB0, 0xB8, 0x2A, 0x2A, 0x2A,
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The one log line of a failed exchange: step and system error only, never what was sent.
int Fail(char const* step, int error) {
    // An error of 0 means there is no system error to report; the caller still gets kNetworkError,
    // just without a log line.
    if (error != 0 && error != EINPROGRESS) {
        char text[256];
        // The GNU strerror_r may return a string of its own and leave the buffer alone, so the
        // returned pointer is what gets logged.
        char const* message = strerror_r(error, text, sizeof text);
        orvik::orvik_log(0, "FILEMAKER_CONNECTOR error %d after %s os msg %s", error, step, message);
    }
    return kNetworkError;
}

// Owns the curl handle. Its cleanup also closes the connection, so every return from FetchResource
// releases the socket.
struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

int Remaining(Clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative: poll takes a negative timeout as wait without end, while 0 makes it return
    // at once and the caller report a timeout.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Sends all bytes; the socket is non-blocking, so a full send buffer waits for room.
int SendAll(CURL* curl, curl_socket_t socket, CharBuffer const& bytes, char const* step,
            Clock::time_point deadline) {
    std::size_t done = 0;
    std::size_t const total = static_cast<std::size_t>(bytes.Length());
    while (done < total) {
        std::size_t sent = 0;
        // May take just part of the bytes; done moves on by what was sent and the loop offers the
        // rest.
        CURLcode const rc = curl_easy_send(curl, bytes.Data() + done, total - done, &sent);
        if (rc == CURLE_OK) {
            done += sent;
            continue;
        }
        // The caller clears errno before the first send, so a value here comes from the sending;
        // EPIPE stands in when none was set.
        if (rc != CURLE_AGAIN) return Fail(step, errno ? errno : EPIPE);
        pollfd wait{socket, POLLOUT, 0};
        int const ready = ::poll(&wait, 1, Remaining(deadline));
        // A signal is no failure: the send is tried again, and the deadline, being a fixed point
        // in time, is not extended.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Fail(step, ready == 0 ? ETIMEDOUT : errno);
        if (wait.revents & (POLLERR | POLLHUP)) return Fail(step, EPIPE);
    }
    return 0;
}

}  // namespace

int NetSupport::InitializeNetworking() {
    static std::once_flag once;
    // Older libcurl versions do not make global set-up thread-safe, so concurrent first calls must
    // wait for a single one.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return 0;
}

int NetSupport::FetchResource(std::uint32_t address, std::uint16_t port, CharBuffer const& request,
                              CharBuffer const& body, CharBuffer& answer) {
    InitializeNetworking();
    Easy easy;
    if (!easy.handle) return Fail("socket()", ENOMEM);
    CURL* curl = easy.handle;
    unsigned char const* octets = reinterpret_cast<unsigned char const*>(&address);
    char url[64];
    std::snprintf(url, sizeof url, "http://%u.%u.%u.%u:%u/", octets[0], octets[1], octets[2], octets[3],
                  static_cast<unsigned>(ntohs(port)));
    curl_easy_setopt(curl, CURLOPT_URL, url);
    // Only the connection is libcurl's: the request's bytes are the interface's own, sent as they are.
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectMillis);
    // Keeps libcurl from using signals for timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Bypasses any proxy, also one set in the environment; the socket must lead to the server
    // itself.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    CURLcode const connected = curl_easy_perform(curl);
    if (connected != CURLE_OK) {
        long error = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &error);
        if (connected == CURLE_OPERATION_TIMEDOUT)
            return Fail("select()1", error ? static_cast<int>(error) : ETIMEDOUT);
        return Fail("connect()", static_cast<int>(error));
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return Fail("socket()", EBADF);

    Clock::time_point const sendBy = Clock::now() + kAnswerAllowance;
    // SendAll reports errno on a failed send, so a value left by earlier calls must not remain.
    errno = 0;
    if (int const rc = SendAll(curl, socket, request, "send()1", sendBy); rc != 0) return rc;
    if (body.Length() > 0)
        if (int const rc = SendAll(curl, socket, body, "send()2", sendBy); rc != 0) return rc;

    // One deadline for the whole answer, set at the first wait.
    Clock::time_point const deadline = Clock::now() + kAnswerAllowance;
    std::size_t received = 0;
    char chunk[kReceiveChunk];
    for (;;) {
        pollfd wait{socket, POLLIN | POLLPRI, 0};
        int const ready = ::poll(&wait, 1, Remaining(deadline));
        if (ready < 0 && errno == EINTR) continue;
        // Bytes received so far stay in answer, but the exchange counts as failed; the caller must
        // go by the return code.
        if (ready == 0) return Fail("select()2/timeout", ETIMEDOUT);
        if (ready < 0) return Fail("select()2/timeout", errno);
        std::size_t count = 0;
        CURLcode const rc = curl_easy_recv(curl, chunk, sizeof chunk, &count);
        // Readiness on the socket does not promise data, so this goes back to waiting under the
        // same deadline.
        if (rc == CURLE_AGAIN) continue;
        if (rc == CURLE_OK && count > 0) {
            answer.Append(chunk, static_cast<unsigned>(count));
            received += count;
            continue;
        }
        // Closed by the server (the end of every answer), or a receive error.
        if (received > 0) return 0;
        // Reached with nothing received. A plain close passes error 0 and so is not logged; a
        // failed receive is reported as ECONNRESET.
        return Fail(rc == CURLE_OK ? "select()2/timeout" : "recv()1", rc == CURLE_OK ? 0 : ECONNRESET);
    }
}

int NetSupport::GetResponseCode(CharBuffer const& answer) {
    char const* data = answer.Data();
    if (!data) return -1;
    // The status is the number after the first blank: "HTTP/1.0 200 OK" gives 200. Without data or
    // a blank the result is -1.
    void const* blank = std::memchr(data, ' ', static_cast<std::size_t>(answer.Length()));
    if (!blank) return -1;
    return static_cast<int>(std::strtol(static_cast<char const*>(blank) + 1, nullptr, 10));
}

void NetSupport::MapMacRoman(char* bytes, long length) {
    for (long i = 0; i < length; ++i) {
        unsigned char const c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x80) bytes[i] = static_cast<char>(kMacRomanToWindows[c - 0x80]);
    }
}

// Appends the element at position to out and leaves position on the separator, so the caller must
// step over it before the next call. With ';' and "ab;cd", position 0 gives "ab", position 2 and
// result 0; from position 3 it gives "cd" and -1, as no separator ends it. An unended element at
// position 0 is not appended.
int NetSupport::GetNextFMElement(CharBuffer const& buffer, long& position, CharBuffer& out, bool convert,
                                 char separator) {
    long const length = buffer.Length();
    int rc = -1;
    if (position >= 0 && position <= length && buffer.Data()) {
        char const* start = buffer.Data() + position;
        void const* found = std::memchr(start, separator, static_cast<std::size_t>(length - position));
        if (found) {
            long const at = static_cast<char const*>(found) - buffer.Data();
            if (at > position) out.Append(start, static_cast<unsigned>(at - position));
            position = at;
            rc = 0;
        } else if (position > 0 && position < length) {
            out.Append(start, static_cast<unsigned>(length - position));
        }
    }
    // Converts the whole of out, not just the new part, so out should be empty on entry or earlier
    // bytes are mapped twice.
    if (convert && out.Data()) MapMacRoman(out.Data(), out.Length());
    return rc;
}

namespace {

// The names of a raw name-list answer: after "0", each element that ends in a separator.
void ReadNames(CharBuffer const& answer, std::vector<CharBuffer>& names, bool convert) {
    // On each early return names keeps what it had, and GetDBNames and GetTableNames still answer
    // 0, since their code speaks for the exchange alone.
    if (!NetSupport::IsSuccess(NetSupport::GetResponseCode(answer))) return;
    int const end = answer.Search("\r\n\r\n", 0, 0);
    if (end < 0) return;
    // Skips the four bytes of the empty line, to the first byte of the body.
    long position = end + 4;
    CharBuffer first;
    if (NetSupport::GetNextFMElement(answer, position, first, false, kElementSeparator) != 0) return;
    if (first.Length() != 1 || first.GetChar(0) != '0') return;
    for (;;) {
        // Steps over the separator the last call stopped on; without it the same spot would give
        // empty names forever.
        ++position;
        CharBuffer name;
        // Text after the last separator comes back with -1 and is dropped. A position equal to the
        // length is allowed and ends the loop here.
        if (NetSupport::GetNextFMElement(answer, position, name, convert, kElementSeparator) != 0) break;
        names.push_back(name);
    }
}

}  // namespace

int NetSupport::GetDBNames(std::uint32_t address, std::uint16_t port, std::vector<CharBuffer>& names,
                           bool convert) {
    CharBuffer request;
    // HTTP/1.0 without keep-alive has the server close after its answer, which is how
    // FetchResource knows the end.
    request.Append("GET /FMPro?-dbnames HTTP/1.0\r\n\r\n");
    CharBuffer body;
    CharBuffer answer(1024);
    int const rc = FetchResource(address, port, request, body, answer);
    if (rc == 0) ReadNames(answer, names, convert);
    return rc;
}

int NetSupport::GetTableNames(std::uint32_t address, std::uint16_t port, char const* database,
                              std::vector<CharBuffer>& names, bool convert, CharBuffer credentials) {
    CharBuffer encoded(database ? database : "", -1);
    // Encoded because the name stands inside the request line, where a blank or "&" would end or
    // split it.
    encoded.EncodeURL();
    CharBuffer request;
    request.Append("GET /FMPro?-db=");
    request.Append(encoded.Data() ? encoded.Data() : "");
    request.Append("&-layoutnames HTTP/1.0\r\n");
    // The credentials must end with their own line end, since the next append is the empty line
    // that closes the head.
    if (credentials.Length() > 0) request.Append(credentials.Data());
    request.Append("\r\n");
    CharBuffer body;
    CharBuffer answer(1024);
    int const rc = FetchResource(address, port, request, body, answer);
    if (rc == 0) ReadNames(answer, names, convert);
    return rc;
}

std::uint32_t NetSupport::AddressToHost(char const* name) {
    if (!name) return INADDR_NONE;
    addrinfo hints{};
    // IPv4 only, since the result has to fit 32 bits and is read as a sockaddr_in below.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0 && found) {
        // Takes the first address found, copied out before the list that holds it is freed.
        std::uint32_t const address = reinterpret_cast<sockaddr_in const*>(found->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(found);
        return address;
    }
    // Reads dotted digits if the lookup failed; anything else gives INADDR_NONE, the same value as
    // for a null name.
    return ::inet_addr(name);
}

// Takes the address in host byte order, unlike the other functions here: 0x0A000005 is 10.0.0.5. A
// result of AddressToHost needs ntohl first.
CharBuffer& NetSupport::AddInetHost(CharBuffer& buffer, std::uint32_t address) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(address);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when there is no name, so the dotted form is written below
    // instead.
    if (::getnameinfo(reinterpret_cast<sockaddr const*>(&where), sizeof where, host, sizeof host, nullptr, 0,
                      NI_NAMEREQD) == 0) {
        std::size_t length = std::strlen(host);
        // Drops the root dot of a fully qualified name.
        if (length > 0 && host[length - 1] == '.') host[--length] = 0;
        buffer.Append(host);
        return buffer;
    }
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", (address >> 24) & 255, (address >> 16) & 255,
                  (address >> 8) & 255, address & 255);
    buffer.Append(dotted);
    return buffer;
}

std::uint16_t NetSupport::PortOf(char const* text) {
    // Null or text without a leading number gives port 0. The cast keeps the low 16 bits, so 65616
    // becomes 80.
    return htons(static_cast<std::uint16_t>(text ? std::strtoul(text, nullptr, 10) : 0));
}

// Writes no line breaks, as the result goes into a single header line. The bytes 0x4D 0x61 give
// "TWE=": missing bytes count as zero and their places are filled with "=".
std::string Base64Line(unsigned char const* data, std::size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        unsigned const a = data[i];
        unsigned const b = i + 1 < length ? data[i + 1] : 0;
        unsigned const c = i + 2 < length ? data[i + 2] : 0;
        out += kAlphabet[a >> 2];
        out += kAlphabet[((a & 3) << 4) | (b >> 4)];
        out += i + 1 < length ? kAlphabet[((b & 15) << 2) | (c >> 6)] : '=';
        out += i + 2 < length ? kAlphabet[c & 63] : '=';
    }
    return out;
}

int encode_base64(unsigned char const* data, long length, char* out, long capacity, long* written) {
    if (!data || !out || !written || length < 0) return -1;
    long const a = 4 * ((length + 2) / 3);
    // Room for the characters, a line end after each 76, a final line end and the closing zero. 57
    // bytes make 76 characters and ask for 79.
    if (capacity < a + a / 76 + 2) return -1;
    std::string const line = Base64Line(data, static_cast<std::size_t>(length));
    long at = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        out[at++] = line[i];
        if ((i + 1) % 76 == 0) out[at++] = '\n';
    }
    // Ends the last line unless the loop just did, so 57 bytes give one line end and not two.
    // Empty input gives a lone line end.
    if (at == 0 || out[at - 1] != '\n') out[at++] = '\n';
    out[at] = 0;
    *written = at;
    return 0;
}

// Appends at most one login line. The host's login wins when useHost is set and it has a password,
// otherwise the database's is used. The password decides, not the user name: a user without a
// password adds nothing.
void AddUserNamePassword(char const* hostUser, char const* hostPassword, char const* dbUser,
                         char const* dbPassword, bool useHost, CharBuffer& header) {
    std::string credentials;
    if (useHost && hostPassword && *hostPassword)
        credentials = std::string(hostUser ? hostUser : "") + ":" + hostPassword;
    else if (dbPassword && *dbPassword)
        credentials = std::string(dbUser ? dbUser : "") + ":" + dbPassword;
    else
        return;
    std::string const line =
        "Authorization: Basic " +
        Base64Line(reinterpret_cast<unsigned char const*>(credentials.data()), credentials.size()) + "\r\n";
    header.Append(line.data(), static_cast<unsigned>(line.size()));
}

}  // namespace filemaker
