/*
 * Checks path conversion, splitting and resolution against one current directory that all threads
 * of the process share. In the internal form an absolute path carries two more leading slashes
 * than in the platform form, so /srv/ reads back as ///srv/. Relative paths are joined to the
 * current directory, and so fail with -9989 while none is set. Because that directory outlives a
 * test, the fixture unsets it before and after each one. A refused resolution returns false and
 * leaves its reason in the last error, which has to be read before another call replaces it.
 */
#include "foundation/osPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/osError.h"
#include "foundation/osPermFileRef.h"

using namespace orvik;

namespace {

// Assigning a reference that holds no path makes the current directory unset again.
// NothingResolvesBeforeTheCurrentDirectoryIsSet depends on this, whichever test ran before it.
class PathTest : public ::testing::Test {
protected:
    void SetUp() override {
        osInitOSError();
        osPermFileRef unset;
        osSetCurrentDirectory(unset);
    }
    void TearDown() override {
        osPermFileRef unset;
        osSetCurrentDirectory(unset);
    }
};

// Answers the internal form, or a marker text if the call fails, so that buf is read only after it
// was filled.
std::string Current() {
    char buf[kInternalPathBufferSize];
    return osGetCurrentDirectory(buf) ? buf : "<unset>";
}

}  // namespace

// Towards the internal form, a leading slash gains two more and other text is copied as it stands.
// On the way back two slashes go only if at least three lead: ///usr/x/ becomes /usr/x/, while //x
// has just two and stays.
TEST_F(PathTest, ConvertsBetweenPlatformAndInternalForms) {
    struct Case {
        char const* platform;
        char const* internal;
    } const toInternal[] = {{"/usr/x/", "///usr/x/"}, {"x/y", "x/y"}, {"/", "///"}, {"", ""}};
    for (auto const& c : toInternal) {
        char out[64];
        osGetInternalPath(c.platform, out);
        EXPECT_STREQ(out, c.internal) << c.platform;
    }
    struct Back {
        char const* internal;
        char const* platform;
    } const toPlatform[] = {
        {"///usr/x/", "/usr/x/"}, {"//x", "//x"}, {"x/y", "x/y"}, {"///", "/"}, {"/a", "/a"}};
    for (auto const& c : toPlatform) {
        char out[64];
        EXPECT_EQ(osGetPlatformSpecificPath(c.internal, out), out);
        EXPECT_STREQ(out, c.platform) << c.internal;
    }
    // Source and destination may be the same buffer, since the result is never longer than the
    // source.
    char inPlace[] = "///a/b";
    osGetPlatformSpecificPath(inPlace, inPlace);
    EXPECT_STREQ(inPlace, "/a/b");
    // A null source answers null and must not touch the destination, hence the text put there
    // beforehand.
    char out[8] = "keep";
    EXPECT_EQ(osGetPlatformSpecificPath(nullptr, out), nullptr);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(osGetPlatformSpecificPath("x", nullptr), nullptr);
}

// The split falls after the last slash, but a single trailing slash stays with the name: /a/b/
// gives /a/ and b/. If the character before the trailing slash is a slash too, as in x//, the
// whole path is the directory and the name is empty.
TEST_F(PathTest, SplitsDirectoryAndName) {
    struct Case {
        char const* path;
        char const* directory;
        char const* name;
    } const cases[] = {
        {"///usr/x/page.orv", "///usr/x/", "page.orv"},
        {"page.orv", "", "page.orv"},
        {"///", "///", ""},
        {"/a/b/", "/a/", "b/"},
        {"/", "/", ""},
        {"/a", "/", "a"},
        {"a/b", "a/", "b"},
        {"x//", "x//", ""},
        {"/srv/v1.2/readme", "/srv/v1.2/", "readme"},
    };
    for (auto const& c : cases) {
        char dir[64], name[kFileNameBufferSize];
        // Set to a nonzero value first, so that the 0 expected below proves that a successful call
        // clears the error.
        osSetLastError(-1);
        EXPECT_TRUE(osGetPathAndFilename(c.path, dir, name)) << c.path;
        EXPECT_STREQ(dir, c.directory) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_EQ(osGetLastError(), 0);
    }
    char dir[8], name[8];
    EXPECT_FALSE(osGetPathAndFilename("", dir, name));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);

    // A name of 256 characters is refused with its own code, -9976. The directory buffer has room
    // for the entire path, so only the name can be at fault.
    std::string longName = "/d/" + std::string(256, 'n');
    char bigDir[400], bigName[kFileNameBufferSize];
    EXPECT_FALSE(osGetPathAndFilename(longName.c_str(), bigDir, bigName));
    EXPECT_EQ(osGetLastError(), -9976);
}

TEST_F(PathTest, DirectoryTestAndCharacterReplacement) {
    // The trailing slash decides, not the disk. For /tmp the answer is false with last error 0, a
    // plain no; for an empty path it is false with an error, so callers need the last error to
    // tell the two apart.
    EXPECT_TRUE(osIsPathADirectory("/tmp/"));
    EXPECT_FALSE(osIsPathADirectory("/tmp"));
    EXPECT_EQ(osGetLastError(), 0);
    EXPECT_FALSE(osIsPathADirectory(""));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);

    char text[] = "a:b:c";
    osReplaceCharactersInString(text, ':', '/');
    EXPECT_STREQ(text, "a/b/c");
    // Has no result to compare: the check is that a null string is accepted without a crash.
    osReplaceCharactersInString(nullptr, ':', '/');
}

// BuildPath keeps its place in the prefix buffer itself, so the buffer must start empty and stay
// untouched between calls. For /a/b/ it answers true with /a and /a/b, then false with the prefix
// completed to /a/b/. A relative path such as x/y comes out whole in one step.
TEST_F(PathTest, BuildPathExtendsOneComponentAtATime) {
    struct Case {
        char const* full;
        std::vector<std::string> steps;  // prefixes after each true result
        char const* last;                // the prefix after the final false
    } const cases[] = {
        {"/a/b/c", {"/a", "/a/b", "/a/b/c"}, "/a/b/c"},
        {"/a/b/", {"/a", "/a/b"}, "/a/b/"},
        {"x/y", {"x/y"}, "x/y"},
        {"abc", {"abc"}, "abc"},
        {"/", {}, "/"},
    };
    for (auto const& c : cases) {
        char prefix[64] = "";
        std::vector<std::string> got;
        while (BuildPath(prefix, c.full)) got.push_back(prefix);
        EXPECT_EQ(got, c.steps) << c.full;
        EXPECT_STREQ(prefix, c.last) << c.full;
    }
}

TEST_F(PathTest, NothingResolvesBeforeTheCurrentDirectoryIsSet) {
    char path[kPathBufferSize] = "a";
    EXPECT_FALSE(osFullPath(path));
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_STREQ(path, "a");
    osPermFileRef ref;
    // A reference resolves its path when it is set, not when it is read, so a relative path fails
    // here already.
    EXPECT_FALSE(ref.SetReference("a"));
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_FALSE(ref.IsValid());
    char buf[kInternalPathBufferSize];
    EXPECT_FALSE(osGetCurrentDirectory(buf));
    EXPECT_EQ(osGetLastError(), -9989);
    char volume[256];
    EXPECT_FALSE(osGetCurrentVolume(volume));
    EXPECT_EQ(osGetLastError(), -9989);
    // Absolute paths need no current directory.
    char absolute[kPathBufferSize] = "/etc/b";
    EXPECT_TRUE(osFullPath(absolute));
    EXPECT_STREQ(absolute, "/etc/b");
}

TEST_F(PathTest, ResolvesAgainstTheCurrentDirectory) {
    ASSERT_TRUE(osSetCurrentPlatformSpecificPath("/srv/"));
    char path[kPathBufferSize] = "pages/a";
    EXPECT_TRUE(osFullPath(path));
    EXPECT_STREQ(path, "/srv/pages/a");
    char absolute[kPathBufferSize] = "/etc/b";
    EXPECT_TRUE(osFullPath(absolute));
    EXPECT_STREQ(absolute, "/etc/b");
    osPermFileRef ref;
    // The trailing slash survives resolution, and with it the mark that the path is a directory.
    EXPECT_TRUE(ref.SetReference("pages/"));
    char out[kPathBufferSize];
    EXPECT_TRUE(ref.GetFullPath(out));
    EXPECT_STREQ(out, "/srv/pages/");

    EXPECT_EQ(Current(), "///srv/");
    char volume[256];
    EXPECT_TRUE(osGetCurrentVolume(volume));
    EXPECT_STREQ(volume, "//");

    struct Step {
        char const* path;
        bool internal;
        char const* after;
    } const steps[] = {
        {"///srv/x/", true, "///srv/x/"},                               // two leading slashes dropped
        {"y/", true, "///srv/x/y/"},                                    // relative to the current one
        {"", true, "///srv/x/y/"},                                      // changes nothing
        {"/opt/", false, "///opt/"},      {"///a/", false, "/////a/"},  // the platform form keeps every slash
    };
    // The order of the rows matters, because each starts from the directory the previous one left:
    // y/ gives ///srv/x/y/ only after the first row. In the last row the platform setter keeps all
    // of ///a/, and reading back adds two more slashes.
    for (auto const& s : steps) {
        EXPECT_TRUE(s.internal ? osSetCurrentDirectory(s.path) : osSetCurrentPlatformSpecificPath(s.path))
            << s.path;
        EXPECT_EQ(Current(), s.after) << s.path;
    }
    // The cast picks the overload for character paths; another one takes an osPermFileRef.
    EXPECT_FALSE(osSetCurrentDirectory(static_cast<char const*>(nullptr)));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_FALSE(osGetCurrentDirectory(static_cast<char*>(nullptr)));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
}

TEST_F(PathTest, InitialDirectoryIsTheWorkingDirectoryAndIsNeverChanged) {
    char cwd[kPathBufferSize];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_TRUE(osSetInitialDirectory());
    // The internal form adds two slashes in front and the directory needs one at its end. A
    // working directory of /home/u gives ///home/u/, while the root already ends in a slash and
    // gives ///.
    std::string expected = std::string("//") + cwd + (std::strcmp(cwd, "/") == 0 ? "" : "/");
    EXPECT_EQ(Current(), expected);
    ASSERT_TRUE(osSetCurrentDirectory("/var/"));
    char after[kPathBufferSize];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, cwd);  // the process's working directory is left alone

    osPermFileRef saved;
    EXPECT_TRUE(osGetCurrentDirectory(saved));
    EXPECT_TRUE(osSetCurrentDirectory("/elsewhere/"));
    EXPECT_TRUE(osSetCurrentDirectory(saved));
    EXPECT_EQ(Current(), "///var/");
    EXPECT_TRUE(osSetCurrentDirectory(sCurrentDirectory));  // itself: copies nothing
    EXPECT_EQ(Current(), "///var/");
    // Assigning an osPermFileRef to itself records kErrInvalidParam, as PermanentReferenceData
    // shows, so setting the current directory to itself has to avoid that and leave 0.
    EXPECT_EQ(osGetLastError(), 0);
}

TEST_F(PathTest, PathsThatDoNotFitAreRefused) {
    // With both slashes the directory has 1002 characters and fits, but joined to the 100 of rel
    // it makes 1102, which does not. The limit therefore applies to the joined path, not to its
    // parts.
    std::string longDir = "/" + std::string(1000, 'd') + "/";
    ASSERT_TRUE(osSetCurrentPlatformSpecificPath(longDir.c_str()));
    char path[kPathBufferSize];
    std::string rel(100, 'r');
    std::strcpy(path, rel.c_str());
    EXPECT_FALSE(osFullPath(path));
    EXPECT_EQ(osGetLastError(), -9977);
    EXPECT_EQ(std::string(path), rel);  // left as it was

    osPermFileRef ref;
    EXPECT_FALSE(ref.SetReference(rel.c_str()));
    EXPECT_EQ(osGetLastError(), -9977);
    EXPECT_FALSE(ref.IsValid());
    std::string tooLong = "/" + std::string(kMaxPathLength, 'x');
    EXPECT_FALSE(ref.SetReference(tooLong.c_str()));
    EXPECT_EQ(osGetLastError(), -9977);
    // The slash counts too, so this path has exactly kMaxPathLength characters, the longest one
    // accepted; tooLong has one more.
    std::string fits = "/" + std::string(kMaxPathLength - 1, 'x');
    EXPECT_TRUE(ref.SetReference(fits.c_str()));
    EXPECT_FALSE(osSetCurrentDirectory(tooLong.c_str()));
    EXPECT_EQ(Current(), "//" + longDir);  // a refused change leaves the old one
}

TEST_F(PathTest, PermanentReferenceData) {
    osPermFileRef invalid;
    char out[kPathBufferSize];
    // Starts nonzero to show that a failing GetDataSize sets the size to 0.
    unsigned long size = 7;
    EXPECT_FALSE(invalid.GetFullPath(out));
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_FALSE(invalid.GetDataSize(size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_FALSE(invalid.GetData(out));
    EXPECT_EQ(osGetLastError(), -9989);

    char data[kPathBufferSize];
    std::memset(data, 'z', sizeof data);  // no NUL anywhere
    // Five bytes include the terminator, so the path ends at /x/y although the rest of the block
    // is filled with z.
    std::memcpy(data, "/x/y", 5);
    osPermFileRef ref;
    // Reference data has a fixed size of 1024 bytes; one byte less is refused and the reference
    // stays invalid.
    EXPECT_FALSE(ref.SetData(data, 1023));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_FALSE(ref.IsValid());
    EXPECT_FALSE(ref.SetData(nullptr, 1024));
    EXPECT_TRUE(ref.SetData(data, 1024));
    EXPECT_TRUE(ref.GetDataSize(size));
    EXPECT_EQ(size, 1024u);
    EXPECT_TRUE(ref.GetFullPath(out));
    EXPECT_STREQ(out, "/x/y");
    EXPECT_FALSE(ref.GetData(nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);

    std::memset(data, 'z', sizeof data);
    ASSERT_TRUE(ref.SetData(data, sizeof data));
    ASSERT_TRUE(ref.GetFullPath(out));
    EXPECT_EQ(std::strlen(out), 1023u);  // terminated even when the data was not

    osPermFileRef copy(ref);
    EXPECT_TRUE(copy.IsValid());
    // Going through the alias makes this a self-assignment, which records an error but must keep
    // the path.
    osPermFileRef& self = copy;
    copy = self;
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_TRUE(copy.IsValid());
    osPermFileRef other;
    // Copying an invalid reference is no error: the copy is invalid as well and the last error is
    // 0.
    other = invalid;
    EXPECT_FALSE(other.IsValid());
    EXPECT_EQ(osGetLastError(), 0);
    EXPECT_FALSE(ref.SetReference(nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
}

TEST_F(PathTest, ResolvingWhileAnotherThreadChangesTheDirectory) {
    // Readers see either the old or the new directory, never a mix.
    ASSERT_TRUE(osSetCurrentPlatformSpecificPath("/first/"));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The new thread sets up its error state itself before it makes any path call.
        osInitOSError();
        for (int i = 0; i < 2000; ++i)
            osSetCurrentPlatformSpecificPath(i % 2 ? "/first/" : "/second/longer/path/");
        stop = true;
    });
    int bad = 0;
    // Only successful resolutions are judged. The two directories differ in length and text, so a
    // half-copied one would match neither expected string. Mismatches are counted and checked
    // once, after the writer has been joined.
    while (!stop) {
        char path[kPathBufferSize] = "f";
        if (!osFullPath(path)) continue;
        if (std::strcmp(path, "/first/f") != 0 && std::strcmp(path, "/second/longer/path/f") != 0) ++bad;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
}
