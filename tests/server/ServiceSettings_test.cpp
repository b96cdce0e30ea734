/*
 * Feeds single file lines and single command-line options to a settings object and checks which
 * field each one changes and which it leaves alone. Within a test one object takes many lines in
 * turn, so a later expectation often rests on what an earlier call stored. Standard output is
 * captured where accepted, refused or unknown values are reported. The last two tests go past
 * parsing, to a default worked out from the processors of the calling thread and a password kept
 * in a file.
 */
#include "server/ServiceSettings.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace orvik {
namespace {

// 14550 is the default, so the line behind "#" leaves the port untouched, while the indented line
// does change it, to 0. A blank and a colon both end the keyword.
TEST(ServiceSettings, ConfigurationLines) {
    struct Case {
        char const* line;
        int port;
    } const ports[] = {{"#port 80", 14550}, {"port 8080", 8080}, {"port:8080", 8080}, {"  port 8080", 0}};
    for (Case const& c : ports) {
        ServiceSettings s;
        s.ReadConfigLine(c.line);
        EXPECT_EQ(s.listenPort, c.port) << c.line;
    }
    ServiceSettings s;
    // For this keyword "=" is no separator and stays part of the value. Only trailing white space
    // goes, which includes the "\r" of a file with DOS line ends.
    s.ReadConfigLine("documentroot = /var/www ");
    EXPECT_EQ(s.documentRoot, "= /var/www");
    s.ReadConfigLine("documentroot /var/www\r");
    EXPECT_EQ(s.documentRoot, "/var/www");
    s.ReadConfigLine("StorageHost db.local");
    EXPECT_EQ(s.storageHost, "db.local");
    s.ReadConfigLine("localfiles no");  // any localfiles line switches them on
    EXPECT_TRUE(s.localFiles);
    s.ReadConfigLine("listenaddr 0.0.0.0");
    EXPECT_EQ(s.listenAddr, "0.0.0.0");
    s.ReadConfigLine("pidfile /run/orvik.pid");
    EXPECT_EQ(s.pidFile, "/run/orvik.pid");
    EXPECT_EQ(s.uploadFolder, "/tmp");
    s.ReadConfigLine("uploadfolder /srv/reports");  // holds "port", yet is no port line
    EXPECT_EQ(s.uploadFolder, "/srv/reports");
    EXPECT_TRUE(s.listenPath.empty());
    s.ReadConfigLine("listenpath /run/orvik/port.sock");  // the same
    EXPECT_EQ(s.listenPath, "/run/orvik/port.sock");
    EXPECT_EQ(s.listenPort, 14550);
}

TEST(ServiceSettings, CommandLineOptions) {
    ServiceSettings s;
    EXPECT_EQ(s.listenAddr, "127.0.0.1");  // only the local connector by default
    // Option names match in either case. Single quotes around the value are dropped, and the next
    // option shows that a missing closing quote costs no character of the path.
    s.ReadOption("--DocRoot='/srv/www'");
    EXPECT_EQ(s.documentRoot, "/srv/www");
    s.ReadOption("--docroot='/srv/www2");
    EXPECT_EQ(s.documentRoot, "/srv/www2");
    // The digit 0 does not turn the switch off; the word "No" does.
    s.ReadOption("--localfiles=0");
    EXPECT_TRUE(s.localFiles);
    s.ReadOption("--localfiles=No");
    EXPECT_FALSE(s.localFiles);
    s.ReadOption("--listenport=15000");
    EXPECT_EQ(s.listenPort, 15000);
    s.ReadOption("--listenaddr=10.0.0.1");
    EXPECT_EQ(s.listenAddr, "10.0.0.1");
    s.ReadOption("--listenpath=/run/orvik.sock");
    EXPECT_EQ(s.listenPath, "/run/orvik.sock");
    EXPECT_EQ(s.listenPort, 15000);
    s.ReadOption("--storageaddr=other:3306");
    EXPECT_EQ(s.storageHost, "other:3306");
    s.ReadOption("--uploadfolder=/var/spool/up");
    EXPECT_EQ(s.uploadFolder, "/var/spool/up");
    s.ReadOption("--localpeerfiles=false");
    EXPECT_FALSE(s.localPeerFiles);
    ::testing::internal::CaptureStdout();
    s.ReadOption("--frobnicate=1");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unknown argument: --frobnicate=1\n");
}

TEST(ServiceSettings, LimitsFromTheFileAndTheCommandLine) {
    // The defaults come first because the "kept" cases below only mean something against a known
    // earlier value.
    ServiceSettings s;
    EXPECT_EQ(s.connectorWait, 300);
    EXPECT_EQ(s.firstBlockWait, 10);
    EXPECT_EQ(s.timeLimit, 300);
    EXPECT_EQ(s.maxParameters, 10000u);
    EXPECT_EQ(s.maxFormBody, 16u * 1024 * 1024);
    EXPECT_EQ(s.memoryLimit, 256u * 1024 * 1024);
    ::testing::internal::CaptureStdout();
    s.ReadConfigLine("connectorwait 30");
    s.ReadConfigLine("MaxConnections = 64");
    s.ReadConfigLine("timelimit: 0");
    s.ReadConfigLine("maxparameters 12x");  // not a number: kept
    s.ReadConfigLine("maxformbody -1");     // out of range: kept
    s.ReadConfigLine("firstblockwait 3");
    // The 3 from the file has to survive, not the default of 10: a refused value leaves the
    // current one standing.
    s.ReadOption("--firstblockwait=0");  // below the least: kept
    s.ReadOption("--maxparameters=500");
    s.ReadOption("--connectorwait=0");  // below the least: kept
    s.ReadOption("--maxformbody=1048576");
    s.ReadConfigLine("memorylimit 67108864");
    s.ReadOption("--memorylimit=lots");  // not a number: kept
    std::string const said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.connectorWait, 30);
    EXPECT_EQ(s.firstBlockWait, 3);
    EXPECT_EQ(s.maxConnections, 64u);
    EXPECT_EQ(s.timeLimit, 0);
    EXPECT_EQ(s.maxParameters, 500u);
    EXPECT_EQ(s.maxFormBody, 1048576u);
    EXPECT_EQ(s.memoryLimit, 64u * 1024 * 1024);
    EXPECT_NE(said.find("Using request memory limit (bytes, 0: none): 67108864"), std::string::npos) << said;
    // The later option sets 500 in any case, so only this message shows that "12x" was turned
    // down.
    EXPECT_NE(said.find("Ignoring the parameters per request \"12x\""), std::string::npos) << said;
    EXPECT_NE(said.find("Using connections served at once: 64"), std::string::npos) << said;
}

// Sixteen connections per processor, with 0 counted as 1 and a ceiling of 512: 7 gives 112, 31
// gives 496, 32 reaches 512 exactly, and 64 would give 1024 but stays at 512.
TEST(ServiceSettings, MaxConnectionsDefaultFollowsTheUsableProcessors) {
    struct Case {
        unsigned cpus, connections;
    } const cases[] = {{0, 16}, {1, 16}, {2, 32}, {7, 112}, {31, 496}, {32, 512}, {64, 512}, {1024, 512}};
    for (Case const& c : cases) EXPECT_EQ(DefaultMaxConnections(c.cpus), c.connections) << c.cpus;

    // Made on a thread pinned to one processor, as the server runs under taskset -c 0: the least
    // default, and an explicit value from the file or the command line still wins.
    unsigned byDefault = 0, fromFile = 0, fromOption = 0;
    // Affinity belongs to a thread, so pinning a short-lived one leaves the test runner's own
    // processors as they were. An early return leaves the zeros in place, and the expectations
    // after the join then fail.
    std::thread([&] {
        cpu_set_t all, one;
        if (sched_getaffinity(0, sizeof all, &all) != 0) return;
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        // Made only after the pinning, because the default is already fixed when the constructor
        // returns.
        ServiceSettings s;
        byDefault = s.maxConnections;
        ::testing::internal::CaptureStdout();
        s.ReadConfigLine("maxconnections 512");
        fromFile = s.maxConnections;
        // 1000 is above 512: the ceiling bounds the default, not an explicit value.
        s.ReadOption("--maxconnections=1000");
        fromOption = s.maxConnections;
        ::testing::internal::GetCapturedStdout();
    }).join();
    EXPECT_EQ(byDefault, 16u);
    EXPECT_EQ(fromFile, 512u);
    EXPECT_EQ(fromOption, 1000u);
}

TEST(ServiceSettings, StoragePasswordFileIsMadeOncePrivateAndReadBack) {
    char tmpl[] = "/tmp/orvik-pass-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ServiceSettings s;
    s.storagePasswordFile = std::string(tmpl) + "/storage.pass";
    std::string const first = s.StoragePassword();
    EXPECT_GE(first.size(), 20u);
    struct stat st {};
    ASSERT_EQ(stat(s.storagePasswordFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s.StoragePassword(), first);

    chmod(s.storagePasswordFile.c_str(), 0644);  // readable by others: not trusted
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(s.StoragePassword(), "");
    ::testing::internal::GetCapturedStdout();

    // A configured password wins before the file matters, which still has the mode that was just
    // refused.
    s.storagePassword = "configured";
    EXPECT_EQ(s.StoragePassword(), "configured");
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace orvik
