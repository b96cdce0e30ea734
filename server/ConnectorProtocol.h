// The connector's command-block protocol, server side: a 20-byte head of five 32-bit words (command,
// word 1, word 2, word 3, payload length), big-endian on the wire and host order in memory, followed by
// the payload. Block reading and writing over a connected socket, the query and answer entry forms, and
// the C helpers that other C code (a connector built against this program) links by name.
//
// Threads: each connection belongs to one thread; nothing here keeps shared state (a held block is
// the sending thread's own).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/CharBuffer.h"

namespace orvik {

enum class ConnectorCommand : uint32_t {
    ProtocolError = 0,
    End = 6,
    Query = 7,
    Data = 9,
    Log = 10,
};

// The highest command a reader accepts.
inline constexpr uint32_t kMaxConnectorCommand = 10;
// Word 2 of every block the server sends.
inline constexpr uint32_t kServerWord2 = 0xFFFFFFFFu;
// Payloads above this are refused by the service's reader, so a broken or hostile peer cannot make the
// server allocate without bound. Page files the connector returns are the largest legitimate payloads.
inline constexpr uint32_t kMaxServicePayload = 64u * 1024 * 1024;
// The bound of the C helper `read_block`.
inline constexpr uint32_t kMaxHelperPayload = 1048576;
// How long a read or write waits for its peer unless the service sets another wait.
inline constexpr int kConnectorWaitSeconds = 300;
// The largest command-9 block of a response body.
inline constexpr size_t kResponseBlockSize = 16384;

extern "C" {
struct _OPCommandBlock {
    uint32_t command;
    uint32_t word1;
    uint32_t word2;
    uint32_t word3;
    uint32_t length;
};
}

// Swap the five words between host and network order in place (the same operation either way).
void EndianConversion_N(_OPCommandBlock* block);
void EndianConversion_H(_OPCommandBlock* block);

// The connector wait: how long one block may take to arrive or go out, however the peer hands it over
// (silent, or a byte at a time). Process-wide, set once at start-up from the settings; a value of 0
// or less restores kConnectorWaitSeconds. Reads and writes never block beyond it, whatever the
// socket's own mode: they poll for the time left.
void SetConnectorWait(int seconds);
int ConnectorWait();

// Sends the head (converted to big-endian) and `block->length` payload bytes in one write; true only
// when every byte went out within the connector wait.
bool SendBlock(int socket, _OPCommandBlock const* block, char const* payload);
// Several blocks in one write, one after another (a response's last data block and its end block,
// say); true only when every byte went out within the connector wait.
struct OutgoingBlock {
    _OPCommandBlock block;
    char const* payload;  // block.length bytes
};
bool SendBlocks(int socket, OutgoingBlock const* blocks, std::size_t count);
// The same as the connection's last words: its sending side is shut down after them, so nothing may
// be sent on it any more.
bool SendLastBlocks(int socket, OutgoingBlock const* blocks, std::size_t count);

// Reads one block within `waitSeconds` (a negative value: the connector wait). With `wait`, first
// waits for the socket to become readable (an exceptional condition alone fails). The head is read
// completely even when it arrives in pieces. A command above 10 or a length above kMaxServicePayload
// fails without reading the payload; the payload's block grows with what arrives, so a declared length
// costs nothing until its bytes come. On success with a payload, `*payload` is a new array of `length`
// bytes the caller frees with delete[]; otherwise it is null.
bool ReadBlock(int socket, _OPCommandBlock* block, char** payload, bool wait, int waitSeconds = -1);

// Reads the blocks of one connection as ReadBlock does, but takes what the socket holds in one
// receive into a buffer of its own: a block that has arrived costs one receive, head and payload
// together. Bytes beyond the block stay for the next read, so the reader must be the only one that
// reads the connection until Reset. One thread at a time.
//
// A read that waits with nothing buffered waits in poll, never asleep in a receive: the peer's reading
// what we sent frees room on the socket, which wakes a sleeping receiver for nothing (and its waker
// pays for that wake), while a poll for input sleeps on.
class ConnectorReader {
public:
    ConnectorReader() = default;
    ConnectorReader(ConnectorReader const&) = delete;
    ConnectorReader& operator=(ConnectorReader const&) = delete;

    // Forgets what is buffered; reads `socket` from now on (-1: none).
    void Reset(int socket);
    int Socket() const { return fSocket; }
    // Waits for a whole block head to come, at most `seconds` (or until `deadline`) however it
    // arrives; false when it did not (the wait passed, the peer closed, the connection broke). What
    // came of a head stays buffered for the next wait or read.
    bool AwaitHead(int seconds);
    bool AwaitHead(std::chrono::steady_clock::time_point deadline);
    // As ReadBlock on the socket.
    bool Read(_OPCommandBlock* block, char** payload, bool wait, int waitSeconds = -1);
    // The same, but a payload that came with its head is answered where it lies in the buffer, valid
    // until the next read or Reset; only one that did not is received into a block `spill` owns.
    bool ReadInPlace(_OPCommandBlock* block, char const** payload, std::unique_ptr<char[]>& spill, bool wait,
                     int waitSeconds = -1);

private:
    static constexpr std::size_t kRoom = 4096;
    std::size_t Buffered() const { return fEnd - fStart; }
    // Makes the buffer (on first use) and moves what it holds to its front.
    void Compact();
    // Receives at least one more byte into the buffer before the deadline.
    bool Fill(std::chrono::steady_clock::time_point deadline);

    int fSocket = -1;
    std::unique_ptr<char[]> fBuffer;  // kRoom bytes, made on first read
    std::size_t fStart = 0;
    std::size_t fEnd = 0;
};

// SendBlock, then, when it succeeded, ReadBlock with the wait.
bool SendBlockWithReply(int socket, _OPCommandBlock* block, char* payload, _OPCommandBlock* reply,
                        char** replyPayload, int waitSeconds = -1);

// A command-0 block: word 1 as given, word 3 the code, payload the code in little-endian order and the
// message without its NUL.
bool SendProtoError(int socket, int errorCode, char const* message, unsigned word1);

// A block the server sends: command, word 1 = 0 (or as given), word 2 = 0xFFFFFFFF, word 3 = 0.
_OPCommandBlock ServerBlock(ConnectorCommand command, uint32_t length, uint32_t word1 = 0);

// True when the other end has closed the connection or it broke; never waits. Data the peer sent and
// the server has not read does not count.
bool PeerHasClosed(int socket);

// Query entries: the four keyword characters, a big-endian argument length, the argument.
void AppendQueryEntry(CharBuffer& out, uint32_t keyword, char const* argument, uint32_t argumentLength);

// Splits a reply payload into its answers (a big-endian length and the bytes each). False when an
// entry's length runs past the payload: the reply is then failed and nothing beyond it is read.
bool SplitAnswers(char const* payload, size_t length, std::vector<std::string_view>& answers);

// The C helpers, by their exported (unmangled) names.
extern "C" {
void convert_endian_h(_OPCommandBlock* block);
void convert_endian_n(_OPCommandBlock* block);
// 1 when every byte was sent within the connector wait, 0 otherwise (and without sending when the
// socket is 0 or negative).
int send_block(int socket, _OPCommandBlock* block, char const* payload);
// 1 on success; 0 when the wait passes before anything arrives; 2 when only an exceptional condition is
// reported, when the head arrives incomplete, when the length exceeds 1 MiB or when the payload arrives
// incomplete. The whole block must arrive within the wait (null or negative: the connector wait). The
// payload is malloc'ed (the caller frees it); the command code is not checked.
int read_block(int socket, _OPCommandBlock* block, char** payload, int* timeoutSeconds);
// A command-10 block with word 1 = 1 and the text with its NUL.
int log_message(int socket, char const* text);
}

}  // namespace orvik
