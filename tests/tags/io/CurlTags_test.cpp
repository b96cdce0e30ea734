// The transfer tags against loopback HTTP, HTTPS and FTP peers.
#include "tags/io/CurlTags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "compiler/support/PageSite.h"
#include "data/FilePolicy.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "foundation/osTLSFiles.h"
#include "runtime/SessionInfo.h"
#include "tests/tags/support/Peers.h"

using namespace orvik;
namespace fs = std::filesystem;

namespace {

// Closes a [protect] that the page opens itself, and prints the error code, a space and the
// message of what was caught.
constexpr char const* kCaught =
    "[handle][error_currenterror: -errorcode] [error_currenterror][/handle][/protect]";

// A file that cannot be opened gives an empty string, so comparing with a text that is not empty
// also proves that the file exists. Binary mode keeps the bytes as they are.
std::string Slurp(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Exec(std::string const& sql) {
    EXPECT_EQ(StorageManager::Instance()->Execute(sql.c_str(), nullptr, nullptr), 0) << sql;
}

// Every test gets its own site root, peers and request. Members are destroyed in reverse order, so
// the peers go before the certificates they were started with.
class CurlTags : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok);
        // The folder lies beside the site's root, not in it, so a file found in the root can only
        // have come there by a transfer. The process id keeps test processes that run at the same
        // time apart.
        ftpFolder = root.Path() + "/../ftp-" + std::to_string(::getpid());
        fs::create_directories(ftpFolder + "/styles");
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the FTP peer starts.
        std::ofstream(ftpFolder + "/remote.txt") << "remote text";
        http =
            std::make_unique<test::Peer>(test::PeerScript("http_peer.py"),
                                         std::vector<std::string>{"--cert", certs.cert, "--key", certs.key});
        ftp = std::make_unique<test::Peer>(test::PeerScript("ftp_peer.py"),
                                           std::vector<std::string>{ftpFolder});
        ASSERT_NE(http->Port("http"), 0);
        ASSERT_NE(ftp->Port("ftp"), 0);
        // Names the test's own certificate authority, without which the HTTPS peer's certificate
        // would have no known issuer. TearDown sets the files back to empty ones.
        osSetTLSFiles({"", "", certs.ca});
        // File rights play no part for the administrator; the test about rights replaces this user
        // with a plain one.
        OXMakeAdminSession(request.Session());
    }
    // GoogleTest calls this even when an ASSERT in SetUp failed, so it has to cope with a folder
    // that was never made; remove_all takes a missing path without an error.
    void TearDown() override {
        osSetTLSFiles({});
        fs::remove_all(ftpFolder);
    }
    // Puts the peers' ports into the page, evaluates it and returns one string. An error the page
    // did not catch is added after the output as " => code message", so a single comparison covers
    // both, as in "no such page => 404 ...".
    std::string Run(std::string page) {
        for (auto const& [key, port] : {std::pair<char const*, int>{"{HTTPS}", http->Port("https")},
                                        {"{HTTP}", http->Port("http")},
                                        {"{FTP}", ftp->Port("ftp")}}) {
            std::string const k = key;
            // The closing brace is part of the key, so "{HTTP}" does not match inside "{HTTPS}".
            // The search goes on from the place just replaced, which is enough because a port's
            // digits hold no brace.
            for (std::size_t at = page.find(k); at != std::string::npos; at = page.find(k, at))
                page.replace(at, k.size(), std::to_string(port));
        }
        // One request serves all the pages of a test, so the output of the page before has to go
        // first.
        request.ClearResult();
        test::EvalResult const r = request.EvaluateText(page);
        std::string out = r.output;
        if (r.code != 0) out += " => " + std::to_string(r.code) + " " + r.message;
        return out;
    }

    test::TestCertificates certs;
    test::PageSiteRoot root;
    test::PageRequest request{test::TagSite()};
    std::string ftpFolder;
    std::unique_ptr<test::Peer> http, ftp;
};

}  // namespace

// The echo peer answers with the request line, the X-Test header and the body, parted by bars:
// "POST /echo||k=v" is a POST without the header. Names and values are percent-encoded one by one,
// so 'a b' = 'c&d' becomes a%20b=c%26d, and the & that joins two pairs shows as &amp; in the
// page's output.
TEST_F(CurlTags, IncludeURL) {
    std::string const c = kCaught;
    // Has to live until the loop is done, since the last case uses its port as a proxy.
    test::RefusingPort const deadProxy;
    struct Case {
        std::string page, output;
    } const cases[] = {
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/page']", "hello page"},
        {"[Include_URL: 'https://localhost:{HTTPS}/page']", "hello page"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/redirect']", "hello page"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/missing']",
         "no such page => 404 Include_url: An error occurred on the remote server: 404 Not Found"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/echo', -getparams=array('a b' = 'c&d', 'x' = 1)]",
         "GET /echo?a%20b=c%26d&amp;x=1||"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/echo', -postparams=map('k' = 'v')]", "POST /echo||k=v"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/echo', -postparams='raw=1', -getparams='g=2']",
         "GET /echo?g=2||"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/echo', -sendmimeheaders=array('X-Test' = 'sent')]",
         "GET /echo|sent|"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/page', -nodata]|", "|"},
        {"[Include_URL: 'http://127.0.0.1:{HTTP}/page', -retrievemimeheaders='h'][$h->size > 2] "
         "[$h->get(1)->first] "
         "[$h->get(4)->first]=[$h->get(4)->second]",
         "hello pagetrue Server X-Peer=orvik-test"},
        // The proxy of the scheme: "null" is none; an unreachable one fails the transfer.
        {"[var: '_curl_http_proxy' = 'null'][Include_URL: 'http://127.0.0.1:{HTTP}/page']", "hello page"},
        {"[protect][Include_URL: 'http://127.0.0.1:{HTTP}/loop']" + c,
         "-9953 Include_URL: connection library - too many redirects"},
        {"[protect][Include_URL: 'file:///etc/passwd']" + c,
         "-9953 Include_URL: connection library - protocol not supported"},
        {"[protect][Include_URL: 'dict://127.0.0.1:{HTTP}/x']" + c,
         "-9953 Include_URL: connection library - protocol not supported"},
        {"[protect][Include_URL: 'http://127.0.0.1:{HTTP}/tofile']" + c,
         "-9953 Include_URL: connection library - protocol not supported"},
        {"[protect][Include_URL: 'https://127.0.0.1:{HTTP}/page']" + c,
         "-9953 Include_URL: connection library - SSL connect error"},
        {"[protect][Include_URL: 'http://127.0.0.1:{HTTP}/echo', -sendmimeheaders=array('X-Test' = "
         "'a\\r\\nX-Evil: "
         "1')]" +
             c,
         "-9956 Include_URL: a header name must be a token and no header may hold a line break."},
        {"[protect][Include_URL: 'http://127.0.0.1:{HTTP}/echo', -sendmimeheaders=array('Bad Name' = 'a')]" +
             c,
         "-9956 Include_URL: a header name must be a token and no header may hold a line break."},
        {"[protect][Include_URL: 'http://127.0.0.1:{HTTP}/page', -port='123456']" + c,
         "-9956 Include_URL: the -port parameter must be a number of at most five digits."},
        {"[protect][Include_URL: 'http://127.0.0.1:{HTTP}/page', -username='a\\nb', -password='x']" + c,
         "-9956 Include_URL: a user name or password may not hold a line break."},
        {"[var: '_curl_http_proxy' = '127.0.0.1:" + std::to_string(deadProxy.Port()) +
             "'][protect][Include_URL: 'http://127.0.0.1:{HTTP}/page']" + c,
         "-9953 Include_URL: connection library - unable to connect web server"},
    };
    // EXPECT, not ASSERT, so that one failing page does not hide the rest; the page's text, with
    // its placeholders, names the case.
    for (Case const& k : cases) EXPECT_EQ(Run(k.page), k.output) << k.page;
}

// The old text of kept.txt is the witness: a transfer that fails must leave it in place, neither
// emptied nor replaced by the body of the error page.
TEST_F(CurlTags, HttpDownloadsReplaceTheFileOnlyOnSuccess) {
    root.Write("kept.txt", "old");
    // The folder /got is not there beforehand, so the download also has to make it.
    EXPECT_EQ(Run("[http_getfile: -url='http://127.0.0.1:{HTTP}/bytes', "
                  "-file='/got/bytes.bin'][$__curlfile_error__]"),
              "0");
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    EXPECT_EQ(Slurp(root.Path() + "/got/bytes.bin"), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(Run("[protect][http_getfile: -url='http://127.0.0.1:{HTTP}/missing', -file='/kept.txt']" +
                  std::string(kCaught)),
              "404 Include_url: An error occurred on the remote server: 404 Not Found");
    EXPECT_EQ(Slurp(root.Path() + "/kept.txt"), "old");
    EXPECT_EQ(Run("[protect][http_getfile: -url='ftp://127.0.0.1:{FTP}/remote.txt', -file='/kept.txt']" +
                  std::string(kCaught)),
              "-9953 http_getfile: connection library - protocol not supported");
    // The two codes differ here: the page's error says the filename is invalid, while the variable
    // holds the code for an invalid parameter.
    EXPECT_EQ(Run("[protect][http_getfile: -url='http://127.0.0.1:{HTTP}/page', -file='/folder/']" +
                  std::string(kCaught) + " [$__curlfile_error__]"),
              "-9976 Invalid filename -9956");
    EXPECT_EQ(Run("[protect][http_getfile: -url='http://127.0.0.1:{HTTP}/page']" + std::string(kCaught) +
                  " [$__curlfile_error__]"),
              "-9956 An invalid parameter was passed to a tag -9956");
    EXPECT_EQ(Run("[protect][http_getfile: -file='/x.txt']" + std::string(kCaught)),
              "-9956 http_getfile: The http_getfile tag requires you to specify a -url parameter");
    // 300 letters are more than the 255 bytes that common Linux file systems allow for one name.
    EXPECT_EQ(Run("[protect][http_getfile: -url='http://127.0.0.1:{HTTP}/page', -file='/" +
                  std::string(300, 'a') + "']" + kCaught + " [$__curlfile_error__]"),
              "-9977 Invalid pathname -9977");
    // The refused name '/folder/' must not leave a folder behind.
    EXPECT_FALSE(fs::exists(root.Path() + "/folder"));
}

// A visitor whose group may create and write inside the site's root only: no page files, nothing
// outside.
TEST_F(CurlTags, DownloadsStayInsideTheFileRights) {
    Exec(
        "INSERT IGNORE INTO orvik_internal.security_groups (id, id_site, name, created, enabled) VALUES "
        "(9102, 1, 'downloaders', NOW(), 'Y')");
    // REPLACE, so that rights left from an earlier run do not count; the group row above may stay
    // as it is, hence its INSERT IGNORE.
    Exec(
        "REPLACE INTO orvik_internal.security_group_file_perms (id_group, allow_root, allow_create, "
        "allow_write, "
        "allow_read) VALUES (9102, '/', 'Y', 'Y', 'Y')");
    // Only text files may be made.
    Exec(
        "REPLACE INTO orvik_internal.global_prefs (store_key, data, size, modified) VALUES "
        "('orvik_file_extensions', ' .txt ', 6, NOW())");
    // The preference was written by plain SQL, so the permitted extensions are flushed for the new
    // list to take effect.
    FlushPermittedExtensions();
    // A fresh user drops the administrator's standing given in SetUp. The assertion below guards
    // this, because an administrator would get past the refusals this test looks for.
    request.Session()->GetOwnUser() = OXUser();
    request.Session()->GetOwnUser().fID = 78;
    request.Session()->GetOwnUser().fGroups = {kAnyUserGroupID, 9102};
    ASSERT_FALSE(OXIsAdministratorSession(request.Session()));
    std::string const c = kCaught;
    EXPECT_EQ(
        Run("[http_getfile: -url='http://127.0.0.1:{HTTP}/page', -file='/plain.txt'][$__curlfile_error__]"),
        "0");
    EXPECT_EQ(Slurp(root.Path() + "/plain.txt"), "hello page");
    // The group may create and write anywhere under '/', so what stops this one is the extension:
    // only .txt is listed.
    EXPECT_EQ(Run("[protect][http_getfile: -url='http://127.0.0.1:{HTTP}/page', -file='/made.orvik']" + c +
                  " [$__curlfile_error__]"),
              "-9961 No permission -9961");
    EXPECT_EQ(
        Run("[protect][http_getfile: -url='http://127.0.0.1:{HTTP}/page', -file='/../outside.txt']" + c),
        "-9961 No permission");
    EXPECT_FALSE(fs::exists(root.Path() + "/made.orvik"));
    EXPECT_FALSE(fs::exists(root.Path() + "/../outside.txt"));
    // The row would outlast this test in the database and limit the files of later ones, so it is
    // deleted and the list flushed again.
    Exec("DELETE FROM orvik_internal.global_prefs WHERE store_key='orvik_file_extensions'");
    FlushPermittedExtensions();
}

TEST_F(CurlTags, FtpTransfers) {
    std::string const c = kCaught;
    // With credentials, in passive and in active mode.
    EXPECT_EQ(Run("[ftp_getfile: -url='ftp://127.0.0.1:{FTP}/remote.txt', -file='/r1.txt', -username='user', "
                  "-password='secret']"),
              "");
    EXPECT_EQ(Slurp(root.Path() + "/r1.txt"), "remote text");
    // Setting this variable selects active mode, in which the server opens the data connection
    // back to the client at the address given.
    EXPECT_EQ(
        Run("[var: '_curl_ftpport_ip' = '127.0.0.1'][ftp_getfile: -url='ftp://127.0.0.1:{FTP}/remote.txt', "
            "-file='/r2.txt', -username='user', -password='secret']"),
        "");
    EXPECT_EQ(Slurp(root.Path() + "/r2.txt"), "remote text");
    root.Write("up.txt", "uploaded");
    EXPECT_EQ(Run("[ftp_putfile: -url='ftp://127.0.0.1:{FTP}/up.txt', -file='/up.txt', -username='user', "
                  "-password='secret']"),
              "");
    EXPECT_EQ(Slurp(ftpFolder + "/up.txt"), "uploaded");
    // Anonymously, with the anonymous password of the preference (its default, then a stored one the
    // peer refuses).
    EXPECT_EQ(Run("[ftp_getfile: -url='ftp://127.0.0.1:{FTP}/remote.txt', -file='/r3.txt']"), "");
    EXPECT_EQ(Slurp(root.Path() + "/r3.txt"), "remote text");
    // Without credentials the peer lets a file be read but refuses the upload.
    EXPECT_EQ(Run("[protect][ftp_putfile: -url='ftp://127.0.0.1:{FTP}/anon.txt', -file='/up.txt']" + c),
              "-9953 ftp_putfile: connection library - failed FTP upload");
    // The size column is the length of the data: 'other@example' has 13 characters.
    Exec(
        "REPLACE INTO orvik_internal.global_prefs (store_key, data, size, modified) VALUES "
        "('ftp_anonymous_password', 'other@example', 13, NOW())");
    // 67 is libcurl's code for a denied login; the message gives the bare number.
    EXPECT_EQ(Run("[protect][ftp_getfile: -url='ftp://127.0.0.1:{FTP}/remote.txt', -file='/r4.txt']" + c),
              "-9953 ftp_getfile: connection library - returned 67");
    Exec("DELETE FROM orvik_internal.global_prefs WHERE store_key='ftp_anonymous_password'");
    EXPECT_EQ(Run("[protect][ftp_getfile: -url='http://127.0.0.1:{HTTP}/page', -file='/r5.txt']" + c),
              "-9953 ftp_getfile: connection library - protocol not supported");
    // The local file is missing, so the error is the system's own 2 (ENOENT), both as the page's
    // error and in the variable.
    EXPECT_EQ(Run("[protect][ftp_putfile: -url='ftp://127.0.0.1:{FTP}/x.txt', -file='/absent.txt', "
                  "-username='user', "
                  "-password='secret']" +
                  c + " [$__curlfile_error__]"),
              "2 A component of filename does not name an existing file, or filename is an empty string. 2");
}

// SetUp leaves the styles folder empty, so the six entries come from the peer itself and not from
// the disk. The page prints their count, then name:type:size for each, then the first entry's date
// after a bar.
TEST_F(CurlTags, FtpListingInEveryStyle) {
    std::string const out =
        Run("[var: 'l' = FTP_GetListing(-url='ftp://127.0.0.1:{FTP}/styles', -username='user', "
            "-password='secret')]"
            "[$l->size][loop: $l->size] "
            "[$l->get(loop_count)->find('FileName')]:[$l->get(loop_count)->find('FileType')]:"
            "[$l->get(loop_count)->find('FileSize')][/loop]|[$l->get(1)->find('FileModDate')]");
    // Directories show size 0, and the link shows 7. The date has the form of ctime, with the day
    // padded to two places and a line break at the end.
    EXPECT_EQ(out,
              "6 pub:Directory:0 README:File:531 bin:Link:7 CORE:Directory:0 licensed:Directory:0 "
              "file.txt:File:1234|Fri Mar  1 22:15:03 1996\n");
}
