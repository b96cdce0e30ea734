#include "foundation/osPathCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

namespace orvik {
namespace {

// Threads that keep their own answers while the link under them is swapped and the table written
// and emptied by others: once a swap and the flush after it are done, every reader is answered the
// new target, and the readers' kept answers never race with the writers.
TEST_F(osPathCacheTest, ReadersOnManyThreadsFollowEverySwapOnceItIsFlushed) {
    fs::create_directories(fTop + "/www/other");
    Write(fTop + "/www/other/page.orvik", "two");
    std::string const targets[] = {fs::canonical(fTop + "/www/real").string(),
                                   fs::canonical(fTop + "/www/other").string()};
    // More paths than a thread keeps answers for, so that its kept answers are also pushed out.
    std::vector<std::string> extra;
    for (int i = 0; i < 6; ++i) {
        extra.push_back(fTop + "/www/real/f" + std::to_string(i) + ".orvik");
        Write(extra.back(), "x");
    }
    constexpr int kReaders = 4;
    constexpr int kRounds = 40;
    std::atomic<int> arrived{0};
    std::atomic<int> round{-1};
    std::atomic<int> wrong{0};
    auto waitFor = [](std::atomic<int>& value, int wanted) {
        while (value.load() < wanted) std::this_thread::yield();
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            for (int k = 0; k < kRounds; ++k) {
                waitFor(round, k);
                std::string const expected = targets[k % 2];
                for (int i = 0; i < 3; ++i) {
                    if (osCachedCanonicalPath(fTop + "/www/link/page.orvik", &osRealPath) !=
                        expected + "/page.orvik")
                        ++wrong;
                    std::string folder;
                    osCachedCanonicalFolder(fTop + "/www/link", &osRealPath, folder);
                    if (folder != expected) ++wrong;
                    osCachedCanonicalPath(extra[(r + i + k) % extra.size()], &osRealPath);
                }
                ++arrived;
            }
        });
    }
    for (int k = 0; k < kRounds; ++k) {
        fs::remove(fTop + "/www/link");
        fs::create_directory_symlink(targets[k % 2], fTop + "/www/link");
        osFlushCanonicalPaths();
        round.store(k);
        waitFor(arrived, (k + 1) * kReaders);
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The size limit's clearing of the table is a write like any other: a folder answer kept on this
// thread gives way to the link's new target once another thread's entries filled the table.
TEST_F(osPathCacheTest, AnAnswerKeptOnAThreadGivesWayWhenAnotherThreadFillsTheTable) {
    fs::create_directories(fTop + "/www/other");
    fs::create_directories(fTop + "/many");
    std::string const other = fs::canonical(fTop + "/www/other").string();
    std::string folder;
    osCachedCanonicalFolder(fTop + "/www/link", &osRealPath, folder);
    EXPECT_EQ(folder, fs::canonical(fTop + "/www/real").string());
    fs::remove(fTop + "/www/link");
    fs::create_directory_symlink(other, fTop + "/www/link");
    std::thread([this] {
        // Each name answered by an existing folder: kept, until the table is full and cleared.
        for (int i = 0; i < 5000; ++i)
            osCachedCanonicalPath(fTop + "/many/" + std::to_string(i), [](std::string const& path) {
                return osRealPath(path.substr(0, path.rfind('/')));
            });
    }).join();
    osCachedCanonicalFolder(fTop + "/www/link", &osRealPath, folder);
    EXPECT_EQ(folder, other);
}

}  // namespace
}  // namespace orvik
