/*
 * Checks a byte stream kept in a block that hangs off a handle: writes extend it, a movable marker
 * sets where the next read or write lands, and the handle itself can be swapped or taken away. The
 * tests read the raw block beside the stream's own length, since the two are tracked separately.
 */
#include "foundation/osHandleStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/osError.h"

using namespace orvik;

namespace {

class HandleStreamTest : public ::testing::Test {
protected:
    void SetUp() override { osInitOSError(); }
};

// Needs an attached handle, because it dereferences the pointer. Building from pointer and length
// keeps embedded zero bytes.
std::string Block(osHandleStream const& s) {
    return std::string(static_cast<char const*>(s.GetDataHandle()->block),
                       static_cast<std::size_t>(s.GetLength()));
}

TEST_F(HandleStreamTest, WritesGrowTheBlockExactly) {
    osHandleStream s;
    EXPECT_EQ(s.GetDataHandle(), nullptr);
    s.WriteBlock("abc", 3);
    ASSERT_NE(s.GetDataHandle(), nullptr);
    EXPECT_EQ(s.GetLength(), 3);
    EXPECT_EQ(s.GetMarker(), 3);
    s.WriteCString("de");
    // A string is stored as a four-byte count, high byte first, then its characters without a
    // terminator: 3 + 4 + 2 = 9.
    EXPECT_EQ(s.GetLength(), 9);
    EXPECT_EQ(Block(s), std::string("abc\0\0\0\2de", 9));
    s.SetMarker(1, kStreamFromStart);
    s.WriteBlock("Z", 1);  // inside the data: no growth
    EXPECT_EQ(s.GetLength(), 9);
    EXPECT_EQ(Block(s), std::string("aZc\0\0\0\2de", 9));

    s.SetMarker(3, kStreamFromStart);
    char text[8];
    // The result counts the bytes consumed, 4 for the count plus 2 characters, while the buffer
    // receives a terminated string.
    EXPECT_EQ(s.ReadCString(text), 6);
    EXPECT_STREQ(text, "de");
    char more[2];
    int count = 2;
    EXPECT_EQ(s.GetBytes(more, count), kErrStreamRead);
    EXPECT_EQ(count, 0);
}

TEST_F(HandleStreamTest, AttachDetachAndLength) {
    osHandleData* h = new osHandleData;
    h->block = std::malloc(4);
    std::memcpy(h->block, "old!", 4);
    osHandleStream s(h);
    // A newly attached handle counts as empty whatever its block holds; SetLength then exposes the
    // bytes already there.
    EXPECT_EQ(s.GetLength(), 0);
    s.SetLength(4);
    EXPECT_EQ(Block(s), "old!");
    s.SetMarker(4, kStreamFromStart);
    s.SetDataHandle(h);  // the same handle again is kept, not freed
    EXPECT_EQ(s.GetDataHandle(), h);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetMarker(), 0);

    s.SetDataHandle(new osHandleData);  // frees the first
    s.WriteBlock("12345", 5);
    s.SetLength(2);
    // The marker stood at 5, past the new end, so shortening pulls it back to 2.
    EXPECT_EQ(s.GetMarker(), 2);
    EXPECT_EQ(Block(s), "12");

    osHandleData* out = s.DetachDataHandle();
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetMarker(), 0);
    EXPECT_EQ(s.GetDataHandle(), nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out->block, "12", 2), 0);
    // Detaching passes ownership to the caller, so the stream no longer frees this handle.
    delete out;
}

}  // namespace
