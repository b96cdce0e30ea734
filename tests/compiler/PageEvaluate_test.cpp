// Page evaluation: page files resolved through the request, confined to the document root, compiled
// once into the document cache and run with their output collected; page texts compiled and run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compiler/OPDocumentCache.h"
#include "compiler/OPDocumentRec.h"
#include "compiler/OrvikPage.h"
#include "compiler/support/PageSite.h"
#include "foundation/osError.h"
#include "runtime/OPInvoke.h"
#include "runtime/PagePolicy.h"
#include "value/Variant.h"

namespace orvik {

namespace {

using test::EvalResult;
using test::PageRequest;
using test::PageSiteRoot;

std::atomic<std::time_t> gNow{1'700'000'000};

std::time_t FakeClock(std::time_t* out) {
    std::time_t const now = gNow.load();
    if (out) *out = now;
    return now;
}

// Puts a cache of the test's own (on the driven clock) in place of the process's for a block, and
// frees it with the records it holds at the end.
class StPrivateCache {
public:
    StPrivateCache() : fCache(new OPDocumentCacheImp(&FakeClock)) {
        OPDocumentCache::Get();
        fPrevious = gGlobalCache.exchange(fCache);
    }
    ~StPrivateCache() {
        gGlobalCache.store(fPrevious);
        delete fCache;
    }
    StPrivateCache(StPrivateCache const&) = delete;
    StPrivateCache& operator=(StPrivateCache const&) = delete;

private:
    OPDocumentCacheImp* fCache;
    OPDocumentCacheImp* fPrevious = nullptr;
};

// The record GetDocRec gives for a path (its reference released at once: the cache keeps it).
OPDocumentRec* DocOf(PageRequest& request, char const* path, int* rc = nullptr) {
    OrvikPage page;
    OPDocumentRec* rec = nullptr;
    int const result = page.GetDocRec(path, request.Session(), &rec);
    if (rc) *rc = result;
    if (rec) rec->RemoveRef();
    return rec;
}

bool Cached(std::string const& fullPath) {
    OPDocumentRec* rec = OPDocumentCache::Get()->Find(icu::UnicodeString::fromUTF8(fullPath));
    if (!rec) return false;
    rec->RemoveRef();
    return true;
}

class PageEvaluate : public ::testing::Test {
protected:
    PageSiteRoot site;
    PageRequest request;
};

TEST_F(PageEvaluate, PageFileRunsAndItsOutputIsCollected) {
    site.Write("hello.orvik", "Hello [1 + 2] and [var: 'x' = 'y'][$x]!");
    EvalResult const r = request.Evaluate("/hello.orvik");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, "Hello 3 and y!");
    EXPECT_EQ(r.code, 0);

    // Without a parent state and into the request's own output.
    request.ClearResult();
    EvalResult const own = request.Evaluate("/hello.orvik", false, true);
    EXPECT_EQ(own.rc, 0);
    EXPECT_EQ(own.output, "Hello 3 and y!");
}

TEST_F(PageEvaluate, EveryEntryOfOnePathSharesOneCompiledRecord) {
    std::string const full = site.Write("sub/p.orvik", "[1]");
    site.Write("sub/link.orvik", "");
    std::filesystem::remove(site.Path() + "/sub/link.orvik");
    std::filesystem::create_symlink(full, site.Path() + "/sub/link.orvik");

    OPDocumentRec* first = DocOf(request, "/sub/p.orvik");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetName(), icu::UnicodeString::fromUTF8(full));
    // A hit does not compile again: the same record, whatever the spelling or query.
    EXPECT_EQ(DocOf(request, "/sub/p.orvik"), first);
    EXPECT_EQ(DocOf(request, "/sub/p.orvik?a=1&b"), first);
    EXPECT_EQ(DocOf(request, "//sub/./../sub/p.orvik"), first);
    EXPECT_EQ(DocOf(request, "/sub/link.orvik"), first);
}

TEST_F(PageEvaluate, ChangedFileIsCompiledAgain) {
    std::string const full = site.Write("p.orvik", "one");
    OPDocumentRec* first = DocOf(request, "/p.orvik");
    ASSERT_NE(first, nullptr);
    // Held, so that its replacement cannot be made at the same address.
    first->AddRef();
    EXPECT_EQ(request.Evaluate("/p.orvik").output, "one");

    // Another size.
    site.Write("p.orvik", "three");
    EXPECT_EQ(request.Evaluate("/p.orvik").output, "three");
    OPDocumentRec* second = DocOf(request, "/p.orvik");
    EXPECT_NE(second, first);
    first->RemoveRef();

    // The same size with only the modification time moved (within the same second or not).
    site.Write("p.orvik", "other");
    struct stat st;
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
    EXPECT_EQ(request.Evaluate("/p.orvik").output, "other");
    EXPECT_EQ(DocOf(request, "/p.orvik"), DocOf(request, "/p.orvik"));
}

TEST_F(PageEvaluate, SyntaxErrorIsReportedAndNeverCached) {
    std::string const full = site.Write("bad.orvik", "a[if: true]b");
    EvalResult const r = request.Evaluate("/bad.orvik");
    EXPECT_EQ(r.rc, kErrSyntax);
    EXPECT_EQ(r.code, kErrSyntax);
    EXPECT_EQ(r.message, "Container was not closed.\r\n");
    EXPECT_EQ(r.output, "");
    EXPECT_FALSE(Cached(full));

    int rc = 0;
    EXPECT_EQ(DocOf(request, "/bad.orvik", &rc), nullptr);
    EXPECT_EQ(rc, kErrSyntax);
    EXPECT_FALSE(Cached(full));
}

TEST_F(PageEvaluate, EmptyFileIsCachedAndWritesNothing) {
    std::string const full = site.Write("empty.orvik", "");
    EvalResult const r = request.Evaluate("/empty.orvik");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(Cached(full));
}

TEST_F(PageEvaluate, PathsThatReachNoFileAreNotFound) {
    site.Write("folder/x.orvik", "x");
    ASSERT_EQ(mkfifo((site.Path() + "/pipe.orvik").c_str(), 0600), 0);
    std::filesystem::create_directories(site.Path() + "/dir.orvik");
    struct Case {
        char const* path;
        int rc;
    } const cases[] = {
        {"", kErrFileNotFound},
        {"/missing.orvik", kErrFileNotFound},
        {"/folder/missing/../x.orvik", kErrFileNotFound},  // a missing folder does not resolve
        {"/pipe.orvik", kErrFileNotFound},                 // never opened for reading: it would block
        {"/dir.orvik", kErrFileNotFound},
        {"/app.orvikapp", kErrFileNotFound},  // no packaged applications without the application object
        {"/APP.ORVIKAPP?-responseOrvikApp=/unit", kErrFileNotFound},
    };
    for (Case const& c : cases) {
        request.ClearResult();
        EvalResult const r = request.Evaluate(c.path);
        EXPECT_EQ(r.rc, c.rc) << c.path;
        EXPECT_EQ(r.output, "") << c.path;
    }
    OrvikPage page;
    OPDocumentRec* rec = nullptr;
    EXPECT_EQ(page.GetDocRec(nullptr, request.Session(), &rec), kErrInvalidMemory);
    EXPECT_EQ(page.GetDocRec("/folder/x.orvik", nullptr, &rec), kErrFileNotFound);  // nothing resolves it
    std::string const longPath = "/" + std::string(1100, 'a') + ".orvik";
    EXPECT_EQ(page.GetDocRec(longPath.c_str(), request.Session(), &rec), kErrFileNotFound);
    EXPECT_EQ(rec, nullptr);
}

TEST_F(PageEvaluate, PagesOutsideTheDocumentRootAreRefused) {
    PageSiteRoot::SetAnnouncedRoot(site.Path() + "/site");
    site.Write("site/in.orvik", "in");
    site.Write("outside.orvik", "secret");
    site.Write("sitemap/p.orvik", "secret");  // shares the root's name as a prefix
    std::filesystem::create_symlink(site.Path() + "/outside.orvik", site.Path() + "/site/link.orvik");
    std::filesystem::create_symlink(site.Path() + "/site/in.orvik", site.Path() + "/site/inner.orvik");

    EXPECT_EQ(request.Evaluate("/site/in.orvik").output, "in");
    EXPECT_EQ(request.Evaluate("/site/inner.orvik").output, "in");
    for (char const* path :
         {"/outside.orvik", "/site/../outside.orvik", "/site/link.orvik", "/sitemap/p.orvik"}) {
        request.ClearResult();
        EvalResult const r = request.Evaluate(path);
        EXPECT_EQ(r.rc, kErrNoPermission) << path;
        EXPECT_EQ(r.output, "") << path;
    }
    EXPECT_FALSE(Cached(site.Path() + "/outside.orvik"));

    // The root "/" holds everything; a root that does not exist holds nothing.
    PageSiteRoot::SetAnnouncedRoot("/");
    EXPECT_EQ(request.Evaluate("/outside.orvik").output, "secret");
    PageSiteRoot::SetAnnouncedRoot(site.Path() + "/nowhere");
    EXPECT_EQ(request.Evaluate("/site/in.orvik").rc, kErrFileNotFound);
}

// The document root is the same root however the set names it: in platform form, in the internal
// form ("//" before it), or with a NUL after it, as a C text of it reads.
TEST_F(PageEvaluate, TheDocumentRootInEachOfItsForms) {
    site.Write("site/in.orvik", "in");
    site.Write("outside.orvik", "secret");
    std::filesystem::create_symlink(site.Path() + "/outside.orvik", site.Path() + "/site/link.orvik");
    std::string const root = site.Path() + "/site";
    for (std::string const& named : {root, "//" + root, root + std::string("\0/elsewhere", 11)}) {
        PageSiteRoot::SetAnnouncedRoot(named);
        request.ClearResult();
        EXPECT_EQ(request.Evaluate("/site/in.orvik").output, "in") << named.size();
        request.ClearResult();
        EXPECT_EQ(request.Evaluate("/site/link.orvik").rc, kErrNoPermission) << named.size();
    }
}

// What the request entry's check found stands only for its session's next load, whichever page that
// loads: a page that became a link out of the root since is refused by every other load.
TEST_F(PageEvaluate, ACheckedPageStandsOnlyForItsSessionsNextLoad) {
    site.Write("outside/secret.orvik", "secret");
    PageSiteRoot::SetAnnouncedRoot(site.Path() + "/www");
    std::string const root = site.Path() + "/www";
    std::string const page = site.Write("www/p.orvik", "in");
    osFileStamp seen;
    bool stamped = false;
    ASSERT_EQ(osCachedCanonicalPath(page, &osRealPath, seen, stamped), page);
    ASSERT_TRUE(stamped);
    std::filesystem::remove(page);
    std::filesystem::create_symlink(site.Path() + "/outside/secret.orvik", page);

    int rc = 0;
    {
        SessionInfo other(request.Session());
        RememberCheckedPage(&other, page, root, seen);
        EXPECT_EQ(DocOf(request, "/www/p.orvik", &rc), nullptr);
        EXPECT_EQ(rc, kErrNoPermission);
    }
    RememberCheckedPage(request.Session(), page, root, seen);
    site.Write("www/q.orvik", "q");
    EXPECT_NE(DocOf(request, "/www/q.orvik"), nullptr);  // the next load, of another page, takes it
    EXPECT_EQ(DocOf(request, "/www/p.orvik", &rc), nullptr);
    EXPECT_EQ(rc, kErrNoPermission);
    EXPECT_FALSE(Cached(site.Path() + "/outside/secret.orvik"));
}

TEST_F(PageEvaluate, ExtensionTestAppliesToAllButAdministrators) {
    site.Write("script.php", "php [1]");
    site.Write("page.HTML", "html [2]");
    EvalResult const refused = request.Evaluate("/script.php");
    EXPECT_EQ(refused.rc, kErrNoPermission);
    EXPECT_EQ(refused.code, kErrNoPermission);
    EXPECT_EQ(refused.message, "The file extension on the requested file is not permitted.");
    EXPECT_EQ(request.Evaluate("/page.HTML").output, "html 2");  // lower-cased before the test

    OXUser& user = request.Session()->GetOwnUser();
    user.fID = 2;
    user.fGroups = {2};
    user.fAdminFlags = {true};
    request.ClearResult();
    EXPECT_EQ(request.Evaluate("/script.php").output, "php 1");

    // An installed policy takes the place of the built-in list.
    user.Clear();
    SetPageExtensionTest(
        [](SessionInfo*, char const* extension) { return std::string(extension) == ".php"; });
    EXPECT_EQ(request.Evaluate("/script.php").output, "php 1");
    EXPECT_EQ(request.Evaluate("/page.HTML").rc, kErrNoPermission);
    SetPageExtensionTest(nullptr);
    EXPECT_TRUE(BuiltInPageExtensionTest(nullptr, ".orvik"));
    EXPECT_FALSE(BuiltInPageExtensionTest(nullptr, ""));
}

TEST_F(PageEvaluate, IdleRecordExpiresOnTheCacheClock) {
    StPrivateCache cache;
    gNow = std::time(nullptr);  // records start with the real time as their last use
    site.Write("idle.orvik", "idle");
    OPDocumentRec* first = DocOf(request, "/idle.orvik");
    ASSERT_NE(first, nullptr);
    first->AddRef();  // kept, so that a new record cannot take its address
    gNow += 300;
    EXPECT_EQ(DocOf(request, "/idle.orvik"), first);  // 300 seconds idle is still a hit
    gNow += 301;
    // The expired record is dropped; the page compiles again.
    OPDocumentRec* second = DocOf(request, "/idle.orvik");
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first);
    first->RemoveRef();
    EXPECT_EQ(request.Evaluate("/idle.orvik").output, "idle");
}

TEST_F(PageEvaluate, RuntimeFailureOfAPageIsTheRequestsResult) {
    site.Write("fails.orvik", "before[fail: -1234, 'broken']after");
    EvalResult const r = request.Evaluate("/fails.orvik");
    EXPECT_EQ(r.rc, -1234);
    EXPECT_EQ(r.code, -1234);
    EXPECT_EQ(r.message, "broken");
    EXPECT_EQ(r.output, "before");

    request.ClearResult();
    EvalResult const without = request.Evaluate("/fails.orvik", false);
    EXPECT_EQ(without.rc, -1234);
}

TEST_F(PageEvaluate, TextEntryRunsWhatCompiledAndReportsSyntaxErrors) {
    EvalResult const ok = request.EvaluateText("t[3 * 4]");
    EXPECT_EQ(ok.rc, 0);
    EXPECT_EQ(ok.output, "t12");

    EvalResult const bad = request.EvaluateText("t[if: 1]");
    EXPECT_EQ(bad.rc, 0);
    EXPECT_EQ(bad.output, "");
    EXPECT_EQ(bad.code, kErrSyntax);
    EXPECT_EQ(bad.message, "Container was not closed.\r\n");

    request.ClearResult();
    EvalResult const halted = request.EvaluateText("x[abort]y");
    EXPECT_EQ(halted.output, "x");
    EXPECT_EQ(halted.rc, 0);  // nothing set a result code

    OrvikPage page;
    EXPECT_EQ(page.Evaluate("n", nullptr, 0, request.Session(), nullptr, nullptr, nullptr), kErrFileNotFound);
}

TEST_F(PageEvaluate, SixteenThreadsShareTheCacheAndLeaveNoValueBehind) {
    OPMakeSharedValues();
    StPrivateCache* cache = new StPrivateCache;
    gNow = std::time(nullptr);
    int const start = Variant::sVarCount.load();
    constexpr int kThreads = 16;
    constexpr int kRounds = 40;
    site.Write("shared.orvik", "shared [loop: 3][loop_count][/loop]");
    site.Write("changing.orvik", "short");
    for (int t = 0; t < kThreads; ++t)
        site.Write("own" + std::to_string(t) + ".orvik", "own [" + std::to_string(t) + " * 2]");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            PageRequest mine;
            std::string const own = "/own" + std::to_string(t) + ".orvik";
            std::string const ownOutput = "own " + std::to_string(t * 2);
            for (int round = 0; round < kRounds; ++round) {
                EvalResult const shared = mine.Evaluate("/shared.orvik");
                EvalResult const mineOut = mine.Evaluate(own.c_str(), round % 2 == 0);
                if (shared.output != "shared 123" || mineOut.output != ownOutput) ++wrong;
                if (t == 0 && round % 8 == 0)
                    site.Write("changing.orvik", round % 16 == 0 ? "a longer text" : "short");
                std::string const changing = mine.Evaluate("/changing.orvik").output;
                // A reader may meet the file while it is being rewritten, never anything else.
                if (std::string("short").rfind(changing, 0) != 0 &&
                    std::string("a longer text").rfind(changing, 0) != 0)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Freed on a thread without a state of its own, so that the compiled values the records own are
    // deleted, not kept in this thread's pools.
    std::thread([cache] { delete cache; }).join();
    EXPECT_EQ(Variant::sVarCount.load(), start) << "values leaked or freed twice";
}

}  // namespace

}  // namespace orvik
