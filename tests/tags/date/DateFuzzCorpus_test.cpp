// Replays the date fuzz target's corpus through the same checks the fuzz target applies.
#include <gtest/gtest.h>

#include <string>

#include "fuzz/Corpus.h"
#include "fuzz/DateFuzz.h"

namespace orvik {
namespace {

void Check(std::string const& bytes) {
    fuzz::CheckDateInput(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
}

TEST(DateCorpus, EveryInputKeepsTheParserAndFormatterPromises) {
    std::vector<fuzz::CorpusInput> const inputs = fuzz::CorpusInputs("date");
    ASSERT_FALSE(inputs.empty());
    for (fuzz::CorpusInput const& input : inputs) Check(input.bytes);
}

// Every conversion letter, with each flag, over texts that end at every point, so each branch of the
// parser meets the end of its input in the plain build too.
TEST(DateCorpus, EveryLetterAtEveryEnd) {
    std::string const text = "Sunday, December 25 2005 22:30:05 PM GMT+02 -05:30 EST %";
    for (int c = 32; c < 127; ++c)
        for (char const* flag : {"", "-", "_"}) {
            std::string format = std::string("%") + flag + static_cast<char>(c);
            for (std::size_t n = 0; n <= text.size(); ++n) Check(format + '\0' + text.substr(0, n));
        }
}

}  // namespace
}  // namespace orvik
