/*
 * Plays the web connector at one end of a Unix socket pair while the service's parameter object
 * and response code use the other. Traffic is blocks: a head of five big-endian words, the last
 * being the payload length, then the payload, which for queries is a run of length-prefixed
 * entries. Where a call asks and then waits, a second thread reads the question and sends the
 * scripted reply, and it is joined before its connector is destroyed. The local-file tests switch
 * to reading from a temporary document root instead.
 */
#include "server/Service_WebInputParams.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/support/TestDatabase.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "server/ConnectorProtocol.h"
#include "server/OrvikService.h"
#include "value/Variant.h"

namespace orvik {
namespace {

using test::StartTestDatabase;

// Most significant byte first: 300 becomes 00 00 01 2C. The braces list single characters, so zero
// bytes stay in the string.
std::string BE(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The fifth word counts the payload alone, not these 20 bytes. A reader takes exactly that many
// bytes next, so a wrong count shifts every block after it.
std::string Head(uint32_t c, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t len) {
    return BE(c) + BE(w1) + BE(w2) + BE(w3) + BE(len);
}

// "a=1" becomes 00 00 00 03 followed by its three characters; an empty text is four zero bytes.
std::string Entry(std::string const& text) {
    return BE(uint32_t(text.size())) + text;
}

// The connector's end of a request: reads what the server sends, answers as scripted.
struct Connector {
    // The destructor closes whichever end is not -1. A test that closes an end itself must set it
    // to -1, or the number would be closed twice and might by then belong to another descriptor.
    int server = -1, peer = -1;
    Connector() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = fds[0];
        peer = fds[1];
    }
    ~Connector() {
        if (server >= 0) close(server);
        if (peer >= 0) close(peer);
    }
    // A stream may deliver a block in pieces, so this loops until n bytes are there. On end of
    // stream or an error it returns what it has, and callers tell by the size.
    std::string Read(size_t n) const {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t k = recv(peer, out.data() + got, n - got, 0);
            if (k <= 0) break;
            got += size_t(k);
        }
        out.resize(got);
        return out;
    }
    // One block: its head and payload.
    std::string ReadBlock() const {
        std::string head = Read(20);
        // A short head means the stream ended. It is returned as it is, which fails any comparison
        // with a full block and serves BlocksOf as its stop sign.
        if (head.size() < 20) return head;
        // The casts keep a byte of 0x80 or more from being sign-extended where char is signed. 00
        // 00 40 00 reads as 16384.
        uint32_t len = (uint8_t(head[16]) << 24) | (uint8_t(head[17]) << 16) | (uint8_t(head[18]) << 8) |
                       uint8_t(head[19]);
        return head + Read(len);
    }
    void Write(std::string const& bytes) const {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // The fourth word is 0 for an ordinary answer; the script for a file that does not exist sends
    // 1 there with an empty entry.
    void Reply(std::string const& payload, uint32_t w3 = 0) const {
        Write(Head(7, 0, 0, w3, uint32_t(payload.size())) + payload);
    }
};

class ServiceParamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fService = std::make_unique<OrvikService>();
        fSession.reset(new StSessionInfo(SessionInfo::GetSiteSession(1)));
        Session()->SetToRoot();
        fRoot.session = Session();
    }
    // Undone in reverse order: the execution state lets go of the session pointer before the
    // session is released, and the service goes last.
    void TearDown() override {
        fRoot.session = nullptr;
        fSession.reset();
        fService.reset();
    }
    SessionInfo* Session() { return fSession->Get(); }
    // The cast gives null for any other kind of input object. The tests call straight through the
    // result, so they depend on the session holding this kind.
    Service_WebInputParams* Params() {
        return dynamic_cast<Service_WebInputParams*>(Session()->GetInputParams(nullptr)->GetDBInput());
    }
    // Takes ownership of the answer and keeps two cases apart: no answer at all reads "<null>", an
    // empty one reads "". The text is built from the length, so a NUL left inside an answer would
    // show up in a comparison.
    std::string Ask(RequestParamKeyword keyword, char const* argument = nullptr) {
        std::unique_ptr<CharBuffer> answer(Params()->GetNamedParam(keyword, const_cast<char*>(argument)));
        if (!answer) return "<null>";
        return std::string(answer->Data() ? answer->Data() : "", size_t(answer->Length()));
    }

    std::unique_ptr<OrvikService> fService;
    TExecState fRoot;
    std::unique_ptr<StSessionInfo> fSession;
};

// The payload is 56 bytes because each of the seven keywords takes four letters and a zero
// argument length, 7 x 8. Answers carry no keyword and are matched by position alone, so the reply
// has to keep the order of the question.
TEST_F(ServiceParamsTest, BatchAsksTheSevenKeywordsAndFillsTheRequest) {
    Connector c;
    Params()->SetSocket(c.server);
    std::thread peer([&] {
        EXPECT_EQ(c.ReadBlock(), Head(7, 0, 0xFFFFFFFF, 0, 56) + "kfor" + BE(0) + "post" + BE(0) + "koky" +
                                     BE(0) + "scnm" + BE(0) + "user" + BE(0) + "pass" + BE(0) + "ctyp" +
                                     BE(0));
        // The explicit length of 8 carries the NUL and the junk behind it onto the wire; a plain
        // literal would end at "c=1".
        c.Reply(Entry("a=1") + Entry("body") + Entry(std::string("c=1\0junk", 8)) + Entry("/hello.orvik") +
                Entry("bob") + Entry("secret") + Entry("text/plain"));
    });
    ASSERT_TRUE(Params()->BatchInitialParams());
    peer.join();
    EXPECT_EQ(Ask(kParamQuery), "a=1");
    EXPECT_EQ(Ask(kParamPost), "body");
    EXPECT_EQ(Ask(kParamCookies), "c=1");  // cut at the NUL
    EXPECT_EQ(Ask(kParamPagePath), "/hello.orvik");
    EXPECT_EQ(Ask(kParamContentType), "text/plain");
    EXPECT_STREQ(Params()->GetUserName()->Data(), "bob");
    EXPECT_STREQ(Params()->GetPassword()->Data(), "secret");
}

// A connector that answered before it was asked still has its answers taken, and the question goes out
// at once, as to any connector.
TEST_F(ServiceParamsTest, ABatchAnsweredBeforeItIsAskedIsTakenAndItsQuestionStillGoesOut) {
    Connector c;
    Params()->SetSocket(c.server);
    // The reply waits in the socket buffer, so this test needs no second thread.
    c.Reply(Entry("a=1") + Entry("") + Entry("") + Entry("/dir/p.orvik") + Entry("") + Entry("") + Entry(""));
    ASSERT_TRUE(Params()->BatchInitialParams());
    EXPECT_EQ(Ask(kParamQuery), "a=1");
    EXPECT_EQ(Ask(kParamPagePath), "/dir/p.orvik");
    pollfd p{c.peer, POLLIN, 0};
    // With a timeout of 0 nothing is waited for: the question must already have been written when
    // the batch call returned.
    ASSERT_EQ(poll(&p, 1, 0), 1);
    EXPECT_EQ(c.ReadBlock(), Head(7, 0, 0xFFFFFFFF, 0, 56) + "kfor" + BE(0) + "post" + BE(0) + "koky" +
                                 BE(0) + "scnm" + BE(0) + "user" + BE(0) + "pass" + BE(0) + "ctyp" + BE(0));
}

// The batch has three outcomes here: a reply with no payload throws, a malformed one answers
// false, and one that merely arrives in pieces succeeds.
TEST_F(ServiceParamsTest, BatchFaults) {
    {
        Connector c;  // a reply without payload
        Params()->SetSocket(c.server);
        std::thread peer([&] {
            c.ReadBlock();
            c.Write(Head(7, 0, 0, 0, 0));
        });
        try {
            Params()->BatchInitialParams();
            ADD_FAILURE() << "no exception";
        } catch (osException const& e) {
            EXPECT_EQ(e.Code(), -9996);
            EXPECT_STREQ(e.Message(), "No data returned from connector");
        }
        peer.join();
    }
    {
        Connector c;  // an answer longer than its reply
        Params()->SetSocket(c.server);
        std::thread peer([&] {
            c.ReadBlock();
            // The entry claims 100 bytes while only the five of "short" follow.
            c.Reply(BE(100) + "short");
        });
        EXPECT_FALSE(Params()->BatchInitialParams());
        peer.join();
    }
    {
        Connector c;  // a command above 10
        Params()->SetSocket(c.server);
        std::thread peer([&] {
            c.ReadBlock();
            // Length and payload agree, so the command number is the only thing that can make this
            // reply fail.
            c.Write(Head(11, 0, 0, 0, 4) + BE(0));
        });
        EXPECT_FALSE(Params()->BatchInitialParams());
        peer.join();
    }
    {
        Connector c;  // the head in two pieces is fine
        Params()->SetSocket(c.server);
        std::thread peer([&] {
            c.ReadBlock();
            std::string payload;
            for (int i = 0; i < 7; ++i) payload += Entry("");
            std::string const block = Head(7, 0, 0, 0, uint32_t(payload.size())) + payload;
            // Seven bytes end inside the second word of the head. The pause lets the reader meet
            // that fragment on its own before the rest comes.
            c.Write(block.substr(0, 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c.Write(block.substr(7));
        });
        EXPECT_TRUE(Params()->BatchInitialParams());
        peer.join();
    }
}

TEST_F(ServiceParamsTest, SingleQueriesCarryOnlyPathArguments) {
    Connector c;
    Params()->SetSocket(c.server);
    // The page's folder, "/dir/", becomes the base for relative paths, which is how "sub/" is
    // asked after as "/dir/sub/".
    Params()->SetResponseFile("/dir/page.orvik");
    std::thread peer([&] {
        // A query without a path argument sends a zero length. Paths travel with their NUL
        // counted: "/hello.orvik" is 12 characters, so its length is 13 and the payload 8 + 13 =
        // 21.
        EXPECT_EQ(c.ReadBlock(), Head(7, 0, 0xFFFFFFFF, 0, 8) + "Kcip" + BE(0));
        c.Reply(Entry(std::string("10.0.0.9\0x", 10)));
        EXPECT_EQ(c.ReadBlock(),
                  Head(7, 0, 0xFFFFFFFF, 0, 21) + "RsFP" + BE(13) + std::string("/hello.orvik\0", 13));
        c.Reply(Entry("/srv/www/hello.orvik"));
        // A relative folder is qualified against the response page's folder; the final "/" is kept.
        EXPECT_EQ(c.ReadBlock(),
                  Head(7, 0, 0xFFFFFFFF, 0, 18) + "RsFP" + BE(10) + std::string("/dir/sub/\0", 10));
        c.Reply(Entry("/srv/www/dir/sub"));
        EXPECT_EQ(c.ReadBlock(),
                  Head(7, 0, 0xFFFFFFFF, 0, 20) + "RmFl" + BE(12) + std::string("/gone.orvik\0", 12));
        c.Reply(Entry(""), 1);
    });
    EXPECT_EQ(Ask(kParamClientIP), "10.0.0.9");
    // An answer that starts with "/" gets two more slashes in front.
    EXPECT_EQ(Ask(kParamResolvePath, "/hello.orvik"), "///srv/www/hello.orvik");
    EXPECT_EQ(Ask(kParamResolvePath, "sub/"), "///srv/www/dir/sub/");
    EXPECT_EQ(Ask(kParamReadFile, "/gone.orvik"), "<null>");
    close(c.peer);  // the connector goes away
    c.peer = -1;
    peer.join();
    try {
        Ask(kParamReferer);
        ADD_FAILURE() << "no exception";
    } catch (osException const& e) {
        // A single query reports a lost connector with this code, not with the -9996 that the
        // batch uses for an empty reply.
        EXPECT_EQ(e.Code(), -9965);
        EXPECT_STREQ(e.Message(), "Error while communicating with Web Connector.");
    }
}

// A resolution written into the caller's room reads as the text GetNamedParam makes of the same reply,
// the connector is asked the same question, and what does not fit or names nothing leaves the room empty.
TEST_F(ServiceParamsTest, AResolutionWrittenInPlaceIsTheTextGetNamedParamAnswers) {
    struct Case {
        char const* what;
        char const* asked;
        std::string sent;   // the path the connector is asked after
        std::string reply;  // its first answer
        // The room counts the closing NUL. "/a.orvik" grows to "///a.orvik", 10 characters, so 11
        // is just enough and 10 is not. "///dd" would fit a room of 6, but the slash carried over
        // from "/d/" makes 6 characters plus the NUL.
        std::size_t room;
        char const* expected;  // null: false and empty
    } const cases[] = {
        {"an absolute path", "/hello.orvik", "/hello.orvik", "/srv/www/hello.orvik", 1024,
         "///srv/www/hello.orvik"},
        {"qualified against the page's folder", "sub/", "/dir/sub/", "/srv/www/dir/sub", 1024,
         "///srv/www/dir/sub/"},
        {"a folder's slash not doubled", "/dir/", "/dir/", "/srv/www/dir/", 1024, "///srv/www/dir/"},
        {"not an absolute answer", "/a.orvik", "/a.orvik", "srv/a.orvik", 1024, "srv/a.orvik"},
        {"cut at a NUL", "/a.orvik", "/a.orvik", std::string("/a.orvik\0junk", 13), 1024, "///a.orvik"},
        {"not found", "/gone.orvik", "/gone.orvik", "", 1024, nullptr},
        {"only a NUL", "/gone.orvik", "/gone.orvik", std::string("\0x", 2), 1024, nullptr},
        {"exactly the room with its NUL", "/a.orvik", "/a.orvik", "/a.orvik", 11, "///a.orvik"},
        {"one past the room", "/a.orvik", "/a.orvik", "/a.orvik", 10, nullptr},
        {"the added slash past the room", "/d/", "/d/", "/dd", 6, nullptr},
    };
    for (Case const& k : cases) {
        // Both ways run against the same script, each on a new connector, so the question sent and
        // the text obtained can be compared case by case.
        for (bool inPlace : {false, true}) {
            Connector c;
            Params()->SetSocket(c.server);
            Params()->SetResponseFile("/dir/page.orvik");
            std::string asked;
            std::thread peer([&] {
                asked = c.ReadBlock();
                c.Reply(Entry(k.reply));
            });
            std::string got;
            bool named = false;
            if (inPlace) {
                // Filled with "x" so that an empty result proves a NUL was written at the front
                // rather than found there.
                std::vector<char> out(k.room, 'x');
                named = Params()->ResolvePath(k.asked, out.data(), out.size());
                got = out.data();
            } else {
                got = Ask(kParamResolvePath, k.asked);
                // GetNamedParam knows no room, so its answer is held to the same limit here:
                // strictly shorter than the room, which leaves one character for the NUL.
                named = !got.empty() && got.size() < k.room;
                if (!named) got.clear();
            }
            peer.join();
            std::string const sent = k.sent + '\0';
            EXPECT_EQ(asked, Head(7, 0, 0xFFFFFFFF, 0, uint32_t(8 + sent.size())) + "RsFP" +
                                 BE(uint32_t(sent.size())) + sent)
                << k.what;
            EXPECT_EQ(named, k.expected != nullptr) << k.what << (inPlace ? " in place" : "");
            EXPECT_EQ(got, k.expected ? k.expected : "") << k.what << (inPlace ? " in place" : "");
        }
    }
    // Without a connector the local resolution answers, and a connector that is gone fails alike.
    Params()->SetSocket(-1);
    Ask(kParamSetDocPath, "/srv/www");
    char out[64] = "x";
    EXPECT_TRUE(Params()->ResolvePath("/a/../b/page.orvik", out, sizeof out));
    EXPECT_STREQ(out, "///srv/www/b/page.orvik");
    // The buffer still holds the previous path, so the empty string afterwards shows that a failed
    // call clears it.
    EXPECT_FALSE(Params()->ResolvePath("/a/../b/page.orvik", out, 10));
    EXPECT_STREQ(out, "");
    Connector gone;
    Params()->SetSocket(gone.server);
    close(gone.peer);
    gone.peer = -1;
    EXPECT_THROW(Params()->ResolvePath("/a.orvik", out, sizeof out), osException);
}

// Here an entry that overruns its payload throws, where the batch answers false for the same
// fault. The last case has two bytes where an entry length needs four.
TEST_F(ServiceParamsTest, RepliesThatFailAQuery) {
    struct Case {
        char const* what;
        std::string reply;
    } const cases[] = {
        {"length 0", Head(7, 0, 0, 0, 0)},
        {"answer past the payload", Head(7, 0, 0, 0, 6) + BE(9) + "ab"},
        {"half an entry length", Head(7, 0, 0, 0, 2) + "ab"},
    };
    for (Case const& k : cases) {
        Connector c;
        Params()->SetSocket(c.server);
        std::thread peer([&] {
            c.ReadBlock();
            c.Write(k.reply);
        });
        try {
            Ask(kParamClientType);
            ADD_FAILURE() << k.what;
        } catch (osException const& e) {
            EXPECT_EQ(e.Code(), -9965) << k.what;
        }
        peer.join();
    }
}

TEST_F(ServiceParamsTest, LocalAnswersNeverReachTheConnector) {
    Params()->SetSocket(-1);
    EXPECT_EQ(Ask(kParamSite), "default");
    // The setter answers with the resulting state, so "Yes" reads back as "no". The calls build on
    // each other: the get that follows relies on the exact "yes" before it.
    EXPECT_EQ(Ask(kParamSetLocal, "Yes"), "no");  // the comparison is exact
    EXPECT_EQ(Ask(kParamSetLocal, "yes"), "yes");
    EXPECT_EQ(Ask(kParamGetLocal), "yes");
    EXPECT_EQ(Ask(kParamSetDocPath, "/srv/www"), "<null>");
    EXPECT_EQ(Ask(kParamGetDocPath), "/srv/www");
    // Having no connector at all is not an error: the answer is empty, while a connector that went
    // away makes a query throw.
    EXPECT_EQ(Ask(kParamClientIP), "");  // no connector
    EXPECT_EQ(Ask(kParamReadFile, "/missing.orvik"), "<null>");
    EXPECT_EQ(Ask(kParamResolvePath, "/a/../b/page.orvik"), "///srv/www/b/page.orvik");
}

class LocalFilesTest : public ServiceParamsTest {
protected:
    // Lays out one readable tree and three ways to leave it: a file above the root, a sibling
    // folder whose name begins with the root's name, and a link inside the root that points
    // outside. The 100000-byte file shows up a reader that stops after its first piece.
    void SetUp() override {
        ServiceParamsTest::SetUp();
        char tmpl[] = "/tmp/orvik-docroot-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        fBase = tmpl;
        std::filesystem::create_directories(fBase + "/www/sub");
        std::ofstream(fBase + "/www/page.orvik") << "in root";
        std::ofstream(fBase + "/www/sub/deep.orvik") << std::string(100000, 'x');
        std::ofstream(fBase + "/secret.txt") << "outside";
        std::filesystem::create_directories(fBase + "/www2");
        std::ofstream(fBase + "/www2/page.orvik") << "sibling";
        std::filesystem::create_symlink(fBase + "/secret.txt", fBase + "/www/link.orvik");
    }
    void TearDown() override {
        std::filesystem::remove_all(fBase);
        ServiceParamsTest::TearDown();
    }
    std::string fBase;
};

TEST_F(LocalFilesTest, ReadsStayInsideTheDocumentRoot) {
    // No thread answers on this connector, so the contents read below can only come from the disk.
    Connector c;
    Params()->SetSocket(c.server);
    // The caller owns what GetNamedParam returns, even from a setter; deleting a null answer does
    // nothing.
    delete Params()->GetNamedParam(kParamSetLocal, const_cast<char*>("yes"));
    std::string const root = fBase + "/www";
    delete Params()->GetNamedParam(kParamSetDocPath, const_cast<char*>(root.c_str()));
    EXPECT_EQ(Ask(kParamReadFile, "/page.orvik"), "in root");
    EXPECT_EQ(Ask(kParamReadFile, "/sub/deep.orvik"), std::string(100000, 'x'));  // read to the end
    EXPECT_EQ(Ask(kParamReadFile, "/../secret.txt"), "<null>");
    EXPECT_EQ(Ask(kParamReadFile, "/link.orvik"), "<null>");          // a link out of the root
    EXPECT_EQ(Ask(kParamReadFile, "/../www2/page.orvik"), "<null>");  // a sibling sharing the prefix
    // Asked directly as well: "/www2/page.orvik" starts with the text "/www", so a bare prefix
    // comparison would let it through. A path outside the root gives an empty string.
    EXPECT_EQ(ConfinedPath(root.c_str(), (fBase + "/www2/page.orvik").c_str()), "");
}

TEST_F(LocalFilesTest, ExtensionsOutsideTheListAreRefused) {
    StartTestDatabase();
    Connector c;
    Params()->SetSocket(c.server);
    delete Params()->GetNamedParam(kParamSetLocal, const_cast<char*>("yes"));
    std::string const root = fBase + "/www";
    delete Params()->GetNamedParam(kParamSetDocPath, const_cast<char*>(root.c_str()));
    // The file exists inside the root, so neither a missing file nor its location can explain the
    // refusal. The result code is checked too, because "<null>" alone does not say why a read
    // failed.
    std::ofstream(root + "/notes.secret") << "hidden";
    EXPECT_EQ(Ask(kParamReadFile, "/notes.secret"), "<null>");
    EXPECT_EQ(Session()->GetResultCode(), -9984);
    EXPECT_EQ(icu::UnicodeString(Session()->GetResultMessage()),
              icu::UnicodeString(u"The file extension on the requested file is not permitted."));
}

// Lengths of the command-9 blocks a response of `bodySize` bytes goes out in.
std::vector<uint32_t> BlocksOf(OrvikService& service, SessionInfo* session, Service_WebInputParams* params,
                               int bodySize, std::string* first) {
    Connector c;
    params->SetSocket(c.server);
    CharBuffer header("HTTP/1.0 200 OK\r\nContent-type: text/html\r\n", -1);
    CharBuffer body(std::string(size_t(bodySize), 'b').c_str(), bodySize);
    service.PushDataToClient(session, header, body, true);
    // The push empties both buffers, so the caller can go on filling them.
    EXPECT_EQ(header.Length(), 0);
    EXPECT_EQ(body.Length(), 0);
    // Ends the stream after what was sent; without it the last ReadBlock would wait forever.
    shutdown(c.server, SHUT_WR);
    std::vector<uint32_t> lengths;
    for (;;) {
        std::string block = c.ReadBlock();
        if (block.size() < 20) break;
        // Only the first four words are compared, as the fifth differs from block to block.
        EXPECT_EQ(block.substr(0, 16), Head(9, 0, 0xFFFFFFFF, 0, 0).substr(0, 16));
        if (lengths.empty() && first) *first = block.substr(20);
        lengths.push_back(uint32_t(block.size() - 20));
    }
    // The connector closes its socket on return, so the parameters must not keep its number.
    params->SetSocket(-1);
    return lengths;
}

// The push adds the Content-Length and the blank line to the header. A body of 16383 bytes shares
// the header's block; from 16384 on the header goes alone and the body is cut into pieces: 40000 =
// 16384 + 16384 + 7232.
TEST_F(ServiceParamsTest, ResponseBlocksAreAtMost16384Bytes) {
    std::string first;
    std::string const head = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\nContent-Length: 16383\r\n\r\n";
    EXPECT_EQ(BlocksOf(*fService, Session(), Params(), 16383, &first),
              std::vector<uint32_t>{uint32_t(head.size() + 16383)});
    EXPECT_EQ(first.substr(0, head.size()), head);
    EXPECT_EQ(BlocksOf(*fService, Session(), Params(), 16384, &first),
              (std::vector<uint32_t>{uint32_t(head.size()), 16384}));
    EXPECT_EQ(BlocksOf(*fService, Session(), Params(), 40000, nullptr),
              (std::vector<uint32_t>{uint32_t(head.size()), 16384, 16384, 7232}));
}

// Without a status line in front the header is dropped, and the body goes out alone with nothing
// added to it.
TEST_F(ServiceParamsTest, AHeaderThatIsNoStatusLineIsNotSent) {
    Connector c;
    Params()->SetSocket(c.server);
    CharBuffer header("Content-type: text/plain\r\n", -1);
    CharBuffer body("hi", -1);
    fService->PushDataToClient(Session(), header, body, true);
    shutdown(c.server, SHUT_WR);
    EXPECT_EQ(c.ReadBlock(), Head(9, 0, 0xFFFFFFFF, 0, 2) + "hi");
    Params()->SetSocket(-1);
}

}  // namespace
}  // namespace orvik
