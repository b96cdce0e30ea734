#include "foundation/osDataStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "foundation/osError.h"

using namespace orvik;

namespace {

class DataStreamTest : public ::testing::Test {
protected:
    void SetUp() override { osInitOSError(); }
};

TEST_F(DataStreamTest, GrowsInWholeSteps) {
    struct Case {
        unsigned int step;
        int prefill;
        int write;
        int length;
    } const cases[] = {
        {100, 0, 150, 300}, {255, 255, 1, 510}, {10, 5, 5, 10}, {10, 5, 6, 20},
        {10, 10, 25, 40},   {1, 0, 7, 8},       {4, 3, 0, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.step);
        osDataStream s(c.step);
        EXPECT_EQ(s.GetLength(), static_cast<int>(c.step));
        EXPECT_EQ(s.GetMarker(), 0);
        EXPECT_EQ(s.GetDataPtr()[0], 0);
        std::string const first(static_cast<std::size_t>(c.prefill), 'p');
        std::string const second(static_cast<std::size_t>(c.write), 'w');
        s.WriteBlock(first.data(), c.prefill);
        int count = c.write;
        EXPECT_EQ(s.PutBytes(second.data(), count), 0);
        EXPECT_EQ(count, c.write);
        EXPECT_EQ(s.GetLength(), c.length);
        EXPECT_EQ(s.GetMarker(), c.prefill + c.write);
        EXPECT_EQ(std::string(s.GetDataPtr(), static_cast<std::size_t>(s.GetMarker())), first + second);
        EXPECT_EQ(s.GetDataPtr()[s.GetMarker()], 0);
    }
}

TEST_F(DataStreamTest, ShortReadsCopyWhatIsLeftAndFail) {
    osDataStream s(8);
    s.WriteBlock("0123456789", 10);
    s.SetLength(10);
    s.SetMarker(6, kStreamFromStart);
    char buf[10] = {};
    int count = 10;
    osClearLastError();
    EXPECT_EQ(s.GetBytes(buf, count), kErrStreamRead);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(s.GetMarker(), 10);
    EXPECT_EQ(osGetLastError(), kErrStreamRead);
    try {
        s.ReadBlock(buf, 1);
        ADD_FAILURE() << "no exception";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), kErrStreamRead);
        EXPECT_STREQ(e.Message(), "Error reading data from stream");
    }

    // ReadBlock consumes what it could copy before it throws.
    s.SetMarker(8, kStreamFromStart);
    std::memset(buf, 0, sizeof buf);
    EXPECT_THROW(s.ReadBlock(buf, 4), osException);
    EXPECT_EQ(std::string(buf, 2), "89");
    EXPECT_EQ(s.GetMarker(), 10);

    // A negative count reads nothing.
    s.SetMarker(0, kStreamFromStart);
    count = -3;
    s.GetBytes(buf, count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(s.GetMarker(), 0);
    EXPECT_THROW(s.ReadBlock(buf, -3), osException);
    EXPECT_EQ(s.GetMarker(), 0);
}

TEST_F(DataStreamTest, WritesInTheMiddleKeepTheBytesBefore) {
    osDataStream s(4);
    s.WriteBlock("abcd", 4);
    s.SetMarker(2, kStreamFromStart);
    s.WriteBlock("XYZW", 4);  // grows while the marker is inside the data
    EXPECT_EQ(s.GetLength(), 8);
    EXPECT_EQ(std::string(s.GetDataPtr(), 6), "abXYZW");
    EXPECT_EQ(s.GetDataPtr()[6], 0);
    s.SetMarker(0, kStreamFromStart);
    s.WriteBlock("-", 1);
    EXPECT_EQ(std::string(s.GetDataPtr(), 1), "-");
    EXPECT_EQ(s.GetDataPtr()[1], 0);  // a NUL follows the written bytes
}

TEST_F(DataStreamTest, CallersBlock) {
    char* block = new char[6];
    std::memcpy(block, "hello", 6);
    {
        osDataStream s(block, 5);
        EXPECT_EQ(s.GetLength(), 5);
        EXPECT_EQ(s.GetMarker(), 0);
        char buf[5];
        s.ReadBlock(buf, 5);
        EXPECT_EQ(std::string(buf, 5), "hello");
        EXPECT_EQ(s.GetDataPtr(), block);
        // Without a step, writing past the end grows to exactly what is needed.
        s.WriteBlock("!!", 2);
        EXPECT_EQ(s.GetLength(), 7);
        EXPECT_EQ(std::string(s.GetDataPtr(), 7), "hello!!");
    }  // frees the grown block (ASan checks the old one went too)

    char lent[4] = {'a', 'b', 'c', 0};
    {
        osDataStream s(lent, 3);
        char buf[3];
        s.ReadBlock(buf, 3);
        s.ReleaseBuffer();
        EXPECT_EQ(s.GetLength(), 0);
        EXPECT_EQ(s.GetMarker(), 0);
        EXPECT_EQ(s.GetDataPtr(), nullptr);
        int count = 1;
        EXPECT_EQ(s.GetBytes(buf, count), kErrStreamRead);
        EXPECT_EQ(count, 0);
    }  // must not free the lent block
    EXPECT_STREQ(lent, "abc");

    // A stream over a block taken from a CharBuffer frees it.
    CharBuffer text("payload", -1);
    int const length = text.Length();
    osDataStream s(text.ReleaseBuffer(), static_cast<unsigned int>(length));
    char buf[7];
    s.ReadBlock(buf, 7);
    EXPECT_EQ(std::string(buf, 7), "payload");
}

TEST_F(DataStreamTest, ZeroStepAndReleasedStreamsStillGrow) {
    osDataStream zero(0u);
    EXPECT_EQ(zero.GetLength(), 0);
    zero.WriteBlock("abc", 3);
    EXPECT_EQ(zero.GetLength(), 3);
    EXPECT_EQ(std::string(zero.GetDataPtr(), 3), "abc");

    osDataStream s(4);
    s.WriteBlock("ab", 2);
    delete[] s.GetDataPtr();
    s.ReleaseBuffer();
    s.WriteBlock("xyz", 3);
    EXPECT_EQ(s.GetLength(), 4);
    EXPECT_EQ(std::string(s.GetDataPtr(), 4), std::string("xyz\0", 4));
}

}  // namespace

// A length set past the block used to leave the block as it was, so reads and writes at the new
// length ran off its end.
TEST_F(DataStreamTest, SetLengthPastTheBlockNoLongerLetsReadsAndWritesOffItsEnd) {
    osDataStream s(16u);
    s.WriteBlock("head", 4);
    s.SetLength(4096);
    EXPECT_EQ(s.GetLength(), 4096);
    EXPECT_EQ(std::string(s.GetDataPtr(), 4), "head");

    std::string const payload(64, 'x');
    s.SetMarker(4000, kStreamFromStart);
    int count = 64;
    EXPECT_EQ(s.PutBytes(payload.data(), count), 0);
    EXPECT_EQ(count, 64);

    char back[64];
    s.SetMarker(4000, kStreamFromStart);
    count = 64;
    EXPECT_EQ(s.GetBytes(back, count), 0);
    EXPECT_EQ(std::string(back, 64), payload);

    // What the longer length added reads as zeros.
    std::string gap(64, 'g');
    s.SetMarker(100, kStreamFromStart);
    count = 64;
    EXPECT_EQ(s.GetBytes(gap.data(), count), 0);
    EXPECT_EQ(gap, std::string(64, '\0'));

    // After a shrink, growing again keeps what the shorter length held.
    s.SetLength(2);
    s.SetLength(8);
    EXPECT_EQ(std::string(s.GetDataPtr(), 8), std::string("he\0\0\0\0\0\0", 8));

    // A length the block cannot reach is refused.
    osClearLastError();
    s.SetLength(INT_MAX);
    EXPECT_EQ(s.GetLength(), 8);
    EXPECT_EQ(osGetLastError(), -9995);

    // A released stream gets a new block.
    delete[] s.GetDataPtr();
    s.ReleaseBuffer();
    s.SetLength(32);
    ASSERT_NE(s.GetDataPtr(), nullptr);
    s.SetMarker(0, kStreamFromEnd);
    EXPECT_EQ(s.GetMarker(), 32);
}
