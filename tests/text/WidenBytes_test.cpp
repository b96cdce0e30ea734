#include "text/WidenBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik {
namespace {

// Every length the vector steps split differently (none, under four, four to seven, eight to fifteen,
// sixteen and past it), each byte distinct, and one byte of 0x80 or above at each place in turn: the
// units are the bytes, nothing past them is written, and a high byte anywhere is seen.
TEST(WidenBytes, WidensEveryLengthAndSeesAHighByteAnywhere) {
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string bytes(length, '\0');
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('!' + i);
        for (std::size_t high = 0; high <= length; ++high) {
            std::string text = bytes;
            if (high < length) text[high] = static_cast<char>(0x80 + high);
            std::vector<char16_t> out(length + 2, u'#');
            bool const ascii = WidenASCII(text.data(), length, out.data());
            EXPECT_EQ(ascii, high == length) << length << " " << high;
            for (std::size_t i = 0; i < length; ++i)
                ASSERT_EQ(out[i], static_cast<unsigned char>(text[i])) << length << " " << high << " " << i;
            EXPECT_EQ(out[length], u'#') << length;
            std::vector<char16_t> latin1(length + 2, u'#');
            WidenBytes(text.data(), length, latin1.data());
            EXPECT_EQ(std::u16string(latin1.begin(), latin1.begin() + static_cast<long>(length)),
                      std::u16string(out.begin(), out.begin() + static_cast<long>(length)));
        }
    }
}

}  // namespace
}  // namespace orvik
