// What the FileMaker pages cannot show: the stand-in's fault modes (one action each), the credentials
// each case of host and database records sends, a refused port, the image action's bytes, many actions
// at once, and the pure parts of the connectors' shared code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/orvik_log.h"
#include "data/OXAuthentication.h"
#include "data/support/TestDatabase.h"
#include "foundation/osThread.h"
#include "modules/filemaker/FMErrors.h"
#include "modules/filemaker/NetSupport.h"
#include "modules/support/FileMakerSite.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"

namespace orvik::test {
namespace {

using filemaker::NetSupport;

// The page output only (no requests), after a reset and a warm-up that learns the tables.
std::string Output(std::string const& page) {
    // The transcript holds the page's output first and the sections opened by "=== " after it.
    std::string const transcript = RunFileMakerPage(page);
    // The earlier of the two finds also drops the newline before the first marker. Output that is
    // empty leaves the marker at position 0 with no newline before it, so the second find is
    // needed to return an empty string. Without a marker both give npos and the whole transcript
    // is returned. A page whose own text holds "=== " would be cut there.
    return transcript.substr(0, std::min(transcript.find("\n=== "), transcript.find("=== ")));
}

// Runs a show on each of the four tables that the tests use, so that a later action on them sends
// its own request first. Tests that count requests or set a single fault depend on this.
void Warm() {
    RunFileMakerPage(
        "[inline: -database='Shop', -table='Items', -show][/inline][inline: -database='rShop', "
        "-table='Items', "
        "-show][/inline][inline: -database='Vault', -table='Main', -show][/inline][inline: "
        "-database='rVault', "
        "-table='Main', -show][/inline]");
    // The reset comes last, so that the requests of the shows above are not counted among those of
    // the test.
    FileMakerStub::Reset();
}

// The credentials of a request's Authorization line, decoded; "-" when it has none.
std::string Credentials(std::string const& request) {
    // The leading line break makes the search match only at the start of a header line.
    std::size_t const at = request.find("\r\nAuthorization: Basic ");
    if (at == std::string::npos) return "-";
    // 23 is the length of the searched text, its leading line break included, so start is the
    // first Base64 character.
    std::size_t const start = at + 23;
    std::string const line = request.substr(start, request.find("\r\n", start) - start);
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : line) {
        // strchr also finds the terminating zero, hence the extra test of c below. Characters
        // outside the alphabet, such as the padding "=", are skipped.
        char const* p = std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", c);
        if (!p || !c) continue;
        bits = (bits << 6) |
               static_cast<unsigned>(p - "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        // Six bits come in for each character and a byte goes out as soon as eight are waiting.
        // For "YWJj" the count runs 6, 12 to 4, 10 to 2, 8 to 0, which yields "abc". Bits already
        // used stay in the upper part of the word and are masked off.
        if ((count += 6) >= 8) out += static_cast<char>((bits >> (count -= 8)) & 0xFF);
    }
    return out;
}

// googletest builds a new fixture for each test, so each one has its own site root, made before
// its body calls FileMakerSite().
class FileMakerConnectors : public ::testing::Test {
protected:
    PageSiteRoot fRoot;
};

// Each case arms one fault and runs one find. The same fault may surface differently by connector:
// "garbage" is -9966 on Shop but -1 on rShop. Some server codes are translated, such as 401 to
// -1728 and 100 to -609, while 105 and 802 pass through.
TEST_F(FileMakerConnectors, FaultsOfTheServerEndTheActionWithTheirCodes) {
    struct Case {
        char const* mode;
        char const* database;
        // Error code, error message, found count and the first record's Title, joined by spaces.
        // With no record the Title is empty, so the text ends in a space. For
        // raw_missing_separator the count and the first Title are still delivered beside the
        // error.
        char const* expected;
    } const cases[] = {
        {"close_silently", "Shop", "-9965 Error while performing FileMaker database -findall action. 0 "},
        {"close_silently", "rShop", "-9965 Error while performing FileMaker database -findall action. 0 "},
        {"truncate_xml", "Shop",
         "-9966 The data returned by FileMaker Server Advanced was not in proper XML format. 0 "},
        {"garbage", "Shop",
         "-9966 The data returned by FileMaker Server Advanced was not in proper XML format. 0 "},
        {"garbage", "rShop", "-1 Error while performing FileMaker database -findall action. 0 "},
        {"no_header_end", "Shop", "-9966 Could not understand the FileMaker Server Advanced response 0 "},
        {"no_header_end", "rShop", "-1 Error while performing FileMaker database -findall action. 0 "},
        {"raw_missing_separator", "rShop",
         "-1 Error while performing FileMaker database -findall action. 3 Lamp"},
        {"pretty_xml", "Shop", "0 No error 3 Lamp"},
        {"trailing_newline", "Shop", "0 No error 3 Lamp"},
        {"http_status:500", "Shop", "500 Error while performing FileMaker database -findall action. 0 "},
        {"http_status:500", "rShop", "500 Error while performing FileMaker database -findall action. 0 "},
        {"http_status:401", "Shop",
         "212 Error while performing FileMaker database -findall action. Invalid user account and/or "
         "password. "
         "Please try again. 0 "},
        {"http_status:401", "rShop", "212 Error while performing FileMaker database -findall action. 0 "},
        {"errorcode:100", "Shop", "-609 Error while performing FileMaker database -findall action. 0 "},
        {"errorcode:100", "rShop", "-609 Error while performing FileMaker database -findall action. 0 "},
        {"errorcode:401", "Shop", "-1728 No records found 0 "},
        {"errorcode:401", "rShop", "-1728 No records found 0 "},
        {"errorcode:105", "Shop",
         "105 Error while performing FileMaker database -findall action. Layout is missing. 0 "},
        {"errorcode:802", "Shop",
         "802 Error while performing FileMaker database -findall action. Unable to open file. 0 "},
        {"errorcode:802", "rShop", "802 Error while performing FileMaker database -findall action. 0 "},
    };
    FileMakerSite();
    // Without the warm-up the one fault below would be spent on the request that learns the table,
    // not on the find.
    Warm();
    for (Case const& c : cases) {
        FileMakerStub::Reset();
        // A count of 1 limits the fault to the next request, which is the find of this case.
        FileMakerStub::Fault(c.mode, 1);
        std::string const out =
            Output(std::string("[inline: -database='") + c.database +
                   "', -table='Items', -findall, -novaluelists=1][error_code] [error_msg] "
                   "[found_count] [field: 'Title'][/inline]");
        EXPECT_EQ(out, c.expected) << c.mode << " on " << c.database;
    }
}

// The host's pair is sent when always_use_defaults is 'Y' and the host has a password, even if its
// user name is empty, which gives ":p". Otherwise the database's pair is sent, and when that has
// no password either, no header is sent at all.
TEST_F(FileMakerConnectors, CredentialsComeFromTheHostOrTheDatabaseRecord) {
    struct Case {
        char const* host;      // host record assignments
        char const* database;  // database record assignments
        char const* sent;      // credentials of every request, "-" for none
    } const cases[] = {
        {"username='admin', password='host-pw'", "always_use_defaults='Y'", "admin:host-pw"},
        {"username='admin', password=''", "always_use_defaults='Y'", "clerk:clerk-pw"},
        {"username='admin', password='host-pw'", "always_use_defaults='N'", "clerk:clerk-pw"},
        {"username='admin', password=''", "username='clerk', password='', always_use_defaults='Y'", "-"},
        {"username='', password='p'", "username='u', password='', always_use_defaults='Y'", ":p"},
        // 60 bytes of credentials: more than 76 Base64 characters, still on one line.
        {"password=''",
         "username='a-rather-long-account-name-for-one-line', password='and-its-password',"
         " always_use_defaults='N'",
         "a-rather-long-account-name-for-one-line:and-its-password"},
    };
    FileMakerSite();
    for (Case const& c : cases) {
        UpdateHostRecords(c.host);
        // The case's assignments follow the default ones and override them: the fourth case sets
        // an empty password after 'clerk-pw' and expects "-". Repeating the defaults also undoes
        // what the case before left in the record.
        UpdateDatabaseRecord("Vault", std::string("username='clerk', password='clerk-pw', ") + c.database);
        UpdateDatabaseRecord("rVault", std::string("username='clerk', password='clerk-pw', ") + c.database);
        // Done after the records change, so that the requests made to learn the tables again are
        // out of the way and only the two finds below are recorded.
        Warm();
        RunFileMakerPage(
            "[inline: -database='Vault', -table='Main', -findall, -novaluelists=1][/inline][inline: "
            "-database='rVault', -table='Main', -findall][/inline]");
        std::vector<std::string> const requests = FileMakerStub::Requests();
        // One request for each inline. A higher count would mean that a find had also asked for
        // something else.
        ASSERT_EQ(requests.size(), 2u) << c.host << " / " << c.database;
        for (std::string const& request : requests) {
            EXPECT_EQ(Credentials(request), c.sent) << Visible(request);
            std::size_t const at = request.find("Authorization: ");
            if (at != std::string::npos) {
                // The first line feed after the header name must belong to its closing line break.
                // A break inside the Base64 text would come earlier and split the header.
                EXPECT_EQ(request.find('\n', at), request.find("\r\n", at) + 1) << "one header line";
            }
        }
    }
}

// Covers the two kinds of name list: layouts, asked for by a page, and databases, asked for when
// the host record is updated.
TEST_F(FileMakerConnectors, NameListsAskWithTheirCredentialsAndGiveNoneOnErrors) {
    FileMakerSite();
    FileMakerStub::Reset();
    // Layouts are asked for when a database is first used: every answer an error.
    FileMakerStub::Fault("errorcode:105", 100);
    // The lone "|" expected below shows that both loops ran zero times and that no error text
    // reached the page.
    EXPECT_EQ(Output("[db_layoutnames: 'Shop'][db_layoutnameitem] [/db_layoutnames]|[db_layoutnames: 'rShop']"
                     "[db_layoutnameitem] [/db_layoutnames]"),
              "|");
    // Database names: over XML with the host's credentials when it has a password, over the web
    // companion never with any.
    for (char const* host : {"username='admin', password='host-pw'", "username='admin', password=''"}) {
        // The reset has to precede the update, because the update itself sends the requests
        // examined below; no page runs in this loop.
        FileMakerStub::Reset();
        UpdateHostRecords(host);
        bool xml = false;
        bool raw = false;
        for (std::string const& request : FileMakerStub::Requests()) {
            // Only the start is compared, since an Authorization line may follow the request line.
            if (request.rfind("GET /fmi/xml/fmresultset.xml?-dbnames HTTP/1.0\r\n", 0) == 0) {
                xml = true;
                EXPECT_EQ(Credentials(request), std::strstr(host, "host-pw") ? "admin:host-pw" : "-");
            }
            // The whole request is compared here, so any added header, credentials included, would
            // leave raw false.
            if (request == "GET /FMPro?-dbnames HTTP/1.0\r\n\r\n") raw = true;
        }
        // Both kinds must have been seen, otherwise the loop could pass without checking any
        // request.
        EXPECT_TRUE(xml && raw) << host;
    }
    // With the errors gone, the same tag lists the one layout of each database, so the empty lists
    // above came from the faults.
    EXPECT_EQ(
        Output("[db_layoutnames: 'Vault'][db_layoutnameitem] [/db_layoutnames]|[db_layoutnames: 'rVault']"
               "[db_layoutnameitem] [/db_layoutnames]"),
        "Main |Main ");
}

TEST_F(FileMakerConnectors, ARefusedPortIsANetworkErrorAndNoSecretIsLogged) {
    FileMakerSite();
    Warm();
    // Changing the record after the warm-up makes the connectors forget the tables. The page asks
    // for -findall, but the error names -show, because that preparatory request is the one that
    // fails.
    UpdateHostRecords("port='1'");
    // After a reload the first action on a table asks for its fields (a show), which fails first.
    orvik_logSetDestination(0, kLogConsole);
    ::testing::internal::CaptureStdout();
    std::string const transcript = RunFileMakerPage(
        "[inline: -database='Vault', -table='Main', -findall][error_code] [error_msg][/inline]|"
        "[inline: -database='rVault', -table='Main', -findall][error_code] [error_msg][/inline]");
    std::string const console = ::testing::internal::GetCapturedStdout();
    // The page writes no line break, so the first line of the transcript is its whole output.
    EXPECT_EQ(transcript.substr(0, transcript.find("\n")),
              "-9965 Error while performing FileMaker database -show action.|"
              "-9965 Error while performing FileMaker database -show action.");
    // 111 is ECONNREFUSED on Linux, and the text after "os msg" is the system's own message for
    // it.
    EXPECT_NE(console.find("FILEMAKER_CONNECTOR error 111 after connect() os msg Connection refused\n"),
              std::string::npos)
        << console;
    // Cut before the section that lists requests, so that only the page's own output is searched.
    std::string const page = transcript.substr(0, transcript.find("=== request"));
    // The last two entries look for the header itself, encoded or by name, which a search for the
    // plain passwords would not find.
    for (char const* secret : {"clerk-pw", "host-pw", "Y2xlcms", "Authorization"}) {
        EXPECT_EQ(page.find(secret), std::string::npos) << secret;
        EXPECT_EQ(console.find(secret), std::string::npos) << secret;
    }
}

TEST_F(FileMakerConnectors, TheImageActionKeepsThePicturesBytes) {
    FileMakerSite();
    Warm();
    // The request is made here and not by RunFileMakerPage, because the session must still exist
    // after the page has run for its picture buffer to be read.
    PageRequest request(FileMakerSite());
    OXMakeAdminSession(request.Session());
    EvalResult const result = request.EvaluateText(
        "[inline: -database='rShop', -table='Items', -image, -recid=1, 'Picture'='jpeg', -inlinename='pic']"
        "[error_code][/inline]");
    EXPECT_EQ(result.output, "0");
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "lamp.jpg", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The results of the inline named 'pic' have to be swapped in before SessionOutput is called,
    // so that the output read is the one of that inline.
    StSwapParams swap(request.Session(), u"pic");
    WebOutputParams* output = SessionOutput(request.Session());
    ASSERT_NE(output->fPictBuffer, nullptr);
    // Built with an explicit size, so that zero bytes inside the picture do not end the
    // comparison.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(output->fPictBuffer),
                          static_cast<std::size_t>(output->fPictBufferSize)),
              bytes);
    std::vector<std::string> const requests = FileMakerStub::Requests();
    ASSERT_EQ(requests.size(), 1u);
    // 55 is the exact length of the body after the blank line, and the body ends without a line
    // break.
    EXPECT_EQ(requests[0],
              "POST /FMPro HTTP/1.0\r\nContent-length: "
              "55\r\n\r\n-db=Shop&-lay=Items&-lop=AND&Picture=jpeg&-RecID=1&-img");
}

// The page mixes both connectors, a sort, a portal and a value list. One run alone fixes the
// expected text, then sixteen threads must each produce the same.
TEST_F(FileMakerConnectors, SixteenActionsAtOnce) {
    std::string const page =
        "[inline: -database='Shop', -table='Items', -findall, -sortfield='Title'][records][field: 'Title']/"
        "[portal: 'Orders'][field: 'Orders::Item'][/portal];[/records][/inline]|[inline: -database='rShop', "
        "-table='Items', -search, 'Title'='l'][field: 'Title'] [value_list: "
        "'Colors'][valuelistitem][/value_list]"
        "[/inline]";
    FileMakerSite();
    Warm();
    std::string const expected = Output(page);
    // Checked against a literal first: if the single run had failed, sixteen equal failures would
    // otherwise pass.
    ASSERT_EQ(expected, "Chair &amp; Co/;Desk/leg;Lamp/bulbshade;|Lamp RedGreenBlue");
    // Sized before the threads start, so the references they hold stay valid. Each thread writes
    // only its own element, and no lock is needed.
    std::vector<std::string> outcomes(16);
    std::vector<std::thread> threads;
    for (std::string& outcome : outcomes)
        threads.emplace_back([&page, &outcome] {
            // Declared first, so it is destroyed last and the thread stays registered while its
            // request is torn down.
            osThreadRegistration registered;
            PageRequest request(FileMakerSite());
            OXMakeAdminSession(request.Session());
            outcome = request.EvaluateText(page).output;
        });
    // The outcomes may be read only after every thread has been joined.
    for (std::thread& thread : threads) thread.join();
    for (std::string const& outcome : outcomes) EXPECT_EQ(outcome, expected);
}

// Holds a test process for a minute: run alone, labelled slow.
TEST_F(FileMakerConnectors, DISABLED_AnAnswerStalledPastAMinuteIsANetworkError) {
    // googletest skips a test whose name starts with DISABLED_ unless it is run with
    // --gtest_also_run_disabled_tests.
    FileMakerSite();
    Warm();
    FileMakerStub::Fault("stall_after_partial", 1);
    EXPECT_EQ(
        Output("[inline: -database='Shop', -table='Items', -findall][error_code] [found_count][/inline]"),
        "-9965 0");
}

TEST(FileMakerSupport, Base64CodesInLinesOf76AndCheckItsCapacity) {
    struct Case {
        std::string data;
        // The capacity told to the encoder; the real buffer is always 128 bytes. The result needs
        // room for its line break and a terminating zero: "a" gives five characters, so 8 is
        // enough and 5 is refused.
        long capacity;
        int rc;
        std::string out;
    } const cases[] = {
        {"", 2, 0, "\n"},
        {"a", 8, 0, "YQ==\n"},
        {"a", 5, -1, ""},
        {"abc", 8, 0, "YWJj\n"},
    };
    for (auto const& c : cases) {
        char out[128] = {};
        // A value the encoder cannot produce as a length, used to show that a refused call leaves
        // it untouched.
        long written = -7;
        EXPECT_EQ(filemaker::encode_base64(reinterpret_cast<unsigned char const*>(c.data.data()),
                                           static_cast<long>(c.data.size()), out, c.capacity, &written),
                  c.rc)
            << c.data;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(out), c.out);
            EXPECT_EQ(written, static_cast<long>(c.out.size()));
        } else {
            EXPECT_EQ(written, -7);
        }
    }
    // 57 bytes make exactly 76 characters: one line break after them, none doubled; 58 bytes wrap.
    std::string const data(58, 'x');
    char out[128];
    long written = 0;
    // 57 bytes are 19 groups of three, so 76 characters, and the line break makes 77.
    ASSERT_EQ(
        filemaker::encode_base64(reinterpret_cast<unsigned char const*>(data.data()), 57, out, 80, &written),
        0);
    EXPECT_EQ(written, 77);
    EXPECT_EQ(out[76], '\n');
    // The 58th byte starts a second line: 76 characters, a break, four characters and a break, 82
    // in all, which fits in 84 with the terminating zero.
    ASSERT_EQ(
        filemaker::encode_base64(reinterpret_cast<unsigned char const*>(data.data()), 58, out, 84, &written),
        0);
    EXPECT_EQ(std::string(out + 76), "\neA==\n");
    // Null data with a length above zero is refused.
    EXPECT_EQ(filemaker::encode_base64(nullptr, 1, out, 80, &written), -1);
    // Unlike encode_base64, this form never breaks the line, which a header value needs.
    EXPECT_EQ(filemaker::Base64Line(reinterpret_cast<unsigned char const*>(data.data()), 58).find('\n'),
              std::string::npos);

    CharBuffer header;
    // With both passwords empty nothing is appended, so the second call starts from an empty
    // header.
    filemaker::AddUserNamePassword("h", "", "d", "", true, header);
    EXPECT_EQ(header.Length(), 0);
    // The flag is false, so the database's password is used although the host has one. A null user
    // name counts as empty, and the encoded pair is ":dp".
    filemaker::AddUserNamePassword(nullptr, "hp", nullptr, "dp", false, header);
    EXPECT_STREQ(header.Data(), "Authorization: Basic OmRw\r\n");
}

TEST(FileMakerSupport, ElementsAreCutAtTheirSeparator) {
    // The literal is split because "c" is a hexadecimal digit and would otherwise become part of
    // the escape before it. Separators sit at positions 2 and 3.
    CharBuffer const buffer(
        "ab\x0b\x0b"
        "c",
        5);
    struct Case {
        long from;
        int rc;
        char const* out;
        // Where the position ends: on the separator, not past it. From 0 it stops at 2, and from 2
        // it yields an empty element and stays at 2, so a caller has to step over the separator
        // itself. Without a separator ahead the result is -1 and the position does not move.
        long at;
    } const cases[] = {
        {0, 0, "ab", 2}, {3, 0, "", 3}, {4, -1, "c", 4}, {5, -1, "", 5}, {0 + 2, 0, "", 2},
    };
    for (auto const& c : cases) {
        long position = c.from;
        CharBuffer out;
        EXPECT_EQ(NetSupport::GetNextFMElement(buffer, position, out, false, 11), c.rc) << c.from;
        // An empty buffer may have no data pointer, hence the fallback to an empty string.
        EXPECT_EQ(std::string(out.Data() ? out.Data() : "", static_cast<std::size_t>(out.Length())), c.out)
            << c.from;
        EXPECT_EQ(position, c.at) << c.from;
    }
    // From position 0 without a separator the output stays empty, while the table's start at 4
    // returns -1 together with the rest, "c".
    CharBuffer const tail("abc", 3);
    long position = 0;
    CharBuffer out;
    EXPECT_EQ(NetSupport::GetNextFMElement(tail, position, out, false, 11), -1);
    EXPECT_EQ(out.Length(), 0) << "the rest is appended only past the start";

    char mac[] = "\x8e\xd7\x41\xa5\xff";
    // Works in place, one byte for one: 0x8e becomes 0xe9, 0xa5 becomes 0x95, the ASCII letter
    // stays, and 0xd7 and 0xff become asterisks.
    NetSupport::MapMacRoman(mac, 5);
    EXPECT_EQ(std::string(mac), "\xe9*A\x95*");
    // Two spaces before the number are accepted; a line without a status gives -1.
    EXPECT_EQ(NetSupport::GetResponseCode(CharBuffer("HTTP/1.0  404 Not Found", -1)), 404);
    EXPECT_EQ(NetSupport::GetResponseCode(CharBuffer("garbage", -1)), -1);
}

TEST(FileMakerSupport, ErrorDescriptionsAreFileMakersOwn) {
    struct Case {
        int number;
        // Null marks a number that has no description. That holds for gaps such as 20 and for
        // 1409, just above a known number, while "Unknown error" belongs to -1 alone.
        char const* text;
    } const cases[] = {
        {0, "No error"},
        {1, "User canceled action"},
        {9, "Insufficient privileges"},
        {105, "Layout is missing"},
        {212, "Invalid user account and/or password. Please try again"},
        {301, "Record is in use by another user"},
        {401, "No records match the request"},
        {509, "Field requires a valid value"},
        {802, "Unable to open file"},
        {1408, "Extended error (ODBC)"},
        {-1, "Unknown error"},
        {20, nullptr},
        {305, nullptr},
        {411, nullptr},
        {1409, nullptr},
        {-2, nullptr},
    };
    for (auto const& c : cases) {
        char const* text = filemaker::GetFMErrorDescription(c.number);
        if (c.text)
            EXPECT_STREQ(text, c.text) << c.number;
        else
            EXPECT_EQ(text, nullptr) << c.number;
    }
}

}  // namespace
}  // namespace orvik::test
