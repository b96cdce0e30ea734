// The request road inside the server: a request's parameters, cookies and response, the error replies
// and their page chain, and site start-up; real pages through the real compiler and executor, the
// connector's parameter set answering from the session (no connector attached).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/orvik_log.h"
#include "compiler/OrvikPage.h"
#include "data/DataSource.h"
#include "data/OXAuthentication.h"
#include "data/support/TestDatabase.h"
#include "foundation/osError.h"
#include "foundation/osPathCache.h"
#include "foundation/osPermFileRef.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/MemoryLimit.h"
#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
#include "runtime/OrvikModule.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "server/OAFDispatchHandler.h"
#include "server/OrvikRequest.h"
#include "server/OrvikService.h"
#include "server/ResponseHeaders.h"
#include "server/Service_WebInputParams.h"
#include "server/support/Archives.h"
#include "tags/io/IOModule.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {
namespace {

using test::Query;
using test::StartTestDatabase;

// Appends into an empty string, so the result is the whole text in UTF-8, ready to compare with
// the literals below.
std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The built-in error page, character for character, tabs included. The code printed is the one
// passed in, which need not be the HTTP status: a missing file has status 404 in its header and
// -9984 on the page. For 200 the title says "Status Code" in place of "Error".
std::string BuiltIn(int code, char const* title, char const* text) {
    std::string const n = std::to_string(code);
    return std::string("<HTML>\n\t\t\t\t<HEAD>\n\t\t\t\t\t<TITLE>HTTP ") +
           (code == 200 ? "Status Code " : "Error ") + n +
           "</TITLE>\n\t\t\t\t\t<META NAME=\"robots\" CONTENT=\"noindex\">\n\t\t\t\t\t<META "
           "HTTP-EQUIV=\"Content-Type\" "
           "CONTENT=\"text/html; charset=UTF-8\">\n\t\t\t\t</HEAD>\n\t\t\t\t<BODY "
           "BGCOLOR=\"#FFFFFF\">\n\t\t\t\t<H2>An "
           "error occurred: " +
           n + " " + title + "</H2>\n\t\t\t\t<P>" + text + "\n\t\t\t\t</BODY>\n\t\t\t\t</HTML>\n";
}

// The header up to its last field, without the closing blank line. Tests that send a whole request
// add "\r\n" to it; tests that call the error reply directly compare it as it is, since nothing
// has closed the header yet.
std::string Head(unsigned status, char const* text) {
    return "HTTP/1.0 " + std::to_string(status) + " " + text +
           "\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: text/html; charset=UTF-8\r\n";
}

// mkdtemp writes the real name over the X characters in the string that is returned. The check is
// an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
std::string TempFolder(char const* prefix) {
    char const* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    return tmpl;
}

// Makes SetInitialized public, so a test can put the service before or after its start-up, and
// answers the start-up root from a field when that is set.
class TestService : public OrvikService {
public:
    using Orvik::SetInitialized;
    CharBuffer* GetNamedParam(OrvikParamKeyword keyword, void* arg) override {
        if (keyword == kOrvikStartupRoot && !fStartupRoot.empty())
            return new CharBuffer(fStartupRoot.c_str(), -1);
        return OrvikService::GetNamedParam(keyword, arg);
    }
    std::string fStartupRoot;
};

// What the console shows while `run` runs. A service that served earlier in this process left the
// log's lines waiting in its buffer (for the rest of the process): what waits is written first, and
// what `run` logged before the capture ends.
template <typename Run>
std::string ConsoleOf(Run run) {
    orvik_logFlush();
    ::testing::internal::CaptureStdout();
    run();
    orvik_logFlush();
    return ::testing::internal::GetCapturedStdout();
}

// A command tag that records what it was called with.
class RecordingTag : public CommandTag {
public:
    // Keeps the name and value exactly as the server passes them and answers 0, so a test can
    // check which items arrived, in what order, and how much of the name was left.
    int operator()(SessionInfo*, icu::UnicodeString* name, icu::UnicodeString* value) override {
        fCalls.push_back(Utf8(*name) + "=" + Utf8(*value));
        return 0;
    }
    std::vector<std::string> fCalls;
};

class RequestRoadTest : public ::testing::Test {
protected:
    // The order matters: database, folders, service, this thread's state, and then the session,
    // which is tied to the state and given its document root. The service is marked as initialized
    // because it sends no response at all before that. params.orvik prints the request's
    // parameters and serves as the probe page in many tests.
    void SetUp() override {
        StartTestDatabase();
        fTop = TempFolder("orvik-road");
        fWww = fTop + "/www";
        std::filesystem::create_directories(fWww);
        fService = std::make_unique<TestService>();
        fService->SetInitialized(true);
        fState = std::make_unique<TExecState>();
        fRequest = std::make_unique<StSessionInfo>(SessionInfo::GetSiteSession(1));
        S()->SetToRoot();
        fState->session = S();
        delete Params()->GetNamedParam(kParamSetDocPath, const_cast<char*>(fWww.c_str()));
        Write("params.orvik", "[params]");
    }
    // Undoes SetUp backwards. The state lets go of the session before the session is given back,
    // and both are gone before the service.
    void TearDown() override {
        fState->session = nullptr;
        fRequest.reset();
        fState.reset();
        fService.reset();
        std::error_code ec;
        std::filesystem::remove_all(fTop, ec);
    }

    SessionInfo* S() const { return fRequest->Get(); }
    // Cast to the server's own class because tests set fields such as fAction and fDBName on it.
    Service_WebInputParams* Params() const {
        return dynamic_cast<Service_WebInputParams*>(S()->GetInputParams(nullptr)->GetDBInput());
    }
    // Makes missing parent folders first. The stream is a temporary that closes at the end of the
    // statement, so the file is complete before the next request reads it.
    void Write(std::string const& rel, std::string const& text) const {
        std::filesystem::create_directories(std::filesystem::path(fWww + "/" + rel).parent_path());
        std::ofstream(fWww + "/" + rel) << text;
    }
    std::string Header() const { return Utf8(*S()->GetHTTPHeader()); }
    std::string Reply() const { return Utf8(*S()->GetHTMLReply()); }

    // Sends one whole request through the service, from its raw texts to the finished header and
    // reply. Reply, header and result code are cleared first. Other state stays as the test left
    // it, such as error pages named in the parameters, so a test can prepare the request before it
    // calls this.
    void Run(std::string const& path, std::string const& query = "", std::string const& body = "",
             std::string const& contentType = "", std::string const& cookies = "") {
        S()->GetHTMLReply()->remove();
        S()->GetHTTPHeader()->remove();
        S()->SetResultCode(0);
        S()->GetPagePath() = path.c_str();
        S()->GetQueryText() = query.c_str();
        S()->GetRequestBody() = body.c_str();
        S()->GetContentType() = contentType.c_str();
        S()->GetCookieText() = cookies.c_str();
        fService->ProcessRequestNew(S());
    }
    // An error reply for a request of `path` that ended with `code`.
    void Reply(int code, char const* path = "/missing.orvik") {
        S()->GetPagePath() = path;
        Params()->SetResponseFile(path);
        S()->SetResultCode(code);
        // The header starts as a plain 200, and the error reply then changes it or leaves it. This
        // is why some errors below still show 200. The reply text is not cleared here; a test that
        // needs it empty does so itself.
        CreateResponseHeader(*S()->GetHTTPHeader(), 200, u"OK", u"");
        fService->FormatBasedOnError(S(), code, nullptr);
    }

    std::string fTop;
    std::string fWww;
    std::unique_ptr<TestService> fService;
    std::unique_ptr<TExecState> fState;
    std::unique_ptr<StSessionInfo> fRequest;
};

// The split is at the first "=", so c=2=3 gives the value 2=3, and an item without one becomes a
// plain value. Empty items stay: a=1& ends in an empty entry. "+" is a blank while %2B is a plus
// sign, and form items follow those of the query.
TEST_F(RequestRoadTest, QueryAndFormBecomePageParameters) {
    struct Case {
        char const* query;
        char const* body;
        char const* rendered;
    } const cases[] = {
        {"a=1&b&c=2=3", "", "array: (pair: (a)=(1)), (b), (pair: (c)=(2=3))"},
        {"a=1&", "", "array: (pair: (a)=(1)), ()"},
        {"q=x+y%21%3D&=v&%26k=%2B", "", "array: (pair: (q)=(x y!=)), (pair: ()=(v)), (pair: (&k)=(+))"},
        {"sig=YWJj==&eq=1+1=2", "", "array: (pair: (sig)=(YWJj==)), (pair: (eq)=(1 1=2))"},
        {"a=1", "b=2&c=%E2%82%AC", "array: (pair: (a)=(1)), (pair: (b)=(2)), (pair: (c)=(\u20ac))"},
        // Composed to NFC: e and a combining acute accent become one letter.
        {"n=e%CC%81", "", "array: (pair: (n)=(\u00e9))"},
    };
    for (Case const& c : cases) {
        Run("/params.orvik", c.query, c.body, "application/x-www-form-urlencoded");
        EXPECT_EQ(Reply(), c.rendered) << c.query << " " << c.body;
        EXPECT_EQ(Header(), Head(200, "OK") + "\r\n");
    }
}

TEST_F(RequestRoadTest, ContentTypeItemConvertsTheNextItemOnly) {
    for (char const* charset : {"ISO-8859-1", "%22ISO-8859-1%22", "%27ISO-8859-1%27"}) {
        // %E9 is é in ISO-8859-1 and would not be valid UTF-8 by itself, while %C3%A9 is é in
        // UTF-8. Both come out as é, so the charset applied to `name` and was gone again for
        // `after`. The item naming the charset does not show among the parameters, and its value
        // may be in double or single quotes.
        std::string const body =
            std::string("-contenttype=text%2Fplain%3B%20charset%3D") + charset + "&name=%E9&after=%C3%A9";
        Run("/params.orvik", "", body, "application/x-www-form-urlencoded");
        EXPECT_EQ(Reply(), "array: (pair: (name)=(\u00e9)), (pair: (after)=(\u00e9))") << charset;
    }
}

TEST_F(RequestRoadTest, XmlBodyIsLeftForThePage) {
    // The content type is matched without letter case and with its charset part ignored. The body
    // would parse as a form item, so its absence from the parameters shows that it was not read as
    // one.
    Run("/params.orvik", "a=1", "b=2", "Text/XML; charset=utf-8");
    EXPECT_EQ(Reply(), "array: (pair: (a)=(1))");
}

TEST_F(RequestRoadTest, CookiesReachTheActionParameters) {
    Run("/params.orvik", "", "", "", "sid=abc%20d; theme=dark");
    // Cookie values are decoded, so %20 becomes a blank, and the blank after the ";" is not part
    // of the second name.
    ASSERT_NE(Params()->GetCookieValue("sid"), nullptr);
    EXPECT_STREQ(Params()->GetCookieValue("sid")->Data(), "abc d");
    EXPECT_STREQ(Params()->GetCookieValue("theme")->Data(), "dark");
}

TEST_F(RequestRoadTest, DashItemsReachTheirCommandTagAndStayInTheParameters) {
    // Lives on the stack while the site's registry holds a bare pointer to it, so it has to be
    // taken out of the registry before the test ends.
    RecordingTag tag;
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    CommandTagMap* commands = site->GetCommandTagRegistry();
    {
        // The registry belongs to the site and not to this request, hence the site's write lock
        // for the change, both here and when the entry is removed.
        StSessionWriteLock hold(site);
        (*commands)[CharBuffer("maxrecords", -1)] = &tag;
    }
    Run("/params.orvik", "-maxrecords=5&-maxrecords.x=6&-other=1&field=v");
    {
        StSessionWriteLock hold(site);
        commands->erase(CharBuffer("maxrecords", -1));
    }
    // The tag is found by the name without its dash and up to the first dot, but it is called with
    // the suffix still on, so maxrecords.x tells it which form was sent.
    EXPECT_EQ(tag.fCalls, (std::vector<std::string>{"maxrecords=5", "maxrecords.x=6"}));
    EXPECT_EQ(Reply(),
              "array: (pair: (-maxrecords)=(5)), (pair: (-maxrecords.x)=(6)), (pair: (-other)=(1)), (pair: "
              "(field)=(v))");
    // Items without a command tag go to the default handler: search fields.
    name_value_pair const* first = Params()->GetSearchField(0);
    // Entry 0 is -other, so the two items the command tag took were not added to the search
    // fields. An item without a tag keeps its dash in the field name.
    name_value_pair const* second = Params()->GetSearchField(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Utf8(first->name), "-other");
    EXPECT_EQ(Utf8(second->name), "field");
    EXPECT_EQ(Utf8(*second->value->GetStringT(nullptr)), "v");
}

TEST_F(RequestRoadTest, NoResponseBeforeStartUpHasFinished) {
    // With the service not yet initialized, header and reply both have to stay empty: no error
    // page is sent either.
    fService->SetInitialized(false);
    Run("/params.orvik", "a=1");
    EXPECT_EQ(Header(), "");
    EXPECT_EQ(Reply(), "");
}

TEST_F(RequestRoadTest, MissingPageGetsTheBuiltInNotFoundPage) {
    Run("/nothing.orvik");
    EXPECT_EQ(Header(), Head(404, "NOT FOUND") + "\r\n");
    // The header has the HTTP status while the page shows the server's own code for a missing
    // file. That code also stays in the session, along with a message naming the path.
    EXPECT_EQ(Reply(), BuiltIn(-9984, "NOT FOUND", "File not found"));
    EXPECT_EQ(S()->GetResultCode(), kErrFileNotFound);
    EXPECT_EQ(Utf8(S()->GetResultMessage()),
              "The file \"/nothing.orvik\" was not found or was disabled due to security restrictions.");
}

TEST_F(RequestRoadTest, RequestedPagesMustBePageFilesInsideTheRoot) {
    // These files really exist, so the 404 answers come from the checks on the path and not from a
    // file that could not be found.
    std::ofstream(fTop + "/outside.orvik") << "outside";
    Write("notes.txt", "notes");
    for (char const* path : {"/notes.txt", "/../outside.orvik", "/sub/../../outside.orvik"}) {
        Run(path);
        EXPECT_EQ(Header(), Head(404, "NOT FOUND") + "\r\n") << path;
        EXPECT_EQ(Reply(), BuiltIn(-9984, "NOT FOUND", "File not found")) << path;
        S()->SetResultCode(0);
    }
    // Through a link out of the root.
    std::filesystem::create_directory_symlink(fTop, fWww + "/up");
    Run("/up/outside.orvik");
    EXPECT_EQ(Reply(), BuiltIn(-9984, "NOT FOUND", "File not found"));
}

TEST_F(RequestRoadTest, EachRequestServesThePageAsItIsNow) {
    Write("p.orvik", "one");
    Run("/p.orvik");
    EXPECT_EQ(Reply(), "one");
    // The same path with other content: a compiled copy kept from the first request must not
    // answer the second.
    Write("p.orvik", "three");
    Run("/p.orvik");
    EXPECT_EQ(Reply(), "three");
    // The same page turned into a link out of the root.
    std::ofstream(fTop + "/outside.orvik") << "outside";
    // The path has been served twice by now. Its earlier acceptance must not carry over when the
    // name turns into a link that leaves the root.
    std::filesystem::remove(fWww + "/p.orvik");
    std::filesystem::create_symlink(fTop + "/outside.orvik", fWww + "/p.orvik");
    Run("/p.orvik");
    EXPECT_EQ(Header(), Head(404, "NOT FOUND") + "\r\n");
    EXPECT_EQ(Reply(), BuiltIn(-9984, "NOT FOUND", "File not found"));
}

// The set's own root text, in platform form or in the internal form ("//" before it), confines a page
// loaded beside the request's own page check (as an include loads it): a part inside is loaded, a
// link out of the root is refused, load after load.
TEST_F(RequestRoadTest, TheSetsDocumentRootInEitherFormConfinesLoadedPages) {
    std::ofstream(fTop + "/outside.inc") << "secret";
    std::filesystem::create_symlink(fTop + "/outside.inc", fWww + "/link.inc");
    Write("part.inc", "part");
    // Evaluates a page into a variant of its own, so its text can be told from the session's
    // reply. The text is copied out before the variant is released.
    auto load = [this](char const* path, std::string& text) {
        var_ref_t_ output;
        output.Set(NewVariant(fState.get()), fState.get());
        output->SetType(kStringType, fState.get());
        OrvikPage page;
        int const rc = page.Evaluate(path, S(), false, output.Get(), nullptr, fState.get());
        text = Utf8(output->GetString(fState.get()));
        output.Remove(fState.get());
        return rc;
    };
    for (std::string const& root : {fWww, "//" + fWww}) {
        delete Params()->GetNamedParam(kParamSetDocPath, const_cast<char*>(root.c_str()));
        // The second round meets whatever the first left in the caches. A link accepted or a part
        // refused on the repeat would show as a difference between the rounds.
        for (int round = 0; round < 2; ++round) {
            std::string text;
            EXPECT_EQ(load("/part.inc", text), 0) << root << " " << round;
            EXPECT_EQ(text, "part") << root << " " << round;
            // A page loaded this way reports kErrNoPermission to its caller and leaves the output
            // empty; the 404 page belongs to a whole request.
            EXPECT_EQ(load("/link.inc", text), kErrNoPermission) << root << " " << round;
            EXPECT_EQ(text, "") << root << " " << round;
        }
    }
}

TEST_F(RequestRoadTest, RelativeDocumentRootServesItsPages) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The process's working folder and the platform layer's current folder, as the program starts,
    // which has no paths resolved yet: a relative name resolved before (this test's own root in an
    // earlier folder of the same name) would still answer for its second.
    ASSERT_EQ(chdir(fTop.c_str()), 0);
    ASSERT_TRUE(osSetInitialDirectory());
    osFlushCanonicalPaths();
    // A relative root, resolved against the working folder set above, so it means the fixture's
    // www folder.
    delete Params()->GetNamedParam(kParamSetDocPath, const_cast<char*>("www"));
    Run("/params.orvik", "a=1");
    EXPECT_EQ(Reply(), "array: (pair: (a)=(1))");
    Run("/../outside.orvik");
    EXPECT_EQ(Header(), Head(404, "NOT FOUND") + "\r\n");
    // The working folder, the platform layer's folder and the resolved paths belong to the whole
    // process, so all three are put back for the tests that follow.
    ASSERT_EQ(chdir(previous), 0);
    osSetInitialDirectory();
    osFlushCanonicalPaths();
}

TEST_F(RequestRoadTest, FailingPageAnswers500) {
    // The page has written text before it fails. None of it is in the answer: the error page
    // replaces the partial output.
    Write("bad.orvik", "before [fail: -5, 'boom'] after");
    Run("/bad.orvik");
    EXPECT_EQ(Header(), Head(500, "INTERNAL SERVER ERROR") + "\r\n");
    EXPECT_EQ(Reply(),
              BuiltIn(500, "INTERNAL SERVER ERROR",
                      "An internal server error occurred. In addition, no error.orvik file was found."));
}

TEST_F(RequestRoadTest, SiteErrorPageThenAdministratorErrorPage) {
    std::filesystem::create_directories(fTop + "/Admin");
    std::ofstream(fTop + "/Admin/error.orvik") << "admin page [1 + 1]";
    // With both pages present the site's own is used. The administrator's page lies in an Admin
    // folder beside www, outside the document root, and gets its turn once the site page is
    // removed.
    Write("error.orvik", "site page");
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(fTop.c_str()), 0);  // the administrator's page is found from the working folder

    Run("/nothing.orvik");
    // The error page supplies the body while the header keeps the error's status; running it
    // successfully does not turn the answer into a 200.
    EXPECT_EQ(Header(), Head(404, "NOT FOUND") + "\r\n");
    EXPECT_EQ(Reply(), "site page");

    std::filesystem::remove(fWww + "/error.orvik");
    S()->SetResultCode(0);
    S()->GetHTMLReply()->remove();
    Run("/nothing.orvik");
    // The sum has been worked out, so the administrator's page is run like other pages and not
    // just copied.
    EXPECT_EQ(Reply(), "admin page 2");
    ASSERT_EQ(chdir(previous), 0);
}

// Three kinds of result: errors that keep status 200 and tell the failure on the page, errors with
// a status of their own, and a code without an entry, which ends as a plain 500. Refused logins
// also add a WWW-Authenticate field, so a browser asks for a name and password; the field
// restriction answers 403 without one.
TEST_F(RequestRoadTest, ErrorRepliesByResultCode) {
    struct Case {
        int code;
        std::string header;
        std::string page;
    } const cases[] = {
        {kErrTimeout, Head(200, "OK"), BuiltIn(-1712, "DATABASE TIMEOUT", "Timeout")},
        {kErrDatabaseNotFound, Head(200, "OK"),
         BuiltIn(514, "DATABASE NOT RUNNING", "The specified database was not open")},
        {kErrRequiredField, Head(200, "OK"),
         BuiltIn(-800, "REQUIRED FIELD MISSING", "Value missing for required field")},
        {kErrNoRecords, Head(200, "OK"), BuiltIn(-1728, "NO RECORDS FOUND", "No records found")},
        {kErrOutOfMemory, Head(514, "Not Enough Memory"),
         BuiltIn(514, "OUT OF MEMORY", "The server is out of memory")},
        {kErrInvalidPassword,
         Head(401, "NOT AUTHORIZED") + "WWW-Authenticate: Basic realm=\"Orvik Security\"\r\n",
         BuiltIn(-9963, "NOT AUTHORIZED", "Invalid password")},
        {kErrNoPermission,
         Head(401, "NOT AUTHORIZED") + "WWW-Authenticate: Basic realm=\"Orvik Security\"\r\n",
         BuiltIn(-9961, "NOT AUTHORIZED", "No permission")},
        {kErrFieldRestriction, Head(403, "FORBIDDEN"), BuiltIn(-9960, "FORBIDDEN", "Field restriction")},
        {-12345, Head(500, "INTERNAL SERVER ERROR"),
         BuiltIn(500, "INTERNAL SERVER ERROR",
                 "An internal server error occurred. In addition, no error.orvik file was found.")},
    };
    for (Case const& c : cases) {
        Reply(c.code);
        EXPECT_EQ(Header(), c.header) << c.code;
        EXPECT_EQ(Reply(), c.page) << c.code;
    }
}

// A page stopped at the memory limit answers the memory error reply, whose built-in page names the
// limit rather than a server out of memory.
TEST_F(RequestRoadTest, APageStoppedAtTheMemoryLimitAnswersItsErrorReply) {
    std::int64_t const previous = GetRequestMemoryLimit();
    // 4 << 20 is 4194304 bytes. The string starts with one character and doubles each round, so
    // after 22 rounds it would hold 4194304 characters: the limit is met well before the loop's 40
    // rounds.
    SetRequestMemoryLimit(std::int64_t{4} << 20);
    Write("big.orvik", "[var: 's' = 'x'][loop: 40][$s += $s][/loop]");
    // Opened before the request and closed after the checks, so that the page's memory is counted
    // against the limit. The limit itself holds for the whole process and is put back at the end.
    OpenRequestMemory();
    Run("/big.orvik");
    EXPECT_EQ(Header(), Head(514, "Not Enough Memory") + "\r\n");
    EXPECT_EQ(Reply(), BuiltIn(514, "OUT OF MEMORY", "The page reached the memory limit of 4 MiB."));
    // The session keeps the general out-of-memory code; the message is what names the limit and
    // the page that reached it.
    EXPECT_EQ(S()->GetResultCode(), kErrOutOfMemory);
    EXPECT_EQ(Utf8(icu::UnicodeString(S()->GetResultMessage())),
              "The memory limit of 4 MiB was reached while executing '" + fWww + "/big.orvik'.");
    CloseRequestMemory();
    SetRequestMemoryLimit(previous);
}

TEST_F(RequestRoadTest, RealmNamesTheDatabaseAndCannotSplitTheHeader) {
    // The database name is assigned through this pointer, so it has to exist first. With no
    // database named, the realm is the general one seen in the test above.
    ASSERT_NE(Params()->fDBName, nullptr);
    *Params()->fDBName = "contacts";
    Reply(kErrInvalidPassword);
    EXPECT_EQ(Header(),
              Head(401, "NOT AUTHORIZED") + "WWW-Authenticate: Basic realm=\"database CONTACTS\"\r\n");

    *Params()->fDBName = "db\r\nSet-Cookie: owned=1\"<x>";
    // The name is upper-cased, loses its carriage return and line feed, and has its quote and
    // angle brackets written as character references. Without that, the text after the line end
    // would become a header field of its own, and the quote would end the realm early.
    Reply(kErrInvalidUser);
    EXPECT_EQ(Header(),
              Head(401, "NOT AUTHORIZED") +
                  "WWW-Authenticate: Basic realm=\"database DBSET-COOKIE: OWNED=1&#34;&#60;X&#62;\"\r\n");
}

TEST_F(RequestRoadTest, HeaderOnlyFor404AndKeptWhenACodeWasSet) {
    // Text the page has already written. kErrHttpNotFound changes the header to 404 and leaves
    // this in place instead of putting an error page over it.
    S()->GetHTMLReply()->setTo(u"page output");
    Reply(kErrHttpNotFound);
    EXPECT_EQ(Header(), Head(404, "NOT FOUND"));
    EXPECT_EQ(Reply(), "page output");

    // A missing file reported when the request already carries that code keeps status 200.
    Reply(kErrFileNotFound);
    EXPECT_EQ(Header(), Head(200, "OK"));
    EXPECT_EQ(Reply(), BuiltIn(-9984, "NOT FOUND", "File not found"));
}

TEST_F(RequestRoadTest, ActionErrorPagesRunFirstAndMustBePagesInsideTheRoot) {
    Write("any.orvik", "any-error page");
    Write("security.orvik", "security page");
    // The page named in the request replaces the built-in timeout page.
    Params()->SetAnyErrorFile("/any.orvik");
    Reply(kErrTimeout);
    EXPECT_EQ(Reply(), "any-error page");

    // For a security violation the security error page comes before the any-error page.
    S()->GetHTMLReply()->remove();
    // The any-error page is still named at this point, so the reply shows which of the two is
    // tried first.
    Params()->SetSecurityErrorFile("/security.orvik");
    Reply(kErrFieldRestriction);
    EXPECT_EQ(Header(), Head(403, "FORBIDDEN"));
    EXPECT_EQ(Reply(), "security page");

    // Pages the request named that are no page files under the root are skipped.
    std::ofstream(fTop + "/outside.orvik") << "outside";
    Write("any.txt", "text");
    // One path leaves the root, the other is a file inside it that is no page. The security page
    // is still named but does not apply to a timeout, so the built-in page is what remains.
    for (char const* page : {"/../outside.orvik", "/any.txt"}) {
        Params()->SetAnyErrorFile(page);
        S()->GetHTMLReply()->remove();
        Reply(kErrTimeout);
        EXPECT_EQ(Reply(), BuiltIn(-1712, "DATABASE TIMEOUT", "Timeout")) << page;
    }
}

TEST_F(RequestRoadTest, AddErrorWithoutItsPageLogsTheFailure) {
    // Sends critical messages to the console, where the captured output can be searched for them.
    GetSiteSettings(nullptr)->Set(SiteSettings::kLogCritical, kLogConsole);
    std::string const console = ConsoleOf([&] { Reply(kErrAdd); });
    EXPECT_EQ(Reply(), BuiltIn(-9959, "ADD ERROR", "Add error"));
    // The request is answered with the add error as usual. That the page for it could not be read
    // is seen in the log alone, with the code of a missing file.
    EXPECT_NE(console.find("-9984 Error reading format file."), std::string::npos) << console;
}

TEST_F(RequestRoadTest, DeleteWithoutItsPageAnswersRecordDeleted) {
    // The delete itself succeeded, as the code 0 says; it is the response page that is missing.
    // The answer then confirms the deletion with status 200 instead of reporting a missing file.
    Params()->fAction = kActionDelete;
    Params()->SetDeleteResponseFile("/gone.orvik");
    Reply(0, "/params.orvik");
    EXPECT_EQ(Header(), Head(200, "OK"));
    EXPECT_EQ(Reply(), BuiltIn(200, "Record Deleted", "The record was successfully deleted"));
}

TEST_F(RequestRoadTest, AnImageActionAnswersThePicturesBytes) {
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    (*site->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(1);
    io_registerOrvikModule();  // the reply becomes a bytes value
    OXMakeAdminSession(S());
    // Eight bytes, given by count because the seventh is zero. The last is 0xFF, which is not
    // valid UTF-8, so any trip through text would damage the picture and fail the comparison.
    std::string const picture("GIF89a\0\xFF", 8);
    WebOutputParams* out = S()->GetOutputParams(nullptr)->GetDBOutput();
    // The output parameters own the buffer; it is made to the picture's size and filled in place,
    // as a data source would do before the picture is answered.
    std::memcpy(out->CreatePictBuffer(static_cast<long>(picture.size())), picture.data(), picture.size());
    // The value of the search field names the picture's format, and the reply's image/gif content
    // type follows from it.
    Params()->AddSearchField(u"photo", Variant::_NewUChars(u"GIF", -1), 0);
    fService->ProcessPicture(S());
    EXPECT_NE(Header().find("Content-type: image/gif\r\n"), std::string::npos) << Header();
    Variant const* reply = S()->GetHTMLReplyValue();
    ASSERT_TRUE(reply && reply->IsA(kBytesTypeName));
    EXPECT_EQ(std::string(reply->GetBytes(fState.get()),
                          static_cast<std::size_t>(reply->GetBytesLength(fState.get()))),
              picture);
    EXPECT_EQ(Reply(), "") << "asking for text empties it";
}

// The classic action mode calls a module before the response page or a packaged application's unit,
// in a state that lives only for the call. An abort landing during that call (the request past its
// time limit, its peer gone) fails the action: the page does not run on unchecked, the error reply's
// page does.
enum class DuringCall { kNothing, kTimeLimit, kPeerGone };
// The clock that the watchdog hooks read. It is atomic because the module call moves it on one
// thread and the watchdog pass reads it on another.
std::atomic<std::time_t> gRoadNow{1000};
std::atomic<DuringCall> gDuringCall{DuringCall::kNothing};
constexpr int kGonePeer = 7;

// Stands for the module's work and brings about the abort while it runs. The clock jumps 61
// seconds, one more than the limit of 60 set by the test, or the peer is reported as gone. The
// watchdog pass runs on a thread of its own and is joined, so the abort has landed before the call
// returns, with no timing left to chance.
int ModuleCall(void*, datasource_action_t, orvik_value_t const*) {
    if (gDuringCall == DuringCall::kTimeLimit) gRoadNow += 61;
    if (gDuringCall == DuringCall::kPeerGone) SetPeerGoneCheck([](int peer) { return peer == kGonePeer; });
    if (gDuringCall != DuringCall::kNothing) std::thread(OrvikExecutorWatchDogPass).join();
    // Taken away again inside the call, so that the next case does not find its peer gone as well.
    SetPeerGoneCheck(nullptr);
    return 0;
}

// An empty data source; the test needs it just for an address that ModuleQuery can recognize.
class ModuleSource : public DataSource {};
ModuleSource gModuleSource;

CAPIDataSourceProxy* ModuleQuery(DataSource* source, orvik_datasource_func_t* function) {
    *function = &ModuleCall;
    // Answers a proxy for the test's own source and null for any other. The pointer is only that
    // source's address under another type; ModuleCall does not use the argument it receives.
    return source == &gModuleSource ? reinterpret_cast<CAPIDataSourceProxy*>(&gModuleSource) : nullptr;
}

TEST_F(RequestRoadTest, AnAbortDuringTheModulesCallFailsTheActionAndSkipsThePage) {
    GetSiteSettings(nullptr)->Set(SiteSettings::kClassicMode, 1);
    GetSiteSettings(nullptr)->Set(SiteSettings::kPackagedApps, 1);
    SetModuleProxyQuery(&ModuleQuery);
    // The first hook gives the watchdog the test's clock in place of the real one, so passing a
    // 60-second limit takes no waiting.
    SetWatchDogHooks({[] { return gRoadNow.load(); }, [](unsigned long) { return true; }});
    Write("answer.orvik", "the response page [1 + 1]");
    Write("error.orvik", "the error page [2 + 2]");
    std::string error;
    ASSERT_EQ(test::PackFolder({{"index.orvik", "the unit [3 + 3]"}}, "index.orvik", fWww + "/Shop.OrvikApp",
                               &error),
              0)
        << error;
    struct Case {
        DuringCall during;
        char const* message;
    } const cases[] = {
        {DuringCall::kNothing, "no abort"},
        {DuringCall::kTimeLimit,
         "The request's time limit of 60 seconds was exceeded during its database action."},
        {DuringCall::kPeerGone, "The request was stopped during its database action."},
    };
    // Six runs: the response page and then the packaged unit, each without an abort, past the time
    // limit and with the peer gone.
    for (bool const packaged : {false, true}) {
        for (Case const& c : cases) {
            gDuringCall = c.during;
            bool const aborted = c.during != DuringCall::kNothing;
            SessionDataSourceRec(S())->fModule = &gModuleSource;
            // Gives the state the peer number that the check in ModuleCall reports as gone.
            fState->peer.store(kGonePeer);
            fState->SetExecutionTimeLimit(60);
            // The start is taken from the test's clock anew for every run, so the 61 seconds added
            // by an earlier case do not count. Starting at 1000, the clock reads 1061 after the
            // call, which is 61 seconds against a limit of 60.
            fState->SetExecutionStartTime();
            // A packaged application goes to the dispatcher directly and not through Run, so the
            // leftovers of the previous case have to be cleared here.
            if (packaged) {
                S()->GetHTMLReply()->remove();
                S()->SetResultCode(0);
                S()->SetResultMessage(u"");
                Params()->SetResponseFile("/Shop.OrvikApp");
                OAFDispatchHandler::gOAFDispatchHandler->HandleSession(S());
            } else {
                Run("/answer.orvik");
            }
            fState->SetExecutionStopTime();
            fState->peer.store(-1);
            std::string const page = packaged ? "the unit 6" : "the response page 2";
            // The sums show which page really ran. After an abort the site's error page answers
            // for both roads, and the response page or unit leaves nothing in the reply.
            EXPECT_EQ(Reply(), aborted ? "the error page 4" : page) << packaged << c.message;
            EXPECT_EQ(S()->GetResultCode(), aborted ? kErrAborted : 0) << packaged << c.message;
            if (aborted) {
                EXPECT_EQ(Utf8(icu::UnicodeString(S()->GetResultMessage())), c.message) << packaged;
            }
        }
    }
    // The cached application, the module, the watchdog hooks, the proxy query and the classic mode
    // would all outlast this test, so they are taken back here.
    OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
    SessionDataSourceRec(S())->fModule = nullptr;
    SetWatchDogHooks({});
    SetModuleProxyQuery(nullptr);
    GetSiteSettings(nullptr)->Set(SiteSettings::kClassicMode, 0);
}

TEST(DefaultResponse, StatusCodeTitleFor200) {
    icu::UnicodeString page;
    // A bogus ICU string holds no value at all. The reply writer has to produce a proper text from
    // it, not just append to one that is already valid.
    page.setToBogus();
    DoDefaultResponse(page, 200, u"Fine", u"All good");
    EXPECT_EQ(Utf8(page), BuiltIn(200, "Fine", "All good"));
    EXPECT_NE(Utf8(page).find("<TITLE>HTTP Status Code 200</TITLE>"), std::string::npos);
}

// Site start-up runs on a root state of the site session, as the program does.
class StartupTest : public ::testing::Test {
protected:
    // No session or state is made here, because Start brings its own. The sub folder shows that a
    // directory among the scripts does not disturb the run.
    void SetUp() override {
        StartTestDatabase();
        fTop = TempFolder("orvik-startup");
        fService = std::make_unique<TestService>();
        fService->fStartupRoot = fTop + "/OrvikStartup";
        std::filesystem::create_directories(fService->fStartupRoot + "/sub");
    }
    void TearDown() override {
        fService.reset();
        std::error_code ec;
        std::filesystem::remove_all(fTop, ec);
    }
    void Script(std::string const& name, std::string const& text) const {
        std::ofstream(fService->fStartupRoot + "/" + name) << text;
    }
    // A packaged application of one page in the start-up folder.
    void App(std::string const& name, std::string const& text) const {
        // The creator adds the extension to `name`. A failed ASSERT ends this helper and not the
        // test, which then fails where it looks for the application's effect.
        std::string error;
        ASSERT_EQ(test::PackFolder({{"index.orvik", text}}, "index.orvik",
                                   fService->fStartupRoot + "/" + name, &error),
                  0)
            << error;
    }
    void Start() {
        // The state lasts for this one start-up and points at the site session itself, not at a
        // request's session, so what the scripts set stays behind as site variables. The pointer
        // is cleared before the state goes.
        TExecState state;
        state.session = SessionInfo::GetSiteSession(1);
        fService->RunStartupScripts(1, "default");
        state.session = nullptr;
    }
    // Looks a variable up in the site session after start-up; the result compares equal to null
    // when the name is not there.
    static FoundVar Site(char16_t const* name) {
        return SessionInfo::GetSiteSession(1)->FindVarDeep(icu::UnicodeString(name));
    }

    std::string fTop;
    std::unique_ptr<TestService> fService;
};

TEST_F(StartupTest, ApplicationsThenScriptsRunInNameOrderAndABrokenOneIsLogged) {
    // The scripts are written out of order, and each one adds its letter to the same variable, so
    // the final text records the order. Startup sets S, the application c adds C, and the scripts
    // then add A, b, c and d, giving SCAbcd.
    Script("b.orvik", "[var: 'trace' = $trace + 'b']");
    Script("A.orvik", "[var: 'trace' = $trace + 'A']");
    Script("c-broken.orvik", "[var: 'trace' = $trace + 'c'][fail: -5, 'broken on purpose']");
    Script("d.orvik", "[var: 'trace' = $trace + 'd']");
    App("Startup", "[var: 'trace' = 'S']");
    App("c", "[var: 'trace' = $trace + 'C']");
    // An application with another name that merely ends in Startup must not be taken for the
    // start-up one. Like the skipped files below, it would overwrite the trace with "wrong".
    App("MyStartup", "[var: 'trace' = 'wrong']");
    for (char const* skipped : {".hidden", "-skip.orvik", "-skip.OrvikApp"})
        Script(skipped, "[var: 'trace' = 'wrong']");
    std::string const console = ConsoleOf([&] { Start(); });
    ASSERT_NE(Site(u"trace"), nullptr) << console;
    EXPECT_EQ(Utf8(*Site(u"trace")->GetStringT(nullptr)), "SCAbcd");

    int broken = 0;
    std::vector<std::string> ran;
    std::istringstream text(console);
    for (std::string line; std::getline(text, line);) {
        // The broken script added its letter before it failed, and d still ran after it: one
        // failure is logged once and does not end the start-up.
        if (line.find("-5 ERROR while running init script \"c-broken.orvik\".") != std::string::npos)
            ++broken;
        // "Running script: " is 16 characters long, so the rest of the line is the file's name.
        // The list gives the order a second time, independent of the variable.
        if (std::size_t const at = line.find("Running script: "); at != std::string::npos)
            ran.push_back(line.substr(at + 16));
    }
    EXPECT_EQ(broken, 1) << console;
    EXPECT_EQ(ran, (std::vector<std::string>{"/Startup.OrvikApp", "c.OrvikApp", "A.orvik", "b.orvik",
                                             "c-broken.orvik", "d.orvik"}))
        << console;
    EXPECT_EQ(console.find("ERROR while running global init script"), std::string::npos) << console;
}

// With user applications switched off the start-up folder's own application still runs; another
// application there does not.
TEST_F(StartupTest, StartupApplicationRunsWhileUserApplicationsAreOff) {
    // Written to the stored preferences and not to the setting itself, because start-up reads them
    // in; the check after the run confirms that the setting became 0. The row is deleted at the
    // end so that later starts in the same database do not find it.
    test::Exec("REPLACE INTO orvik_internal.global_prefs SET store_key='orvik_apps_enabled', data='No'");
    App("Startup", "[var: 'trace' = 'S']");
    App("Shop", "[var: 'trace' = $trace + 'wrong']");
    std::string const console = ConsoleOf([&] { Start(); });
    EXPECT_EQ(GetSiteSettings(nullptr)->Get(SiteSettings::kPackagedApps), 0);
    ASSERT_NE(Site(u"trace"), nullptr) << console;
    EXPECT_EQ(Utf8(*Site(u"trace")->GetStringT(nullptr)), "S");
    test::Exec("DELETE FROM orvik_internal.global_prefs WHERE store_key='orvik_apps_enabled'");
}

// A site started again in the same process keeps the tag objects of its first start: a replaced tag
// object is never destroyed, so the objects of each earlier start would stay for good. The frozen tag
// names keep their first entries anyway; the command tag, never frozen, is the one that shows it.
TEST_F(StartupTest, ASiteStartedAgainKeepsItsTagObjects) {
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    // Collects the addresses of the objects behind four tags and one command tag. A missing name
    // gives a null entry, so the list keeps its length and order and two lists can be compared as
    // a whole.
    auto objects = [site] {
        std::vector<void const*> found;
        for (char16_t const* name :
             {u"error_currenterror", u"server_name", u"file_listdirectory", u"integer"}) {
            // Read through the const road: the map is frozen once the site has started.
            var_hash_map_t_ const* tags = static_cast<Variant const*>(site->GetTagRegistry())->GetMap();
            auto const at = tags->find(icu::UnicodeString(name));
            Variant const* tag = at != tags->end() ? at->second.Get() : nullptr;
            var_code_t_ const* code = tag ? tag->GetCode() : nullptr;
            found.push_back(code ? code->GetSubstitutionTag() : nullptr);
        }
        found.push_back(site->FindCommandTagDeep(CharBuffer("response", -1)));
        return found;
    };
    Start();
    std::vector<void const*> const first = objects();
    // Without this, two starts that both found nothing would compare as equal.
    for (void const* object : first) EXPECT_NE(object, nullptr);
    Start();
    EXPECT_EQ(objects(), first);
}

TEST_F(StartupTest, SiteVariablesDatabaseAndFrozenTags) {
    Start();
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    FoundVar const id = Site(u"__site_id__");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->GetInt64(), 1);
    EXPECT_EQ(Utf8(*Site(u"__site_name__")->GetStringT(nullptr)), "default");
    for (char16_t const* name :
         {u"__site_id__", u"__site_name__", u"__orvikservice_host__", u"__orvikservice_ip__"}) {
        ASSERT_NE(Site(name), nullptr) << Utf8(icu::UnicodeString(name));
        // These four describe the running server, so their values are frozen once start-up has set
        // them.
        EXPECT_TRUE(Site(name)->flags.load() & kVarFrozenValue) << Utf8(icu::UnicodeString(name));
    }
    EXPECT_FALSE(Site(u"__orvikservice_host__")->GetStringT(nullptr)->isEmpty());
    for (char16_t const* name : {u"__internal_converters__", u"__external_converters__"}) {
        FoundVar const map = Site(name);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->type, kMapType);
        // The variable has to remain a map, but its content stays open, unlike the four values
        // above.
        EXPECT_TRUE(map->flags.load() & kVarFrozenType);
        EXPECT_FALSE(map->flags.load() & kVarFrozenValue);  // converters are still added later
    }
    Variant* tags = site->GetTagRegistry();
    // Tests both bits at once: the tag registry accepts neither another type nor new entries after
    // start-up.
    EXPECT_EQ(tags->flags.load() & (kVarFrozenType | kVarFrozenValue), kVarFrozenType | kVarFrozenValue);
    FoundVar const tagsVar = Site(u"__tags__");
    ASSERT_NE(tagsVar, nullptr);
    // __tags__ is a reference to the registry itself and not a copy, so scripts see the very map
    // that tags are looked up in.
    EXPECT_EQ(tagsVar->GetReferenceDeep(), tags);

    // Start-up was run for site 1, and the site's database carries that number in its name.
    EXPECT_EQ(Query("SHOW DATABASES LIKE 'orvik_site_1'").size(), 1u);
    // Requests start from the anonymous user.
    EXPECT_EQ(site->GetOwnUser().fID, 1u);
    EXPECT_STREQ(site->GetOwnUser().fName.Data(), "ANONYMOUS");
    // The input parameters have to name the same user as the session, since both are asked who is
    // making a request.
    Variant* input = site->GetInputParams(nullptr);
    ASSERT_NE(input, nullptr);
    EXPECT_STREQ(input->GetDBInput()->GetUserName()->Data(), "ANONYMOUS");
}

}  // namespace
}  // namespace orvik
