#include "foundation/osPathCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace orvik {
namespace {

namespace fs = std::filesystem;

std::atomic<int> gResolutions{0};

std::string CountedRealPath(std::string const& path) {
    ++gResolutions;
    return osRealPath(path);
}

class osPathCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvik-pathcache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        fTop = pattern;
        fs::create_directories(fTop + "/www/real");
        Write(fTop + "/www/real/page.orvik", "one");
        fs::create_directory_symlink(fTop + "/www/real", fTop + "/www/link");
        osFlushCanonicalPaths();
        gResolutions = 0;
    }
    void TearDown() override { fs::remove_all(fTop); }
    static void Write(std::string const& path, char const* text) { std::ofstream(path) << text; }
    std::string Cached(std::string const& path) { return osCachedCanonicalPath(path, &CountedRealPath); }

    std::string fTop;
};

TEST_F(osPathCacheTest, AnUnchangedFileIsAnsweredFromTheTableAndAChangedOneResolvedAgain) {
    std::string const asked = fTop + "/www/link/page.orvik";
    std::string const canonical = fs::canonical(asked).string();
    EXPECT_EQ(Cached(asked), canonical);
    EXPECT_EQ(Cached(asked), canonical);
    EXPECT_EQ(gResolutions.load(), 1);

    // Another size, or another file in its place: resolved in full again.
    Write(canonical, "longer text");
    EXPECT_EQ(Cached(asked), canonical);
    EXPECT_EQ(gResolutions.load(), 2);
    Write(canonical + ".new", "longer text");  // made while the old one exists: another inode
    fs::rename(canonical + ".new", canonical);
    EXPECT_EQ(Cached(asked), canonical);
    EXPECT_EQ(gResolutions.load(), 3);

    // A missing file is never kept; nor is another resolver's answer for the same path used.
    fs::remove(canonical);
    EXPECT_EQ(Cached(asked), "");
    EXPECT_EQ(Cached(asked), "");
    EXPECT_EQ(gResolutions.load(), 5);
    Write(canonical, "back");
    EXPECT_EQ(osCachedCanonicalPath(asked, &osRealPath), canonical);
    EXPECT_EQ(Cached(asked), canonical);
    EXPECT_EQ(gResolutions.load(), 6);
}

TEST_F(osPathCacheTest, AnEntryIsResolvedAgainAfterASecondSoAMovedLinkIsSeen) {
    std::string const asked = fTop + "/www/link/page.orvik";
    EXPECT_EQ(Cached(asked), fs::canonical(asked).string());
    // The link now leads elsewhere. Until the entry is a second old the answer is still the file it
    // resolved to (which is where it was checked), then the new resolution.
    fs::create_directories(fTop + "/www/other");
    Write(fTop + "/www/other/page.orvik", "two");
    fs::remove(fTop + "/www/link");
    fs::create_directory_symlink(fTop + "/www/other", fTop + "/www/link");
    std::string const first = Cached(asked);
    EXPECT_TRUE(first == fs::canonical(fTop + "/www/real/page.orvik").string() ||
                first == fs::canonical(fTop + "/www/other/page.orvik").string())
        << first;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Cached(asked) != fs::canonical(fTop + "/www/other/page.orvik").string() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Cached(asked), fs::canonical(fTop + "/www/other/page.orvik").string());
}

TEST_F(osPathCacheTest, AReusedTextGetsEachAnswerWholeAndNothingOfTheOneBefore) {
    std::string const page = fTop + "/www/link/page.orvik";
    std::string const canonical = fs::canonical(page).string();
    std::string const folder = fs::canonical(fTop + "/www").string();
    // One text through a resolution, a hit, a shorter answer, a missing path and a hit again.
    struct Case {
        std::string asked;
        std::string answer;
        bool stamped;
    } const cases[] = {{page, canonical, true},
                       {page, canonical, true},
                       {fTop + "/www", folder, true},
                       {fTop + "/www/missing.orvik", "", false},
                       {page, canonical, true}};
    std::string out = std::string(300, 'x');
    for (Case const& c : cases) {
        osFileStamp seen;
        bool stamped = !c.stamped;
        osCachedCanonicalPath(c.asked, &CountedRealPath, out, seen, stamped);
        EXPECT_EQ(out, c.answer) << c.asked;
        EXPECT_EQ(stamped, c.stamped) << c.asked;
        if (c.stamped) {
            EXPECT_NE(seen.inode, 0u) << c.asked;
        }
    }
    // The page was resolved once, the folder once, the missing path every time it was asked.
    EXPECT_EQ(gResolutions.load(), 3);
}

TEST_F(osPathCacheTest, AFolderIsAnsweredAsTextForTheEntrysLifeWhateverNowStandsAtItsPath) {
    std::string const asked = fTop + "/www/link";
    std::string const canonical = fs::canonical(asked).string();
    std::string out;
    osCachedCanonicalFolder(asked, &CountedRealPath, out);
    EXPECT_EQ(out, canonical);
    // Another folder at the canonical path: the text holds as it was, with no resolution or stat; the
    // stamped form sees another folder there and resolves again.
    fs::rename(canonical, canonical + ".old");
    fs::create_directory(canonical);
    osCachedCanonicalFolder(asked, &CountedRealPath, out);
    EXPECT_EQ(out, canonical);
    EXPECT_EQ(gResolutions.load(), 1);
    EXPECT_EQ(Cached(asked), canonical);
    EXPECT_EQ(gResolutions.load(), 2);
    // A path that never resolved is asked again each time.
    osCachedCanonicalFolder(fTop + "/www/missing", &CountedRealPath, out);
    EXPECT_EQ(out, "");
    osCachedCanonicalFolder(fTop + "/www/missing", &CountedRealPath, out);
    EXPECT_EQ(gResolutions.load(), 4);
}

TEST_F(osPathCacheTest, AnAnswerReadBeforeOnOneThreadGivesWayToWhatAnotherThreadPutInTheTable) {
    fs::create_directories(fTop + "/www/other");
    Write(fTop + "/www/other/page.orvik", "two");
    std::string const real = fs::canonical(fTop + "/www/real").string();
    std::string const other = fs::canonical(fTop + "/www/other").string();
    auto relink = [this](std::string const& to) {
        fs::remove(fTop + "/www/link");
        fs::create_directory_symlink(to, fTop + "/www/link");
    };
    // Both forms; the stamped one is asked for a page under the link, the folder form for the link.
    struct Case {
        char const* form;
        std::string asked;
        std::string tail;  // after the resolved folder
        std::string (*ask)(std::string const&);
    } const cases[] = {
        {"stamped", fTop + "/www/link/page.orvik", "/page.orvik",
         [](std::string const& path) { return osCachedCanonicalPath(path, &CountedRealPath); }},
        {"folder", fTop + "/www/link", "",
         [](std::string const& path) {
             std::string out;
             osCachedCanonicalFolder(path, &CountedRealPath, out);
             return out;
         }},
    };
    for (Case const& c : cases) {
        relink(fTop + "/www/real");
        osFlushCanonicalPaths();
        gResolutions = 0;
        EXPECT_EQ(c.ask(c.asked), real + c.tail) << c.form;
        EXPECT_EQ(c.ask(c.asked), real + c.tail) << c.form;
        EXPECT_EQ(gResolutions.load(), 1) << c.form;

        // The link swapped, and another thread's resolution of it in the table: that is the answer
        // here too, with no resolution of this thread's own.
        relink(fTop + "/www/other");
        std::string there;
        std::thread([&] {
            osFlushCanonicalPaths();
            there = c.ask(c.asked);
        }).join();
        EXPECT_EQ(there, other + c.tail) << c.form;
        EXPECT_EQ(c.ask(c.asked), other + c.tail) << c.form;
        EXPECT_EQ(gResolutions.load(), 2) << c.form;

        // Emptied by another thread: resolved again.
        std::thread([] { osFlushCanonicalPaths(); }).join();
        EXPECT_EQ(c.ask(c.asked), other + c.tail) << c.form;
        EXPECT_EQ(gResolutions.load(), 3) << c.form;
    }
}

}  // namespace
}  // namespace orvik
