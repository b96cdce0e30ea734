#include "server/ConnectorProtocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// Waits for the socket to become readable; seconds < 0 waits without bound.
Wait WaitReadable(int socket, int seconds) {
    for (;;) {
        pollfd pfd{socket, POLLIN | POLLPRI, 0};
        int r = poll(&pfd, 1, seconds < 0 ? -1 : seconds * 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Wait::error;
        if (r == 0) return Wait::timeout;
        if ((pfd.revents & POLLPRI) && !(pfd.revents & POLLIN)) return Wait::exceptional;
        return Wait::ready;
    }
}

// Reads exactly n bytes. The first piece may already have been waited for; every later piece waits at
// most `seconds`, so a peer that stops halfway cannot hold the thread for ever.
bool ReceiveAll(int socket, char* buffer, size_t n, int seconds) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = recv(socket, buffer + got, n - got, 0);
        if (k > 0) {
            got += static_cast<size_t>(k);
            continue;
        }
        if (k == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (WaitReadable(socket, seconds) != Wait::ready) return false;
    }
    return true;
}

bool SendAll(int socket, char const* data, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        ssize_t k = send(socket, data + sent, n - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        sent += static_cast<size_t>(k);
    }
    return true;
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

// Head and payload in one buffer, one send loop: the peer sees each block arrive whole.
bool SendEncoded(int socket, _OPCommandBlock const& block, char const* payload) {
    size_t total = 20 + static_cast<size_t>(block.length);
    std::unique_ptr<char[]> buffer(new char[total]);
    EncodeHead(block, buffer.get());
    if (block.length) memcpy(buffer.get() + 20, payload, block.length);
    return SendAll(socket, buffer.get(), total);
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
    return SendEncoded(socket, *block, payload);
}

bool ReadBlock(int socket, _OPCommandBlock* block, char** payload, bool wait, int waitSeconds) {
    *payload = nullptr;
    if (wait && WaitReadable(socket, waitSeconds) != Wait::ready) return false;
    char head[20];
    if (!ReceiveAll(socket, head, sizeof head, waitSeconds)) return false;
    DecodeHead(head, *block);
    if (block->command > kMaxConnectorCommand || block->length > kMaxServicePayload) return false;
    if (block->length == 0) return true;
    std::unique_ptr<char[]> data(new char[block->length]);
    if (!ReceiveAll(socket, data.get(), block->length, waitSeconds)) return false;
    *payload = data.release();
    return true;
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

_OPCommandBlock ServerBlock(ConnectorCommand command, uint32_t length, uint32_t word1) {
    return _OPCommandBlock{static_cast<uint32_t>(command), word1, kServerWord2, 0, length};
}

void AppendQueryEntry(CharBuffer& out, uint32_t keyword, char const* argument, uint32_t argumentLength) {
    char word[8];
    WriteBE(word, keyword);
    WriteBE(word + 4, argumentLength);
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
    if (socket <= 0 || !block || (block->length && !payload)) return 0;
    size_t total = 20 + static_cast<size_t>(block->length);
    char* buffer = static_cast<char*>(malloc(total));
    if (!buffer) return 0;
    EncodeHead(*block, buffer);
    if (block->length) memcpy(buffer + 20, payload, block->length);
    bool ok = SendAll(socket, buffer, total);
    free(buffer);
    return ok ? 1 : 0;
}

int read_block(int socket, _OPCommandBlock* block, char** payload, int* timeoutSeconds) {
    *payload = nullptr;
    int seconds = timeoutSeconds ? *timeoutSeconds : kConnectorWaitSeconds;
    switch (WaitReadable(socket, seconds)) {
        case Wait::ready:
            break;
        case Wait::timeout:
            return 0;
        default:
            return 2;
    }
    char head[20];
    if (!ReceiveAll(socket, head, sizeof head, seconds)) return 2;
    DecodeHead(head, *block);
    if (block->length > kMaxHelperPayload) return 2;
    if (block->length == 0) return 1;
    char* data = static_cast<char*>(malloc(block->length));
    if (!data) return 2;
    if (!ReceiveAll(socket, data, block->length, seconds)) {
        free(data);
        return 2;
    }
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
