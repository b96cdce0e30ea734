#include "server/ConnectorProtocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace orvik {

namespace {

uint32_t ReadBE(char const* p) {
    auto const* u = reinterpret_cast<unsigned char const*>(p);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

void WriteBE(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

enum class Wait { ready, timeout, exceptional, error };

std::atomic<int> gConnectorWait{kConnectorWaitSeconds};

// The first block a payload is read into; it doubles as bytes keep arriving.
constexpr size_t kFirstPayloadRoom = 64 * 1024;

using Clock = std::chrono::steady_clock;

// The moment a read or write of a connection gives up on its peer: a whole block must arrive or go out
// within one wait, however the peer hands it over, so a peer that trickles is bounded like a silent one.
Clock::time_point DeadlineAfter(int seconds) {
    return Clock::now() + std::chrono::seconds(seconds < 0 ? ConnectorWait() : seconds);
}

// Waits for `events` on the socket until the deadline.
Wait WaitFor(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{socket, events, 0};
        int const r = poll(&pfd, 1, left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Wait::error;
        if (r == 0) return Wait::timeout;
        if ((events & POLLPRI) && (pfd.revents & POLLPRI) && !(pfd.revents & POLLIN))
            return Wait::exceptional;
        return Wait::ready;
    }
}

// Reads exactly n bytes before the deadline. Reads never block: a socket that has nothing waits in
// poll for the time left.
bool ReceiveAll(int socket, char* buffer, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(socket, buffer + got, n - got, MSG_DONTWAIT);
        if (k > 0) {
            got += static_cast<size_t>(k);
            continue;
        }
        if (k == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (WaitFor(socket, POLLIN, deadline) != Wait::ready) return false;
    }
    return true;
}

// How payload blocks are made and freed: the service's with array new, the C helper's with malloc.
struct PayloadMemory {
    char* (*make)(size_t size);  // null when there is no memory
    void (*release)(char* block);
};

PayloadMemory const kArrayMemory{[](size_t n) -> char* { return new (std::nothrow) char[n]; },
                                 [](char* p) { delete[] p; }};
PayloadMemory const kMallocMemory{[](size_t n) { return static_cast<char*>(malloc(n)); },
                                  [](char* p) { free(p); }};

// Reads a payload of `length` (> 0) bytes into a block that grows with what has arrived, so a peer
// that declares a large payload and sends little makes the server hold little. Its first `hadLength`
// bytes (fewer than `length`) are already in `had`. Null on failure.
char* ReceivePayload(int socket, uint32_t length, Clock::time_point deadline, PayloadMemory const& memory,
                     char const* had = nullptr, size_t hadLength = 0) {
    size_t room = std::min<size_t>(length, std::max(kFirstPayloadRoom, hadLength));
    char* data = memory.make(room);
    size_t got = 0;
    if (data && hadLength) {
        memcpy(data, had, hadLength);
        got = hadLength;
    }
    while (data) {
        if (!ReceiveAll(socket, data + got, room - got, deadline)) break;
        got = room;
        if (got == length) return data;
        size_t const larger = std::min<size_t>(length, room * 2);
        char* grown = memory.make(larger);
        if (grown) memcpy(grown, data, got);
        memory.release(data);
        data = grown;
        room = larger;
    }
    if (data) memory.release(data);
    return nullptr;
}

void EncodeHead(_OPCommandBlock const& block, char* out) {
    WriteBE(out, block.command);
    WriteBE(out + 4, block.word1);
    WriteBE(out + 8, block.word2);
    WriteBE(out + 12, block.word3);
    WriteBE(out + 16, block.length);
}

void DecodeHead(char const* in, _OPCommandBlock& block) {
    block.command = ReadBE(in);
    block.word1 = ReadBE(in + 4);
    block.word2 = ReadBE(in + 8);
    block.word3 = ReadBE(in + 12);
    block.length = ReadBE(in + 16);
}

// Sends the pieces in order before the deadline, in as few writes as the socket takes (they never
// block, and SIGPIPE is never raised); the pieces are advanced past what went out. `flags` are added
// to each write's.
bool SendPieces(int socket, iovec* pieces, size_t count, Clock::time_point deadline, int flags = 0) {
    while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
        ssize_t k = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitFor(socket, POLLOUT, deadline) != Wait::ready) return false;
            continue;
        }
        if (k <= 0) return false;
        for (size_t sent = static_cast<size_t>(k); sent > 0 && count > 0;) {
            size_t const step = std::min(sent, pieces->iov_len);
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + step;
            pieces->iov_len -= step;
            sent -= step;
            if (pieces->iov_len == 0) ++pieces, --count;
        }
        while (count > 0 && pieces->iov_len == 0) ++pieces, --count;
    }
    return true;
}

// Heads and payloads in one write loop, the payloads not copied: the peer sees each block arrive whole.
bool SendEncoded(int socket, OutgoingBlock const* blocks, size_t count, int flags = 0) {
    constexpr size_t kInline = 4;
    char inlineHeads[kInline * 20];
    iovec inlinePieces[kInline * 2 + 1];
    std::unique_ptr<char[]> heads(count > kInline ? new char[count * 20] : nullptr);
    std::unique_ptr<iovec[]> pieces(count > kInline ? new iovec[count * 2 + 1] : nullptr);
    char* head = heads ? heads.get() : inlineHeads;
    iovec* piece = pieces ? pieces.get() : inlinePieces;
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        EncodeHead(blocks[i].block, head + 20 * i);
        piece[n++] = iovec{head + 20 * i, 20};
        piece[n++] = iovec{const_cast<char*>(blocks[i].payload), blocks[i].block.length};
    }
    return SendPieces(socket, piece, n, DeadlineAfter(-1), flags);
}

}  // namespace

void EndianConversion_N(_OPCommandBlock* block) {
    block->command = htonl(block->command);
    block->word1 = htonl(block->word1);
    block->word2 = htonl(block->word2);
    block->word3 = htonl(block->word3);
    block->length = htonl(block->length);
}

void EndianConversion_H(_OPCommandBlock* block) {
    block->command = ntohl(block->command);
    block->word1 = ntohl(block->word1);
    block->word2 = ntohl(block->word2);
    block->word3 = ntohl(block->word3);
    block->length = ntohl(block->length);
}

bool SendBlock(int socket, _OPCommandBlock const* block, char const* payload) {
    if (!block || (block->length && !payload)) return false;
    OutgoingBlock const one{*block, payload};
    return SendEncoded(socket, &one, 1);
}

bool SendBlocks(int socket, OutgoingBlock const* blocks, std::size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (blocks[i].block.length && !blocks[i].payload) return false;
    return SendEncoded(socket, blocks, count);
}

bool SendLastBlocks(int socket, OutgoingBlock const* blocks, std::size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (blocks[i].block.length && !blocks[i].payload) return false;
    // The tail is held back (MSG_MORE) until the shutdown adds the FIN to it: one segment instead of
    // two, and with a single segment in flight the peer's delayed acknowledgement comes well before a
    // loss probe would resend it.
    return SendEncoded(socket, blocks, count, MSG_MORE) && ::shutdown(socket, SHUT_WR) == 0;
}

void SetConnectorWait(int seconds) {
    gConnectorWait.store(seconds > 0 ? seconds : kConnectorWaitSeconds, std::memory_order_relaxed);
}

int ConnectorWait() {
    return gConnectorWait.load(std::memory_order_relaxed);
}

bool ReadBlock(int socket, _OPCommandBlock* block, char** payload, bool wait, int waitSeconds) {
    *payload = nullptr;
    Clock::time_point const deadline = DeadlineAfter(waitSeconds);
    if (wait && WaitFor(socket, POLLIN | POLLPRI, deadline) != Wait::ready) return false;
    char head[20];
    if (!ReceiveAll(socket, head, sizeof head, deadline)) return false;
    DecodeHead(head, *block);
    if (block->command > kMaxConnectorCommand || block->length > kMaxServicePayload) return false;
    if (block->length == 0) return true;
    *payload = ReceivePayload(socket, block->length, deadline, kArrayMemory);
    return *payload != nullptr;
}

void ConnectorReader::Reset(int socket) {
    fSocket = socket;
    fStart = fEnd = 0;
}

void ConnectorReader::Compact() {
    if (!fBuffer) fBuffer.reset(new char[kRoom]);
    if (fStart > 0) {
        memmove(fBuffer.get(), fBuffer.get() + fStart, Buffered());
        fEnd -= fStart;
        fStart = 0;
    }
}

bool ConnectorReader::AwaitHead(int seconds) {
    return AwaitHead(DeadlineAfter(seconds));
}

bool ConnectorReader::AwaitHead(Clock::time_point deadline) {
    if (Buffered() == 0 && fSocket >= 0 && WaitFor(fSocket, POLLIN, deadline) != Wait::ready) return false;
    while (Buffered() < 20)
        if (fSocket < 0 || !Fill(deadline)) return false;
    return true;
}

bool ConnectorReader::Fill(Clock::time_point deadline) {
    Compact();
    for (;;) {
        ssize_t const k = recv(fSocket, fBuffer.get() + fEnd, kRoom - fEnd, MSG_DONTWAIT);
        if (k > 0) {
            fEnd += static_cast<size_t>(k);
            return true;
        }
        if (k == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (WaitFor(fSocket, POLLIN, deadline) != Wait::ready) return false;
    }
}

bool ConnectorReader::Read(_OPCommandBlock* block, char** payload, bool wait, int waitSeconds) {
    *payload = nullptr;
    char const* found = nullptr;
    std::unique_ptr<char[]> spill;
    if (!ReadInPlace(block, &found, spill, wait, waitSeconds)) return false;
    if (!found) return true;
    if (spill) {
        *payload = spill.release();
        return true;
    }
    *payload = new (std::nothrow) char[block->length];
    if (*payload) memcpy(*payload, found, block->length);
    return *payload != nullptr;
}

bool ConnectorReader::ReadInPlace(_OPCommandBlock* block, char const** payload,
                                  std::unique_ptr<char[]>& spill, bool wait, int waitSeconds) {
    *payload = nullptr;
    spill.reset();
    int const seconds = waitSeconds < 0 ? ConnectorWait() : waitSeconds;
    Clock::time_point const deadline = DeadlineAfter(seconds);
    if (Buffered() == 0 && wait && WaitFor(fSocket, POLLIN | POLLPRI, deadline) != Wait::ready) return false;
    while (Buffered() < 20)
        if (!Fill(deadline)) return false;
    DecodeHead(fBuffer.get() + fStart, *block);
    fStart += 20;
    if (block->command > kMaxConnectorCommand || block->length > kMaxServicePayload) return false;
    if (block->length == 0) return true;
    size_t const had = std::min<size_t>(Buffered(), block->length);
    char const* const from = fBuffer.get() + fStart;
    fStart += had;
    if (had == block->length) {
        *payload = from;
        return true;
    }
    // The rest goes straight into the payload: nothing past the block is read.
    spill.reset(ReceivePayload(fSocket, block->length, deadline, kArrayMemory, from, had));
    *payload = spill.get();
    return *payload != nullptr;
}

bool SendBlockWithReply(int socket, _OPCommandBlock* block, char* payload, _OPCommandBlock* reply,
                        char** replyPayload, int waitSeconds) {
    *replyPayload = nullptr;
    return SendBlock(socket, block, payload) && ReadBlock(socket, reply, replyPayload, true, waitSeconds);
}

bool SendProtoError(int socket, int errorCode, char const* message, unsigned word1) {
    size_t n = message ? strlen(message) : 0;
    std::unique_ptr<char[]> payload(new char[n + 4]);
    auto code = static_cast<uint32_t>(errorCode);
    // The code travels in little-endian order, unlike every other number of the protocol.
    payload[0] = static_cast<char>(code);
    payload[1] = static_cast<char>(code >> 8);
    payload[2] = static_cast<char>(code >> 16);
    payload[3] = static_cast<char>(code >> 24);
    if (n) memcpy(payload.get() + 4, message, n);
    _OPCommandBlock block{static_cast<uint32_t>(ConnectorCommand::ProtocolError), word1, kServerWord2, code,
                          static_cast<uint32_t>(n + 4)};
    return SendBlock(socket, &block, payload.get());
}

bool PeerHasClosed(int socket) {
    pollfd pfd{socket, POLLRDHUP, 0};
    int r;
    do r = poll(&pfd, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

_OPCommandBlock ServerBlock(ConnectorCommand command, uint32_t length, uint32_t word1) {
    return _OPCommandBlock{static_cast<uint32_t>(command), word1, kServerWord2, 0, length};
}

void AppendQueryEntry(CharBuffer& out, uint32_t keyword, char const* argument, uint32_t argumentLength) {
    char word[8];
    WriteBE(word, keyword);
    WriteBE(word + 4, argumentLength);
    // A query buffer kept from one query to the next has the room: the entry is written in place.
    int const at = out.Length();
    if ((argument || argumentLength == 0) && at + 8LL + argumentLength <= out.Capacity()) {
        char* const data = out.Data();
        std::memcpy(data + at, word, sizeof word);
        if (argumentLength) std::memmove(data + at + 8, argument, argumentLength);
        out.SetLength(at + 8 + static_cast<int>(argumentLength));
        return;
    }
    out.Append(word, sizeof word);
    if (argumentLength) out.Append(argument, argumentLength);
}

bool SplitAnswers(char const* payload, size_t length, std::vector<std::string_view>& answers) {
    size_t pos = 0;
    while (pos < length) {
        if (length - pos < 4) return false;
        uint32_t n = ReadBE(payload + pos);
        pos += 4;
        if (n > length - pos) return false;
        answers.emplace_back(payload + pos, n);
        pos += n;
    }
    return true;
}

extern "C" {

void convert_endian_h(_OPCommandBlock* block) {
    EndianConversion_H(block);
}

void convert_endian_n(_OPCommandBlock* block) {
    EndianConversion_N(block);
}

int send_block(int socket, _OPCommandBlock* block, char const* payload) {
    return socket > 0 && SendBlock(socket, block, payload) ? 1 : 0;
}

int read_block(int socket, _OPCommandBlock* block, char** payload, int* timeoutSeconds) {
    *payload = nullptr;
    Clock::time_point const deadline = DeadlineAfter(timeoutSeconds ? *timeoutSeconds : -1);
    switch (WaitFor(socket, POLLIN | POLLPRI, deadline)) {
        case Wait::ready:
            break;
        case Wait::timeout:
            return 0;
        default:
            return 2;
    }
    char head[20];
    if (!ReceiveAll(socket, head, sizeof head, deadline)) return 2;
    DecodeHead(head, *block);
    if (block->length > kMaxHelperPayload) return 2;
    if (block->length == 0) return 1;
    char* data = ReceivePayload(socket, block->length, deadline, kMallocMemory);
    if (!data) return 2;
    *payload = data;
    return 1;
}

int log_message(int socket, char const* text) {
    if (!text) text = "";
    _OPCommandBlock block = ServerBlock(ConnectorCommand::Log, static_cast<uint32_t>(strlen(text) + 1), 1);
    return send_block(socket, &block, text);
}

}  // extern "C"

}  // namespace orvik
