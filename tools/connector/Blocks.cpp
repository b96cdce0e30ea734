/*
 * Carries blocks over a socket: a head of five big-endian 32-bit words, the last being the payload
 * length, and then the payload. ReadBlock reads straight from the socket, while BlockReader
 * gathers bytes in a buffer whose unread part lies between fPos and fEnd. Its Next waits until a
 * whole block is there; Receive and Take split that work into one read and the cutting out of
 * blocks already buffered. Take is to be repeated until it answers `later` before Receive is
 * called again.
 */
#include "Blocks.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace standin {

// Shifts put the high byte first whatever the host's byte order: 0x01020304 becomes the bytes 01
// 02 03 04.
void PutWord(std::string& out, uint32_t v) {
    char const word[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                          static_cast<char>(v)};
    out.append(word, 4);
}

uint32_t GetWord(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Writes exactly 20 bytes and no terminator; the caller provides the room.
void PutHead(char* out, uint32_t command, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t length) {
    uint32_t const words[5] = {command, w1, w2, w3, length};
    for (uint32_t v : words) {
        *out++ = static_cast<char>(v >> 24);
        *out++ = static_cast<char>(v >> 16);
        *out++ = static_cast<char>(v >> 8);
        *out++ = static_cast<char>(v);
    }
}

std::string EncodeHead(uint32_t command, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t length) {
    char h[kHeadSize];
    PutHead(h, command, w1, w2, w3, length);
    return std::string(h, kHeadSize);
}

// Each entry is a 4-byte keyword, a length word and that many argument bytes, so a 3-byte argument
// makes 11 bytes. An empty payload is valid. On false, the entries read before the broken one stay
// in `out`.
bool ParseQuery(const std::string& payload, std::vector<QueryEntry>& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    size_t pos = 0, n = payload.size();
    out.reserve(out.size() + n / 8);  // an entry takes 8 bytes at least
    while (pos < n) {
        if (n - pos < 8) return false;
        QueryEntry e;
        e.keyword.assign(payload, pos, 4);
        uint32_t len = GetWord(p + pos + 4);
        pos += 8;
        // Compared with the bytes left, before the argument is copied, so a length reaching past
        // the payload is refused.
        if (len > n - pos) return false;
        e.argument.assign(payload, pos, len);
        pos += len;
        out.push_back(std::move(e));
    }
    return true;
}

// Answers carry a length but no keyword, so their order alone tells them apart: "ab" becomes 00 00
// 00 02 61 62.
std::string EncodeAnswers(const std::vector<std::string>& answers) {
    std::string out;
    for (auto const& a : answers) {
        PutWord(out, static_cast<uint32_t>(a.size()));
        out += a;
    }
    return out;
}

namespace {

// Reads exactly n bytes, waiting at most timeoutSeconds for each arrival.
ReadResult ReadExact(int fd, char* buf, size_t n, int timeoutSeconds) {
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, timeoutSeconds * 1000);
        // An interrupted wait starts again with the full timeout.
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return ReadResult::timeout;
        if (r < 0) return ReadResult::error;
        ssize_t k = recv(fd, buf + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        // The peer's close gives the same result whether it comes before the first byte or halfway
        // through.
        if (k == 0) return ReadResult::closed;
        if (k < 0) return ReadResult::error;
        got += static_cast<size_t>(k);
    }
    return ReadResult::ok;
}

}  // namespace

// Asks for the head and then exactly its payload, so no byte of a following block is taken from
// the socket. The head words in `out` are already overwritten when the payload is too long or
// fails to arrive.
ReadResult ReadBlock(int fd, Block& out, int timeoutSeconds) {
    unsigned char head[20];
    ReadResult r = ReadExact(fd, reinterpret_cast<char*>(head), 20, timeoutSeconds);
    if (r != ReadResult::ok) return r;
    out.command = GetWord(head);
    out.w1 = GetWord(head + 4);
    out.w2 = GetWord(head + 8);
    out.w3 = GetWord(head + 12);
    uint32_t len = GetWord(head + 16);
    // Checked before the payload is sized, so the received length cannot cause an allocation above
    // kMaxPayload.
    if (len > kMaxPayload) return ReadResult::tooLong;
    out.payload.assign(len, '\0');
    if (len == 0) return ReadResult::ok;
    return ReadExact(fd, out.payload.data(), len, timeoutSeconds);
}

BlockReader::BlockReader(int fd, int timeoutSeconds) : fFd(fd) {
    timeval wait{timeoutSeconds, 0};
    // With this option a recv that waits too long fails with EAGAIN, which Fill reports as a
    // timeout.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// The array carries no length, so a buffer passed in must hold kBufferSize bytes. With null,
// Reserve allocates one when it is first needed.
BlockReader::BlockReader(int fd, std::unique_ptr<char[]> buffer) : fFd(fd), fBuffer(std::move(buffer)) {
    if (fBuffer) fCapacity = kBufferSize;
}

std::unique_ptr<char[]> BlockReader::ReleaseBuffer() {
    std::unique_ptr<char[]> kept;
    // Only a buffer of the standard size is handed back; a grown one is freed and the caller gets
    // null. Unread bytes are dropped either way.
    if (fCapacity == kBufferSize) kept = std::move(fBuffer);
    fBuffer.reset();
    fCapacity = fPos = fEnd = 0;
    return kept;
}

// Makes room for n bytes counted from the front, unread ones included. Afterwards fPos is 0, and
// pointers taken into the buffer earlier no longer hold.
void BlockReader::Reserve(size_t n) {
    if (fPos > 0) {
        memmove(fBuffer.get(), fBuffer.get() + fPos, fEnd - fPos);
        fEnd -= fPos;
        fPos = 0;
    }
    if (fCapacity < n) {
        size_t const larger = std::max<size_t>(n, kBufferSize);
        std::unique_ptr<char[]> grown(new char[larger]);
        if (fEnd) memcpy(grown.get(), fBuffer.get(), fEnd);
        fBuffer = std::move(grown);
        fCapacity = larger;
    }
}

ReadResult BlockReader::Fill(size_t n) {
    if (fEnd - fPos >= n) return ReadResult::ok;
    // What is left moves to the front; the buffer then takes whatever the socket has.
    Reserve(n);
    // Reserve has set fPos to 0, so fEnd alone is the number of unread bytes.
    while (fEnd < n) {
        ssize_t k = recv(fFd, fBuffer.get() + fEnd, fCapacity - fEnd, 0);
        if (k > 0) {
            fEnd += static_cast<size_t>(k);
            continue;
        }
        if (k == 0) return ReadResult::closed;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::timeout : ReadResult::error;
    }
    return ReadResult::ok;
}

ReadResult BlockReader::Next(Block& out) {
    ReadResult r = Fill(20);
    if (r != ReadResult::ok) return r;
    const auto* head = reinterpret_cast<const unsigned char*>(fBuffer.get() + fPos);
    out.command = GetWord(head);
    out.w1 = GetWord(head + 4);
    out.w2 = GetWord(head + 8);
    out.w3 = GetWord(head + 12);
    uint32_t len = GetWord(head + 16);
    if (len > kMaxPayload) return ReadResult::tooLong;
    // The head is still unread and is counted again here. If this times out, a later Next starts
    // over at the same head.
    r = Fill(20 + static_cast<size_t>(len));
    if (r != ReadResult::ok) return r;
    // The address is worked out anew, because Fill may have moved or replaced the buffer that
    // `head` points into.
    out.payload.assign(fBuffer.get() + fPos + 20, len);
    fPos += 20 + static_cast<size_t>(len);
    return ReadResult::ok;
}

ReadResult BlockReader::Receive() {
    // With nothing unread, rewinding frees the whole buffer without moving a byte.
    if (fPos == fEnd) fPos = fEnd = 0;
    // Room for the block that has begun, or for a good read.
    size_t want = 4096;
    if (fEnd - fPos >= 20) {
        uint32_t const len = GetWord(reinterpret_cast<const unsigned char*>(fBuffer.get() + fPos + 16));
        // With 30 bytes unread and a length of 10000, 9990 are still wanted. The subtraction
        // relies on the buffered block being incomplete.
        if (len <= kMaxPayload) want = std::max(want, 20 + static_cast<size_t>(len) - (fEnd - fPos));
    }
    if (fCapacity - fEnd < want) Reserve(fEnd - fPos + want);
    fFilled = false;
    for (;;) {
        size_t const room = fCapacity - fEnd;
        ssize_t k = recv(fFd, fBuffer.get() + fEnd, room, 0);
        if (k > 0) {
            fEnd += static_cast<size_t>(k);
            // A read that used all the room suggests that the socket may hold more.
            fFilled = static_cast<size_t>(k) == room;
            return ReadResult::ok;
        }
        if (k == 0) return ReadResult::closed;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReadResult::later : ReadResult::error;
    }
}

// Works on the buffer alone. Until the whole block is there, nothing is consumed and `out` is left
// as it was.
ReadResult BlockReader::Take(Block& out) {
    if (fEnd - fPos < 20) return ReadResult::later;
    const auto* head = reinterpret_cast<const unsigned char*>(fBuffer.get() + fPos);
    uint32_t len = GetWord(head + 16);
    if (len > kMaxPayload) return ReadResult::tooLong;
    if (fEnd - fPos < 20 + static_cast<size_t>(len)) return ReadResult::later;
    out.command = GetWord(head);
    out.w1 = GetWord(head + 4);
    out.w2 = GetWord(head + 8);
    out.w3 = GetWord(head + 12);
    out.payload.assign(fBuffer.get() + fPos + 20, len);
    fPos += 20 + static_cast<size_t>(len);
    return ReadResult::ok;
}

bool WriteAll(int fd, const char* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        // send may accept only part, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of a SIGPIPE.
        ssize_t k = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        sent += static_cast<size_t>(k);
    }
    return true;
}

bool WriteBlock(int fd, const Block& b, bool splitHead) {
    std::string head = EncodeHead(b.command, b.w1, b.w2, b.w3, static_cast<uint32_t>(b.payload.size()));
    if (splitHead) {
        // Seven bytes end inside the second word, so with the pause the receiver can meet an
        // incomplete head.
        if (!WriteAll(fd, head.data(), 7)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!WriteAll(fd, head.data() + 7, head.size() - 7)) return false;
        return WriteAll(fd, b.payload.data(), b.payload.size());
    }
    // Head and payload in one call, without copying the payload.
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(b.payload.data()), b.payload.size()}};
    size_t left = head.size() + b.payload.size();
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    while (left > 0) {
        ssize_t k = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        left -= static_cast<size_t>(k);
        // Moves the pieces past what was accepted. If 50 bytes go out of a 20-byte head and a
        // 100-byte payload, the first step uses up the head and the second takes 30, leaving 70.
        for (size_t done = static_cast<size_t>(k); done > 0;) {
            size_t const step = std::min(done, message.msg_iov->iov_len);
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
            message.msg_iov->iov_len -= step;
            done -= step;
            // The last piece stays current even when empty, so msg_iov never leaves the array.
            if (message.msg_iov->iov_len == 0 && message.msg_iovlen > 1) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
    return true;
}

std::string DescribeBlock(const char* direction, const Block& b) {
    char line[160];
    snprintf(line, sizeof line, "%s command=%u w1=%08X w2=%08X w3=%08X length=%zu\n", direction, b.command,
             b.w1, b.w2, b.w3, b.payload.size());
    std::string out = line;
    if (b.payload.empty()) return out;
    std::string hex = "  hex: ", text = "  text: ";
    static const char digits[] = "0123456789ABCDEF";
    // The unsigned type keeps both digit indexes within 0 to 15. Byte 0x41 shows as 41 and A, byte
    // 0x0A as 0A and a dot.
    for (unsigned char c : b.payload) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
        text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    return out + hex + "\n" + text + "\n";
}

}  // namespace standin
