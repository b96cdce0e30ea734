// A result set's rows sit in chunks of 128: a big result costs about one allocation per chunk, and
// an allocation that fails while rows are added leaves the rows as they were.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "faults/support/Allocation.h"
#include "records/ResultRow.h"

namespace orvik {
namespace {

constexpr std::size_t kRowsPerChunk = 128;

TEST(ResultRowsGrowth, EachChunkCostsAboutOneAllocation) {
    constexpr std::size_t kChunks = 512;
    ResultRows rows;
    long allocations = 0;
    {
        faults::CountAllocations count;
        for (std::size_t n = 0; n < kChunks * kRowsPerChunk; ++n) rows.emplace_back();
        allocations = count.Count();
    }
    ASSERT_EQ(rows.size(), kChunks * kRowsPerChunk);
    // The chunks, and the list of them growing as a vector grows.
    EXPECT_LE(allocations, static_cast<long>(kChunks) + 16);
}

// The rows 0 .. count - 1, each with its index as its one text.
void Fill(ResultRows& rows, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
        std::u16string const text = std::u16string(u"r") + static_cast<char16_t>(u'0' + n % 10);
        rows.emplace_back().AddText(text.data(), text.size());
    }
}

// Row `at` holds what Fill gave row n.
bool Holds(ResultRows const& rows, std::size_t at, std::size_t n) {
    UChar const* text = nullptr;
    std::int32_t length = 0;
    if (!rows[at].GetPlainText(0, &text, &length) || length != 2) return false;
    return text[0] == u'r' && text[1] == static_cast<char16_t>(u'0' + n % 10);
}

TEST(ResultRowsGrowth, AFailedAllocationLeavesTheRowsAsTheyWere) {
    // Rows that fill their chunks exactly, so that the next row needs a chunk (and the first and
    // third also a longer list of chunks); then rows put before them, across several chunks.
    for (std::size_t const filled : {kRowsPerChunk, 2 * kRowsPerChunk, 3 * kRowsPerChunk}) {
        SCOPED_TRACE(filled);
        ResultRows rows;
        Fill(rows, filled);
        bool failed = false;
        try {
            faults::FailAt fail(0);
            rows.emplace_back();
        } catch (std::bad_alloc const&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        ASSERT_EQ(rows.size(), filled);
        rows.emplace_back();
        EXPECT_EQ(rows.size(), filled + 1);
    }
    for (long at = 0; at < 8; ++at) {
        SCOPED_TRACE(at);
        ResultRows rows;
        Fill(rows, 130);
        constexpr std::size_t kBefore = 3 * kRowsPerChunk;
        bool failed = false;
        try {
            faults::FailAt fail(at);
            rows.PrependEmpty(kBefore);
        } catch (std::bad_alloc const&) {
            failed = true;
        }
        std::size_t const moved = failed ? 0 : kBefore;
        ASSERT_EQ(rows.size(), 130 + moved);
        for (std::size_t n = 0; n < 130; ++n) EXPECT_TRUE(Holds(rows, moved + n, n)) << n;
        for (std::size_t n = 0; n < moved; ++n) EXPECT_EQ(rows[n].GetNumColumns(), 0) << n;
    }
}

}  // namespace
}  // namespace orvik
