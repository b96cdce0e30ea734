/*
 * Checks the table of error texts and the last-error code kept for each thread. A lookup by code
 * returns an empty string, not null, for a code without a row, so callers can print the result
 * unchecked. Storing a code works only once osInitOSError has run in the process, which is why one
 * test must meet the state before that call. The rest checks how errno becomes an error code and
 * which code a thrown exception carries.
 */
#include "foundation/osError.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <climits>
#include <string>
#include <thread>

using namespace orvik;

namespace {
std::string Text(UChar const* s) {
    std::string out;
    icu::UnicodeString(s).toUTF8String(out);
    return out;
}
}  // namespace

TEST(ErrorTable, HasSeventyRowsWithContiguousBlock) {
    EXPECT_EQ(kErrorMessages[0].code, 0);
    // Row and code are tied by arithmetic: row 1 gives 1 - 10001 = -10000 and row 48 gives -9953.
    for (int row = 1; row <= 48; ++row) EXPECT_EQ(kErrorMessages[row].code, row - 10001) << row;
    EXPECT_EQ(kErrorMessages[69].code, -3000);
}

TEST(ErrorTable, MessagesByCode) {
    // The empty texts probe the edges: -10001 is one below the contiguous block and -9940 one
    // above the listed -9941.
    struct Case {
        int code;
        char const* text;
    } const cases[] = {
        {0, "No error"},
        {-10000, "Internal program assertion"},
        {-9953, "Unknown error"},
        {-9952, "A looping tag was aborted"},
        {-9941, "Illegal attempt to modify a frozen value or type"},
        {404, "The file was not found"},
        {-3000, "A data source error has occurred"},
        {-1728, "No records found"},
        {-609, "The specified database was not found"},
        {-1, ""},
        {1, ""},
        {-10001, ""},
        {-9940, ""},
    };
    for (auto const& c : cases) {
        UChar const* m = osGetErrorMessage(c.code);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Text(m), c.text) << c.code;
    }
}

TEST(ErrorTable, CodesNearTheIntegerLimitsHaveNoTextAndNoOverflow) {
    // Module and data-source codes are arbitrary integers; the lookup must not overflow on them.
    for (int code : {INT_MAX, INT_MAX - 9999, INT_MAX - 10000, INT_MIN, INT_MIN + 1}) {
        UChar const* m = osGetErrorMessage(code);
        ASSERT_NE(m, nullptr) << code;
        EXPECT_EQ(Text(m), "") << code;
    }
}

TEST(LastError, BeforeInitWritesAreDropped) {
    // Runs in a fresh process (one test per process under ctest) so the key does not exist yet.
    if (gOSLastErrorKey != 0x00FFFFFF) GTEST_SKIP() << "key already created in this process";
    osSetLastError(-9990);
    EXPECT_EQ(osGetLastError(), 0);
}

TEST(LastError, PerThreadAndConditional) {
    osInitOSError();
    osInitOSError();  // second call does nothing
    osSetLastError(-9984);
    // Starts at 1 so that the 0 seen later must have come from the other thread.
    int other = 1;
    std::thread([&] { other = osGetLastError(); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(osGetLastError(), -9984);
    EXPECT_EQ(Text(osGetLastErrorMessage()), "File not found");

    // A false condition does not leave the old code alone: it replaces -9984 with 0.
    osSetLastErrorIf(false, -9996);
    EXPECT_EQ(osGetLastError(), 0);
    osSetLastErrorIf(true, -9996);
    EXPECT_EQ(osGetLastError(), -9996);
    osClearLastError();
    EXPECT_EQ(osGetLastError(), 0);
}

TEST(LastError, MapsErrno) {
    errno = ENOENT;
    EXPECT_EQ(osGetOSError(-9987), -9984);
    // An errno without a mapping here yields the caller's default, whereas ENOENT overrides it.
    errno = EACCES;
    EXPECT_EQ(osGetOSError(-9987), -9987);
}

TEST(Exceptions, CarryMessageAndCode) {
    try {
        throw osOutOfRange("osOutOfRange in osVector");
    } catch (osException const& e) {
        EXPECT_STREQ(e.Message(), "osOutOfRange in osVector");
        EXPECT_EQ(e.Code(), -9956);
    }
}
