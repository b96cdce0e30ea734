#include "value/TextDecoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace orvik {
namespace {

// The decoder keeps converters per thread and widens some texts itself; what it gives must be what
// ICU's own conversion by name gives, bogus results included.
TEST(TextDecoder, GivesWhatIcuGivesForEveryCharacterSet) {
    std::string const texts[] = {
        "plain ascii",
        "caf\xC3\xA9",            // UTF-8 e-acute
        "caf\xE9",                // Latin-1 e-acute, invalid as UTF-8
        "\xF0\x9F\x98\x80 x",     // outside the BMP
        "bad \xC3 end \xFF\xFE",  // truncated and invalid sequences
        std::string("nul\0inside", 10),
        "",
    };
    char const* const sets[] = {"UTF-8",        "UTF8",     "utf-8",     "ISO-8859-1", "iso8859-1",  "latin1",
                                "windows-1252", "US-ASCII", "Shift_JIS", "UTF-16BE",   "no-such-set"};
    for (int round = 0; round < 2; ++round) {  // the second time through the kept converters
        for (char const* set : sets) {
            for (std::string const& text : texts) {
                SCOPED_TRACE(std::string(set) + " / " + text);
                icu::UnicodeString const expected(text.data(), static_cast<int32_t>(text.size()), set);
                icu::UnicodeString got(u"previous content");
                DecodeText(got, text.data(), static_cast<int>(text.size()), set);
                EXPECT_EQ(got.isBogus(), expected.isBogus());
                if (!expected.isBogus()) {
                    EXPECT_EQ(got, expected);
                }
            }
        }
    }
}

TEST(TextDecoder, LengthsNullsAndTheDefaultSet) {
    icu::UnicodeString out;
    DecodeText(out, "up to the zero\0not this", -1, "UTF-8");
    EXPECT_EQ(out, icu::UnicodeString(u"up to the zero"));
    DecodeText(out, nullptr, 5, "UTF-8");
    EXPECT_TRUE(out.isEmpty());
    EXPECT_FALSE(out.isBogus());
    DecodeText(out, "abc", 0, "UTF-8");
    EXPECT_TRUE(out.isEmpty());
    DecodeText(out, "default", -1, nullptr);
    EXPECT_EQ(out, icu::UnicodeString("default", -1, static_cast<char const*>(nullptr)));
    // A set name too long to be kept still converts.
    std::string const longName = "UTF-8" + std::string(100, ' ');
    icu::UnicodeString const expected("x\xC3\xA9", 3, longName.c_str());
    DecodeText(out, "x\xC3\xA9", 3, longName.c_str());
    EXPECT_EQ(out.isBogus(), expected.isBogus());
}

// Each thread has converters of its own; many threads decoding at once share nothing.
TEST(TextDecoder, ThreadsDecodeAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            icu::UnicodeString out;
            for (int i = 0; i < 500; ++i) {
                DecodeText(out, "caf\xC3\xA9", 5, i % 2 ? "UTF-8" : "windows-1252");
                if (out.length() != (i % 2 ? 4 : 5)) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orvik
