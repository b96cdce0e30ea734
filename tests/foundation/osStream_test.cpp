/*
 * Checks the stream formats byte by byte, then reading them back, then input that is malformed.
 * Text, pointer and handle data start with a four-byte count, highest byte first, and their read
 * and write calls answer the total number of bytes, count included. Doubles have a fixed eight
 * bytes in an order of their own. All reads and writes go through one marker, so a stream that was
 * written must be given its length and be rewound before it is read. Failed block operations throw
 * osException, while the lower-level calls answer an error code or a short count.
 */
#include "foundation/osStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/osDataStream.h"
#include "foundation/osError.h"

using namespace orvik;

namespace {

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { osInitOSError(); }
};

// A reading stream over a copy of the bytes (the stream owns the copy).
osDataStream* Over(std::string const& bytes) {
    // The extra byte holds a terminator and is not part of the stream's length, so reads must stop
    // before it.
    char* block = new char[bytes.size() + 1];
    std::memcpy(block, bytes.data(), bytes.size());
    block[bytes.size()] = 0;
    return new osDataStream(block, static_cast<unsigned int>(bytes.size()));
}

// Takes everything up to the marker as written, which holds only while the marker has not been
// moved back.
std::string Written(osDataStream const& s) {
    return std::string(s.GetDataPtr(), static_cast<std::size_t>(s.GetMarker()));
}

// Asserts that f throws osException with the given code and message.
template <class F>
void ExpectThrows(F f, int code, char const* message) {
    // An exception of another type is not caught here and fails the test by itself.
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), code);
        EXPECT_STREQ(e.Message(), message);
    }
}

constexpr char kReadError[] = "Error reading data from stream";
constexpr char kWriteError[] = "Error writing data to stream";

// A stream that keeps only a position and a length: the base reads and writes nothing.
class BareStream : public osIOStream {};

// The rows show the meaning of each origin with a length of 20. Origin 1 counts from the start, 2
// back from the end (5 gives 15, and -5 would pass the end, so 20), 3 from the marker. Other
// values, here 0 and 4, leave the marker where it is. The INT_MAX and INT_MIN rows need arithmetic
// wider than int, or the sum would overflow before it is clamped.
TEST_F(StreamTest, MarkerOriginsClampToTheLength) {
    struct Case {
        int start;
        int offset;
        int from;
        int expected;
    } const cases[] = {
        {0, 5, 2, 15},        {2, -5, 3, 0},       {0, 50, 1, 20},      {0, -1, 1, 0}, {4, 3, 3, 7},
        {4, 30, 3, 20},       {0, -5, 2, 20},      {0, 25, 2, 0},       {9, 1, 0, 9},  {9, 1, 4, 9},
        {10, INT_MAX, 3, 20}, {10, INT_MIN, 3, 0}, {0, INT_MIN, 2, 20},
    };
    for (auto const& c : cases) {
        BareStream s;
        s.SetLength(20);
        s.SetMarker(c.start, kStreamFromStart);
        s.SetMarker(c.offset, static_cast<osEStreamFrom>(c.from));
        EXPECT_EQ(s.GetMarker(), c.expected) << c.start << " " << c.offset << " from " << c.from;
    }
}

TEST_F(StreamTest, ShrinkingTheLengthPullsTheMarkerIn) {
    BareStream s;
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetMarker(), 0);
    s.SetLength(20);
    s.SetMarker(10, kStreamFromStart);
    s.SetLength(30);
    EXPECT_EQ(s.GetMarker(), 10);
    s.SetLength(3);
    EXPECT_EQ(s.GetMarker(), 3);
    // A negative length counts as 0 and takes the marker with it.
    s.SetLength(-4);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetMarker(), 0);
}

TEST_F(StreamTest, BaseStreamReadsAndWritesNothing) {
    BareStream s;
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The count goes in as the number wanted and comes back as the number moved, which is 0 here.
    int count = 4;
    EXPECT_EQ(s.GetBytes(buf, count), kErrStreamRead);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(osGetLastError(), kErrStreamRead);
    // ReadData reports the shortfall through its result, whereas ReadBlock throws for it.
    EXPECT_EQ(s.ReadData(buf, 4), 0);
    ExpectThrows([&] { s.ReadBlock(buf, 4); }, kErrStreamRead, kReadError);

    count = 4;
    EXPECT_EQ(s.PutBytes(buf, count), kErrStreamWrite);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(osGetLastError(), kErrStreamWrite);
    ExpectThrows([&] { s.WriteBlock(buf, 4); }, kErrStreamWrite, kWriteError);
    ExpectThrows([&] { s.WriteCString("a"); }, kErrStreamWrite, kWriteError);
    ExpectThrows([&] { s << 1.0; }, kErrStreamWrite, kWriteError);
}

// The result includes the four count bytes, so abc gives 7. A null pointer or handle is written as
// a count of -1, four FF bytes, whereas null text is written just like empty text, with a count of
// 0.
TEST_F(StreamTest, CountedFormsAreByteExact) {
    osDataStream s(16);
    EXPECT_EQ(s.WriteCString("abc"), 7);
    EXPECT_EQ(Written(s), std::string("\0\0\0\3abc", 7));

    struct Case {
        char const* name;
        int (*write)(osDataStream&);
        int result;
        std::string bytes;
    } const cases[] = {
        {"empty text", [](osDataStream& o) { return o.WriteCString(""); }, 4, std::string(4, '\0')},
        {"null text", [](osDataStream& o) { return o.WriteCString(nullptr); }, 4, std::string(4, '\0')},
        {"null ptr", [](osDataStream& o) { return o.WritePtr(nullptr); }, 4, "\xFF\xFF\xFF\xFF"},
        {"ptr",
         [](osDataStream& o) {
             // The block has six bytes but the expected output is a count of 4 and wxyz. WritePtr
             // cannot know the block's size, so a caller must supply at least four readable bytes.
             char block[6] = {'w', 'x', 'y', 'z', 'q', 'r'};
             return o.WritePtr(block);
         },
         8, std::string("\0\0\0\4wxyz", 8)},
        {"null handle", [](osDataStream& o) { return o.WriteHandle(nullptr); }, 4, "\xFF\xFF\xFF\xFF"},
        {"handle",
         [](osDataStream& o) {
             // A handle's contents are not written: ten bytes still give a count of 0, which keeps
             // it distinct from a null handle.
             osStackHandle h(10, true);
             return o.WriteHandle(h.Get());
         },
         4, std::string(4, '\0')},
        {"long text", [](osDataStream& o) { return o.WriteCString(std::string(300, 'k').c_str()); }, 304,
         std::string("\0\0\x01\x2C", 4) + std::string(300, 'k')},
    };
    for (auto const& c : cases) {
        // Starts smaller than several of the rows need, so writing must also grow the block: the
        // long text takes 304 bytes, its count being 300, or 01 2C in hexadecimal.
        osDataStream o(8);
        EXPECT_EQ(c.write(o), c.result) << c.name;
        EXPECT_EQ(Written(o), c.bytes) << c.name;
    }
}

// The double's little-endian bytes are written with the two bytes of each pair exchanged. 1.0 is
// 3FF0000000000000, which ends in F0 3F in memory and therefore in 3F F0 in the stream.
TEST_F(StreamTest, DoublesAreWrittenBytePairSwapped) {
    struct Case {
        double value;
        std::string bytes;
    } const cases[] = {
        {1.0, std::string("\0\0\0\0\0\0\x3F\xF0", 8)},
        {-2.0, std::string("\0\0\0\0\0\0\xC0\x00", 8)},
        {0.0, std::string(8, '\0')},
        // 0x0123456789ABCDEF: little-endian EF CD AB 89 67 45 23 01, pairs swapped.
        {0.0, std::string("\xCD\xEF\x89\xAB\x45\x67\x01\x23", 8)},
    };
    double pattern;
    std::uint64_t const bits = 0x0123456789ABCDEFull;
    std::memcpy(&pattern, &bits, 8);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The fourth row takes its value from the bit pattern, in which all eight bytes differ, so
        // any misplaced byte shows.
        double const v = i == 3 ? pattern : cases[i].value;
        osDataStream o(4);
        o << v;
        EXPECT_EQ(Written(o), cases[i].bytes) << i;

        std::unique_ptr<osDataStream> in(Over(cases[i].bytes));
        double back = 99;
        *in >> back;
        // Compares the bits, because == would also accept 0.0 for -0.0.
        EXPECT_EQ(std::memcmp(&back, &v, 8), 0) << i;
        EXPECT_EQ(in->GetMarker(), 8);
    }
}

TEST_F(StreamTest, RoundTripThroughOneStream) {
    osDataStream s(3);
    s.WriteCString("name");
    s << 3.25;
    char block[4] = {1, 2, 3, 4};
    s.WritePtr(block);
    s.WritePtr(nullptr);
    CharBuffer text("hello", -1);
    s << text;
    osStackHandle h(4, true);
    s.WriteHandle(h.Get());
    s.WriteHandle(nullptr);
    int const end = s.GetMarker();
    // The length must be set to the end of the written data before rewinding, as it bounds the
    // reads that follow.
    s.SetLength(end);
    s.SetMarker(0, kStreamFromStart);

    char name[256];
    EXPECT_EQ(s.ReadCString(name), 8);
    EXPECT_STREQ(name, "name");
    double d = 0;
    s >> d;
    EXPECT_EQ(d, 3.25);
    char* p = nullptr;
    // Answers 8 again: the count of 4 that WritePtr stored, plus four bytes.
    EXPECT_EQ(s.ReadPtr(p), 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, block, 4), 0);
    // Blocks from ReadPtr belong to the caller and go back with free, but those from ReadHandle
    // with delete.
    std::free(p);
    EXPECT_EQ(s.ReadPtr(p), 4);
    EXPECT_EQ(p, nullptr);
    CharBuffer back;
    s >> back;
    EXPECT_STREQ(back.Data(), "hello");
    // Starts as a non-null value that is never followed, so a null result later can only come from
    // ReadHandle.
    osHandleData* hd = reinterpret_cast<osHandleData*>(1);
    // A count of 0 still gives a handle, and only -1 gives null, so both cases survive the round
    // trip.
    EXPECT_EQ(s.ReadHandle(hd), 4);
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(hd->locked, nullptr);
    delete hd;
    EXPECT_EQ(s.ReadHandle(hd), 4);
    EXPECT_EQ(hd, nullptr);
    EXPECT_EQ(s.GetMarker(), end);
}

TEST_F(StreamTest, ReadPtrAndHandleFillNewBlocks) {
    // Three items, of 9, 7 and 4 bytes, fill the 20 bytes exactly.
    std::unique_ptr<osDataStream> in(Over(std::string("\0\0\0\5hello\0\0\0\3abc\0\0\0\0", 20)));
    char* p = nullptr;
    EXPECT_EQ(in->ReadPtr(p), 9);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 5), "hello");
    std::free(p);
    osHandleData* h = nullptr;
    EXPECT_EQ(in->ReadHandle(h), 7);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(h->block), 3), "abc");
    EXPECT_EQ(h->locked, nullptr);
    delete h;
    EXPECT_EQ(in->ReadPtr(p), 4);  // a count of 0 gives no block
    EXPECT_EQ(p, nullptr);
}

// Counts read from a stream that are negative or larger than what is left fail with the read
// error before anything is allocated for them; the huge cases would need gigabytes otherwise.
TEST_F(StreamTest, HostileCountsFailWithTheReadError) {
    // In order: the largest int, the smallest, -2, and 9 with only five bytes behind it. A count
    // of -1 is absent because it stands for null.
    std::string const counts[] = {
        std::string("\x7F\xFF\xFF\xFF", 4),
        std::string("\x80\x00\x00\x00", 4),
        std::string("\xFF\xFF\xFF\xFE", 4),
        std::string("\0\0\0\x09", 4) + "short",
    };
    for (auto const& bytes : counts) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        {
            std::unique_ptr<osDataStream> in(Over(bytes));
            // Non-null at first, to show that ReadPtr clears the caller's pointer even when it
            // throws.
            char* p = reinterpret_cast<char*>(1);
            ExpectThrows([&] { in->ReadPtr(p); }, kErrStreamRead, kReadError);
            EXPECT_EQ(p, nullptr);
        }
        {
            std::unique_ptr<osDataStream> in(Over(bytes));
            osHandleData* h = reinterpret_cast<osHandleData*>(1);
            ExpectThrows([&] { in->ReadHandle(h); }, kErrStreamRead, kReadError);
            EXPECT_EQ(h, nullptr);
        }
        {
            std::unique_ptr<osDataStream> in(Over(bytes));
            // The text put here shows that a refused read leaves the destination alone.
            char name[256] = "keep";
            if (static_cast<unsigned char>(bytes[0]) & 0x80) {
                // A count with the top bit set reads as empty text.
                EXPECT_EQ(in->ReadCString(name), 4);
                EXPECT_STREQ(name, "");
            } else {
                ExpectThrows([&] { in->ReadCString(name); }, kErrStreamRead, kReadError);
                EXPECT_STREQ(name, "keep");
            }
        }
        {
            std::unique_ptr<osDataStream> in(Over(bytes));
            CharBuffer text("xy", -1);
            if (static_cast<unsigned char>(bytes[0]) & 0x80) {
                *in >> text;
                EXPECT_EQ(in->GetMarker(), 4);
            } else {
                ExpectThrows([&] { *in >> text; }, kErrStreamRead, kReadError);
            }
            // Whether the count was refused or taken as empty, the buffer keeps its old text,
            // length and terminator.
            EXPECT_EQ(std::string(text.Data(), static_cast<std::size_t>(text.Length())), "xy");
            EXPECT_EQ(text.Data()[text.Length()], 0);
        }
    }
}

TEST_F(StreamTest, ReadCStringNeverWritesPastItsDestination) {
    std::string const text(300, 'n');
    osDataStream s(8);
    s.WriteCString(text.c_str());
    s.WriteCString(std::string(255, 'm').c_str());
    s.SetLength(s.GetMarker());
    s.SetMarker(0, kStreamFromStart);
    char name[256];
    std::memset(name, 'z', sizeof name);
    // The 300 characters exceed the destination, so the read throws before it copies anything.
    ExpectThrows([&] { s.ReadCString(name); }, kErrStreamRead, kReadError);
    EXPECT_EQ(name[0], 'z');
    EXPECT_EQ(s.GetMarker(), 4);  // only the count was consumed
    // The failed read left the marker right behind the count, so the test steps over the text
    // itself: 4 + 300 = 304.
    s.SetMarker(304, kStreamFromStart);
    EXPECT_EQ(s.ReadCString(name), 259);  // 255 bytes and the NUL fill it exactly
    EXPECT_EQ(std::strlen(name), 255u);
    // With an explicit size of 4, three characters and the NUL fit; the four of abcd do not,
    // although the stream holds them all.
    char small[4];
    std::unique_ptr<osDataStream> in(Over(std::string("\0\0\0\3abc\0\0\0\4abcd", 15)));
    EXPECT_EQ(in->ReadCString(small, sizeof small), 7);
    EXPECT_STREQ(small, "abc");
    ExpectThrows([&] { in->ReadCString(small, sizeof small); }, kErrStreamRead, kReadError);
}

// Reading into a CharBuffer appends: xy followed by a counted ab gives xyab after six bytes.
// Counts of 0 and -1 both add nothing and use up only the count, so the zz after a zero count
// stays unread.
TEST_F(StreamTest, CharBufferOperators) {
    struct Case {
        char const* start;
        std::string bytes;
        char const* result;
        int consumed;
    } const cases[] = {
        {"", std::string(4, '\0'), "", 4},           {"", "\xFF\xFF\xFF\xFF", "", 4},
        {"q", std::string("\0\0\0\0zz", 6), "q", 4}, {"xy", std::string("\0\0\0\2ab", 6), "xyab", 6},
        {"", std::string("\0\0\0\1!", 5), "!", 5},
    };
    for (auto const& c : cases) {
        std::unique_ptr<osDataStream> in(Over(c.bytes));
        CharBuffer b(c.start, -1);
        *in >> b;
        EXPECT_STREQ(b.Data(), c.result) << c.result;
        EXPECT_EQ(in->GetMarker(), c.consumed) << c.result;
    }

    // Growing a small buffer, and a buffer without a block.
    std::string const big(1000, 'g');
    osDataStream o(16);
    o << CharBuffer(big.data(), 1000);
    // A buffer without text writes just a zero count, which brings the total to 1004 + 4 = 1008.
    o << CharBuffer();
    EXPECT_EQ(o.GetMarker(), 1008);
    EXPECT_EQ(std::string(o.GetDataPtr() + 1004, 4), std::string(4, '\0'));
    o.SetLength(o.GetMarker());
    o.SetMarker(0, kStreamFromStart);
    // Begins with little room and one character, so the append must enlarge the block and keep the
    // text already there: 1 + 1000 = 1001.
    CharBuffer grown(2);
    grown.Append("<");
    o >> grown;
    EXPECT_EQ(grown.Length(), 1001);
    EXPECT_EQ(std::string(grown.Data(), 1001), "<" + big);
    o.SetMarker(0, kStreamFromStart);
    CharBuffer released("x", -1);
    // ReleaseBuffer hands the block to the caller, who frees it; the next read then has to
    // allocate a new one.
    delete[] released.ReleaseBuffer();
    o >> released;
    EXPECT_EQ(released.Length(), 1000);
    EXPECT_EQ(std::string(released.Data(), 1000), big);
    EXPECT_EQ(std::string(o.GetDataPtr() + 4, 1000), big);
}

TEST_F(StreamTest, PeekLeavesTheMarker) {
    std::unique_ptr<osDataStream> in(Over("abcdef"));
    in->SetMarker(2, kStreamFromStart);
    char buf[8] = {};
    EXPECT_EQ(in->PeekData(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "cde");
    EXPECT_EQ(in->GetMarker(), 2);
    // Only four bytes remain after position 2 of 6. A short peek is not an error and still puts
    // the marker back, unlike the ReadData below, which moves it to the end.
    EXPECT_EQ(in->PeekData(buf, 8), 4);  // short peeks answer what was there
    EXPECT_EQ(in->GetMarker(), 2);
    EXPECT_EQ(in->ReadData(buf, 8), 4);
    EXPECT_EQ(in->GetMarker(), 6);
}

}  // namespace
