// The command-block wire form as the connector side speaks it: a 20-byte head of five big-endian 32-bit
// words (command, w1, w2, w3, payload length) followed by the payload. Pure byte helpers plus blocking
// socket reads and writes with a timeout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace standin {

enum : uint32_t {
    kCmdProtoError = 0,
    kCmdEnd = 6,
    kCmdQuery = 7,
    kCmdData = 9,
    kCmdLog = 10,
};

// Payloads above this are refused, so a broken peer cannot make us allocate without bound.
constexpr uint32_t kMaxPayload = 64u * 1024 * 1024;

struct Block {
    uint32_t command = 0, w1 = 0, w2 = 0, w3 = 0;
    std::string payload;
};

// One keyword of a query and its argument (the argument of RsFP/RmFl is a NUL-ended path).
struct QueryEntry {
    std::string keyword;
    std::string argument;
};

constexpr size_t kHeadSize = 20;
std::string EncodeHead(uint32_t command, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t length);
// The same head written to `out` (kHeadSize bytes), for a caller that keeps it off the heap.
void PutHead(char* out, uint32_t command, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t length);
void PutWord(std::string& out, uint32_t v);
uint32_t GetWord(const unsigned char* p);

// Splits a command-7 payload into its entries; false when an entry runs past the payload.
bool ParseQuery(const std::string& payload, std::vector<QueryEntry>& out);
// Builds a reply payload: one big-endian length and the bytes per answer.
std::string EncodeAnswers(const std::vector<std::string>& answers);

// Socket helpers. `timeoutSeconds` bounds each wait for data.
enum class ReadResult { ok, closed, timeout, tooLong, error, later };
ReadResult ReadBlock(int fd, Block& out, int timeoutSeconds);

// Reads the blocks of one connection through a buffer of its own, so a block (or several) that
// arrived together takes one read. The socket's receive time-out bounds each wait for data.
class BlockReader {
public:
    BlockReader(int fd, int timeoutSeconds);
    ReadResult Next(Block& out);

    // For a non-blocking socket whose caller waits for data itself: Receive reads once, whatever
    // the socket has (`later` when it has nothing yet), and Take hands out the blocks that are
    // whole in the buffer (ok; `later` when the next one is not).
    explicit BlockReader(int fd) : fFd(fd) {}
    // Starts with `buffer` (of kBufferSize bytes, or null), so a buffer can serve one conversation after
    // another.
    BlockReader(int fd, std::unique_ptr<char[]> buffer);
    // Gives the buffer back when it is of kBufferSize bytes (null otherwise); nothing buffered is kept.
    std::unique_ptr<char[]> ReleaseBuffer();
    static constexpr size_t kBufferSize = 64 * 1024;
    ReadResult Receive();
    ReadResult Take(Block& out);
    bool Buffered() const { return fEnd > fPos; }
    // The last Receive filled the room it had: the socket may hold more.
    bool Filled() const { return fFilled; }

private:
    // Makes at least n bytes ready at fPos.
    ReadResult Fill(size_t n);
    // Makes room for n bytes from fPos on, what is left moved to the front.
    void Reserve(size_t n);
    int fFd;
    std::unique_ptr<char[]> fBuffer;
    size_t fCapacity = 0, fPos = 0, fEnd = 0;
    bool fFilled = false;
};
bool WriteAll(int fd, const char* data, size_t n);
// Writes the head and payload as one write (the normal way) or, with `splitHead`, the head in two
// pieces with a pause between them, to exercise the peer's reassembly.
bool WriteBlock(int fd, const Block& b, bool splitHead = false);

// Transcript form of a block: a line with the words, then the payload as hex and as text.
std::string DescribeBlock(const char* direction, const Block& b);

}  // namespace standin
