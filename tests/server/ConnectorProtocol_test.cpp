/*
 * Checks the connector's block protocol byte by byte: a 20-byte head of five big-endian words,
 * then as many payload bytes as the fifth word says. Most tests open a SocketPair, run the code
 * under test on its server end and play the connector on the peer end, with Put to send, Drain to
 * collect and Head to spell out the expected bytes. Where timing matters, or a write may outgrow
 * the socket's buffer, the peer runs on a thread of its own, joined before the pair closes. The
 * last-segment test uses real TCP, and the entry, answer and endian tests need no socket.
 */
#include "server/ConnectorProtocol.h"

#include <gtest/gtest.h>
#include <linux/tcp.h>  // the kernel's tcp_info, which counts segments
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/support/Listener.h"
#include "value/Variant.h"

namespace orvik {
namespace {

// Owns both descriptors and closes them at scope end. A test that closes one early must set the
// field to -1, or the destructor would close that number a second time. The constructor uses
// EXPECT because gtest's ASSERT macros return from the function and so cannot stand in a
// constructor.
struct SocketPair {
    int server = -1, peer = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = fds[0];
        peer = fds[1];
    }
    ~SocketPair() {
        if (server >= 0) close(server);
        if (peer >= 0) close(peer);
    }
    // Blocks until n bytes have come, looping because a stream may hand them over in parts. An
    // error or the end of the stream ends it early with the shorter string, so a missing byte
    // shows up as a mismatch in the caller's comparison. Asking for more than the other side sends
    // would hang while that side stays open.
    std::string Drain(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t k = recv(peer, out.data() + got, n - got, 0);
            if (k <= 0) break;
            got += static_cast<size_t>(k);
        }
        out.resize(got);
        return out;
    }
    // Expects a single write to take everything. On this blocking socket it waits while the buffer
    // is full, so large data needs a reader running at the same time.
    void Put(std::string const& bytes) {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
};

std::string Head(uint32_t c, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t len) {
    std::string h;
    for (uint32_t v : {c, w1, w2, w3, len}) {
        // Each cast keeps the low eight bits, so the high byte goes first whatever the machine's
        // byte order: 7 becomes 00 00 00 07.
        h.push_back(char(v >> 24));
        h.push_back(char(v >> 16));
        h.push_back(char(v >> 8));
        h.push_back(char(v));
    }
    return h;
}

TEST(ConnectorProtocol, EndBlockIsTwentyBytesWithTheServerWords) {
    SocketPair s;
    _OPCommandBlock end = ServerBlock(ConnectorCommand::End, 0);
    ASSERT_TRUE(SendBlock(s.server, &end, nullptr));
    EXPECT_EQ(s.Drain(20), Head(6, 0, 0xFFFFFFFF, 0, 0));
}

TEST(ConnectorProtocol, ProtocolErrorCarriesItsCodeLittleEndian) {
    SocketPair s;
    ASSERT_TRUE(SendProtoError(s.server, -9965, "bad", 5));
    // The code appears twice in different orders: big-endian as the head's fourth word, then
    // little-endian as the payload's first four bytes. -9965 is 0xFFFFD913, hence 13 D9 FF FF. The
    // length 7 is those four bytes plus the three of "bad", which goes without its NUL, and 20 + 7
    // gives the 27 drained. Keeping "bad" a separate literal also stops its letters from being
    // read as more hex digits of the last escape.
    std::string expected =
        Head(0, 5, 0xFFFFFFFF, uint32_t(-9965), 7) + std::string("\x13\xD9\xFF\xFF", 4) + "bad";
    EXPECT_EQ(s.Drain(27), expected);
}

TEST(ConnectorProtocol, LogMessageSendsTheTextWithItsNul) {
    SocketPair s;
    ASSERT_EQ(log_message(s.server, "ab"), 1);
    // The length 3 counts the NUL, so the explicit size is needed here: built from a plain C
    // string, the expected text would stop at two bytes.
    EXPECT_EQ(s.Drain(23), Head(10, 1, 0xFFFFFFFF, 0, 3) + std::string("ab\0", 3));
    // Descriptor 0 is refused just like a negative one, with 0 as the result and not 1.
    EXPECT_EQ(log_message(0, "ab"), 0);
    EXPECT_EQ(log_message(-1, "ab"), 0);
}

TEST(ConnectorProtocol, ReadsAReplyWhoseHeadArrivesInPieces) {
    SocketPair s;
    std::string block = Head(7, 0, 0, 0, 4) + std::string("\0\0\0\0", 4);
    // The 24 bytes go as 3, 12 and 9. The first cut falls inside the first word, and the last
    // piece joins the head's final five bytes to the four of the payload, so the reader has to
    // continue a partial head and then stop exactly at its end.
    std::thread writer([&] {
        s.Put(block.substr(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.Put(block.substr(3, 12));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.Put(block.substr(15));
    });
    _OPCommandBlock reply{};
    char* payload = nullptr;
    EXPECT_TRUE(ReadBlock(s.server, &reply, &payload, true, 10));
    writer.join();
    EXPECT_EQ(reply.command, 7u);
    EXPECT_EQ(reply.length, 4u);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(std::string(payload, 4), std::string(4, '\0'));
    // ReadBlock hands the payload over to the caller as a new[] array, unlike read_block, whose
    // payload is released with free.
    delete[] payload;
}

TEST(ConnectorProtocol, RefusesUnknownCommandsAndHugeLengthsWithoutReadingThePayload) {
    struct Case {
        uint32_t command, length;
        // Command 10 is accepted and 11 is not, and a length one past the service bound is refused
        // for a command that is otherwise fine. The last case shows that command 0 with an empty
        // payload is a valid block.
        bool ok;
    } cases[] = {{10, 2, true}, {11, 2, false}, {7, kMaxServicePayload + 1, false}, {0, 0, true}};
    for (auto const& c : cases)
        for (bool buffered : {false, true}) {
            SocketPair s;
            // Just the cases of length 2 get their payload sent. The oversized one sends its head
            // alone, so the refusal has to come from the declared length.
            s.Put(Head(c.command, 0, 0, 0, c.length) + (c.length == 2 ? "xy" : ""));
            _OPCommandBlock b{};
            char* payload = nullptr;
            ConnectorReader reader;
            reader.Reset(s.server);
            bool const read =
                buffered ? reader.Read(&b, &payload, true, 5) : ReadBlock(s.server, &b, &payload, true, 5);
            EXPECT_EQ(read, c.ok) << c.command << " " << c.length << (buffered ? " (reader)" : "");
            if (!c.ok) {
                // A refused block must leave the pointer null, as callers may delete it whatever
                // the result.
                EXPECT_EQ(payload, nullptr);
            }
            delete[] payload;
        }
}

TEST(ConnectorProtocol, FailsWhenThePeerClosesOrStaysSilent) {
    {
        SocketPair s;
        // Ten bytes are declared and three sent before the close. The three stay readable, so the
        // failure comes from the end of the stream in mid-payload, and the partly filled payload
        // must not reach the caller.
        s.Put(Head(7, 0, 0, 0, 10) + "abc");
        close(s.peer);
        s.peer = -1;
        _OPCommandBlock b{};
        char* payload = nullptr;
        EXPECT_FALSE(ReadBlock(s.server, &b, &payload, true, 5));
        EXPECT_EQ(payload, nullptr);
    }
    {
        SocketPair s;
        _OPCommandBlock b{};
        char* payload = nullptr;
        EXPECT_FALSE(ReadBlock(s.server, &b, &payload, true, 1));
        // The helper takes its wait through a pointer and returns an int, where 0 stands for a
        // block that did not arrive in time.
        int seconds = 1;
        EXPECT_EQ(read_block(s.server, &b, &payload, &seconds), 0);
    }
}

// A peer that sends nothing, stops mid-block or hands a block over a byte at a time is given one wait
// for the whole block, not one per piece; a peer that reads nothing stops a write after the wait.
TEST(ConnectorProtocol, APeerThatStopsOrTricklesMidBlockFailsWithinOneWait) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        char const* what;
        std::string sent;
        bool trickle;  // one more byte every 200 ms, each well within the wait
    } const cases[] = {
        {"nothing", "", false},
        {"one head byte", Head(7, 0, 0, 0, 8).substr(0, 1), false},
        {"head and half the payload", Head(7, 0, 0, 0, 8) + "abcd", false},
        {"head declaring the largest payload", Head(7, 0, 0, 0, kMaxServicePayload), false},
        {"trickled head", Head(7, 0, 0, 0, 0), true},
    };
    // The cases run side by side: each takes one wait.
    enum How { kRead, kHelper, kReader };
    // Runs one case through one of the three readers, timing just the read. It captures nothing,
    // so the threads can each hold a copy of it.
    auto run = [](Case const& c, How how) {
        bool const helper = how == kHelper;
        SocketPair s;
        std::atomic<bool> done{false};
        std::thread peer([&] {
            // An untrickled case goes out in one step, and the empty one never enters the loop.
            // The flag ends the trickle once the read has given up. The 20 head bytes would take
            // about 3.8 seconds to send, so a wait restarted at each byte would end in a
            // successful read, past the three-second limit.
            for (size_t at = 0; at < c.sent.size() && !done.load(); at += c.trickle ? 1 : c.sent.size()) {
                s.Put(c.sent.substr(at, c.trickle ? 1 : std::string::npos));
                if (c.trickle) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        _OPCommandBlock b{};
        char* payload = nullptr;
        auto const start = Clock::now();
        bool read;
        if (helper) {
            int seconds = 1;
            // Comparing with 1 matters: the helper returns 2 for a payload above its bound, which
            // must not count as a read.
            read = read_block(s.server, &b, &payload, &seconds) == 1;
        } else if (how == kReader) {
            ConnectorReader reader;
            reader.Reset(s.server);
            read = reader.Read(&b, &payload, true, 1);
        } else {
            read = ReadBlock(s.server, &b, &payload, true, 1);
        }
        auto const took = Clock::now() - start;
        done.store(true);
        peer.join();
        std::string const what = std::string(c.what) + (helper           ? " (helper)"
                                                        : how == kReader ? " (reader)"
                                                                         : "");
        EXPECT_FALSE(read) << what;
        EXPECT_EQ(payload, nullptr) << what;
        // The helper refuses a length above its bound at once.
        if (!(helper && b.length > kMaxHelperPayload)) {
            // The lower bound proves that the reader really waited and did not fail at once; 900
            // ms leaves some slack below the one-second wait.
            EXPECT_GE(took, std::chrono::milliseconds(900)) << what;
        }
        EXPECT_LT(took, std::chrono::seconds(3)) << what;
    };
    std::vector<std::thread> runs;
    // Five cases by three readers make 15 threads. They hold references into cases, so all are
    // joined before that array goes out of scope.
    for (Case const& c : cases)
        for (How how : {kRead, kHelper, kReader}) runs.emplace_back(run, std::cref(c), how);
    for (std::thread& t : runs) t.join();

    // The write calls take no wait argument and use this setting, so it is changed after the
    // threads above have ended. Setting 0 further down brings the default back for the tests that
    // follow.
    SetConnectorWait(1);
    SocketPair s;
    // 32 MiB is meant to be far more than the socket will buffer, so with nobody reading, the
    // write has to stall partway.
    std::string const big(32 * 1024 * 1024, 'x');
    _OPCommandBlock block = ServerBlock(ConnectorCommand::Data, static_cast<uint32_t>(big.size()));
    auto const start = Clock::now();
    EXPECT_FALSE(SendBlock(s.server, &block, big.data()));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(send_block(s.server, &block, big.data()), 0);
    SetConnectorWait(0);
    EXPECT_EQ(ConnectorWait(), kConnectorWaitSeconds);
}

// A reader waiting for a reply sleeps until the reply comes: the peer taking in the question first
// (which frees room on the socket) does not wake it for nothing. Each such wake costs the peer, the
// connector, a wake-up of another thread.
TEST(ConnectorProtocol, AReaderWaitingForAReplyIsNotWokenByThePeerReadingTheQuestion) {
    SocketPair s;
    ConnectorReader reader;
    reader.Reset(s.server);
    _OPCommandBlock const query = ServerBlock(ConnectorCommand::Query, 8);
    std::atomic<bool> counted{false};
    // Two exchanges: the first, not counted, has the process touch for the first time what the second
    // touches (pages, a sanitizer's own tables), where a fault can sleep on another thread's mapping.
    // The peer ends only after the count, as a thread's end maps and unmaps too.
    std::thread peer([&] {
        for (int round = 0; round < 2; ++round) {
            // The first pause lets the reader fall asleep before the question is taken in, and the
            // second keeps that moment apart from the reply. A wake for each would then count as
            // two sleeps. The 28 bytes are the head and its eight-byte payload.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s.Drain(28);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            s.Put(Head(7, 0, 0, 0, 4) + std::string("\0\0\0\0", 4));
        }
        while (!counted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    long slept = 0;
    bool read = true;
    for (int round = 0; round < 2 && read; ++round) {
        read = SendBlock(s.server, &query, "SPth\0\0\0\0");
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        _OPCommandBlock reply{};
        char const* payload = nullptr;
        std::unique_ptr<char[]> spill;
        read = read && reader.ReadInPlace(&reply, &payload, spill, true, 10) && reply.length == 4;
        getrusage(RUSAGE_THREAD, &after);
        // Counts this thread's voluntary context switches, that is, the times it gave up the
        // processor to wait. The assignment overwrites the first round's figure, so the second one
        // is what gets checked.
        slept = after.ru_nvcsw - before.ru_nvcsw;
    }
    // Must come before the join, since the peer loops until it sees the flag. The fatal assertion
    // waits until after the join, because returning with a joinable thread would end the process.
    counted.store(true);
    peer.join();
    ASSERT_TRUE(read);
    EXPECT_LE(slept, 1) << "the reader slept more than once for one reply";
}

// Blocks that arrive together, or cut anywhere, are read one by one with their payloads, whatever
// their sizes against the reader's buffer, also where they lie in it; a reset drops what was buffered.
TEST(ConnectorProtocol, AReaderTakesBlocksAsTheyWereSentHoweverTheyArrive) {
    // With the 20-byte head, 4075, 4076 and 4077 make blocks of 4095, 4096 and 4097 bytes, on both
    // sides of the 4096 used below. The 70000 is far beyond it, and the empty blocks at both ends
    // carry a head alone.
    std::vector<uint32_t> const lengths = {0, 1, 4075, 4076, 4077, 3, 70000, 2, 0};
    std::string stream;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        stream += Head(7, static_cast<uint32_t>(i), 0, 0, lengths[i]);
        // The letters start at a different place in each block, 'b' for block 1 and 'c' for block
        // 2, so bytes taken from a wrong offset or a neighbouring block show up.
        for (uint32_t k = 0; k < lengths[i]; ++k) stream.push_back(static_cast<char>('a' + (i + k) % 26));
    }
    // Each way of reading meets the whole 82414-byte stream in one write, pieces of 7 that cut
    // through heads, and pieces of 5000 that can hold the end of one block and the start of the
    // next.
    for (auto [piece, inPlace] : {std::pair{stream.size(), false},
                                  {std::size_t{7}, false},
                                  {std::size_t{5000}, false},
                                  {stream.size(), true},
                                  {std::size_t{7}, true},
                                  {std::size_t{5000}, true}}) {
        SocketPair s;
        std::thread writer([&] {
            for (std::size_t at = 0; at < stream.size(); at += piece) s.Put(stream.substr(at, piece));
        });
        ConnectorReader reader;
        reader.Reset(s.server);
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            _OPCommandBlock b{};
            char* payload = nullptr;
            char const* found = nullptr;
            std::unique_ptr<char[]> spill;
            bool const read = inPlace ? reader.ReadInPlace(&b, &found, spill, true, 10)
                                      : reader.Read(&b, &payload, true, 10);
            ASSERT_TRUE(read) << "block " << i << ", pieces of " << piece << (inPlace ? ", in place" : "");
            if (!inPlace) found = payload;
            EXPECT_EQ(b.word1, i);
            ASSERT_EQ(b.length, lengths[i]);
            std::string expected;
            for (uint32_t k = 0; k < lengths[i]; ++k)
                expected.push_back(static_cast<char>('a' + (i + k) % 26));
            EXPECT_EQ(found ? std::string(found, b.length) : std::string(), expected) << "block " << i;
            // Longer than the reader's buffer, a payload cannot lie in it.
            if (inPlace && b.length > 4096) {
                EXPECT_EQ(found, spill.get()) << "block " << i;
            }
            // Null when reading in place, where the bytes belong to the reader or to spill and
            // must not be deleted here.
            delete[] payload;
        }
        writer.join();
    }

    SocketPair s;
    // Both heads go in one write, so the first read can pull the second block into the buffer
    // along with its own. After the reset the socket has nothing left to give, and the read runs
    // out its one-second wait.
    s.Put(Head(7, 1, 0, 0, 0) + Head(7, 2, 0, 0, 0));
    ConnectorReader reader;
    reader.Reset(s.server);
    _OPCommandBlock b{};
    char* payload = nullptr;
    ASSERT_TRUE(reader.Read(&b, &payload, true, 5));
    reader.Reset(s.server);
    EXPECT_FALSE(reader.Read(&b, &payload, true, 1)) << "the second block went with the reset";
}

TEST(ConnectorProtocol, HelperReadBlockBoundsItsPayloadAtOneMebibyte) {
    for (uint32_t length : {kMaxHelperPayload, kMaxHelperPayload + 1}) {
        SocketPair s;
        // A thread writes because a mebibyte may not fit in the socket's buffer before the reader
        // starts. Over the bound just the head is sent, so the result 2 must come from the
        // declared length.
        std::thread writer([&] {
            std::string data = Head(9, 0, 0, 0, length);
            if (length == kMaxHelperPayload) data += std::string(length, 'z');
            s.Put(data);
        });
        _OPCommandBlock b{};
        char* payload = nullptr;
        int seconds = 10;
        int r = read_block(s.server, &b, &payload, &seconds);
        writer.join();
        EXPECT_EQ(r, length == kMaxHelperPayload ? 1 : 2);
        if (r == 1) {
            ASSERT_NE(payload, nullptr);
            EXPECT_EQ(payload[length - 1], 'z');
        }
        free(payload);
    }
}

// An entry reads the same whether the buffer had the room for it or grew, after what it held.
TEST(ConnectorProtocol, AQueryEntryIsTheSameBytesWhateverRoomItsBufferHad) {
    // An entry is the four-character code, a big-endian length and then the argument. Here 0x0D is
    // 13, the twelve characters of the path plus its NUL, which makes 21 bytes in all and explains
    // the capacities 21 and 20 below.
    std::string const head = std::string("RsFP\0\0\0\x0D", 8);
    struct Case {
        char const* what;
        int room;              // the buffer's capacity before
        char const* before;    // what it holds
        char const* argument;  // its 13 bytes, or null
        std::string expected;
    } const cases[] = {
        {"no room", 0, "", "/hello.orvik", head + std::string("/hello.orvik\0", 13)},
        {"just the room", 21, "", "/hello.orvik", head + std::string("/hello.orvik\0", 13)},
        {"one short", 20, "", "/hello.orvik", head + std::string("/hello.orvik\0", 13)},
        {"after other bytes", 64, "ab", "/hello.orvik", "ab" + head + std::string("/hello.orvik\0", 13)},
        {"after other bytes, growing", 3, "ab", "/hello.orvik",
         "ab" + head + std::string("/hello.orvik\0", 13)},
        {"no argument bytes", 64, "", nullptr, head},
    };
    for (Case const& c : cases) {
        CharBuffer q(c.room);
        q.Append(c.before, static_cast<unsigned int>(std::strlen(c.before)));
        // With a null argument the length 13 is still written but no bytes follow, leaving the
        // eight-byte head for the caller to complete.
        AppendQueryEntry(q, FourCharCode("RsFP"), c.argument, 13);
        EXPECT_EQ(std::string(q.Data(), static_cast<std::size_t>(q.Length())), c.expected) << c.what;
        // The buffer keeps a NUL just past its length, which has to survive growth and an exactly
        // filled capacity too.
        EXPECT_EQ(q.Data()[q.Length()], 0) << c.what;
    }
    CharBuffer q(64);
    // At length zero, a null and a real pointer must give the same eight bytes, so the argument's
    // content is not looked at.
    AppendQueryEntry(q, FourCharCode("Kcip"), nullptr, 0);
    AppendQueryEntry(q, FourCharCode("Kcip"), "x", 0);
    EXPECT_EQ(std::string(q.Data(), static_cast<std::size_t>(q.Length())),
              std::string("Kcip\0\0\0\0Kcip\0\0\0\0", 16));
}

TEST(ConnectorProtocol, QueryEntriesAndAnswersRoundTripAndOverrunsFail) {
    CharBuffer q;
    AppendQueryEntry(q, FourCharCode("RsFP"), "/hello.orvik", 13);
    ASSERT_EQ(q.Length(), 21);
    EXPECT_EQ(std::string(q.Data(), 8), std::string("RsFP\0\0\0\x0D", 8));

    // Two answers, each a big-endian length and its bytes: "ab", then an empty one, which must
    // still be listed. The literals are split because "\x02ab" would be read as a single hex
    // escape.
    std::string reply = std::string("\0\0\0\x02", 4) + "ab" + std::string("\0\0\0\0", 4);
    std::vector<std::string_view> answers;
    ASSERT_TRUE(SplitAnswers(reply.data(), reply.size(), answers));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "ab");
    EXPECT_EQ(answers[1], "");

    // The first declares five bytes where two remain; the second ends inside the length word
    // itself.
    for (std::string bad : {std::string("\0\0\0\x05", 4) + "ab", std::string("\0\0", 2)}) {
        answers.clear();
        EXPECT_FALSE(SplitAnswers(bad.data(), bad.size(), answers));
    }
}

// A response's last blocks and the end of the stream reach the connector together: one TCP segment
// carries the blocks and the FIN, and nothing more goes out on the connection afterwards.
TEST(ConnectorProtocol, LastBlocksLeaveWithTheEndOfTheStreamInOneSegment) {
    test::Listener listener;
    listener.Connect();
    int const peer = listener.clients.back();
    int const server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    // Without Nagle's delay, blocks written one by one would tend to leave as separate segments,
    // so the joining has to come from SendLastBlocks itself.
    int on = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto segmentsIn = [&] {
        tcp_info info{};
        socklen_t size = sizeof info;
        EXPECT_EQ(::getsockopt(peer, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        return info.tcpi_segs_in;
    };
    // Taken after the accept, so that the handshake's segments stay out of the difference.
    unsigned const before = segmentsIn();

    OutgoingBlock const blocks[] = {{ServerBlock(ConnectorCommand::Data, 5), "hello"},
                                    {ServerBlock(ConnectorCommand::End, 0), nullptr}};
    ASSERT_TRUE(SendLastBlocks(server, blocks, 2));
    std::string got;
    char buffer[256];
    // Reading until recv returns 0 proves that the end of the stream arrived, although the test
    // has not closed the server descriptor yet.
    for (ssize_t k; (k = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, k);
    EXPECT_EQ(got, Head(9, 0, 0xFFFFFFFF, 0, 5) + "hello" + Head(6, 0, 0xFFFFFFFF, 0, 0));
    EXPECT_EQ(segmentsIn() - before, 1u);
    _OPCommandBlock const end = ServerBlock(ConnectorCommand::End, 0);
    // The sending side is already shut, so a further block must be refused.
    EXPECT_FALSE(SendBlock(server, &end, nullptr));
    ::close(server);
}

TEST(ConnectorProtocol, EndianHelpersSwapAllFiveWords) {
    // The expected values hold on a little-endian machine, where network order turns 1 into
    // 0x01000000. Converting back must restore the fields, and word3 is the fourth of them.
    _OPCommandBlock b{1, 2, 3, 4, 5};
    convert_endian_n(&b);
    EXPECT_EQ(b.command, 0x01000000u);
    EXPECT_EQ(b.length, 0x05000000u);
    convert_endian_h(&b);
    EXPECT_EQ(b.word3, 4u);
}

}  // namespace
}  // namespace orvik
