/*
 * Checks directory walks, entry counts and the functions that create, rename and delete folders
 * against real files in a temporary directory. A test lays out files, folders and links, drains an
 * osDirectoryIterator into a sorted list and compares the names with the expected ones. Sorting is
 * needed because the system returns directory entries in no fixed order. Several results also
 * depend on the library's current directory, which the fixture sets before a test and some tests
 * replace or unset.
 */
#include "foundation/osDirectoryIterator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/support/TempDir.h"

using namespace orvik;

namespace {

// A copy of what one osFile reported, needed because the walk reuses a single osFile. When
// attached is false, name and fullPath are empty.
struct Entry {
    std::string name, fullPath, extension;
    FileTypeID type;
    bool attached, directory;
};

// Names alone decide the order, so entries with equal names may come out in either order.
bool operator<(Entry const& a, Entry const& b) {
    return a.name < b.name;
}

// The iterator comes by reference and is left at its end; walking it again takes a Reset or Init.
std::vector<Entry> Walk(osDirectoryIterator& walk) {
    std::vector<Entry> out;
    osFile file;
    while (walk.GetNextFile(file)) {
        // GetNextFile can succeed with a file that is not attached, so name and path are asked for
        // only after this check.
        bool attached = file.IsValid();
        out.push_back({attached ? file.GetFilename() : "", attached ? file.GetFullPath() : "",
                       file.GetType().GetExtension(), file.GetFileType(), attached,
                       attached && file.IsDirectory()});
        // Stops after 101 entries, so a walk that runs in circles ends in a failed comparison and
        // not in a hang.
        if (out.size() > 100) break;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Names(std::vector<Entry> const& entries) {
    std::vector<std::string> names;
    for (auto const& e : entries) names.push_back(e.name);
    return names;
}

class DirectoryTest : public orvik::test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Tests below count on this tree: six entries directly in w, two in w/sub and one in
        // w/v1.2. A recursive walk of w also gives six, since the files below replace the two
        // folders and the empty folder adds nothing. A new entry here changes those numbers.
        Write("w/a.so", "");
        Write("w/B.TXT", "");
        Write("w/notes", "");
        Write("w/.hidden", "");
        Write("w/sub/c.txt", "");
        Write("w/v1.2/readme", "");
        MakeDir("w/sub/empty");
        SetCurrent("");
    }
};

}  // namespace

TEST_F(DirectoryTest, FlatWalkYieldsEveryEntryAttached) {
    osDirectoryIterator walk(P("w").c_str(), false, true, false);
    std::vector<Entry> entries = Walk(walk);
    // Byte order puts the dot before capitals and capitals before small letters. A folder's name
    // ends in a slash, which tells it from a file.
    ASSERT_EQ(Names(entries),
              (std::vector<std::string>{".hidden", "B.TXT", "a.so", "notes", "sub/", "v1.2/"}));
    std::map<std::string, Entry> byName;
    for (auto const& e : entries) byName[e.name] = e;
    for (auto const& e : entries) EXPECT_TRUE(e.attached) << e.name;

    EXPECT_EQ(byName["sub/"].type, kFileTypeDirectory);
    EXPECT_TRUE(byName["sub/"].directory);
    EXPECT_EQ(byName["sub/"].fullPath, P("w/sub/"));
    EXPECT_EQ(byName["v1.2/"].type, kFileTypeDirectory);  // a dot in a folder name is no extension
    EXPECT_EQ(byName["v1.2/"].extension, "");
    EXPECT_EQ(byName["a.so"].extension, ".so");
    EXPECT_EQ(byName["a.so"].type, kFileTypeOther);
    // The extension is reported in lower case, while the name and the full path keep their
    // capitals.
    EXPECT_EQ(byName["B.TXT"].extension, ".txt");
    EXPECT_EQ(byName["B.TXT"].fullPath, P("w/B.TXT"));  // the extension is not added again
    EXPECT_EQ(byName["notes"].extension, "");
    EXPECT_EQ(byName["notes"].type, kFileTypeOther);
    // With the dot in first place the whole name counts as the extension.
    EXPECT_EQ(byName[".hidden"].extension, ".hidden");
}

TEST_F(DirectoryTest, RecursiveWalkReturnsFilesBelowInsteadOfDirectories) {
    osDirectoryIterator walk(P("w/").c_str(), true, true, false);
    std::vector<Entry> entries = Walk(walk);
    EXPECT_EQ(Names(entries),
              (std::vector<std::string>{".hidden", "B.TXT", "a.so", "c.txt", "notes", "readme"}));
    for (auto const& e : entries) {
        EXPECT_FALSE(e.directory) << e.name;
        if (e.name == "readme") {
            EXPECT_EQ(e.fullPath, P("w/v1.2/readme"));
        } else if (e.name == "c.txt") {
            EXPECT_EQ(e.fullPath, P("w/sub/c.txt"));
        }
    }
    // Relative to the current directory, and in internal form.
    osDirectoryIterator relative("w/", true, true, false);
    EXPECT_EQ(Walk(relative).size(), 6u);
    osDirectoryIterator internal(("//" + P("w/")).c_str(), true, true, false);
    EXPECT_EQ(Walk(internal).size(), 6u);
}

TEST_F(DirectoryTest, DeepDirectoriesAreReturnedNotEntered) {
    // Below a walk path longer than 511 characters a directory comes back as an entry.
    std::string deep = "deep/";
    while (P(deep).size() <= 511) deep += std::string(200, 'd') + "/";
    // Folder x has a parent path longer than 511 characters. The walk enters the folders above it,
    // returns x/ as the single entry and does not reach f.
    Write(deep + "x/f", "");
    osDirectoryIterator walk(P("deep/").c_str(), true, true, false);
    std::vector<Entry> entries = Walk(walk);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "x/");
    EXPECT_TRUE(entries[0].directory);
    EXPECT_EQ(entries[0].fullPath, P(deep + "x/"));
}

// A dangling link used to end the walk there, so the entries after it were never listed.
TEST_F(DirectoryTest, DanglingLinkComesBackUnattachedAndTheWalkGoesOn) {
    MakeDir("dangling");
    Link("nowhere", "dangling/broken");
    osDirectoryIterator only(P("dangling/").c_str(), false, true, false);
    osFile file;
    // True means that an entry was found, not that the file can be used. Callers must ask
    // IsValid() before they read its name.
    ASSERT_TRUE(only.GetNextFile(file));
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(osGetLastError(), 0);  // an entry's trouble is no error of the walk
    EXPECT_FALSE(only.GetNextFile(file));

    Write("mixed/real", "");
    Write("mixed/other", "");
    Link("nowhere", "mixed/broken");
    osDirectoryIterator mixed(P("mixed/").c_str(), true, true, false);
    std::vector<Entry> entries = Walk(mixed);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"", "other", "real"}));
    EXPECT_FALSE(entries[0].attached);
    unsigned long count = 0;
    // The count includes the dangling link, in agreement with the three entries of the walk.
    EXPECT_TRUE(osNumFilesInDirectory(count, P("mixed/").c_str()));
    EXPECT_EQ(count, 3u);

    Write("linked/real", "");
    Link("real", "linked/alias");  // a working link is an ordinary entry under its own name
    osDirectoryIterator linked(P("linked/").c_str(), false, true, false);
    EXPECT_EQ(Names(Walk(linked)), (std::vector<std::string>{"alias", "real"}));
}

// An entry whose path did not fit ended the walk, and the count of the folder came back short but true.
TEST_F(DirectoryTest, OverLongEntryComesBackUnattachedAndTheWalkGoesOn) {
    std::string folder = "long/";
    // Builds the path from names of at most 200 characters, since file systems limit a single name
    // as well. It ends at 836 or 837: from 800, for example, 36 letters and a slash are added.
    while (P(folder).size() < 836)
        folder += std::string(std::min<std::size_t>(200, 836 - P(folder).size()), 'l') + "/";
    // Forty short names around the long one make it likely that some are read after it, which is
    // where a walk that stops early would lose entries.
    for (int i = 0; i < 40; ++i) Write(folder + "f" + std::to_string(i), "");
    Write(folder + std::string(220, 'n'), "");
    // Guards the setup: with a larger kMaxPathLength the long entry would fit, and the test would
    // show nothing.
    ASSERT_GT(P(folder).size() + 220, static_cast<std::size_t>(kMaxPathLength));

    osDirectoryIterator walk(P(folder).c_str(), false, true, false);
    std::vector<Entry> entries = Walk(walk);
    ASSERT_EQ(entries.size(), 41u);
    EXPECT_FALSE(entries[0].attached);  // the over-long one, sorted first by its empty name
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_TRUE(entries[i].attached) << i;
    unsigned long count = 0;
    EXPECT_TRUE(osNumFilesInDirectory(count, P(folder).c_str()));
    EXPECT_EQ(count, 41u);
}

// A recursive walk entered every folder it met, links included: "a -> ." and "b -> ." gave entries
// without end, and a link to "/" walked the whole file system.
TEST_F(DirectoryTest, RecursiveWalkNeitherLoopsThroughLinksNorLeavesItsRoot) {
    Write("loop/f", "");
    Link(".", "loop/a");
    Link(".", "loop/b");
    Write("loop/sub/g", "");
    Link("..", "loop/sub/up");
    // Links a and b lead back to the root of the walk, and up leads there from inside sub. All
    // three come back as folder entries, while sub itself is a real folder and is entered.
    osDirectoryIterator loop(P("loop/").c_str(), true, true, false);
    std::vector<Entry> entries = Walk(loop);
    // Folders not entered come back as entries.
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"a/", "b/", "f", "g", "up/"}));

    Write("root/f", "");
    Write("root/sub/g", "");
    Write("outside/secret", "");
    Link(P("outside"), "root/out");
    Link("/", "root/slash");
    Link("sub", "root/inner");  // inside the root: entered
    osDirectoryIterator confined(P("root/").c_str(), true, true, false);
    // The file g is listed twice, once through sub and once through the link inner. The links out
    // and slash leave the root, so they come back as entries and the file secret stays unlisted.
    EXPECT_EQ(Names(Walk(confined)), (std::vector<std::string>{"f", "g", "g", "out/", "slash/"}));

    // Asked for, links out of the root are followed.
    Write("open/f", "");
    Link(P("outside"), "open/out");
    osDirectoryIterator open(P("open/").c_str(), true, true, false);
    // Set before the first GetNextFile. The link out is now entered, so secret appears in place of
    // out/.
    open.FollowLinksOutside(true);
    EXPECT_EQ(Names(Walk(open)), (std::vector<std::string>{"f", "secret"}));
}

TEST_F(DirectoryTest, WalksThatYieldNothing) {
    // A constructor has no return value, so a null path shows in osGetLastError() and in the
    // failing GetNextFile that follows.
    osDirectoryIterator nullPath(static_cast<char const*>(nullptr), false, true, false);
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    osFile file;
    EXPECT_FALSE(nullPath.GetNextFile(file));
    osDirectoryIterator missing(P("missing/").c_str(), false, true, false);
    EXPECT_FALSE(missing.GetNextFile(file));
    osDirectoryIterator aFile(P("w/notes").c_str(), false, true, false);
    EXPECT_FALSE(aFile.GetNextFile(file));
    MakeDir("void");
    osDirectoryIterator empty(P("void/").c_str(), true, true, false);
    EXPECT_FALSE(empty.GetNextFile(file));

    // A default osPermFileRef unsets the current directory. The walk then yields nothing although
    // its path is valid, unlike osNumFilesInDirectory, which a later test shows counting w/ in the
    // same state.
    osPermFileRef unset;
    osSetCurrentDirectory(unset);
    osDirectoryIterator noCurrent(P("w/").c_str(), false, true, false);
    EXPECT_FALSE(noCurrent.GetNextFile(file));
}

TEST_F(DirectoryTest, ResetAndReinit) {
    osDirectoryIterator walk(P("w/").c_str(), false, true, false);
    osFile file;
    ASSERT_TRUE(walk.GetNextFile(file));
    ASSERT_TRUE(walk.GetNextFile(file));
    // Two entries are already taken; after Reset all six must come again, not the remaining four.
    walk.Reset();
    EXPECT_EQ(Walk(walk).size(), 6u);
    // Init points the same object at another folder and starts afresh there.
    walk.Init(P("w/sub/").c_str(), false, true, false);
    EXPECT_EQ(Names(Walk(walk)), (std::vector<std::string>{"c.txt", "empty/"}));
    SetCurrent("w/sub/");
    // Without a path the walk covers the current directory, here w/sub/ with its two entries.
    osDirectoryIterator current(false, true, false);
    EXPECT_EQ(Walk(current).size(), 2u);
}

TEST_F(DirectoryTest, CountingLeavesEveryCurrentDirectoryAlone) {
    // Two current directories are watched: the one of the process, read with getcwd, and the one
    // the library keeps. Counting must move neither.
    char cwd[kPathBufferSize];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char before[kInternalPathBufferSize];
    ASSERT_TRUE(osGetCurrentDirectory(before));

    struct Case {
        std::string path;
        unsigned long count;
    } const cases[] = {{P("w"), 6},    {P("w/"), 6}, {"w/", 6}, {"w/sub", 2}, {"//" + P("w/v1.2/"), 1},
                       {P("none/"), 0}};
    for (auto const& c : cases) {
        // Starting at 99 shows whether the count was written at all. This matters for the absent
        // folder, which is expected to succeed with 0.
        unsigned long count = 99;
        EXPECT_TRUE(osNumFilesInDirectory(count, c.path.c_str())) << c.path;
        EXPECT_EQ(count, c.count) << c.path;
    }
    unsigned long count = 0;
    // A null path counts the current directory instead of failing.
    EXPECT_TRUE(osNumFilesInDirectory(count, nullptr));
    EXPECT_EQ(count, 1u);  // the folder itself holds only "w"

    char after[kInternalPathBufferSize];
    ASSERT_TRUE(osGetCurrentDirectory(after));
    EXPECT_STREQ(after, before);
    char cwdAfter[kPathBufferSize];
    ASSERT_NE(getcwd(cwdAfter, sizeof cwdAfter), nullptr);
    EXPECT_STREQ(cwdAfter, cwd);

    osFile file;
    // For an ordinary file the count is that of the folder holding it, so notes gives the six
    // entries of w. An osFile attached to a folder counts that folder's own contents.
    ASSERT_TRUE(file.AttachTo(P("w/notes").c_str(), kFileTypeNone, kOpenExisting, true));
    EXPECT_TRUE(file.NumFilesInDirectory(count));
    EXPECT_EQ(count, 6u);
    osFile dir;
    ASSERT_TRUE(dir.AttachTo(P("w/sub/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    EXPECT_TRUE(dir.NumFilesInDirectory(count));
    EXPECT_EQ(count, 2u);
    osFile none;
    EXPECT_FALSE(none.NumFilesInDirectory(count));
    EXPECT_EQ(osGetLastError(), -9989);

    // An absolute path is counted even without a current directory; a relative one cannot be.
    osPermFileRef unset;
    osSetCurrentDirectory(unset);
    EXPECT_TRUE(osNumFilesInDirectory(count, P("w/").c_str()));
    EXPECT_EQ(count, 6u);
    EXPECT_FALSE(osNumFilesInDirectory(count, "w/"));
    EXPECT_EQ(osGetLastError(), -9989);
    // This path is absolute, so the unset current directory plays no part; at 1101 characters it
    // is refused with a different error code.
    EXPECT_FALSE(osNumFilesInDirectory(count, ("/" + std::string(1100, 'x')).c_str()));
    EXPECT_EQ(osGetLastError(), -9977);
}

TEST_F(DirectoryTest, NthEntryOfTheCurrentDirectory) {
    osFile file;
    // Entries are numbered from 1, so 0 is a wrong parameter, while a number past the last entry
    // merely returns false.
    EXPECT_FALSE(osGetFileInDirectory(0, file));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    SetCurrent("w/sub/");
    std::vector<std::string> seen;
    for (int n = 1; n <= 2; ++n) {
        ASSERT_TRUE(osGetFileInDirectory(n, file)) << n;
        ASSERT_TRUE(file.IsValid());
        seen.push_back(file.GetFilename());
    }
    // Which of the two entries is number 1 is not fixed, so both are collected and sorted before
    // the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"c.txt", "empty/"}));
    EXPECT_FALSE(osGetFileInDirectory(3, file));
}

TEST_F(DirectoryTest, DirectoryFunctions) {
    // The trailing slash is part of the question: without it an existing folder is not recognised,
    // and with it a plain file is still refused.
    EXPECT_FALSE(osDirectoryExists(P("w").c_str()));
    EXPECT_TRUE(osDirectoryExists(P("w/").c_str()));
    EXPECT_TRUE(osDirectoryExists("/tmp/"));
    EXPECT_FALSE(osDirectoryExists("/tmp"));
    EXPECT_FALSE(osDirectoryExists(P("w/notes/").c_str()));
    EXPECT_FALSE(osDirectoryExists(nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);

    osFile dir;
    EXPECT_FALSE(osCreateDirectory(P("n/").c_str(), dir, static_cast<FileCreationMode>(4)));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_FALSE(osCreateDirectory(nullptr, dir, kOpenOrCreate));
    // kOpenExisting creates nothing, not even the parent n, as the next check shows. kCreateNew
    // then makes both levels in one call.
    EXPECT_FALSE(osCreateDirectory(P("n/m/").c_str(), dir, kOpenExisting));
    EXPECT_FALSE(IsDir("n"));
    ASSERT_TRUE(osCreateDirectory(P("n/m/").c_str(), dir, kCreateNew));
    EXPECT_TRUE(IsDir("n/m"));
    EXPECT_TRUE(dir.IsDirectory());

    // The first argument is a full path, the second a bare name: the folder stays in its parent n
    // and becomes n/k.
    EXPECT_TRUE(osRenameDirectory(P("n/m/").c_str(), "k"));
    EXPECT_TRUE(IsDir("n/k"));
    EXPECT_FALSE(osRenameDirectory(P("n/k/").c_str(), nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // Deleting takes an empty folder and does not descend, so k has to go before n can.
    EXPECT_FALSE(osDeleteDirectory(P("n/").c_str()));  // not empty
    EXPECT_EQ(osGetLastError(), kErrFile);
    EXPECT_TRUE(osDeleteDirectory(P("n/k/").c_str()));
    EXPECT_TRUE(osDeleteDirectory(P("n/").c_str()));
    EXPECT_FALSE(IsDir("n"));
    EXPECT_FALSE(osDeleteDirectory(nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
}
