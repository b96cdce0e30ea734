// The TCP tags against the loopback echo peer.
#include "tags/io/TCPTags.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "compiler/support/PageSite.h"
#include "tests/tags/support/Peers.h"

using namespace orvik;

namespace {

// Runs pages that open, use and close named TCP connections against a peer created for each test,
// and compares their output with exact text. A test writes PORT where the peer's port belongs; Run
// fills in the number, evaluates the page in a request of its own and ends that request before
// returning. Connections are found by name, and those a page leaves open must go with its request.
// A page that expects a refusal opens [protect] itself and appends this constant, which prints
// code and message and closes the block.
constexpr char const* kCaught =
    "[handle][error_currenterror: -errorcode] [error_currenterror][/handle][/protect]";

// The count includes "." and ".." and the descriptor opendir itself holds, so it is only good for
// comparing with another count taken the same way.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

class TCPTags : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(peer.Port("tcp"), 0);
        test::TagSite();
    }
    std::string Page(std::string const& page) const {
        std::string out = page;
        std::string const port = std::to_string(peer.Port("tcp"));
        // Replaces every PORT, in upper case only, so "-port=" stays. The search resumes where the
        // digits were put, which cannot contain PORT again, so it ends.
        for (std::size_t at = out.find("PORT"); at != std::string::npos; at = out.find("PORT", at))
            out.replace(at, 4, port);
        return out;
    }
    test::EvalResult Run(std::string const& page) {
        test::PageRequest request(test::TagSite());
        return request.EvaluateText(Page(page));
    }
    test::PageSiteRoot root;
    test::Peer peer{test::PeerScript("echo_peer.py")};
};

}  // namespace

TEST_F(TCPTags, OpenSendClose) {
    // Both answers to the first send are expected, so the stop text ends each text's answer, not
    // the whole call. With -dontwait nothing is read and the output between the bars is empty.
    // After the peer's CLOSE a send fails, yet tcp_close still frees the name for the last open.
    test::EvalResult const r =
        Run("[tcp_open: -host='127.0.0.1', -port=PORT, -name='c', -timeout=5]"
            "[tcp_send: -name='c', 'PING\\n', 'ECHO two\\n', -stopafter='\\n', -timeout=5]|"
            "[tcp_send: -name='c', 'SILENT\\n', -dontwait='true']|[tcp_close: -name='c']"
            "[tcp_open: -host='localhost', -port=PORT, -name='c']"
            "[tcp_send: -name='c', 'ECHO ab\\nECHO cd\\n', -stopafter='b\\n', -timeout=5]|"
            "[tcp_send: -name='c', 'ECHO x\\nCLOSE\\n', -timeout=5]|"
            "[protect][tcp_send: -name='c', 'more']" +
            std::string(kCaught) + "|[tcp_close: -name='c']" +
            "[tcp_open: -host='127.0.0.1', -port=PORT, -name='c']ok");
    EXPECT_EQ(r.rc, 0) << r.message;
    // The bytes after the stop text stay for the next send: "cd" comes first in its answer.
    EXPECT_EQ(r.output,
              "PONG\ntwo\n||ab\n|cd\nx\n|-1 TCP_Send: No open TCP/IP socket.  Make sure you call [TCP_Open] "
              "successfully first.|ok");
}

// 4 MB sent whole to a peer that reads slowly.
TEST_F(TCPTags, LargeTextSentWhole) {
    // Eight characters doubled 19 times make 8 * 524288 = 4194304 bytes. The page prints that size
    // first, so a wrongly built text shows apart from a short send.
    test::EvalResult const r =
        Run("[var: 'b' = 'xxxxxxxx'][loop: 19][$b += $b][/loop][$b->size] "
            "[tcp_open: -host='127.0.0.1', -port=PORT, -name='big']"
            "[tcp_send: -name='big', 'COUNT 4194304\\n' + $b, -stopafter='\\n', -timeout=30]");
    EXPECT_EQ(r.rc, 0) << r.message;
    EXPECT_EQ(r.output, "4194304 GOT 4194304\n");
}

TEST_F(TCPTags, RefusalsAndMessages) {
    std::string const c = kCaught;
    test::RefusingPort const dead;
    // Each refusal has its own [protect], so the page runs on and the answers must come in the
    // order of the calls. In the last two cases 0 and 1 would be real descriptors if taken as
    // such, and 'twice' is still open when its variable is overwritten.
    test::EvalResult const r =
        Run("[protect][tcp_open: -port=PORT, -name='c']" + c + "|[protect][tcp_open: -host='', -name='c']" +
            c + "|[protect][tcp_open: -host='127.0.0.1', -port=PORT]" + c +
            "|[protect][tcp_open: -host='no-such-host.invalid', -name='c']" + c +
            "|[protect][tcp_open: -host='127.0.0.1', -port=" + std::to_string(dead.Port()) +
            ", -name='c', -timeout=5]" + c + "|[tcp_open: -host='127.0.0.1', -port=PORT, -name='twice']" +
            "[protect][tcp_open: -host='127.0.0.1', -port=PORT, -name='twice']" + c +
            "|[protect][tcp_send: -name='never', 'x']" + c + "|[protect][tcp_close: -name='never']" + c +
            "|[protect][tcp_send: 'x']" + c + "|[protect][tcp_close]" + c +
            // A handle variable written by the page reaches no descriptor.
            "|[var: 'forged__TCP_ConnHandle' = '0'][protect][tcp_send: -name='forged', 'x']" + c +
            "|[var: 'twice__TCP_ConnHandle' = '1'][protect][tcp_send: -name='twice', 'x']" + c);
    EXPECT_EQ(r.output,
              "-9956 TCP_Open: The TCP_Open tag requires you to specify a '-host' parameter|"
              "-9956 The -host parameter was empty.|"
              "-9956 TCP_Open: The TCP_Open tag requires you to specify a '-name' parameter|"
              "103 TCP_Open: Couldn't connect to 'no-such-host.invalid' -- unknown host|"
              "-1 TCP_Open: Timed out connecting to '127.0.0.1'|"
              "-9956 TCP_Open: Attempted to open a second connection with the same name 'twice'|"
              "-1 TCP_Send: No open TCP/IP socket.  Make sure you call [TCP_Open] successfully first.|"
              "-1 TCP_Close: No open TCP/IP socket.  Make sure you call [TCP_Open] successfully first.|"
              "-9956 TCP_Send: The TCP_Send tag requires you to specify a 'name' parameter|"
              "-9956 TCP_Close: The TCP_Close tag requires you to specify a 'name' parameter|"
              "-1 TCP_Send: No open TCP/IP socket.  Make sure you call [TCP_Open] successfully first.|"
              "-1 TCP_Send: No open TCP/IP socket.  Make sure you call [TCP_Open] successfully first.");
}

TEST_F(TCPTags, ClosedWhenTheRequestEnds) {
    Run("[tcp_open: -host='127.0.0.1', -port=PORT, -name='warm']");  // what a first page opens for good
    int const before = OpenDescriptors();
    test::EvalResult const r =
        Run("[tcp_open: -host='127.0.0.1', -port=PORT, -name='left'][tcp_open: "
            "-host='127.0.0.1', -port=PORT, -name='right']open");
    // Shows that both opens succeeded; without that, equal counts would prove nothing. Two sockets
    // left behind would make the count before + 2.
    EXPECT_EQ(r.output, "open");
    EXPECT_EQ(OpenDescriptors(), before);
}
