// Packaged applications: folders packed by the real creator, loaded by the runner through page
// evaluation (the real compiler, verifier and interpreter) with a request that reads files below a
// temporary document root; the readers against crafted files; the dispatcher's cache across threads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compiler/OPDocumentRec.h"
#include "compiler/OrvikPage.h"
#include "data/OXAuthentication.h"
#include "data/support/TestDatabase.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "server/OAFCreator.h"
#include "server/OAFDispatchHandler.h"
#include "server/OAFRunner.h"
#include "server/OrvikService.h"
#include "server/Service_WebInputParams.h"
#include "server/support/Archives.h"
#include "tags/io/IOModule.h"
#include "text/OPEncoding.h"
#include "value/Variant.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using test::Framed;
using test::Number;
using test::PackFolder;
using test::ReadFile;
using test::Text;
using test::Unframed;
using test::WriteFile;

// ICU's toUTF8String appends to the string it is given, so the result starts from an empty one.
// Expected texts can then be compared as plain UTF-8 bytes.
std::string Utf8(icu::UnicodeString const& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Answers the start-up root from fStartupRoot and hands every other keyword to the base class. An
// empty fStartupRoot also falls through to the base class, so a test has to set the field before
// anything asks for the start-up folder.
class TestService : public OrvikService {
public:
    CharBuffer* GetNamedParam(OrvikParamKeyword keyword, void* arg) override {
        if (keyword == kOrvikStartupRoot && !fStartupRoot.empty())
            return new CharBuffer(fStartupRoot.c_str(), -1);
        return OrvikService::GetNamedParam(keyword, arg);
    }
    std::string fStartupRoot;
};

// One request of the calling thread whose files come from `root`.
class Request {
public:
    // The session has to exist before the state can point at it, and the document root goes in
    // last, into the parameters of the session just reset to root. GetNamedParam is used here as a
    // setter; the buffer it returns belongs to the caller, hence the delete.
    explicit Request(std::string const& root) : fRequest(SessionInfo::GetSiteSession(1)) {
        S()->SetToRoot();
        fState.session = S();
        delete Params()->GetNamedParam(kParamSetDocPath, const_cast<char*>(root.c_str()));
    }
    // Runs before the members are destroyed, so the state no longer points at the session when
    // fRequest gives it back.
    ~Request() { fState.session = nullptr; }

    SessionInfo* S() const { return fRequest.Get(); }
    WebInputParams* Params() const { return S()->GetInputParams(nullptr)->GetDBInput(); }
    TExecState& State() { return fState; }

    // What one evaluation left behind: `rc` is the evaluation's own return code, `message` is
    // filled for a non-zero code, and `bytes` tells whether `reply` came from a bytes value or
    // from the reply text.
    struct Answer {
        int rc;
        std::string header, reply, message;
        bool bytes;
    };
    // Runs one page path on this request and collects what it left in the session. The same
    // Request is evaluated many times in a test, so reply, header, code and message are cleared
    // first; otherwise an earlier answer could pass for this one.
    Answer Evaluate(std::string const& path) {
        S()->GetHTMLReply()->remove();
        S()->GetHTTPHeader()->remove();
        S()->SetResultCode(0);
        S()->SetResultMessage(u"");
        OrvikPage page;
        Answer a{};
        // No output variant is passed, so the page's output goes to the session's reply, which is
        // where the lines below read it.
        a.rc = page.Evaluate(path.c_str(), S(), true, nullptr, nullptr, nullptr);
        a.header = Utf8(*S()->GetHTTPHeader());
        a.message = a.rc != 0 ? Utf8(icu::UnicodeString(S()->GetResultMessage())) : "";
        // An image unit replaces the reply with a bytes value. Its length comes from
        // GetBytesLength because the data may hold zero bytes, as kPng does, and a C string copy
        // would stop there.
        if (Variant const* value = S()->GetHTMLReplyValue(); value && value->IsA(kBytesTypeName)) {
            a.bytes = true;
            if (char const* bytes = value->GetBytes(&fState))
                a.reply.assign(bytes, static_cast<std::size_t>(value->GetBytesLength(&fState)));
        } else {
            a.reply = Utf8(*S()->GetHTMLReply());
        }
        return a;
    }

private:
    // Declared before fRequest, so it is destroyed after it: members go in reverse order, and the
    // session is given back while this thread's state still exists.
    TExecState fState{nullptr};
    StSessionInfo fRequest;
};

// The exact header a served unit leaves, down to the line end after the content type. There is no
// blank line at the end, because page evaluation alone does not close the header.
std::string Head(char const* contentType) {
    return std::string("HTTP/1.0 200 OK\r\nServer: Orvik/7.0\r\nMIME-Version: 1.0\r\nContent-type: ") +
           contentType + "\r\n";
}

class PackagedAppTest : public ::testing::Test {
protected:
    // Builds a private folder tree with the document root in www and the start-up folder beside
    // it, outside that root. The service exists before the request is made. The dispatcher is one
    // global for the whole process, so applications cached by an earlier test are dropped; several
    // tests pack a "Shop" of their own.
    void SetUp() override {
        char const* base = std::getenv("TMPDIR");
        // mkdtemp replaces the six X characters in place, so fTop itself holds the real folder
        // name afterwards.
        fTop = std::string(base && *base ? base : "/tmp") + "/orvik-oaf-XXXXXX";
        ASSERT_NE(::mkdtemp(fTop.data()), nullptr);
        fWww = fTop + "/www";
        fs::create_directories(fWww);
        fService = std::make_unique<TestService>();
        fService->fStartupRoot = fTop + "/OrvikStartup";
        fs::create_directories(fService->fStartupRoot);
        // Set for each test because the setting outlives a test: UserApplicationsSwitchedOff
        // leaves it at 0.
        GetSiteSettings(nullptr)->Set(SiteSettings::kPackagedApps, 1);
        OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
        fRequest = std::make_unique<Request>(fWww);
    }
    // Takes things down in the reverse of SetUp: the request first, then the cached applications,
    // then the service. The folder is removed with an error code so that a failing removal does
    // not throw out of the fixture.
    void TearDown() override {
        fRequest.reset();
        OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
        fService.reset();
        std::error_code ec;
        fs::remove_all(fTop, ec);
    }
    Request& R() { return *fRequest; }
    // Images are served as bytes values: the site needs the type, registered with its security rows,
    // and a user who may make one.
    void RegisterBytesType() {
        // The steps build on one another: the database, then the site's id variable, then the io
        // module, which registers the bytes type, then the login. The ASSERT at the end leaves
        // this helper alone; the calling test carries on after it.
        test::StartTestDatabase();
        SessionInfo* site = SessionInfo::GetSiteSession(1);
        (*site->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(1);
        io_registerOrvikModule();
        ASSERT_EQ(OXAuthenticateToUser(R().S(), "ANONYMOUS", ""), 0);
    }
    // Packs the files straight into the document root. The creator adds the extension, so the
    // archive "Shop" is requested as /Shop.OrvikApp. A failed ASSERT ends this helper but not the
    // test that called it, and the test then fails at its first request.
    void Pack(std::string const& archive, std::map<std::string, std::string> const& files,
              std::string const& main = "index.orvik") {
        std::string error;
        ASSERT_EQ(PackFolder(files, main, fWww + "/" + archive, &error), 0) << error;
    }

    std::string fTop, fWww;
    std::unique_ptr<TestService> fService;
    std::unique_ptr<Request> fRequest;
};

// The length is given because the data has a zero byte after the eight signature bytes; without it
// the string would end there. The count is 8 + 3 + 7 = 18: the signature, the bytes 00 01 FF, and
// " binary" with its blank.
std::string const kPng("\x89PNG\r\n\x1a\n\0\x01\xff binary", 18);

// The index sits between the name and the extension: /a.b/Shop.12.OrvikApp gives "Shop" and 12,
// and the dot in the folder is not taken for a separator. A part that is no number is still cut
// from the name but counts as index 0, and a number too large for an int ends at INT_MAX. Without
// the extension there is no name.
TEST(PackagedAppPaths, NamesAndIndexes) {
    struct Case {
        char const* path;
        char const* name;  // null: no name
        int index;
    } const cases[] = {
        {"/apps/Shop.OrvikApp", "Shop", 0},
        {"/apps/Shop.0.OrvikApp", "Shop", 0},
        {"/apps/Shop.3.OrvikApp", "Shop", 3},
        {"/apps/Shop.x.OrvikApp", "Shop", 0},
        {"/a.b/Shop.12.OrvikApp", "Shop", 12},
        {"Shop.7.orvikapp", "Shop", 7},
        {"/apps/Shop", nullptr, 0},
        {"/apps/Shop.99999999999.OrvikApp", "Shop", INT_MAX},
    };
    for (Case const& c : cases) {
        CharBuffer name;
        char const* got = GetOAFName(c.path, name);
        if (c.name) {
            ASSERT_NE(got, nullptr) << c.path;
            EXPECT_STREQ(got, c.name) << c.path;
        } else {
            EXPECT_EQ(got, nullptr) << c.path;
        }
        // Starts at -1, which no case expects, so the check also proves that GetOAFIndex writes a
        // 0 when the path has no index.
        int index = -1;
        GetOAFIndex(c.path, &index);
        EXPECT_EQ(index, c.index) << c.path;
    }
}

// A folder packed and served: the archive's framing and text, then its units through page
// evaluation with their types and bytes.
TEST_F(PackagedAppTest, PackedFolderIsWrittenAsTheArchiveFormAndServed) {
    // Needed because logo.PNG is served further down, and an image reply is made as a bytes value.
    RegisterBytesType();
    // Every file stands for one rule. A file whose own name starts with a dot is left out, while
    // one inside a dot folder is packed; extensions in capitals still give their type; and the
    // last name has characters that must be escaped in an XML attribute.
    Pack("Shop", {{"index.orvik", "main [1 + 1]"},
                  {"other.orvik", "other [2 * 3]"},
                  {"style.css", "body { color: red }"},
                  {"logo.PNG", kPng},
                  {".hidden", "never packed"},
                  {".config/in.orvik", "in a dot folder"},
                  {"images/pic.GIF", "GIF89a"},
                  {"a&b\"c.orvik", "odd name"}});
    std::string const file = ReadFile(fWww + "/Shop.OrvikApp");
    ASSERT_GE(file.size(), 4u);
    std::string const xml = Unframed(file);
    // The first four bytes hold the length of the inflated text, highest byte first: 00 00 01 02
    // would be 258. Going through uint8_t matters where char is signed, since a byte of 0x80 or
    // more would otherwise spread its sign over the higher bits.
    std::uint32_t const length = (std::uint32_t(std::uint8_t(file[0])) << 24) |
                                 (std::uint32_t(std::uint8_t(file[1])) << 16) |
                                 (std::uint32_t(std::uint8_t(file[2])) << 8) | std::uint8_t(file[3]);
    EXPECT_EQ(length, xml.size());
    std::string const head = "<?xml version=\"1.0\"?>\r\n<orvikapp name=\"" + fWww + "/Shop.OrvikApp\">\r\n";
    EXPECT_EQ(xml.substr(0, head.size()), head);
    // The main unit has to be first because index 0, and a path without an index, mean the first
    // unit. In name order .config/in.orvik would come before it.
    std::string const first = "<unit name=\"index.orvik\" type=\"text/html\">\r\n<customTagType>";
    EXPECT_EQ(xml.compare(head.size(), first.size(), first), 0) << "the main unit comes first";
    // The closing tag is 11 characters long. The size test comes first so that the subtraction
    // cannot wrap round on a shorter text.
    EXPECT_TRUE(xml.size() > 11 && xml.compare(xml.size() - 11, 11, "</orvikapp>") == 0)
        << "no line end after it";
    CharBuffer base64;
    OPEncodeBase64(CharBuffer(kPng.data(), static_cast<int>(kPng.size())), base64);
    for (std::string const& piece : {"<unit name=\"logo.PNG\" type=\"image/png\">\r\n<bytesType>" +
                                         std::string(base64.Data()) + "</bytesType></unit>",
                                     std::string("<unit name=\"images/pic.GIF\" type=\"image/gif\">"),
                                     std::string("<unit name=\"style.css\" type=\"text/css\">"),
                                     std::string("<unit name=\".config/in.orvik\" type=\"text/html\">"),
                                     std::string("<unit name=\"a&amp;b&quot;c.orvik\" type=\"text/html\">")})
        EXPECT_NE(xml.find(piece), std::string::npos) << piece;
    EXPECT_EQ(xml.find(".hidden"), std::string::npos);
    // The name starts 12 characters into the first unit's tag, so a search from 20 characters in
    // passes over that mention and would find a second one.
    EXPECT_EQ(xml.find("index.orvik", head.size() + 20), std::string::npos) << "the main file is packed once";

    auto main = R().Evaluate("/Shop.OrvikApp");
    EXPECT_EQ(main.rc, 0) << main.message;
    EXPECT_EQ(main.reply, "main 2");
    EXPECT_EQ(main.header, Head("text/html; charset=UTF-8"));
    EXPECT_EQ(R().Evaluate("/Shop.0.OrvikApp").reply, "main 2");

    // GetRunner hands out a reference that has to be returned with RemoveRef, as done below. The
    // file on disk is Shop.OrvikApp; the lower-case path finds the runner that the requests above
    // left in the cache.
    OAFRunner* runner = OAFDispatchHandler::gOAFDispatchHandler->GetRunner(R().S(), "/shop.OrvikApp");
    ASSERT_NE(runner, nullptr) << "names are cached without letter case";
    CharBuffer served;
    // Turns a unit's name into the path that serves it, of the form Shop.N.OrvikApp and without a
    // leading slash, which is why the requests below add one. Unit names match without letter
    // case.
    ASSERT_TRUE(runner->ResolveOafPath("LOGO.png", served));
    std::string const logo = served.Data();
    ASSERT_TRUE(runner->ResolveOafPath("other.orvik", served));
    std::string const other = served.Data();
    EXPECT_FALSE(runner->ResolveOafPath("missing.orvik", served));
    EXPECT_EQ(std::string(served.Data()), other) << "unchanged when not found";
    runner->RemoveRef();
    // Requests for /Shop, /Shop.0 and /shop share one entry, listed under the name of the
    // application that was loaded first.
    EXPECT_EQ(OAFDispatchHandler::gOAFDispatchHandler->GetAppNames(), std::vector<std::string>{"Shop"});

    auto page = R().Evaluate("/" + other);
    EXPECT_EQ(page.reply, "other 6");
    auto image = R().Evaluate("/" + logo);
    EXPECT_EQ(image.rc, 0);
    EXPECT_TRUE(image.bytes);
    EXPECT_EQ(image.reply, kPng);
    EXPECT_EQ(image.header, Head("image/png"));
    // The parameter picks a unit by name within the application the path names. A leading slash on
    // the unit name is accepted, and the request below shows that the parameter's own name may be
    // in any case.
    EXPECT_EQ(R().Evaluate("/Shop.OrvikApp?-ResponseOrvikApp=/other.orvik").reply, "other 6");
    EXPECT_EQ(R().Evaluate("/Shop.99.OrvikApp").rc, kErrFileNotFound);
    EXPECT_EQ(R().Evaluate("/Shop.OrvikApp?-responseorvikapp=nothing.orvik").rc, kErrFileNotFound);
    EXPECT_EQ(CurrentOAFRunner(R().S()), nullptr) << "every run popped its runner";

    // The retry finds the file as the creator names it when the path is in lower case.
    Pack("Lower", {{"index.orvik", "lower"}});
    EXPECT_EQ(R().Evaluate("/Lower.orvikapp").reply, "lower");

    // Unloaded and read again from the (changed) file.
    Pack("Shop", {{"index.orvik", "changed"}});
    // The file has changed, but the cached runner still answers: the cache does not look at the
    // file again until the application is dumped.
    EXPECT_EQ(R().Evaluate("/Shop.OrvikApp").reply, "main 2");
    // Dumping goes by the bare name: the folder, the letter case and the absence of an extension
    // make no difference.
    OAFDispatchHandler::gOAFDispatchHandler->DumpApp("/elsewhere/SHOP");
    EXPECT_EQ(R().Evaluate("/Shop.OrvikApp").reply, "changed");
    OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
    EXPECT_TRUE(OAFDispatchHandler::gOAFDispatchHandler->GetAppNames().empty());
}

// HandleSession takes the application from the response file and the unit from the request
// parameter -ResponseOrvikApp, which may hold an index or a name.
TEST_F(PackagedAppTest, HandleSessionChoosesTheUnitByIndexOrName) {
    Pack("Shop", {{"index.orvik", "main"}, {"b.orvik", "unit b [$__ORVIK_APP_NAME__]"}});
    OAFRunner* runner = OAFDispatchHandler::gOAFDispatchHandler->GetRunner(R().S(), "/Shop.OrvikApp");
    ASSERT_NE(runner, nullptr);
    CharBuffer served;
    ASSERT_TRUE(runner->ResolveOafPath("b.orvik", served));
    // The served path looks like Shop.1.OrvikApp. "Shop." fills positions 0 to 4, so position 5 is
    // the index, a single digit with two units.
    std::string const index = std::string(served.Data()).substr(5, 1);
    runner->RemoveRef();
    for (std::string const& chosen : {index, std::string("B.ORVIK")}) {
        R().Params()->Reset();
        R().Params()->SetResponseFile("/Shop.OrvikApp");
        var_ref_t_ value(Variant::_NewUString(icu::UnicodeString::fromUTF8(chosen)));
        R().Params()->AddSearchField(u"-ResponseOrvikApp", value.Get(), 0);
        // Gives up the local reference by hand once the field has been added; the request's
        // parameters are what HandleSession reads.
        value.Remove(nullptr);
        R().S()->GetHTMLReply()->remove();
        OAFDispatchHandler::gOAFDispatchHandler->HandleSession(R().S());
        EXPECT_EQ(Utf8(*R().S()->GetHTMLReply()), "unit b Shop") << chosen;
        EXPECT_EQ(Utf8(*R().S()->GetHTTPHeader()), Head("text/html; charset=UTF-8"));
    }
    // An index past the units is reported here as kErrBadName with a message naming the path,
    // where page evaluation answers kErrFileNotFound for the same kind of request.
    R().Params()->Reset();
    R().Params()->SetResponseFile("/Shop.7.OrvikApp");
    R().S()->GetHTMLReply()->remove();
    OAFDispatchHandler::gOAFDispatchHandler->HandleSession(R().S());
    EXPECT_EQ(R().S()->GetResultCode(), kErrBadName);
    EXPECT_EQ(Utf8(icu::UnicodeString(R().S()->GetResultMessage())),
              "The specified page within the OrvikApp \"/Shop.7.OrvikApp\" was not found.");
}

TEST_F(PackagedAppTest, UserApplicationsSwitchedOff) {
    Pack("Shop", {{"index.orvik", "shop"}});
    Pack("Admin", {{"index.orvik", "not the built-in admin"}});
    // Loads Shop while it is still allowed, so the refusal below also covers an application that
    // is already in the cache.
    ASSERT_EQ(R().Evaluate("/Shop.OrvikApp").reply, "shop");
    GetSiteSettings(nullptr)->Set(SiteSettings::kPackagedApps, 0);
    for (char const* path : {"/Shop.OrvikApp", "/Admin.OrvikApp"}) {
        auto refused = R().Evaluate(path);
        EXPECT_EQ(refused.rc, kErrNoPermission) << path;
        EXPECT_EQ(refused.message, "User created OrvikApps are disabled.") << path;
    }
    // The start-up folder's own Admin is built in.
    OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
    ASSERT_EQ(
        PackFolder({{"index.orvik", "built-in admin"}}, "index.orvik", fService->fStartupRoot + "/Admin"), 0);
    {
        // Points the request at the start-up folder for this block and puts the old root back at
        // its end. User applications are still off, so it is the folder that lets this Admin run;
        // the one in the document root was refused above.
        StSetRoot startup(R().S(), fService->fStartupRoot.c_str());
        EXPECT_EQ(R().Evaluate("/Admin.OrvikApp").reply, "built-in admin");
    }
}

// The readers against damaged and crafted files: each is refused with its code and text, or loads
// with the effect its form defines.
TEST_F(PackagedAppTest, ReadersRefuseDamagedFiles) {
    std::string const xmlHead = "<?xml version=\"1.0\"?>\r\n<orvikapp name=\"x\">\r\n";
    // The comma operator finishes packing before the path on its right is read, so the archive is
    // there when ReadFile opens it.
    std::string const good =
        Unframed(ReadFile((Pack("Good", {{"index.orvik", "good"}}), fWww + "/Good.OrvikApp")));
    ASSERT_FALSE(good.empty());
    std::size_t const unitAt = good.find("<unit ");
    // Cuts the whole unit out of a good archive for reuse below: 7 characters of "</unit>" plus
    // the 2 of its line end make the 9.
    std::string const unit = good.substr(unitAt, good.find("</unit>") + 9 - unitAt);
    std::string const badCode =
        xmlHead +
        "<unit name=\"a\" type=\"text/html\"><customTagType><code>/w==</code></customTagType>"
        "</unit>\r\n</orvikapp>";
    std::string deep = xmlHead + "<unit name=\"a\" type=\"text/html\">";
    // Every round opens two elements, so 300 rounds take the reader 600 elements deep inside a
    // single unit.
    for (int i = 0; i < 300; ++i) deep += "<arrayType><element>";
    deep += "</unit></orvikapp>";
    std::string const notValid = "The file was not a valid OrvikApp.";
    // An empty `message` means that only the code is checked for that case. The crafted bytes go
    // to the file as they stand, so a case can be plain XML text, a framed archive or the older
    // binary form, and the loader has to tell them apart.
    struct Case {
        char const* what;
        std::string bytes;
        int rc;
        std::string message;
    } const cases[] = {
        {"empty file", "", kErrFileNotFound, "The OrvikApp had no content."},
        {"truncated archive", Framed(good).substr(0, 20), kErrFileNotFound, ""},
        {"truncated text", good.substr(0, good.size() - 30), kErrFileNotFound, notValid},
        {"wrong root element", "<?xml version=\"1.0\"?><other><unit name=\"a\" type=\"t\"/></other>",
         kErrFileNotFound, notValid},
        {"unit without name", xmlHead + "<unit type=\"text/html\"><nullType/></unit></orvikapp>",
         kErrFileNotFound, "The file was not a valid OrvikApp: missing name attribute."},
        {"unit without type", xmlHead + "<unit name=\"a\"><nullType/></unit></orvikapp>", kErrFileNotFound,
         "The file was not a valid OrvikApp: missing type attribute."},
        {"unit without data",
         xmlHead + "<unit name=\"a\" type=\"text/html\"></unit><unit name=\"b\" type=\"t\">"
                   "<nullType/></unit></orvikapp>",
         kErrFileNotFound, "The file was not a valid OrvikApp: unit data."},
        {"refused byte code", badCode, kErrFileNotFound, notValid},
        {"code taking an operand nothing pushed",
         xmlHead + "<unit name=\"a\" type=\"text/html\"><customTagType><code>AQ==</code></customTagType>"
                   "</unit>\r\n</orvikapp>",
         kErrFileNotFound, notValid},
        {"deep nesting", deep, kErrFileNotFound, notValid},
        {"binary version 3", Number(3) + Text("x"), kErrFileNotFound, ""},
        {"binary header cut", Number(2) + Text("x") + Number(5) + Text("one"), kErrFileNotFound, notValid},
        {"blob past the data", Number(2) + Text("x") + Number(0) + Number(1) + Number(1000) + "abc",
         kErrFileNotFound, notValid},
        {"unit offset past the data",
         Number(2) + Text("x") + Number(0) + Number(0) + Number(1) + Text("u") + Number(4096),
         kErrFileNotFound, notValid},
    };
    // All cases reuse one file name, so the cache is emptied before each. The check at the end of
    // the loop matters for the same reason: a refused application left in the cache would answer
    // later requests for that name.
    for (Case const& c : cases) {
        OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
        WriteFile(fWww + "/Bad.OrvikApp", c.bytes);
        auto a = R().Evaluate("/Bad.OrvikApp");
        EXPECT_EQ(a.rc, c.rc) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(a.message, c.message) << c.what;
        }
        EXPECT_TRUE(OAFDispatchHandler::gOAFDispatchHandler->GetAppNames().empty())
            << c.what << ": nothing cached";
    }
    EXPECT_EQ(R().Evaluate("/Good.OrvikApp").reply, "good");

    // Letter case of the root element and elements other than units do not matter.
    WriteFile(fWww + "/Loose.OrvikApp",
              Framed("<OrvikApp name=\"x\"><note><unit name=\"n\" type=\"text/html\">"
                     "<nullType/></unit></note>" +
                     unit + "</OrvikApp>"));
    // The root is written "OrvikApp" and has no XML declaration before it. The unit inside <note>
    // is not counted, because units are taken directly below the root; if it were, it would be the
    // first unit and the reply would not be "good".
    EXPECT_EQ(R().Evaluate("/Loose.OrvikApp").reply, "good");
}

// A small file that inflates past the bound (here a good archive with blanks after its root) is
// refused before anything is inflated.
TEST_F(PackagedAppTest, AnArchiveInflatingPastTheBoundIsRefused) {
    std::string const good =
        Unframed(ReadFile((Pack("Good", {{"index.orvik", "good"}}), fWww + "/Good.OrvikApp")));
    ASSERT_FALSE(good.empty());
    // The blanks bring the inflated text to exactly kMaxOAFLength + 1 bytes, one more than is
    // loaded. For a good text of 500 bytes that would be kMaxOAFLength - 499 blanks.
    std::string const big = test::FramedPadded(good, kMaxOAFLength + 1 - good.size());
    // Blanks compress so well that the file stays below 1 MiB, so the refusal comes from the
    // inflated length and not from the size on disk.
    ASSERT_LT(big.size(), 1u << 20);
    WriteFile(fWww + "/Big.OrvikApp", big);
    auto refused = R().Evaluate("/Big.OrvikApp");
    EXPECT_EQ(refused.rc, kErrFileNotFound);
    EXPECT_EQ(refused.message, "The OrvikApp is larger than the server loads (128 MiB inflated).");
    EXPECT_TRUE(OAFDispatchHandler::gOAFDispatchHandler->GetAppNames().empty());
    WriteFile(fWww + "/Small.OrvikApp", test::FramedPadded(good, 1000));
    EXPECT_EQ(R().Evaluate("/Small.OrvikApp").reply, "good") << "blanks after the root are fine";
}

// The older binary form: version, name, string table, blob table, directory, bodies of parsed tags.
struct BinaryApp {
    std::uint32_t version = 2;
    std::vector<std::string> strings, blobs;
    std::vector<std::pair<std::string, std::string>> units;  // name, body

    // Writes the tables, then a directory of unit names with their offsets, then the bodies.
    // Nothing is checked, so the caller can build a file whose indexes or bodies are wrong.
    std::string Build() const {
        std::string out =
            Number(version) + Text("Old App") + Number(static_cast<std::uint32_t>(strings.size()));
        for (std::string const& s : strings) out += Text(s);
        out += Number(static_cast<std::uint32_t>(blobs.size()));
        for (std::string const& b : blobs) out += Number(static_cast<std::uint32_t>(b.size())) + b;
        out += Number(static_cast<std::uint32_t>(units.size()));
        // Offsets count from the start of the file, so the size of the whole directory has to be
        // known before its first entry is written; an entry is a name plus a 4-byte offset. With
        // 100 bytes written and entries of 16 and 14 bytes, the bodies start at 130, and a first
        // body of 40 bytes puts the second at 170.
        std::size_t offset = out.size();
        for (auto const& u : units) offset += Text(u.first).size() + 4;
        std::string bodies;
        for (auto const& u : units) {
            out += Text(u.first) + Number(static_cast<std::uint32_t>(offset + bodies.size()));
            bodies += u.second;
        }
        return out + bodies;
    }
};

// A page body: an unnamed tag call whose body holds `nodes`.
std::string Page(std::string const& nodes) {
    // The name index is 0xFFFFFFFF, for a call without a name. The zero byte is made by count
    // because a "\0" literal would be added as an empty C string and put nothing into the body.
    return Text("text/html") + "\x03" + Number(0xFFFFFFFFu) + Number(0) + std::string(1, '\0') + "\x04" +
           "\x0a" + nodes + "\x05";
}
// A literal node refers to its text by blob index, counted from 0. BinaryApp does not check it, so
// an index past the table can be written on purpose.
std::string Literal(std::uint32_t blob) {
    return "\x01" + Number(blob);
}

TEST_F(PackagedAppTest, OlderBinaryFormIsRead) {
    RegisterBytesType();
    BinaryApp app;
    app.blobs = {"1", "2", "GIF89a\0x"};
    // The list above makes this entry from a C string, which ends at the zero byte after 6
    // characters. It is set again with its full 8 bytes so that the image check covers data with a
    // zero inside.
    app.blobs[2] = std::string("GIF89a\0x", 8);
    // The operator comes first and its two operands follow. The page answers 3 and not 12, so the
    // blobs "1" and "2" are added as numbers.
    std::string const sum = "\x09" + Number(1) + Literal(0) + Literal(1);  // 1 + 2
    app.units = {{"index.html", Page(sum)},
                 {"logo.gif", Text("image/gif") + std::string(1, '\0') + Number(2)}};
    // Versions 0, 1 and 2 are built with the same layout and have to read the same. The cache is
    // emptied each time because the file keeps its name.
    for (std::uint32_t version : {0u, 1u, 2u}) {
        OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
        app.version = version;
        WriteFile(fWww + "/Old.OrvikApp", app.Build());
        auto page = R().Evaluate("/Old.OrvikApp");
        EXPECT_EQ(page.rc, 0) << version << ": " << page.message;
        EXPECT_EQ(page.reply, "3") << version;
        auto image = R().Evaluate("/Old.1.OrvikApp");
        EXPECT_EQ(image.reply, app.blobs[2]) << version << image.message;
        EXPECT_EQ(image.header, Head("image/gif"));
    }

    // A unit body that is damaged fails that unit: the runner loads with it empty and says why.
    std::string nested;
    // Opens 250 operators, each as the first operand of the one before, and gives none of them a
    // literal.
    for (int i = 0; i < 250; ++i) nested += "\x09" + Number(1);
    struct Case {
        char const* what;
        std::string body;
    } const cases[] = {
        {"blob index past the table", Page(Literal(9))},
        {"name index past the table", Page("\x03" + Number(7) + Number(0) + std::string(1, '\0') + "\x04")},
        {"operator outside the table", Page("\x09" + Number(77) + Literal(0) + Literal(1))},
        {"body runs past the data", Page(sum).substr(0, 30)},
        {"deep nesting", Page(nested)},
    };
    for (Case const& c : cases) {
        OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
        // Keeps the good tables and replaces just the units. The table has three blobs and no
        // strings, so blob index 9 and name index 7 are both past the end. With a single unit its
        // body ends the file, so a body cut to 30 bytes runs out of data.
        BinaryApp broken = app;
        broken.units = {{"index.html", c.body}};
        WriteFile(fWww + "/Old.OrvikApp", broken.Build());
        auto a = R().Evaluate("/Old.OrvikApp");
        // Damage inside one unit does not refuse the application: the evaluation succeeds and the
        // reply begins with the reader's explanation. Damage to the tables or the directory, as in
        // the test above, fails the whole load.
        EXPECT_EQ(a.rc, 0) << c.what;
        EXPECT_EQ(a.reply.rfind("An exception occurred reading the OrvikApp file. ", 0), 0u)
            << c.what << ": " << a.reply;
    }
    // A unit whose type names an image in capitals is read as an image's bytes and served as them.
    OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
    BinaryApp shouting = app;
    shouting.units[1].second = Text("IMAGE/gif") + std::string(1, '\0') + Number(2);
    WriteFile(fWww + "/Old.OrvikApp", shouting.Build());
    auto loud = R().Evaluate("/Old.1.OrvikApp");
    EXPECT_EQ(loud.rc, 0) << loud.message;
    EXPECT_EQ(loud.reply, app.blobs[2]) << loud.message;
    OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
    // A version above 2 is refused for the whole file, and the explanation arrives in the reply
    // rather than in the result message.
    app.version = 3;
    WriteFile(fWww + "/Old.OrvikApp", app.Build());
    auto refused = R().Evaluate("/Old.OrvikApp");
    EXPECT_EQ(refused.rc, kErrFileNotFound);
    EXPECT_EQ(refused.reply, "Unknown OrvikApp file version.");
}

TEST_F(PackagedAppTest, CreatorRefusalsLeaveAnOlderArchiveAsItWas) {
    Pack("Keep", {{"index.orvik", "first"}});
    std::string const before = ReadFile(fWww + "/Keep.OrvikApp");
    std::string const folder = test::MakeFolder({{"index.orvik", "ok"}});
    // Both folders lie outside the fixture's own tree, so this test removes them itself at the
    // end.
    std::string const broken = test::MakeFolder({{"index.orvik", "ok"}, {"bad.orvik", "[if: 1]no end"}});
    struct Case {
        char const* what;
        std::string root, main, result;
        int rc;
        std::string error;
    } const cases[] = {
        {"missing root", fTop + "/none/", "index.orvik", fWww + "/X", kErrFileNotFound,
         "Could not find the application root."},
        {"missing main file", folder + "/", "main.orvik", fWww + "/X", kErrFileNotFound,
         "Could not find the application's main file."},
        {"main file outside the root", folder + "/", fs::relative(fWww + "/Keep.OrvikApp", folder).string(),
         fWww + "/X", kErrFileNotFound, "Could not find the application's main file."},
        {"unwritable result", folder + "/", "index.orvik", fTop + "/no/such/folder/X", kErrOpen,
         "Could not open result file."},
        {"page with a syntax error", broken + "/", "index.orvik", fWww + "/Keep", kErrSyntax,
         "Container was not closed.\r\n"},
    };
    for (Case const& c : cases) {
        TExecState state(nullptr);
        OAFCreator creator;
        // Every case gets a fresh creator and state, so an error text cannot come from the case
        // before. The third case names a main file that does exist but is reached by leaving the
        // root, and the last one aims at the existing Keep archive.
        EXPECT_EQ(creator.CreateOAF(c.root.c_str(), c.main.c_str(), c.result.c_str()), c.rc) << c.what;
        if (!c.error.empty()) {
            EXPECT_EQ(creator.GetErrorText(), c.error) << c.what;
        }
    }
    // The page with the syntax error was to be written over this archive. Equal bytes show that a
    // failing build does not touch the file that was there.
    EXPECT_EQ(ReadFile(fWww + "/Keep.OrvikApp"), before);
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(fWww)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"Keep.OrvikApp"})) << "no archive or temporary file is left";

    // The result's extension is added unless it is there in any case; the file gets 0666 less the mask.
    TExecState state(nullptr);
    for (char const* result : {"/Named", "/Given.orvikapp"}) {
        OAFCreator creator;
        EXPECT_EQ(creator.CreateOAF((folder + "/").c_str(), "index.orvik", (fWww + result).c_str()), 0);
    }
    EXPECT_TRUE(fs::exists(fWww + "/Named.OrvikApp"));
    EXPECT_TRUE(fs::exists(fWww + "/Given.orvikapp"));
    unsigned mask = 0;
    // Reads the process's mask from Linux's /proc, because the umask call can report the mask only
    // by changing it. The value is printed in octal: a mask of 022 makes the new file 0666 & ~022
    // = 0644.
    std::string const status = ReadFile("/proc/self/status");
    ASSERT_EQ(std::sscanf(status.c_str() + status.find("Umask:"), "Umask: %o", &mask), 1);
    struct stat st {};
    ASSERT_EQ(::stat((fWww + "/Named.OrvikApp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::remove_all(broken, ec);
}

TEST_F(PackagedAppTest, LinksLeavingTheFolderAreNotPacked) {
    WriteFile(fTop + "/secret.txt", "secret");
    std::string const folder = test::MakeFolder({{"index.orvik", "main"}});
    // Three links: a file outside the folder, a folder outside it that holds the same file, and a
    // file inside. The search for "secret" covers the first two, since the second would bring the
    // file in as up/secret.txt.
    fs::create_symlink(fTop + "/secret.txt", folder + "/secret.txt");
    fs::create_symlink(fTop, folder + "/up");
    fs::create_symlink(folder + "/index.orvik", folder + "/alias.orvik");
    TExecState state(nullptr);
    OAFCreator creator;
    ASSERT_EQ(creator.CreateOAF((folder + "/").c_str(), "index.orvik", (fWww + "/Linked").c_str()), 0);
    std::string const xml = Unframed(ReadFile(fWww + "/Linked.OrvikApp"));
    EXPECT_EQ(xml.find("secret"), std::string::npos);
    EXPECT_NE(xml.find("alias.orvik"), std::string::npos) << "a link inside the folder is packed";
    std::error_code ec;
    fs::remove_all(folder, ec);
}

TEST_F(PackagedAppTest, RootSwitchPutsTheRequestBack) {
    // Set to "no" first because the switch sets it to "yes"; the check after the block can then
    // tell a restored value from one left over.
    delete R().Params()->GetNamedParam(kParamSetLocal, const_cast<char*>("no"));
    {
        StSetRoot root(R().S(), "/elsewhere/");
        std::unique_ptr<CharBuffer> doc(R().Params()->GetNamedParam(kParamGetDocPath, nullptr));
        std::unique_ptr<CharBuffer> local(R().Params()->GetNamedParam(kParamGetLocal, nullptr));
        EXPECT_STREQ(doc->Data(), "/elsewhere/");
        EXPECT_STREQ(local->Data(), "yes");
    }
    std::unique_ptr<CharBuffer> doc(R().Params()->GetNamedParam(kParamGetDocPath, nullptr));
    std::unique_ptr<CharBuffer> local(R().Params()->GetNamedParam(kParamGetLocal, nullptr));
    EXPECT_EQ(std::string(doc->Data()), fWww);
    EXPECT_STREQ(local->Data(), "no");
}

// Dumping one or all applications while other threads run their units: a dumped runner lives until
// its last run ends (checked by the sanitizers), and every run answers its unit or a load.
TEST_F(PackagedAppTest, DumpWhileUnitsRun) {
    // The map's order makes the main file unit 0 and b.orvik unit 1. The empty loop keeps the
    // second unit running a little longer, which gives a dump more chance to land in the middle of
    // a run.
    Pack("Busy", {{"index.orvik", "main"}, {"b.orvik", "[loop: 20][/loop]unit"}});
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    // A Request belongs to the thread that made it, so every worker builds its own. Odd rounds ask
    // for unit 1 and even ones for the main unit; wrong replies are counted in an atomic and
    // judged once, after the threads have ended.
    auto worker = [&] {
        Request request(fWww);
        for (int i = 0; i < 200 && !stop.load(); ++i) {
            auto a = request.Evaluate(i % 2 ? "/Busy.1.OrvikApp" : "/Busy.OrvikApp");
            if (a.reply != (i % 2 ? "unit" : "main")) ++wrong;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(worker);
    for (int i = 0; i < 200; ++i) {
        // Alternates between dropping the one application by name and emptying the whole cache, so
        // both ways run against the workers' loads and runs.
        if (i % 2)
            OAFDispatchHandler::gOAFDispatchHandler->DumpApp("/Busy.OrvikApp");
        else
            OAFDispatchHandler::gOAFDispatchHandler->DumpAllApps();
        std::this_thread::yield();
    }
    // The threads have to end before the count is read and before TearDown removes the folder they
    // load from.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik
