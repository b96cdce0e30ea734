#include "tags/io/FtpParse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace orvik;

namespace {

constexpr std::int64_t kMidJune2026 = 1781481600;  // 2026-06-15 00:00 UTC
constexpr std::int64_t kNewYear2027 = 1798761600 + 30;

struct Row {
    char const* line;
    char const* name;  // null: the line is rejected
    int cwd, retr;
    int sizetype;
    long size;
    int mtimetype;
    std::int64_t mtime;
};

constexpr int kMin = FTPPARSE_MTIME_REMOTEMINUTE;
constexpr int kDay = FTPPARSE_MTIME_REMOTEDAY;

Row const kRows[] = {
    // UNIX style: owner and group, time of this year; a year; no group column; a link; a "folder"
    // column in place of the link count; a bracketed rights field padding the name.
    {"-rw-r--r--   1 root     other        531 Jan 29 03:26 README", "README", 0, 1, 1, 531, kMin,
     1769644800 + 3 * 3600 + 26 * 60},
    {"dr-xr-xr-x   2 root     other        512 Apr  8  1994 etc", "etc", 1, 0, 1, 512, kDay, 765763200},
    {"-rw-r--r--   1 owner  531 Jan 29 03:26 README", "README", 0, 1, 1, 531, kMin,
     1769644800 + 3 * 3600 + 26 * 60},
    {"lrwxrwxrwx   1 root     other          7 Jan 25 00:17 bin -> usr/bin", "bin", 1, 1, 1, 7, kMin,
     1769299200 + 17 * 60},
    {"drwxrwxrwx               folder        2 May 10  1996 network", "network", 1, 0, 1, 2, kDay, 831686400},
    {"d [R----F--] supervisor            512       Jan 16 18:53    login", "login", 1, 0, 1, 512, kMin,
     1768521600 + 18 * 3600 + 53 * 60},
    {"-rw-r--r-- 1 a b 1234 Jan 29 3:26 spaced name.txt", "spaced name.txt", 0, 1, 1, 1234, kMin,
     1769644800 + 3 * 3600 + 26 * 60},
    // MS-DOS style: a folder after noon in 2000, a file in 1999.
    {"04-27-00  09:09PM       <DIR>          licensed", "licensed", 1, 0, 0, 0, kMin,
     956793600 + 21 * 3600 + 9 * 60},
    {"07-18-99  12:16AM                 1234 file.txt", "file.txt", 0, 1, 1, 1234, kMin, 932256000 + 16 * 60},
    // VMS: a folder and a file.
    {"CORE.DIR;1      1 8-SEP-1996 16:09 [SYSTEM] (RWE,RWE,RE,RE)", "CORE", 1, 0, 0, 0, kMin,
     842140800 + 16 * 3600 + 9 * 60},
    {"00README.TXT;1      2 8-SEP-1996 16:09:33 [SYSTEM]", "00README.TXT", 0, 1, 0, 0, kMin,
     842140800 + 16 * 3600 + 9 * 60},
    // EPLF: a file with its size.
    {"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF", "RFCEPLF", 0, 1, 1, 10376, FTPPARSE_MTIME_LOCAL,
     839956783},
    // Rejected: too short, a summary line, a UNIX line without its date, a short time word, a VMS or
    // MS-DOS line cut short, an EPLF line without TAB, a VMS line with no month.
    {"", nullptr, 0, 0, 0, 0, 0, 0},
    {"-", nullptr, 0, 0, 0, 0, 0, 0},
    {"total 14", nullptr, 0, 0, 0, 0, 0, 0},
    {"drwxr-xr-x 2 root other 512", nullptr, 0, 0, 0, 0, 0, 0},
    {"-rw-r--r-- 1 a b 5 Jan 29 326 x", nullptr, 0, 0, 0, 0, 0, 0},
    {"CORE.DIR;1      1 8-SEP-1996", nullptr, 0, 0, 0, 0, 0, 0},
    {"04-27-00  09:09PM", nullptr, 0, 0, 0, 0, 0, 0},
    {"+i1,m5,/, pub", nullptr, 0, 0, 0, 0, 0, 0},
    {"CORE.DIR;1 1 8-XYZ-1996 16:09 [S]", nullptr, 0, 0, 0, 0, 0, 0},
};

}  // namespace

TEST(FtpParse, ListingLines) {
    for (Row const& row : kRows) {
        SCOPED_TRACE(row.line);
        struct ftpparse fp;
        int const n = static_cast<int>(std::strlen(row.line));
        int const accepted = ftpparse_at(&fp, row.line, n, kMidJune2026);
        if (!row.name) {
            EXPECT_EQ(accepted, 0);
            continue;
        }
        ASSERT_EQ(accepted, 1);
        EXPECT_EQ(std::string(fp.name, fp.namelen), row.name);
        EXPECT_EQ(fp.flagtrycwd, row.cwd);
        EXPECT_EQ(fp.flagtryretr, row.retr);
        EXPECT_EQ(fp.sizetype, row.sizetype);
        EXPECT_EQ(fp.size, row.size);
        EXPECT_EQ(fp.mtimetype, row.mtimetype);
        EXPECT_EQ(static_cast<std::int64_t>(fp.mtime), row.mtime);
        // The name points into the line itself.
        EXPECT_GE(fp.name, row.line);
        EXPECT_LE(fp.name + fp.namelen, row.line + n);
    }
}

TEST(FtpParse, EplfFolderWithIdentifier) {
    char const line[] = "+i8388621.48594,m825718503,/,\tpub";
    struct ftpparse fp;
    ASSERT_EQ(ftpparse(&fp, line, sizeof line - 1), 1);
    EXPECT_EQ(std::string(fp.name, fp.namelen), "pub");
    EXPECT_EQ(fp.flagtrycwd, 1);
    EXPECT_EQ(fp.flagtryretr, 0);
    EXPECT_EQ(fp.mtimetype, FTPPARSE_MTIME_LOCAL);
    EXPECT_EQ(fp.mtime, 825718503);
    EXPECT_EQ(fp.idtype, FTPPARSE_ID_FULL);
    EXPECT_EQ(std::string(fp.id, fp.idlen), "8388621.48594");
}

// A listing at New Year: the last day of the old year is last year's, a day a few days ahead is this
// year's; the same holds for a clock far from the one the process started with (a day ahead there).
TEST(FtpParse, YearOfATimeWithoutYear) {
    struct Case {
        char const* line;
        std::int64_t now;
        std::int64_t mtime;
    } const cases[] = {
        {"-rw-r--r-- 1 a b 1 Dec 31 23:59 x", kNewYear2027, 1798675200 + 23 * 3600 + 59 * 60},
        {"-rw-r--r-- 1 a b 1 Jan  3 10:00 x", kNewYear2027, 1798934400 + 10 * 3600},
        {"-rw-r--r-- 1 a b 1 Jan  1 00:00 x", kNewYear2027, 1798761600},
        {"-rw-r--r-- 1 a b 1 Jul 18 00:00 x", 932256000 - 86400, 932256000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.line);
        struct ftpparse fp;
        ASSERT_EQ(ftpparse_at(&fp, c.line, static_cast<int>(std::strlen(c.line)), c.now), 1);
        EXPECT_EQ(static_cast<std::int64_t>(fp.mtime), c.mtime);
    }
}

TEST(FtpParse, Calendar) {
    EXPECT_EQ(totai(1970, 0, 1), 0);
    EXPECT_EQ(totai(2000, 1, 29), 951782400);
    EXPECT_EQ(totai(1969, 11, 31), -86400);
    EXPECT_EQ(totai(1600, 0, 1), -11676096000LL);
    EXPECT_EQ(ftpparse_base(), 0);  // this system's time starts at 1970-01-01 UTC
}

// Digit runs and fields of any length read without overflow faults or reads past the line.
TEST(FtpParse, HugeNumbersAndCutLines) {
    std::string const big =
        "-rw-r--r-- 1 a b 99999999999999999999999999 Jan 99999999999999999999 "
        "99999999999999999999999 x";
    struct ftpparse fp;
    EXPECT_EQ(ftpparse_at(&fp, big.data(), static_cast<int>(big.size()), kMidJune2026), 1);
    std::string const dos =
        "99999999999999999999-99999999999999999-9999999999999999999 "
        "99999999999999999:99999999999999PM 1 x";
    EXPECT_EQ(ftpparse_at(&fp, dos.data(), static_cast<int>(dos.size()), kMidJune2026), 1);
    // Every prefix of every accepted line is read within its length.
    for (Row const& row : kRows) {
        std::string const line = row.line;
        for (std::size_t n = 0; n < line.size(); ++n) {
            std::vector<char> const cut(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(n));
            ftpparse_at(&fp, cut.data(), static_cast<int>(n), kMidJune2026);
        }
    }
}

// A number beyond the 64-bit range stays at the end it passed: a month of 1 and 63 zeros (which wrapped
// to the least 64-bit number, and 1 less than that overflowed), a size of 23 digits, an EPLF time that
// runs negative.
TEST(FtpParse, NumbersBeyondRangeStayAtTheirEnd) {
    constexpr std::time_t kLast = std::numeric_limits<std::time_t>::max();
    constexpr std::time_t kFirst = std::numeric_limits<std::time_t>::min();
    struct Case {
        std::string line;
        long size;
        std::time_t mtime;
    } const cases[] = {
        {"1" + std::string(63, '0') + "-18-99  10:16AM    99999999999999999999999 big.txt",
         std::numeric_limits<long>::max(), kLast},
        {"07-18-99  10:16AM  99999999999999999999999 big.txt", std::numeric_limits<long>::max(),
         932256000 + 10 * 3600 + 16 * 60},
        {"-rw-r--r-- 1 a b 99999999999999999999999999 Jan 29 99999999999999999999999 x",
         std::numeric_limits<long>::max(), kLast},
        {"+m-99999999999999999999999,s-9999999999999999999999,\tx", std::numeric_limits<long>::min(), kFirst},
    };
    for (Case const& c : cases) {
        struct ftpparse fp;
        ASSERT_EQ(ftpparse_at(&fp, c.line.data(), static_cast<int>(c.line.size()), kMidJune2026), 1)
            << c.line;
        EXPECT_EQ(fp.size, c.size) << c.line;
        EXPECT_EQ(fp.mtime, c.mtime) << c.line;
    }
}
