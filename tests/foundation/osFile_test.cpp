/*
 * Drives osFile and its free functions against real files below a temporary root. Tests prepare
 * and inspect the disk through fixture helpers such as Write, Read and Exists, so what the object
 * reports is compared with what is really there. An object is first attached to a path, which may
 * create the file but leaves it closed, and must then be opened before data or positions are used.
 * Failures come back as false, usually with a last-error code that has to be read before another
 * call replaces it.
 */
#include "foundation/osFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osDateTime.h"
#include "foundation/osLogHook.h"
#include "foundation/support/TempDir.h"
#include "foundation/support/TestTimeZone.h"

using namespace orvik;

namespace {

class FileTest : public orvik::test::TempDirTest {};

// Shared by the whole process because the log writer is a plain function without a context
// argument, so a test has to clear it before counting entries.
std::vector<std::string> gLogged;
void CaptureLog(int level, char const* text) {
    gLogged.push_back(std::to_string(level) + ":" + text);
}

// Passes the length along, so zero bytes inside a line survive, and replaces a null data pointer,
// from which a std::string must not be built.
std::string Text(CharBuffer const& b) {
    return std::string(b.Data() ? b.Data() : "", b.Length());
}

}  // namespace

TEST_F(FileTest, AttachCreatesParentsAndLeavesTheFileClosed) {
    std::string path = P("x/y/z.txt");
    osFile f;
    ASSERT_TRUE(f.AttachTo(path.c_str(), kFileTypeNone, kCreateTruncate, true));
    EXPECT_TRUE(IsDir("x") && IsDir("x/y"));
    EXPECT_TRUE(Exists("x/y/z.txt"));
    EXPECT_EQ(Read("x/y/z.txt"), "");
    EXPECT_FALSE(f.IsOpen());
    EXPECT_TRUE(f.IsFile());
    EXPECT_STREQ(f.GetFullPath(), path.c_str());
    // Sized for folder and name together, since the same buffer later receives the full path.
    char buf[kInternalPathBufferSize + kFileNameBufferSize];
    ASSERT_TRUE(f.GetPath(buf));
    // The getters that fill a buffer return the internal form, two slashes in front of the
    // absolute path, while GetFullPath() without an argument returns the plain path.
    EXPECT_EQ(std::string(buf), "//" + P("x/y/"));
    ASSERT_TRUE(f.GetFilename(buf));
    EXPECT_STREQ(buf, "z.txt");
    ASSERT_TRUE(f.GetFullPath(buf));
    EXPECT_EQ(std::string(buf), "//" + path);
    EXPECT_EQ(osGetLastError(), 0);

    // Internal form works as well; the two leading extra slashes are dropped.
    osFile g;
    EXPECT_TRUE(g.AttachTo(("//" + path).c_str(), kFileTypeNone, kOpenExisting, true));
    EXPECT_STREQ(g.GetFullPath(), path.c_str());
}

TEST_F(FileTest, OnlyDirectoryKeepAndNoneTypesAttach) {
    for (FileTypeID type : {kFileTypeText, kFileTypePage, kFileTypeFileMaker3, kFileTypePreferences,
                            kFileTypeAlias, kFileTypeOther, static_cast<FileTypeID>(42)}) {
        osFile f;
        // Seeded with a nonzero code so that the 0 below proves the refused attach reset it; a
        // refused type is reported by the return value alone.
        osSetLastError(-1);
        EXPECT_FALSE(f.AttachTo(P("t.txt").c_str(), type, kCreateTruncate, true)) << type;
        EXPECT_EQ(osGetLastError(), 0) << type;
        EXPECT_FALSE(f.IsValid());
    }
    EXPECT_FALSE(Exists("t.txt"));
    osFile f;
    // Unlike a refused type, an unknown mode or a null path does set an error code.
    EXPECT_FALSE(f.AttachTo(P("t.txt").c_str(), kFileTypeNone, static_cast<FileCreationMode>(4), true));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // The cast selects the C-string overload, since AttachTo also accepts an osPermFileRef.
    EXPECT_FALSE(f.AttachTo(static_cast<char const*>(nullptr), kFileTypeNone, kCreateTruncate, true));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // The path constructor and the free functions take a table type as the object's type.
    osFile typed(P("typed.txt").c_str(), kFileTypeText, kOpenOrCreate);
    EXPECT_TRUE(typed.IsValid());
    EXPECT_EQ(typed.GetFileType(), kFileTypeText);
}

TEST_F(FileTest, Directories) {
    osFile d;
    // A directory path must end in a slash. Without it the attach fails before anything is made on
    // disk.
    EXPECT_FALSE(d.AttachTo(P("d").c_str(), kFileTypeDirectory, kOpenOrCreate, true));
    EXPECT_EQ(osGetLastError(), -9977);
    EXPECT_FALSE(Exists("d"));
    ASSERT_TRUE(d.AttachTo(P("d/").c_str(), kFileTypeDirectory, kOpenOrCreate, true));
    EXPECT_TRUE(IsDir("d"));
    // The slash stays part of a directory's name, so callers that build paths from GetFilename
    // must expect it.
    EXPECT_STREQ(d.GetFilename(), "d/");
    EXPECT_TRUE(d.IsDirectory());
    EXPECT_EQ(d.GetFileType(), kFileTypeDirectory);
    EXPECT_STREQ(d.GetFullPath(), P("d/").c_str());
    // Missing parents are created too: p and p/q come into being before r.
    ASSERT_TRUE(d.AttachTo(P("p/q/r/").c_str(), kFileTypeDirectory, kCreateNew, true));
    EXPECT_TRUE(IsDir("p/q/r"));
    EXPECT_FALSE(d.AttachTo(P("missing/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    EXPECT_EQ(osGetLastError(), kErrFileNotFound);
    EXPECT_FALSE(Exists("missing"));

    // Each kind is attached only as itself.
    Write("plain", "x");
    // The trailing slash and directory type do not turn a plain file into a directory, and in the
    // next check a directory is refused when asked for as a file.
    EXPECT_FALSE(d.AttachTo(P("plain/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    EXPECT_FALSE(d.AttachTo(P("d").c_str(), kFileTypeNone, kOpenExisting, true));
    EXPECT_EQ(osGetLastError(), -9987);
    // d held p/q/r/ earlier; a failed attach leaves the object detached and does not fall back to
    // the previous path.
    EXPECT_FALSE(d.IsValid());
}

TEST_F(FileTest, CreationModes) {
    // Crosses the four creation modes with a present and an absent file. kCreateNew on a present
    // file must fail and keep "old", and kOpenExisting on an absent one must not create it.
    struct Case {
        FileCreationMode mode;
        bool exists;
        bool ok;
        int error;
        char const* contentAfter;  // null: absent
    } const cases[] = {
        {kCreateTruncate, true, true, 0, ""},    {kCreateTruncate, false, true, 0, ""},
        {kCreateNew, true, false, -9987, "old"}, {kCreateNew, false, true, 0, ""},
        {kOpenExisting, true, true, 0, "old"},   {kOpenExisting, false, false, kErrFileNotFound, nullptr},
        {kOpenOrCreate, true, true, 0, "old"},   {kOpenOrCreate, false, true, 0, ""},
    };
    int i = 0;
    for (auto const& c : cases) {
        // A folder per case, m0/f to m7/f, keeps the file of one row from counting as existing in
        // the next.
        std::string rel = "m" + std::to_string(i++) + "/f";
        if (c.exists) Write(rel, "old");
        osFile f;
        EXPECT_EQ(f.AttachTo(P(rel).c_str(), kFileTypeNone, c.mode, true), c.ok) << rel;
        // Success resets the code to 0, so an error from the row before cannot show up here.
        EXPECT_EQ(osGetLastError(), c.error) << rel;
        EXPECT_EQ(f.IsValid(), c.ok);
        if (c.contentAfter)
            EXPECT_EQ(Read(rel), c.contentAfter) << rel;
        else
            EXPECT_FALSE(Exists(rel)) << rel;
    }
    // Existing-only creates no parent directories either.
    osFile f;
    EXPECT_FALSE(f.AttachTo(P("nope/deeper/f").c_str(), kFileTypeNone, kOpenExisting, true));
    EXPECT_FALSE(Exists("nope"));
}

TEST_F(FileTest, RelativePathsUseTheLayersCurrentDirectory) {
    // Taken before anything else so that the comparison below can show that the process's own
    // working directory has not moved.
    char cwdBefore[kPathBufferSize];
    ASSERT_NE(getcwd(cwdBefore, sizeof cwdBefore), nullptr);
    osFile f;
    // Without a current directory recorded in the layer there is nothing to resolve a relative
    // path against, and the process's directory is not used instead.
    EXPECT_FALSE(f.AttachTo("rel/f", kFileTypeNone, kOpenOrCreate, true));
    EXPECT_EQ(osGetLastError(), -9989);

    SetCurrent("base/");
    ASSERT_TRUE(f.AttachTo("rel/f", kFileTypeNone, kOpenOrCreate, true));
    EXPECT_STREQ(f.GetFullPath(), P("base/rel/f").c_str());
    EXPECT_TRUE(Exists("base/rel/f"));
    char cwdAfter[kPathBufferSize];
    ASSERT_NE(getcwd(cwdAfter, sizeof cwdAfter), nullptr);
    // SetCurrent and the attach work on the layer's own record, so other code in the process that
    // relies on getcwd is unaffected.
    EXPECT_STREQ(cwdAfter, cwdBefore);

    osPermFileRef dir;
    ASSERT_TRUE(dir.SetReference(P("base/").c_str()));
    osFile named;
    // This overload joins a folder reference with a name, while the one used below for whole takes
    // a reference that already names the file.
    ASSERT_TRUE(named.AttachTo(dir, "n.txt", kFileTypeNone, kOpenOrCreate, true));
    EXPECT_TRUE(Exists("base/n.txt"));
    osPermFileRef invalid;
    // An unset reference gives the same code as a relative path with no current directory.
    EXPECT_FALSE(named.AttachTo(invalid, kFileTypeNone, kOpenOrCreate, true));
    EXPECT_EQ(osGetLastError(), -9989);
    osPermFileRef whole;
    ASSERT_TRUE(whole.SetReference(P("base/n.txt").c_str()));
    // With kOpenExisting, Create makes nothing new and just attaches to the file that is there.
    EXPECT_TRUE(named.Create(whole, kFileTypeNone, kOpenExisting, true));
}

TEST_F(FileTest, PathsThatDoNotFitAreRefusedBeforeAnythingIsCreated) {
    // Build a real path of exactly the longest length the object holds.
    std::string rel;
    // A round adds 201 bytes, 200 letters and a slash, and the loop stops once at most 201 bytes
    // are left. With 403 bytes left, for example, two rounds leave 202 and then 1, so the last
    // name is neither empty nor longer than a file name may be.
    while (fRoot.size() + rel.size() + 201 < static_cast<size_t>(kMaxPathLength))
        rel += std::string(200, 'd') + "/";
    size_t rest = kMaxPathLength - fRoot.size() - rel.size();
    std::string longest = rel + std::string(rest, 'f');
    ASSERT_EQ(P(longest).size(), static_cast<size_t>(kMaxPathLength));
    osFile f;
    ASSERT_TRUE(f.AttachTo(P(longest).c_str(), kFileTypeNone, kOpenOrCreate, true)) << osGetLastError();
    EXPECT_STREQ(f.GetFullPath(), P(longest).c_str());

    // One byte more than the limit. The last name has at most 202 letters, so the total length is
    // what gets refused, not the name.
    std::string tooLong = longest + "g";
    EXPECT_FALSE(f.AttachTo(P(tooLong).c_str(), kFileTypeNone, kOpenOrCreate, true));
    EXPECT_EQ(osGetLastError(), -9977);
    EXPECT_FALSE(Exists(tooLong));

    // Here the total is short but the name has 256 bytes, one more than the 255 that Rename
    // accepts below, which gives a different code from a path that is too long.
    std::string longName = "n/" + std::string(256, 'x');
    EXPECT_FALSE(f.AttachTo(P(longName).c_str(), kFileTypeNone, kOpenOrCreate, true));
    EXPECT_EQ(osGetLastError(), -9976);
    // The name is checked before parents are created, otherwise an empty folder n would be left
    // behind.
    EXPECT_FALSE(Exists("n"));

    // The relative name would fit by itself. Joined with the current directory it is one byte over
    // the limit, so the length has to be checked after joining.
    SetCurrent(rel);
    EXPECT_FALSE(f.AttachTo(std::string(rest + 1, 'f').c_str(), kFileTypeNone, kOpenOrCreate, true));
    EXPECT_EQ(osGetLastError(), -9977);
}

TEST_F(FileTest, SymbolicLinksResolveAgainstTheirOwnFolder) {
    MakeDir("a");
    MakeDir("b");
    Write("a/target.txt", "in a");
    Link("target.txt", "a/l");
    // Points at a name that does not exist yet, to see where creation through the link puts the
    // file.
    Link("missing.txt", "a/dangling");
    MakeDir("a/realdir");
    Link("realdir", "a/dl");
    SetCurrent("b/");  // the link's target is not looked for here

    osFile f;
    ASSERT_TRUE(f.AttachTo(P("a/l").c_str(), kFileTypeNone, kOpenExisting, true));
    EXPECT_STREQ(f.GetFullPath(), P("a/l").c_str());  // the object keeps the link's path
    // Attaching looks through the link, so a link whose target is missing counts as a missing file
    // although the link itself is there.
    EXPECT_FALSE(f.AttachTo(P("a/dangling").c_str(), kFileTypeNone, kOpenExisting, true));
    EXPECT_EQ(osGetLastError(), kErrFileNotFound);
    // Creating through the dangling link makes its target in a, the link's folder, and not in the
    // current directory b.
    ASSERT_TRUE(f.AttachTo(P("a/dangling").c_str(), kFileTypeNone, kOpenOrCreate, true));
    EXPECT_TRUE(Exists("a/missing.txt"));
    EXPECT_FALSE(Exists("b/missing.txt"));
    // A link to a directory is accepted as a directory when the path ends in a slash.
    ASSERT_TRUE(f.AttachTo(P("a/dl/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    EXPECT_TRUE(f.IsDirectory());
    ASSERT_TRUE(f.AttachTo(P("a/l").c_str(), kFileTypeNone, kOpenExisting, false));
}

TEST_F(FileTest, OpenReadWriteAndAccessStates) {
    osFile f;
    EXPECT_FALSE(f.Open(kReadOnly));
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(osGetLastError(), -9989);
    // An unattached object answers false to IsOpen and true to IsClosed, so being closed does not
    // mean that Open would work.
    EXPECT_TRUE(f.IsClosed());

    ASSERT_TRUE(f.AttachTo(P("rw").c_str(), kFileTypeNone, kCreateTruncate, true));
    // The mode is checked even though the file is attached, and the refused call leaves the file
    // closed, as the read below shows.
    EXPECT_FALSE(f.Open(static_cast<FileAccessMode>(3)));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    char byte;
    unsigned long n = 99;
    EXPECT_FALSE(f.ReadFrom(&byte, 1, &n));
    EXPECT_EQ(osGetLastError(), -9988);  // closed

    ASSERT_TRUE(f.Open(kWriteOnly));
    EXPECT_TRUE(f.IsOpen());
    // A read the access mode forbids gives the same code as a read on a closed file, so -9988
    // alone does not tell the two apart.
    EXPECT_FALSE(f.ReadFrom(&byte, 1, &n));
    EXPECT_EQ(osGetLastError(), -9988);
    EXPECT_TRUE(f.WriteString("hello world", &n));
    // Counts the 11 characters without the terminating zero, which is not written.
    EXPECT_EQ(n, 11u);
    EXPECT_FALSE(f.WriteString(nullptr, &n));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_TRUE(f.Flush());
    EXPECT_TRUE(f.Close());
    EXPECT_FALSE(f.Flush());
    EXPECT_EQ(osGetLastError(), -9972);

    ASSERT_TRUE(f.Open(kReadOnly));
    EXPECT_FALSE(f.WriteTo("x", 1, &n));
    EXPECT_EQ(osGetLastError(), -9988);
    char buf[64];
    // A short read is a success: 64 bytes are asked for and 11 arrive. Failure with -9968 comes
    // when nothing at all is left, so a reading loop must use n before asking for more.
    ASSERT_TRUE(f.ReadFrom(buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "hello world");
    EXPECT_FALSE(f.ReadFrom(buf, sizeof buf, &n));  // at the end
    EXPECT_EQ(osGetLastError(), -9968);
    EXPECT_EQ(n, 0u);

    ASSERT_TRUE(f.Open(kReadWrite));  // reopening closes the old descriptor first
    // Opening for writing did not truncate: the six bytes of "hello " stay and "there" replaces
    // the five bytes of "world".
    ASSERT_TRUE(f.SetFilePointer(6, kFromStart));
    ASSERT_TRUE(f.WriteString("there", &n));
    f.Close();
    EXPECT_EQ(Read("rw"), "hello there");

    osFile dir;
    ASSERT_TRUE(dir.AttachTo(P("dir/").c_str(), kFileTypeDirectory, kOpenOrCreate, true));
    // A directory can be attached but not opened, and this too reports -9988.
    EXPECT_FALSE(dir.Open(kReadOnly));
    EXPECT_EQ(osGetLastError(), -9988);

    // Attaching holds no open descriptor, so a file removed afterwards is noticed when Open runs.
    ASSERT_TRUE(f.AttachTo(P("gone").c_str(), kFileTypeNone, kCreateTruncate, true));
    ::unlink(P("gone").c_str());
    EXPECT_FALSE(f.Open(kReadOnly));
    EXPECT_EQ(osGetLastError(), kErrFileNotFound);
}

TEST_F(FileTest, PositionsAndLength) {
    Write("pos", "0123456789");
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("pos").c_str(), kFileTypeNone, kOpenExisting, true));
    long v = 0;
    // Moving the position needs an open file, unlike GetSize below.
    EXPECT_FALSE(f.SetFilePointer(0, kFromStart));
    EXPECT_EQ(osGetLastError(), -9988);
    unsigned long size = 0;
    EXPECT_TRUE(f.GetSize(size));  // opens for its own use
    EXPECT_EQ(size, 10u);
    // GetSize puts the file back into the state it found, here closed.
    EXPECT_TRUE(f.IsClosed());

    ASSERT_TRUE(f.Open(kReadWrite));
    EXPECT_TRUE(f.AtBeginning());
    // The rows run in order on one position: 4, then 4 + 2 = 6, then 6 - 3 = 3. With kFromEnd,
    // setting counts backwards, so 1 lands on 10 - 1 = 9, but reading gives the signed distance 9
    // - 10 = -1. Passing a value read with kFromEnd back to SetFilePointer therefore needs its
    // sign turned.
    struct Move {
        long offset;
        FilePointerMode mode;
        long fromStart, fromEnd;
    } const moves[] = {
        {4, kFromStart, 4, -6}, {2, kFromCurrent, 6, -4}, {-3, kFromCurrent, 3, -7},
        {1, kFromEnd, 9, -1},   {0, kFromEnd, 10, 0},     {0, kFromStart, 0, -10},
    };
    for (auto const& m : moves) {
        ASSERT_TRUE(f.SetFilePointer(m.offset, m.mode)) << m.offset << "/" << m.mode;
        ASSERT_TRUE(f.GetFilePointer(v, kFromStart));
        EXPECT_EQ(v, m.fromStart);
        ASSERT_TRUE(f.GetFilePointer(v, kFromEnd));
        EXPECT_EQ(v, m.fromEnd);
    }
    EXPECT_FALSE(f.SetFilePointer(0, static_cast<FilePointerMode>(3)));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // kFromCurrent is valid for setting a position but not for reading one.
    EXPECT_FALSE(f.GetFilePointer(v, kFromCurrent));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // A place before the start is a file error, not a parameter error, because the offset is legal
    // in itself.
    EXPECT_FALSE(f.SetFilePointer(-1, kFromStart));
    EXPECT_EQ(osGetLastError(), kErrFile);

    // Position 3 is the base for what follows: the end lies 10 - 3 = 7 bytes ahead, and the cuts
    // below rely on it too.
    ASSERT_TRUE(f.SetFilePointer(3, kFromStart));
    ASSERT_TRUE(f.GetEOF(v, kFromStart));
    EXPECT_EQ(v, 10);
    ASSERT_TRUE(f.GetEOF(v, kFromCurrent));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(f.GetEOF(v, kFromEnd));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    ASSERT_TRUE(f.GetFilePointer(v, kFromStart));
    EXPECT_EQ(v, 3);  // GetEOF leaves the position

    // The size changes from row to row while the position stays at 3: cut to 8, then to 3 + 2 = 5,
    // then to 5 - 1 = 4. The last row shows that a length past the end makes the file grow.
    struct Cut {
        long length;
        FilePointerMode mode;
        long size;
    } const cuts[] = {{8, kFromStart, 8}, {2, kFromCurrent, 5}, {1, kFromEnd, 4}, {20, kFromStart, 20}};
    for (auto const& c : cuts) {
        long length = c.length;
        ASSERT_TRUE(f.SetEOF(length, c.mode)) << c.length << "/" << c.mode;
        ASSERT_TRUE(f.GetEOF(v, kFromStart));
        EXPECT_EQ(v, c.size);
    }
    EXPECT_TRUE(f.GotoEnd());
    EXPECT_TRUE(f.AtEnd());
    EXPECT_TRUE(f.GotoBeginning());
    EXPECT_TRUE(f.AtBeginning());
    f.Close();

    // A file open for reading is not quietly reopened for writing, so both SetEOF and Clear are
    // refused until it is closed.
    ASSERT_TRUE(f.Open(kReadOnly));
    long length = 2;
    EXPECT_FALSE(f.SetEOF(length, kFromStart));
    EXPECT_EQ(osGetLastError(), -9988);
    EXPECT_FALSE(f.Clear());
    EXPECT_EQ(osGetLastError(), -9988);
    f.Close();
    EXPECT_TRUE(f.Clear());  // a closed file is opened for it
    EXPECT_EQ(Read("pos"), "");

    osFile dir;
    ASSERT_TRUE(dir.AttachTo(P("dir/").c_str(), kFileTypeDirectory, kOpenOrCreate, true));
    // An attached directory gives -9988, while the unattached object below gives -9989.
    EXPECT_FALSE(dir.GetSize(size));
    EXPECT_EQ(osGetLastError(), -9988);
    osFile none;
    EXPECT_FALSE(none.GetEOF(v, kFromStart));
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_FALSE(none.Clear());
    EXPECT_EQ(osGetLastError(), -9989);
}

TEST_F(FileTest, SetEOFWithALengthPastTheOffsetRangeIsRefusedWithoutOverflow) {
    Write("huge", "0123456789");
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("huge").c_str(), kFileTypeNone, kOpenExisting, true));
    ASSERT_TRUE(f.Open(kReadWrite));
    // Makes the first case overflow: 4 + LONG_MAX does not fit in a long.
    ASSERT_TRUE(f.SetFilePointer(4, kFromStart));
    // With kFromEnd the length is subtracted from the size of 10, so a large negative one
    // overflows as well: 10 + LONG_MAX is out of range, and LONG_MIN cannot even be negated.
    struct Case {
        long length;
        FilePointerMode mode;
    } const cases[] = {{LONG_MAX, kFromCurrent}, {LONG_MIN, kFromEnd}, {-LONG_MAX, kFromEnd}};
    for (auto const& c : cases) {
        long length = c.length;
        EXPECT_FALSE(f.SetEOF(length, c.mode)) << c.length << "/" << c.mode;
        EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    }
    long v = 0;
    ASSERT_TRUE(f.GetEOF(v, kFromStart));
    EXPECT_EQ(v, 10);  // nothing was cut
}

TEST_F(FileTest, ReadsLinesWithEveryLineEndAcrossReadBoundaries) {
    std::string at510(510, 'a');  // "\r\n" straddles the first 511-byte read
    std::string at511(511, 'b');  // the line end starts the second read
    // Longer than two reads of 511 bytes, which cover 1022, so the line has to be put together
    // from three.
    std::string longLine(1500, 'c');
    // A line end closes a line and does not open another: "a\nb" and "a\nb\n" both hold two lines,
    // "\n\n" holds two empty ones and an empty file none. The separator is matched exactly as
    // given, so "\r" stays in the text when "\n" is asked for, and a separator such as "--" works
    // too. The last case has a zero byte, which must not end the line.
    struct Case {
        std::string content;
        char const* eol;
        std::vector<std::string> lines;
    } const cases[] = {
        {"a\nb", "\n", {"a", "b"}},
        {"a\nb\n", "\n", {"a", "b"}},
        {"", "\n", {}},
        {"\n\n", "\n", {"", ""}},
        {"a\r\nb\r\n", "\r\n", {"a", "b"}},
        {"a\rb", "\r", {"a", "b"}},
        {"a\r\nb", "\n", {"a\r", "b"}},
        {at510 + "\r\nrest", "\r\n", {at510, "rest"}},
        {at511 + "\r\nrest\r\n", "\r\n", {at511, "rest"}},
        {longLine + "\n" + longLine, "\n", {longLine, longLine}},
        {"one--two--", "--", {"one", "two"}},
        {std::string("x\0y\nz", 5), "\n", {std::string("x\0y", 3), "z"}},
    };
    int i = 0;
    for (auto const& c : cases) {
        std::string rel = "lines" + std::to_string(i++);
        Write(rel, c.content);
        osFile f;
        ASSERT_TRUE(f.AttachTo(P(rel).c_str(), kFileTypeNone, kOpenExisting, true));
        ASSERT_TRUE(f.Open(kReadOnly));
        std::vector<std::string> got;
        for (;;) {
            // Created anew for each line because ReadLine appends to what the buffer holds.
            CharBuffer line;
            unsigned long length = 0;
            if (!f.ReadLine(&line, &length, c.eol, 0)) break;
            EXPECT_EQ(length, static_cast<unsigned long>(line.Length()));
            got.push_back(Text(line));
            // Stops the test if ReadLine keeps succeeding without moving on; the longest list
            // expected has two lines.
            ASSERT_LT(got.size(), 10u);
        }
        EXPECT_EQ(got, c.lines) << rel;
        // Shows that the loop ended at the end of the file and not through some other failure.
        EXPECT_EQ(osGetLastError(), -9968);
        unsigned long count = 99;
        // Starts the count away from the beginning to show that the whole file is counted, not
        // just the rest. In the empty file, position 1 is past the end and is still restored.
        ASSERT_TRUE(f.SetFilePointer(1, kFromStart));
        ASSERT_TRUE(f.GetLineCount(&count, c.eol));
        EXPECT_EQ(count, c.lines.size()) << rel;
        long pos = 0;
        ASSERT_TRUE(f.GetFilePointer(pos, kFromStart));
        EXPECT_EQ(pos, 1);  // restored
    }
}

TEST_F(FileTest, ReadLineByNumberAndIntoAFilledBuffer) {
    Write("n", "first\nsecond\nthird");
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("n").c_str(), kFileTypeNone, kOpenExisting, true));
    ASSERT_TRUE(f.Open(kReadOnly));
    CharBuffer line("pre:", -1);
    unsigned long length = 0;
    // A number above 0 picks a line counted from 1 at the start of the file, while 0 takes the
    // next line from the current position.
    ASSERT_TRUE(f.ReadLine(&line, &length, "\n", 2));
    EXPECT_EQ(Text(line), "pre:second");  // appended to what the buffer held
    // The length is that of the line alone, 6, and not the 10 bytes now in the buffer.
    EXPECT_EQ(length, 6u);
    CharBuffer next;
    ASSERT_TRUE(f.ReadLine(&next, &length, "\n", 0));
    EXPECT_EQ(Text(next), "third");
    CharBuffer first;
    ASSERT_TRUE(f.ReadLine(&first, &length, "\n", 1));
    EXPECT_EQ(Text(first), "first");

    // Here 0 is no shorthand for the next line as in ReadLine, and a number beyond the three lines
    // fails as well.
    EXPECT_FALSE(f.AdvanceToLine(0, "\n"));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_FALSE(f.AdvanceToLine(5, "\n"));
    EXPECT_FALSE(f.ReadLine(nullptr, &length, "\n", 0));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // An empty separator could match at any position without moving forward, so it is refused as a
    // parameter.
    EXPECT_FALSE(f.ReadLine(&first, &length, "", 0));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_FALSE(f.GetLineCount(nullptr, "\n"));
    f.Close();
    // Counting does not reopen the file with another mode, so write-only access makes it fail.
    ASSERT_TRUE(f.Open(kWriteOnly));
    unsigned long count = 5;
    EXPECT_FALSE(f.GetLineCount(&count, "\n"));  // cannot read: no count
    EXPECT_EQ(osGetLastError(), -9988);
}

// Line reading decided the end by the file's size, which is 0 on a device that never runs dry, so
// counting the lines of /dev/zero never ended.
TEST_F(FileTest, LineCountOfACharacterDeviceIsRefusedInsteadOfNeverEnding) {
    osFile f;
    ASSERT_TRUE(f.AttachTo("/dev/zero", kFileTypeNone, kOpenExisting, true));
    ASSERT_TRUE(f.Open(kReadOnly));
    CharBuffer line;
    // Seeded with 7, like count below, to show that the outputs are set to 0 on failure and do not
    // keep an old value.
    unsigned long length = 7;
    // Attaching and opening the device work; the refusal comes from the functions that read lines.
    ASSERT_FALSE(f.ReadLine(&line, &length, "\n", 0));
    EXPECT_EQ(osGetLastError(), -9988);
    EXPECT_EQ(length, 0u);
    unsigned long count = 7;
    ASSERT_FALSE(f.GetLineCount(&count, "\n"));
    EXPECT_EQ(osGetLastError(), -9988);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(f.AdvanceToLine(3, "\n"));

    // A regular file is counted as it was when the count began.
    Write("grow", "a\nb\n");
    osFile g;
    ASSERT_TRUE(g.AttachTo(P("grow").c_str(), kFileTypeNone, kOpenExisting, true));
    ASSERT_TRUE(g.Open(kReadOnly));
    ASSERT_TRUE(g.GetLineCount(&count, "\n"));
    EXPECT_EQ(count, 2u);
}

TEST_F(FileTest, ModificationTimeIsGMTWhateverTheZone) {
    Write("t", "x");
    tm when{};
    // Struct tm counts years from 1900 and months from 0, so 105 and 2 mean March 2005, and timegm
    // reads the fields as UTC whatever zone is set.
    when.tm_year = 105;
    when.tm_mon = 2;
    when.tm_mday = 1;
    when.tm_hour = 10;
    timeval times[2] = {{timegm(&when), 0}, {timegm(&when), 0}};
    ASSERT_EQ(::utimes(P("t").c_str(), times), 0);
    for (char const* zone : {orvik::test::kZoneUTC, orvik::test::kZonePlusTwo, orvik::test::kZoneEastern}) {
        orvik::test::ScopedTimeZone z(zone);
        osFile f;
        ASSERT_TRUE(f.AttachTo(P("t").c_str(), kFileTypeNone, kOpenExisting, true));
        osDateTime mod;
        ASSERT_TRUE(f.GetModTime(mod));
        EXPECT_EQ(mod, osDateTime(2005, 3, 1, 10, 0, 0)) << zone;
        // A conversion to local time would show here: in a zone two hours ahead the hour would be
        // 12.
        EXPECT_EQ(mod.GetHour(), 10) << zone;
        // Changing the time and asking for the creation time report false even on an attached,
        // existing file.
        EXPECT_FALSE(f.SetModTime(mod));
        EXPECT_FALSE(f.GetCreationTime(mod));
    }
    osFile none;
    osDateTime t;
    EXPECT_FALSE(none.GetModTime(t));
    EXPECT_EQ(osGetLastError(), -9989);
}

TEST_F(FileTest, CopyMakesAHardLink) {
    Write("a", "one");
    Write("b", "other");
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("a").c_str(), kFileTypeNone, kOpenExisting, true));
    // Without the replace flag an existing destination is left as it is.
    EXPECT_FALSE(f.Copy(P("b").c_str(), false));
    EXPECT_EQ(osGetLastError(), 0);  // a failed link sets no error
    EXPECT_EQ(Read("b"), "other");
    ASSERT_TRUE(f.Copy(P("b").c_str(), true));
    EXPECT_EQ(Read("b"), "one");
    osFile b;
    ASSERT_TRUE(b.AttachTo(P("b").c_str(), kFileTypeNone, kOpenExisting, true));
    // The write goes through the second name without truncating; as both names lead to the same
    // file, the change must appear under a.
    ASSERT_TRUE(b.Open(kWriteOnly));
    unsigned long n;
    ASSERT_TRUE(b.WriteString("ONE", &n));
    b.Close();
    EXPECT_EQ(Read("a"), "ONE");  // one file under two names

    // Replacing the file's own name must not remove it.
    EXPECT_FALSE(f.Copy(P("a").c_str(), true));
    EXPECT_EQ(Read("a"), "ONE");
    EXPECT_FALSE(f.Copy(nullptr, true));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // The slash and 1023 letters make 1024 bytes, refused for length before a link is tried.
    EXPECT_FALSE(f.Copy(("/" + std::string(1023, 'x')).c_str(), true));
    EXPECT_EQ(osGetLastError(), -9977);
    // A relative destination is resolved against the layer's current directory, here the temporary
    // root.
    SetCurrent("");
    EXPECT_TRUE(f.Copy("relative-link", false));
    EXPECT_EQ(Read("relative-link"), "ONE");
    osFile none;
    EXPECT_FALSE(none.Copy(P("c").c_str(), false));
    EXPECT_EQ(osGetLastError(), -9989);
}

// Replacing used to unlink the destination before linking, so a link that then failed lost it.
TEST_F(FileTest, CopyReplacingKeepsTheDestinationWhenTheLinkFails) {
    Write("a", "one");
    Write("b", "other");
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("a").c_str(), kFileTypeNone, kOpenExisting, true));
    ASSERT_EQ(::unlink(P("a").c_str()), 0);  // the source goes away behind the object's back
    EXPECT_FALSE(f.Copy(P("b").c_str(), true));
    EXPECT_EQ(Read("b"), "other");
    // Move with the replace flag has to give the same guarantee as Copy.
    EXPECT_FALSE(f.Move(fRoot.c_str(), "b", true));
    EXPECT_EQ(Read("b"), "other");

    // A successful replace leaves no temporary name behind, and a directory is not replaced.
    Write("a", "new");
    // f works by path, so the file just written under the old name serves as the source without
    // attaching again.
    MakeDir("d");
    ASSERT_TRUE(f.Copy(P("b").c_str(), true));
    EXPECT_EQ(Read("b"), "new");
    EXPECT_FALSE(f.Copy(P("d").c_str(), true));
    EXPECT_TRUE(IsDir("d"));
    // Lists the real folder, because a leftover temporary name would not show up in checks by
    // known names.
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(fRoot)) names.push_back(e.path().filename());
    // The directory iterator promises no order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(FileTest, DeleteFilesAndDirectories) {
    gLogged.clear();
    osSetLogWriter(CaptureLog);
    Write("full/inside", "x");
    Write("file", "x");
    MakeDir("empty");

    osFile f;
    ASSERT_TRUE(f.AttachTo(P("file").c_str(), kFileTypeNone, kOpenExisting, true));
    ASSERT_TRUE(f.Open(kReadOnly));
    // An open file can be deleted directly. Success also detaches the object, so its path is empty
    // and a second Delete gives -9989.
    EXPECT_TRUE(f.Delete());
    EXPECT_FALSE(Exists("file"));
    EXPECT_FALSE(f.IsValid());
    EXPECT_STREQ(f.GetFullPath(), "");
    EXPECT_FALSE(f.Delete());
    EXPECT_EQ(osGetLastError(), -9989);

    ASSERT_TRUE(f.AttachTo(P("empty/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    EXPECT_TRUE(f.Delete());
    EXPECT_FALSE(Exists("empty"));
    // Both successful deletions must have logged nothing, which also makes the count of one below
    // exact.
    EXPECT_TRUE(gLogged.empty());

    ASSERT_TRUE(f.AttachTo(P("full/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    // Delete does not empty a directory first. On failure the object stays attached, so the caller
    // can clear the folder and try again.
    EXPECT_FALSE(f.Delete());
    EXPECT_EQ(osGetLastError(), kErrFile);
    EXPECT_TRUE(f.IsValid());
    ASSERT_EQ(gLogged.size(), 1u);
    // The leading 1 is the level added by CaptureLog, 39 is the Linux errno for a directory that
    // is not empty, and the path appears without its trailing slash.
    EXPECT_EQ(gLogged[0], "1:FAILED remove: " + P("full") + " 39 Directory not empty\n");
    // Takes the capture out again, so later tests in the same process do not write into gLogged.
    osSetLogWriter(nullptr);
}

TEST_F(FileTest, RenameKeepsTheOldNameOnFailure) {
    Write("old.txt", "x");
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("old.txt").c_str(), kFileTypeNone, kOpenExisting, true));
    // Rename takes a bare name: one with a slash, or "..", could lead out of the file's folder, so
    // it is refused with the same code as an empty or too long one.
    struct Bad {
        std::string name;
        int error;
    } const bad[] = {{std::string(300, 'n'), -9976},
                     {std::string(256, 'n'), -9976},
                     {"../up", -9976},
                     {"sub/x", -9976},
                     {"..", -9976},
                     {"", -9976}};
    for (auto const& c : bad) {
        EXPECT_FALSE(f.Rename(c.name.c_str())) << c.name;
        EXPECT_EQ(osGetLastError(), c.error) << c.name;
        // The stored name must change after the rename on disk has worked, or the object would
        // point at a file that does not exist.
        EXPECT_STREQ(f.GetFilename(), "old.txt");
    }
    EXPECT_FALSE(f.Rename(nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    ASSERT_TRUE(f.Rename("new.txt"));
    EXPECT_STREQ(f.GetFilename(), "new.txt");
    EXPECT_STREQ(f.GetFullPath(), P("new.txt").c_str());
    EXPECT_TRUE(Exists("new.txt"));
    EXPECT_FALSE(Exists("old.txt"));
    // Exactly 255 bytes is still accepted, the other side of the 256-byte case above.
    EXPECT_TRUE(f.Rename(std::string(255, 'm').c_str()));

    MakeDir("dir");
    osFile d;
    ASSERT_TRUE(d.AttachTo(P("dir/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    // The new name is given without a slash, and the object adds it to keep the directory form.
    ASSERT_TRUE(d.Rename("renamed"));
    EXPECT_STREQ(d.GetFilename(), "renamed/");
    EXPECT_STREQ(d.GetFullPath(), P("renamed/").c_str());
    EXPECT_TRUE(IsDir("renamed"));

    Write("vanishing", "x");
    ASSERT_TRUE(f.AttachTo(P("vanishing").c_str(), kFileTypeNone, kOpenExisting, true));
    ::unlink(P("vanishing").c_str());
    // The name is fine but the source is gone, so the error is that of a missing file and the
    // object keeps its old name.
    EXPECT_FALSE(f.Rename("other"));
    EXPECT_EQ(osGetLastError(), kErrFileNotFound);
    EXPECT_STREQ(f.GetFilename(), "vanishing");
}

TEST_F(FileTest, MoveLinksDeletesAndReattaches) {
    Write("src/m.txt", "moved");
    MakeDir("dst");
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("src/m.txt").c_str(), kFileTypeNone, kOpenExisting, true));
    // Folder and new name are passed separately, so a move can rename as well. Afterwards the same
    // object stands for the new path.
    ASSERT_TRUE(f.Move(P("dst/").c_str(), "n.txt", false));
    EXPECT_STREQ(f.GetFullPath(), P("dst/n.txt").c_str());
    EXPECT_EQ(Read("dst/n.txt"), "moved");
    EXPECT_FALSE(Exists("src/m.txt"));

    // Onto itself: nothing may be lost.
    EXPECT_FALSE(f.Move(P("dst/").c_str(), "n.txt", true));
    EXPECT_EQ(Read("dst/n.txt"), "moved");

    EXPECT_FALSE(f.Move(nullptr, "x", false));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // Folder and name are checked separately: 1024 bytes of folder give -9977, and a 256-byte name
    // gives -9976.
    EXPECT_FALSE(f.Move(("/" + std::string(1023, 'd')).c_str(), "x", false));
    EXPECT_EQ(osGetLastError(), -9977);
    EXPECT_FALSE(f.Move(P("dst/").c_str(), std::string(256, 'n').c_str(), false));
    EXPECT_EQ(osGetLastError(), -9976);

    MakeDir("dirsrc");
    osFile d;
    ASSERT_TRUE(d.AttachTo(P("dirsrc/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    // A move made by hard link cannot carry a directory, so this fails and the folder stays where
    // it was.
    EXPECT_FALSE(d.Move(P("dst/").c_str(), "dirsrc", false));
    EXPECT_TRUE(IsDir("dirsrc"));

    // The free function needs no object from the caller and accepts a table type that AttachTo
    // would refuse.
    ASSERT_TRUE(osMoveFile(P("dst/n.txt").c_str(), kFileTypeText, P("src/").c_str(), "back.txt", false));
    EXPECT_EQ(Read("src/back.txt"), "moved");
}

TEST_F(FileTest, ExistsCopiesAndReferences) {
    Write("e", "x");
    osFile f;
    EXPECT_FALSE(f.Exists());
    EXPECT_EQ(osGetLastError(), -9989);
    ASSERT_TRUE(f.AttachTo(P("e").c_str(), kFileTypeNone, kOpenExisting, true));
    EXPECT_TRUE(f.Exists());
    EXPECT_TRUE(f.UpdateFullPath());
    EXPECT_STREQ(f.GetFullPath(), P("e").c_str());

    // The reference has to be created before GetPermFileRef can hand it out. It is used here
    // before f.Close(), which drops it.
    ASSERT_TRUE(f.CreatePermFileRef());
    osPermFileRef* ref = nullptr;
    ASSERT_TRUE(f.GetPermFileRef(ref));
    char path[kPathBufferSize];
    ASSERT_TRUE(ref->GetFullPath(path));
    EXPECT_STREQ(path, P("e").c_str());

    osFile copy(f);
    EXPECT_TRUE(copy.IsValid());
    // The copy takes over the fact that a reference exists, not just the path.
    EXPECT_TRUE(copy.HasPermFileRef());
    EXPECT_STREQ(copy.GetFullPath(), f.GetFullPath());
    ASSERT_TRUE(f.Open(kReadOnly));
    osFile refused;
    EXPECT_FALSE(refused.Copy(f));  // an open source is not copied
    EXPECT_FALSE(refused.IsValid());
    // A second name for copy, so that the assignment meets its own object; this is reported as a
    // bad parameter.
    osFile& self = copy;
    copy = self;
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    f.Close();
    EXPECT_FALSE(f.HasPermFileRef());  // closing drops it
    osFile target;
    // A file that is not an alias resolves to itself.
    EXPECT_TRUE(f.ResolveAlias(target));
    EXPECT_STREQ(target.GetFullPath(), P("e").c_str());
    osFile unattached;
    // Copying an unattached object succeeds and detaches the target, so true does not mean that
    // the target can be used.
    EXPECT_TRUE(target.Copy(unattached));
    EXPECT_FALSE(target.IsValid());

    ::unlink(P("e").c_str());
    // Exists changes state: once it finds the file missing, the object is no longer valid and must
    // be attached again.
    EXPECT_FALSE(f.Exists());
    EXPECT_FALSE(f.IsValid());
}

TEST_F(FileTest, KindsNamesAndNoOps) {
    Write(".hidden", "x");
    osFile f;
    EXPECT_FALSE(f.IsFile());
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_STREQ(f.GetFilename(), "");
    EXPECT_EQ(osGetLastError(), -9989);
    // Too small for a real path, which does no harm because GetPath fails on the unattached
    // object.
    char buf[8];
    EXPECT_FALSE(f.GetPath(buf));
    EXPECT_EQ(osGetLastError(), -9989);
    EXPECT_FALSE(f.Launch(nullptr));
    ASSERT_TRUE(f.AttachTo(P(".hidden").c_str(), kFileTypeNone, kOpenExisting, true));
    // The leading dot in the name makes the file invisible, and MakeInvisible(false) below reports
    // false.
    EXPECT_TRUE(f.IsInvisible());
    EXPECT_FALSE(f.IsAlias());
    EXPECT_FALSE(f.MakeInvisible(false));
    EXPECT_FALSE(f.IsLocked());
    EXPECT_FALSE(f.Lock());
    // Launch returns true for an attached file but false for the unattached object above.
    EXPECT_TRUE(f.Launch(nullptr));
    EXPECT_FALSE(f.SetFileType(kFileTypeText, false));
    EXPECT_FALSE(f.GetPath(nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    ASSERT_TRUE(f.Open(kReadOnly));
    // Lock fails in both states, but with the file open it also sets -9973.
    EXPECT_FALSE(f.Lock());
    EXPECT_EQ(osGetLastError(), -9973);

    // The destructor leaves the caller's last error alone.
    osSetLastError(-9990);
    { osFile temporary(P(".hidden").c_str(), kFileTypeNone, kOpenExisting); }
    EXPECT_EQ(osGetLastError(), 0);  // the constructor's attach cleared it
    {
        osFile temporary;
        // Set after construction, so the destructor at the end of the block is the one step that
        // could still change it.
        osSetLastError(-9990);
    }
    EXPECT_EQ(osGetLastError(), -9990);
}

TEST_F(FileTest, SwitchToDirectoryChangesOnlyTheLayersRecord) {
    Write("sw/f", "x");
    char cwd[kPathBufferSize];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    osFile f;
    ASSERT_TRUE(f.AttachTo(P("sw/f").c_str(), kFileTypeNone, kOpenExisting, true));
    // For a file the folder that holds it becomes current; for a directory, further down, the
    // directory itself does. Both give the same path here.
    ASSERT_TRUE(f.SwitchToDirectory());
    char current[kInternalPathBufferSize];
    ASSERT_TRUE(osGetCurrentDirectory(current));
    EXPECT_EQ(std::string(current), "//" + P("sw/"));
    osFile d;
    ASSERT_TRUE(d.AttachTo(P("sw/").c_str(), kFileTypeDirectory, kOpenExisting, true));
    ASSERT_TRUE(d.SwitchToDirectory());
    ASSERT_TRUE(osGetCurrentDirectory(current));
    EXPECT_EQ(std::string(current), "//" + P("sw/"));
    char after[kPathBufferSize];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, cwd);
}

TEST_F(FileTest, FreeFunctions) {
    Write("free.txt", "x");
    MakeDir("fd");
    EXPECT_TRUE(osFileExists(P("free.txt").c_str(), kFileTypeText));
    EXPECT_FALSE(osFileExists(P("fd").c_str(), kFileTypeNone));
    // Directories are reported as missing even with the directory type and the trailing slash, so
    // this function cannot be used to test for a folder.
    EXPECT_FALSE(osFileExists(P("fd/").c_str(), kFileTypeDirectory));
    EXPECT_FALSE(osFileExists(P("nothing").c_str(), kFileTypeText));
    EXPECT_EQ(osGetLastError(), kErrFileNotFound);
    EXPECT_FALSE(osFileExists(nullptr, kFileTypeText));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);

    osFile f;
    EXPECT_FALSE(osCreateFile(P("c.txt").c_str(), kFileTypeText, f, static_cast<FileCreationMode>(4)));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // The missing folder made is created along the way, as with AttachTo.
    ASSERT_TRUE(osCreateFile(P("made/c.txt").c_str(), kFileTypeText, f, kCreateNew));
    EXPECT_TRUE(Exists("made/c.txt"));
    EXPECT_EQ(f.GetFileType(), kFileTypeText);
    EXPECT_TRUE(osRenameFile(P("made/c.txt").c_str(), kFileTypeText, "d.txt"));
    EXPECT_TRUE(Exists("made/d.txt"));
    EXPECT_FALSE(osRenameFile(P("made/d.txt").c_str(), kFileTypeText, nullptr));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    // Works on the name given by osRenameFile, so the three free functions run one after another
    // on the same file.
    EXPECT_TRUE(osDeleteFile(P("made/d.txt").c_str(), kFileTypeText));
    EXPECT_FALSE(Exists("made/d.txt"));
    EXPECT_FALSE(osDeleteFile(nullptr, kFileTypeText));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
    EXPECT_FALSE(osMoveFile(P("free.txt").c_str(), kFileTypeText, nullptr, "x", false));
    EXPECT_EQ(osGetLastError(), kErrInvalidParam);
}

TEST(osFileType, TableAndExtensions) {
    EXPECT_STREQ(kFileTypeInfoArray[kFileTypePage].extension, ".orv");
    EXPECT_STREQ(kFileTypeInfoArray[kFileTypePage].alternativeExtension, ".orvik");
    EXPECT_EQ(kFileTypeInfoArray[kFileTypeText].macType, osFourCharCode("TEXT"));
    EXPECT_EQ(kFileTypeInfoArray[kFileTypeOther].macCreator, osFourCharCode("????"));
    // The row for no type has a null extension, so code that reads this column must check before
    // using it as a string.
    EXPECT_EQ(kFileTypeInfoArray[kFileTypeNone].extension, nullptr);
    for (int row = 0; row < 8; ++row) EXPECT_STREQ(kFileTypeInfoArray[row].platformExtension, "") << row;

    osFileType t(kFileTypePage);
    EXPECT_EQ(t.GetTypeID(), kFileTypePage);
    // The extension starts out empty, like the platformExtension column, and is not the ".orv" of
    // the table row.
    EXPECT_STREQ(t.GetExtension(), "");
    EXPECT_EQ(t.GetMacType(), osFourCharCode("ORVK"));
    t.SetFileExtension(".TXT");
    EXPECT_STREQ(t.GetExtension(), ".txt");
    // Letters are lowered and the result is cut to ten characters including the dot, which leaves
    // ".abcdefghi".
    t.SetFileExtension(".ABCDEFGHIJKLMN");
    EXPECT_STREQ(t.GetExtension(), ".abcdefghi");
    // Setting an extension does not change the type by itself; UpdateType derives it, and one that
    // is not known gives kFileTypeOther.
    t.UpdateType();
    EXPECT_EQ(t.GetTypeID(), kFileTypeOther);
    // Null is accepted and means no extension, for which UpdateType chooses text and not
    // kFileTypeOther.
    t.SetFileExtension(nullptr);
    t.UpdateType();
    EXPECT_EQ(t.GetTypeID(), kFileTypeText);
}
