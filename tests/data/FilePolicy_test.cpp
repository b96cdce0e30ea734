/*
 * Tests how a path given by a page or a browser becomes a platform file or is refused: by the list
 * of permitted extensions, by confinement to the document root, and by the path helpers
 * underneath. The fixture builds a temporary tree with a root, www, and a folder beside it,
 * outside, and installs a parameter set that maps paths without confining them. The permitted
 * list, the request description and the parameter set creator are shared by the whole process, so
 * the fixture sets them up afresh for each test. A changed preference takes effect only after a
 * flush, so tests that store one flush after it and delete the row at the end.
 */
#include "data/FilePolicy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/OXSecurity.h"
#include "data/support/TestDatabase.h"
#include "foundation/osError.h"
#include "foundation/osPathCache.h"
#include "foundation/osThread.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// A request whose connector maps page paths by plain concatenation onto its document root, confining
// nothing, so the tests see that the policy does not rely on the peer to keep paths inside.
struct FakeRequest {
    std::string docRoot;   // platform path, no trailing "/"
    std::string pagePath;  // 'scnm'
    bool resolveNothing = false;
};
// Global because the creator functions receive only a session and so have no way to hand test data
// to the sets they make.
FakeRequest gRequest;

class MappingParams : public WebInputParams {
public:
    // Answers a newly allocated buffer in every case, an empty one for a keyword it does not
    // handle, and never null.
    CharBuffer* GetNamedParam(RequestParamKeyword code, void* arg) const override {
        char const* argument = static_cast<char const*>(arg);
        if (code == kParamPagePath) return new CharBuffer(gRequest.pagePath.c_str(), -1);
        if (code == kParamResolvePath) {
            // The root itself still resolves, so the policy knows where the root is while the file
            // asked for has no place.
            if (gRequest.resolveNothing && std::string(argument) != "/") return new CharBuffer;
            // The leading slashes mark a full platform path in internal form: root /tmp/t/www and
            // argument /a.txt give ///tmp/t/www/a.txt.
            std::string const mapped = "//" + gRequest.docRoot + argument;
            return new CharBuffer(mapped.c_str(), -1);
        }
        return new CharBuffer;
    }
};

WebInputParams* NewMappingParams(SessionInfo*) {
    return new MappingParams;
}

// A request whose set keeps a document root of its own, as the server's does once the connector
// named one: its pages are looked for there, not mapped.
std::string gOwnRoot;
class OwnRootParams : public MappingParams {
public:
    // The caller gets a pointer, so the text lives in a member rather than a local. It is read
    // from gOwnRoot at each call, so a test can change the root under an existing session. Other
    // keywords answer null.
    CharBuffer const* RequestText(RequestParamKeyword code) const override {
        if (code != kParamGetDocPath) return nullptr;
        fRoot = gOwnRoot.c_str();
        return &fRoot;
    }

private:
    mutable CharBuffer fRoot;
};

WebInputParams* NewOwnRootParams(SessionInfo*) {
    return new OwnRootParams;
}

class FilePolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        StartTestDatabase();
        // Drops a list that an earlier test may have left loaded, so each test starts from the
        // stored preference or the default.
        FlushPermittedExtensions();
        fPrevious = WebInputParams::sWebInputParamsCreator;
        // Has to be in place before the sessions are made, because it creates their parameter
        // sets.
        WebInputParams::sWebInputParamsCreator = &NewMappingParams;
        char const* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvik-policy-XXXXXX";
        // mkdtemp writes the final name over the X's, so the folder name is read from the same
        // string afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        fTop = tmpl;
        gRequest = FakeRequest{fTop + "/www", "/page.orvik"};
        std::filesystem::create_directories(fTop + "/www/sub");
        std::filesystem::create_directories(fTop + "/outside");
        Write("www/a.txt");
        Write("www/X.TXT");
        Write("www/x.php");
        Write("www/noext");
        Write("www/sub/b.txt");
        Write("outside/secret.txt");
        fState = std::make_unique<TExecState>();
        fSite = std::make_unique<SessionInfo>(nullptr);
        fRequestSession = new SessionInfo(fSite.get());
    }
    void TearDown() override {
        // Goes before the execution state, in reverse order of setup, and takes the request
        // session with it.
        fSite.reset();
        fState.reset();
        WebInputParams::sWebInputParamsCreator = fPrevious;
        std::error_code ec;
        // The form with an error code does not throw, so a failed cleanup cannot break the
        // teardown.
        std::filesystem::remove_all(fTop, ec);
        FlushPermittedExtensions();
    }

    void Write(std::string const& rel) {
        std::ofstream out(fTop + "/" + rel);
        out << rel;
    }
    SessionInfo* Request() { return fRequestSession; }
    void SetVariable(char16_t const* name, char16_t const* text) {
        (*Request()->GetVariables()->GetMap())[name].AssureVar(nullptr)->SetString(text, -1);
    }
    // The platform path FindFile attached, or the error code as text.
    std::string Find(char const* path, FileCreationMode mode = kOpenExisting) {
        osFile file;
        int const rc = FindFile(path, file, mode, Request());
        if (rc != 0) return std::to_string(rc);
        char const* platform = file.GetFullPath();
        return platform ? platform : "";
    }

    std::string fTop;
    WebInputParams::Creator fPrevious = nullptr;
    std::unique_ptr<TExecState> fState;
    std::unique_ptr<SessionInfo> fSite;
    SessionInfo* fRequestSession = nullptr;  // owned by the site session
};

TEST_F(FilePolicyTest, DefaultListPermitsPagesAndMarkupOnly) {
    struct Case {
        char const* extension;
        bool permitted;
    } const cases[] = {
        {".orvik", true},
        {".html", true},
        {".inc", true},
        {".wsdl", true},
        {".php", false},
        {".ORVIK", false},  // the test compares bytes exactly
        {"", false},
        {".orv", false},
        // Parts of listed entries are not entries.
        {".htm", true},
        {".ht", false},
        {"html", false},
        {"tml", false},
        {"orvik", false},
        {".", false},
        {".orvik.", false},
        {" .orvik", false},
    };
    // The list is one text of entries parted by blanks, so a plain substring search would accept
    // .ht out of .htm, or .orvik with its blank in front. Only a whole entry counts.
    for (Case const& c : cases)
        EXPECT_EQ(ExtensionIsPermitted(nullptr, c.extension), c.permitted) << c.extension;
    EXPECT_EQ(*GetPermittedExtensions(), kDefaultExtensions);
}

TEST_F(FilePolicyTest, PreferenceListIsLowerCasedAndGetsItsBlanks) {
    // The size column holds the length of the text: 4 for .PHP, 1 for the blank and 6 for .Orvik
    // make 11.
    Exec(
        "REPLACE INTO orvik_internal.global_prefs (store_key, data, size, modified) VALUES "
        "('orvik_file_extensions', '.PHP .Orvik', 11, NOW())");
    FlushPermittedExtensions();
    EXPECT_EQ(*GetPermittedExtensions(), " .php .orvik ");
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".php"));
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".orvik"));
    // Only the list is lower-cased, not the extension asked about, so .PHP fails although the
    // preference spells it that way. A caller has to lower-case first, as FindFile does.
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".PHP"));
    // A stored preference replaces the default list rather than adding to it.
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".html"));

    // Until a flush the loaded list stays.
    Exec("UPDATE orvik_internal.global_prefs SET data=' .* ' WHERE store_key='orvik_file_extensions'");
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".exe"));
    FlushPermittedExtensions();
    // The entry .* permits everything, even a file without an extension.
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".exe"));
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ""));
    Exec("DELETE FROM orvik_internal.global_prefs WHERE store_key='orvik_file_extensions'");
}

TEST_F(FilePolicyTest, AThreadsAnswersFollowAFlushMadeOnAnother) {
    // Answers found on this thread first, each asked twice, the last one alone again.
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".exe"));
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".exe"));
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".html"));
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".html"));
    // Repeats and returns give the thread every chance to keep its answers, so the checks after
    // the flush would fail if it went on using them.
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".exe"));

    // The preference changed and flushed elsewhere: every answer here is the new list's.
    Exec(
        "REPLACE INTO orvik_internal.global_prefs (store_key, data, size, modified) VALUES "
        "('orvik_file_extensions', '.exe', 4, NOW())");
    // Joined at once, so the flush is complete before this thread asks again.
    std::thread([] { FlushPermittedExtensions(); }).join();
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".exe"));
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".html"));
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".exe"));

    // Every extension, loaded on another thread and flushed there again.
    Exec("UPDATE orvik_internal.global_prefs SET data=' .* ' WHERE store_key='orvik_file_extensions'");
    std::thread([] {
        osThreadRegistration registered;
        FlushPermittedExtensions();
        EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".php"));
    }).join();
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".html"));
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ""));
    Exec("DELETE FROM orvik_internal.global_prefs WHERE store_key='orvik_file_extensions'");
    std::thread([] { FlushPermittedExtensions(); }).join();
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".exe"));
    EXPECT_TRUE(ExtensionIsPermitted(nullptr, ".html"));
}

TEST_F(FilePolicyTest, RequestAddsExtensionsOfItsOwn) {
    EXPECT_FALSE(ExtensionIsPermitted(Request(), ".csv"));
    // The blanks belong to the value, as in the list itself. The addition counts for this request
    // only: asking without a request still refuses .csv, and .* widens this request alone.
    SetVariable(kAdditionalExtensionsName, u" .csv ");
    EXPECT_TRUE(ExtensionIsPermitted(Request(), ".csv"));
    EXPECT_FALSE(ExtensionIsPermitted(Request(), ".php"));
    EXPECT_FALSE(ExtensionIsPermitted(nullptr, ".csv"));
    SetVariable(kAdditionalExtensionsName, u" .* ");
    EXPECT_TRUE(ExtensionIsPermitted(Request(), ".php"));
    EXPECT_TRUE(ExtensionIsPermitted(Request(), ""));
}

TEST_F(FilePolicyTest, AddAndRemoveAnswerTheChangedListAndFlush) {
    EXPECT_EQ(AddPermittedExtension(".csv"), std::string(" .csv") + kDefaultExtensions);
    std::string const removed = RemovePermittedExtension(".txt");
    // Searched with the blank after it so that only the whole entry counts; .text must survive the
    // removal of .txt.
    EXPECT_EQ(removed.find(".txt "), std::string::npos);
    EXPECT_NE(removed.find(".text "), std::string::npos);
    EXPECT_EQ(*GetPermittedExtensions(), kDefaultExtensions);  // nothing stored: the preference holds
}

TEST_F(FilePolicyTest, FlushWhileRequestsTestExtensions) {
    // Atomic because four threads may write it. Each asks 500 times while this thread flushes, and
    // a reader that met a half-loaded list would see .orvik refused or .php permitted.
    std::atomic<bool> wrong{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&wrong] {
            osThreadRegistration registered;  // the list may be loaded on this thread
            for (int i = 0; i < 500; ++i)
                if (!ExtensionIsPermitted(nullptr, ".orvik") || ExtensionIsPermitted(nullptr, ".php"))
                    wrong = true;
        });
    for (int i = 0; i < 100; ++i) FlushPermittedExtensions();
    for (std::thread& reader : readers) reader.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_EQ(*GetPermittedExtensions(), kDefaultExtensions);
}

TEST_F(FilePolicyTest, ARequestedPageIsAPageFileInsideTheRoot) {
    Write("www/p.orvik");
    Write("www/sub/q.ORVIK");
    Write("www/sub/r.orv");
    Write("outside/x.orvik");
    // The query is cut off before the extension is read, or .txt would decide the second case.
    // Only the last component's extension counts, so /sub.orvik/noext fails.
    // /sub/../../outside/x.orvik goes down one folder and up two, which leaves the root. /a.txt is
    // refused here although FindFile accepts it, because a requested page needs a page extension.
    struct Case {
        char const* path;
        int expected;
    } const cases[] = {
        {"/p.orvik", 0},
        {"/p.orvik?a=1&b=.txt", 0},
        {"//p.orvik", 0},
        {"/sub//q.ORVIK", 0},
        {"/sub/./r.orv", 0},
        {"/sub/../p.orvik", 0},
        {"p.orvik", 0},         // beside the requested page
        {"/missing.orvik", 0},  // inside: its load finds it missing
        {"/a.txt", kErrFileNotFound},
        {"/p.orvik.txt", kErrFileNotFound},
        {"/sub.orvik/noext", kErrFileNotFound},
        {"/../outside/x.orvik", kErrFileNotFound},
        {"/sub/../../outside/x.orvik", kErrFileNotFound},
        {"///", kErrFileNotFound},
        {"c://p.orvik", kErrFileNotFound},
        {"", kErrFileNotFound},
    };
    for (Case const& c : cases) EXPECT_EQ(CheckRequestedPage(Request(), c.path), c.expected) << c.path;
}

// A thread checks the same few pages again and again; each check answers what a first check would,
// whatever changed since the last: the page, the root's name, the page's folder, the file, a folder
// on the way.
TEST_F(FilePolicyTest, ARequestedPageInARootOfItsOwnIsCheckedAfreshWhateverChanged) {
    WebInputParams::sWebInputParamsCreator = &NewOwnRootParams;
    // Belongs to the site session, like the fixture's own request, so it is not deleted here.
    SessionInfo* request = new SessionInfo(fSite.get());  // its set is made by the creator above
    std::filesystem::create_directories(fTop + "/www2");
    Write("www/p.orvik");
    Write("www/sub/q.orvik");
    Write("www2/link.orvik");
    Write("outside/x.orvik");
    std::filesystem::create_symlink(fTop + "/outside/x.orvik", fTop + "/www/link.orvik");
    std::string const www = fTop + "/www";
    // The steps build on one another, since each change stays in force for those after it. Beside
    // /sub/page.orvik the name link.orvik means /sub/link.orvik, which is missing but inside and
    // so answers 0; beside /page.orvik it is the link that leads out.
    struct Step {
        char const* what;
        std::function<void()> change;
        char const* path;
        int expected;
    } const steps[] = {
        {"a page", [&] { gOwnRoot = www; }, "/p.orvik", 0},
        {"the same again", [] {}, "/p.orvik", 0},
        {"a query after it", [] {}, "/p.orvik?x=1", 0},
        {"a link out of the root", [] {}, "/link.orvik", kErrFileNotFound},
        {"the same again", [] {}, "/link.orvik", kErrFileNotFound},
        {"a page climbing out", [] {}, "/../outside/x.orvik", kErrFileNotFound},
        {"another extension", [] {}, "/p.txt", kErrFileNotFound},
        {"another root with a file there", [&] { gOwnRoot = fTop + "/www2"; }, "/link.orvik", 0},
        {"the first root again", [&] { gOwnRoot = www; }, "/link.orvik", kErrFileNotFound},
        {"the root in internal form", [&] { gOwnRoot = "//" + www; }, "/p.orvik", 0},
        {"a page beside the page", [&] { gRequest.pagePath = "/page.orvik"; }, "link.orvik",
         kErrFileNotFound},
        {"beside another page", [&] { gRequest.pagePath = "/sub/page.orvik"; }, "link.orvik", 0},
        {"the file made a link out",
         [&] {
             // The path text stays the same while the file becomes a link, so an answer kept by
             // path alone would still be 0.
             std::filesystem::remove(www + "/p.orvik");
             std::filesystem::create_symlink(fTop + "/outside/x.orvik", www + "/p.orvik");
         },
         "/p.orvik", kErrFileNotFound},
        {"a page in a folder", [] {}, "/sub/q.orvik", 0},
        {"the folder made a link out, a second later",
         [&] {
             std::filesystem::rename(www + "/sub", fTop + "/sub-moved");
             // There is no q.orvik in the folder now linked to, but a page merely missing inside
             // the root would answer 0, so the refusal comes from where the folder leads.
             std::filesystem::create_symlink(fTop + "/outside", www + "/sub");
             // Drops the remembered folder paths in place of waiting for the second named in the
             // step.
             osFlushCanonicalPaths();
         },
         "/sub/q.orvik", kErrFileNotFound},
        {"the link again", [] {}, "/link.orvik", kErrFileNotFound},
        {"no root: mapped by the request instead",
         [&] {
             // With the own root empty, the page is mapped through docRoot, now www2, where
             // link.orvik is a plain file.
             gOwnRoot.clear();
             gRequest.docRoot = fTop + "/www2";
         },
         "/link.orvik", 0},
    };
    for (Step const& step : steps) {
        step.change();
        EXPECT_EQ(CheckRequestedPage(request, step.path), step.expected) << step.what << ": " << step.path;
    }
}

// A root named relative to the working folder is that folder's: the same page under the same root's
// name is looked for again wherever the process now works, on a thread that checked it before as on
// one that never did.
TEST_F(FilePolicyTest, ARelativeRootOfItsOwnFollowsTheWorkingFolder) {
    WebInputParams::sWebInputParamsCreator = &NewOwnRootParams;
    SessionInfo* request = new SessionInfo(fSite.get());  // its set is made by the creator above
    std::filesystem::create_directories(fTop + "/elsewhere/www");
    Write("www/p.orvik");
    Write("outside/x.orvik");
    // The same name there is a link out of its root.
    std::filesystem::create_symlink(fTop + "/outside/x.orvik", fTop + "/elsewhere/www/p.orvik");
    // The working folder belongs to the whole process, so it is kept here and restored at the end
    // for the tests that follow.
    std::filesystem::path const before = std::filesystem::current_path();
    gOwnRoot = "www";
    // The root stays www throughout; only the folder it is read from changes. Each place is asked
    // twice and the first is visited again, so an answer kept under the name www would be wrong at
    // the switch in either direction.
    struct Step {
        char const* folder;  // the working folder, under the test's top
        char const* path;
        int expected;
    } const steps[] = {
        {"", "/p.orvik", 0},
        {"", "/p.orvik", 0},
        {"/elsewhere", "/p.orvik", kErrFileNotFound},
        {"/elsewhere", "/p.orvik", kErrFileNotFound},
        {"", "/p.orvik", 0},
    };
    for (Step const& step : steps) {
        std::filesystem::current_path(fTop + step.folder);
        // Neither of the expected results is -1, so it would show a check that never ran.
        int fresh = -1;
        // A new thread has no earlier answer to lean on. It is joined before the next line, so the
        // two checks never overlap and the working folder stays put during both.
        std::thread([&] { fresh = CheckRequestedPage(request, step.path); }).join();
        EXPECT_EQ(CheckRequestedPage(request, step.path), step.expected) << step.folder << step.path;
        EXPECT_EQ(fresh, step.expected) << "a fresh thread: " << step.folder << step.path;
    }
    std::filesystem::current_path(before);
    gOwnRoot.clear();
}

TEST_F(FilePolicyTest, FullyQualifyTable) {
    struct Case {
        char const* page;
        char const* path;
        char const* expected;
    } const cases[] = {
        {"/a/b.orvik", "c.txt", "/a/c.txt"},
        {"/a/b.orvik", "../c.txt", "/a/../c.txt"},  // qualifying only; FindFile normalises
        {"/a/b.orvik", "/c.txt", "/c.txt"},
        {"/a/b.orvik", "[NoHTML]", "[NoHTML]"},
        {"/a/b.orvik", "C://x.txt", "C://x.txt"},
        {"/a/b.orvik", "///x.txt", "///x.txt"},
        {"/a/b.orvik", "", ""},
        {"", "c.txt", "/c.txt"},
        {"nopath", "c.txt", "c.txt"},
    };
    for (Case const& c : cases) {
        gRequest.pagePath = c.page;
        CharBuffer path(c.path, -1);
        // The buffer is changed in place and handed back, so the returned pointer is the argument
        // itself.
        EXPECT_EQ(FullyQualify(Request(), &path), &path);
        EXPECT_STREQ(path.Data(), c.expected) << c.page << " " << c.path;
    }
    CharBuffer relative("c.txt", -1);
    // Without a request there is no page to start from, so the relative path stays as it is.
    FullyQualify(nullptr, &relative);
    EXPECT_STREQ(relative.Data(), "c.txt");
}

TEST_F(FilePolicyTest, FindFileMapsCollapsesAndTestsExtensions) {
    gRequest.pagePath = "/sub/page.orvik";
    std::string const www = fTop + "/www";
    // With the page in /sub, ../a.txt is first qualified to /sub/../a.txt and then collapses to
    // /a.txt. Two leading slashes still mean the document root; three would mean a platform path.
    // An extension runs from the last dot to the end, so /a.dir/file is tested as .dir/file. An
    // empty path is a bad name, not a missing file.
    struct Case {
        char const* path;
        std::string expected;
    } const cases[] = {
        {"/a.txt", www + "/a.txt"},
        {"b.txt", www + "/sub/b.txt"},
        {".//b.txt", www + "/sub/b.txt"},
        {"../a.txt", www + "/a.txt"},
        {"/sub/../sub/./b.txt", www + "/sub/b.txt"},
        {"//sub///b.txt", www + "/sub/b.txt"},
        {"/X.TXT", www + "/X.TXT"},  // lower-cased before the test
        {"/sub/", www + "/sub/"},    // a folder: no extension test
        {"/x.php", std::to_string(kErrFileNotFound)},
        {"/noext", std::to_string(kErrFileNotFound)},
        {"/a.dir/file", std::to_string(kErrFileNotFound)},  // tested as ".dir/file"
        {"/missing.txt", std::to_string(kErrFileNotFound)},
        {"", std::to_string(kErrBadName)},
    };
    for (Case const& c : cases) EXPECT_EQ(Find(c.path), c.expected) << c.path;

    // A refused extension gives the same code as a missing file, so the message is what tells them
    // apart. The call is repeated because later cases in the table came after it.
    Find("/x.php");
    icu::UnicodeString const message(Request()->GetResultMessage());
    EXPECT_EQ(message, icu::UnicodeString::fromUTF8(kFileExtensionNotPermitted));
}

TEST_F(FilePolicyTest, AdministratorSkipsTheExtensionTest) {
    Request()->GetOwnUser().fID = 2;
    // Membership of the administrators group is what lifts the test; the same path is refused in
    // the table above.
    Request()->GetOwnUser().fGroups = {kAnyUserGroupID, kAdministratorsGroupID};
    EXPECT_EQ(Find("/x.php"), fTop + "/www/x.php");
}

TEST_F(FilePolicyTest, NothingResolvedMeansNotFound) {
    gRequest.resolveNothing = true;
    EXPECT_EQ(Find("/a.txt"), std::to_string(kErrFileNotFound));
}

TEST_F(FilePolicyTest, TraversalNeverReachesOutsideTheRoot) {
    gRequest.pagePath = "/sub/page.orvik";
    ASSERT_EQ(::symlink((fTop + "/outside").c_str(), (fTop + "/www/link-out").c_str()), 0);
    // Read from the folder that holds the link: from www/sub, two steps up lead to the top and
    // then into outside.
    ASSERT_EQ(::symlink("../../outside/secret.txt", (fTop + "/www/sub/file-link.txt").c_str()), 0);
    // The target does not exist yet, so an open that may create would make a file outside the root
    // by way of this link. The policy has to follow a link even when its end is missing.
    ASSERT_EQ(::symlink((fTop + "/outside/new.txt").c_str(), (fTop + "/www/dangling.txt").c_str()), 0);
    ASSERT_EQ(::symlink((fTop + "/www/a.txt").c_str(), (fTop + "/www/inner.txt").c_str()), 0);
    // A path that leads outside is refused with a different code from a missing file, so the table
    // shows which rule stopped it.
    std::string const refused = std::to_string(kErrNoPermission);
    std::string const outside = "//" + fTop + "/outside/secret.txt";
    // The percent signs are not decoded: %2e%2e is taken as an ordinary name below /sub, so that
    // case is missing rather than refused. The last two cases show that neither a link nor a full
    // platform path is refused as such, only its destination counts.
    struct Case {
        std::string path;
        FileCreationMode mode;
        std::string expected;
    } const cases[] = {
        {"../../outside/secret.txt", kOpenExisting, refused},
        {"/../outside/secret.txt", kOpenExisting, refused},
        {"/sub/../../outside/secret.txt", kOpenExisting, refused},
        {"../../outside/made.txt", kOpenOrCreate, refused},
        {"%2e%2e/%2e%2e/outside/secret.txt", kOpenExisting, std::to_string(kErrFileNotFound)},
        {"/link-out/secret.txt", kOpenExisting, refused},
        {"/link-out/made.txt", kOpenOrCreate, refused},
        {"file-link.txt", kOpenExisting, refused},
        {"/dangling.txt", kOpenOrCreate, refused},
        {outside, kOpenExisting, refused},
        {"///etc/passwd", kOpenExisting, refused},
        {"/inner.txt", kOpenExisting, fTop + "/www/inner.txt"},  // a link that stays inside
        {"//" + fTop + "/www/a.txt", kOpenExisting, fTop + "/www/a.txt"},
    };
    for (Case const& c : cases) EXPECT_EQ(Find(c.path.c_str(), c.mode), c.expected) << c.path;
    // A refusal in a creating mode must come before anything is created, so neither target may
    // exist now.
    EXPECT_FALSE(std::filesystem::exists(fTop + "/outside/made.txt"));
    EXPECT_FALSE(std::filesystem::exists(fTop + "/outside/new.txt"));
}

TEST_F(FilePolicyTest, OutOfRootGroupAndAdministratorMayLeave) {
    std::string const outside = "//" + fTop + "/outside/secret.txt";
    EXPECT_FALSE(MayLeaveRoot(Request()));
    // The group as this test makes it, whatever an earlier run in the process left.
    Exec("DELETE FROM orvik_internal.security_group_file_perms WHERE id_group = 9101");
    Exec("DELETE FROM orvik_internal.security_groups WHERE id = 9101");
    Exec(
        "INSERT INTO orvik_internal.security_groups (id, id_site, name, created, enabled) VALUES "
        "(9101, 1, 'travellers', NOW(), 'Y')");
    // Only the permission to leave the root is granted, so the find below succeeds through this
    // row.
    Exec(
        "INSERT INTO orvik_internal.security_group_file_perms (id_group, allow_root, allow_out_of_root) "
        "VALUES (9101, '', 'Y')");
    Request()->GetOwnUser().fID = 77;
    Request()->GetOwnUser().fGroups = {kAnyUserGroupID, 9101};
    EXPECT_TRUE(MayLeaveRoot(Request()));
    EXPECT_EQ(Find(outside.c_str()), fTop + "/outside/secret.txt");

    // The travellers group is gone from the list, so the right now comes from the administrators
    // group alone.
    Request()->GetOwnUser().fGroups = {kAnyUserGroupID, kAdministratorsGroupID};
    EXPECT_TRUE(MayLeaveRoot(Request()));
    // With no request there is no one to confine.
    EXPECT_TRUE(MayLeaveRoot(nullptr));
}

TEST(FilePathHelpers, NormalizePathComponentsTable) {
    // The second column is the number of leading bytes to leave alone. With 2, ///x/../y keeps its
    // first two slashes and works on /x/../y, which gives ///y. A .. with nothing left to drop
    // makes the answer false, yet the path is still rewritten: /a/../../b becomes /b. Three dots
    // are an ordinary name.
    struct Case {
        char const* in;
        std::size_t keep;
        char const* out;
        bool inside;
    } const cases[] = {
        {"/a/./b/../c.txt", 0, "/a/c.txt", true},
        {"/a/b/", 0, "/a/b/", true},
        {"/a/b/..", 0, "/a/", true},
        {"/a//b", 0, "/a/b", true},
        {"/..", 0, "/", false},
        {"/a/../../b", 0, "/b", false},
        {"a/../b", 0, "b", true},
        {"///x/../y", 2, "///y", true},
        {"///../y", 2, "///y", false},
        {"/...", 0, "/...", true},
        // Paths with nothing to drop or climb come back as they were.
        {"/a/b.orvik", 0, "/a/b.orvik", true},
        {"/", 0, "/", true},
        {"", 0, "", true},
        {"a/.b/c./..d", 0, "a/.b/c./..d", true},
        {"///x/y", 2, "///x/y", true},
        // A dot component anywhere, also first or last, still counts.
        {"./a", 0, "a", true},
        {"/a/.", 0, "/a/", true},
        {"..", 0, "", false},
        {"/a/b//", 0, "/a/b/", true},
    };
    for (Case const& c : cases) {
        std::string path = c.in;
        EXPECT_EQ(NormalizePathComponents(path, c.keep), c.inside) << c.in;
        EXPECT_EQ(path, c.out) << c.in;
    }
}

TEST(FilePathHelpers, PathIsInsideComparesAtASlash) {
    EXPECT_TRUE(PathIsInside("/srv/www", "/srv/www"));
    EXPECT_TRUE(PathIsInside("/srv/www/", "/srv/www/a"));
    // The root is a prefix of this path byte for byte, but the next character is an x and not a
    // slash, so it names a different folder.
    EXPECT_FALSE(PathIsInside("/srv/www", "/srv/wwwx/a"));
    EXPECT_FALSE(PathIsInside("/srv/www", "/srv"));
    EXPECT_TRUE(PathIsInside("/", "/etc"));
    // An empty root contains nothing; otherwise it would be a prefix of every path.
    EXPECT_FALSE(PathIsInside("", "/etc"));
}

TEST(FilePathHelpers, ResolveLinksFollowsRelativeAbsoluteAndDanglingLinks) {
    char const* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvik-links-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may itself lie behind a link, so it is resolved first; otherwise the
    // expected paths below could differ from the results.
    std::string const top = ResolveLinks(tmpl);
    std::filesystem::create_directories(top + "/real/deep");
    ASSERT_EQ(::symlink("real/deep", (top + "/rel").c_str()), 0);
    ASSERT_EQ(::symlink((top + "/real").c_str(), (top + "/abs").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere/file", (top + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", (top + "/loop").c_str()), 0);
    EXPECT_EQ(ResolveLinks(top + "/rel/x.txt"), top + "/real/deep/x.txt");
    EXPECT_EQ(ResolveLinks(top + "/rel/../y"), top + "/real/y");  // ".." of the real folder
    EXPECT_EQ(ResolveLinks(top + "/abs/deep"), top + "/real/deep");
    // The missing target does not stop the resolution: the answer is the place the link names,
    // read from the link's own folder.
    EXPECT_EQ(ResolveLinks(top + "/dangling"), top + "/nowhere/file");
    // A link that leads back to itself has no end to report, so the answer is an empty string, as
    // it is for a relative path.
    EXPECT_EQ(ResolveLinks(top + "/loop/x"), "");
    EXPECT_EQ(ResolveLinks("relative/path"), "");
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
}

TEST(FileFolders, MakeDirAndListDir) {
    char const* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvik-list-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    std::string const top = tmpl;
    EXPECT_EQ(MakeDir((top + "/made").c_str()), 0);
    EXPECT_EQ(MakeDir((top + "/made").c_str()), EEXIST);
    // Parents are not created along the way, and the system's error number is returned as it is.
    EXPECT_EQ(MakeDir((top + "/no/parents").c_str()), ENOENT);
    std::ofstream(top + "/file.txt") << "x";

    std::vector<CharBuffer> names;
    EXPECT_EQ(ListDir(top.c_str(), &names), 0);
    std::vector<std::string> got;
    for (CharBuffer const& n : names) got.emplace_back(n.Data());
    // The system lists a folder in no fixed order, so the names are sorted before the comparison.
    // A folder's name comes back with a slash at its end, a file's without one.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"file.txt", "made/"}));

    std::vector<CharBuffer> untouched(1, CharBuffer("keep", -1));
    // A missing folder is not an error here: the answer is 0 and the vector keeps what it had.
    EXPECT_EQ(ListDir((top + "/missing").c_str(), &untouched), 0);
    EXPECT_EQ(untouched.size(), 1u);
    EXPECT_EQ(ListDir(("//" + top).c_str(), &names), 0);  // the internal form works too
    // Listing appends, so the two names found again join the two from the first call.
    EXPECT_EQ(names.size(), 4u);
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
}

}  // namespace
}  // namespace orvik::test
