// Replays the FTP listing fuzz target's corpus through the same checks the fuzz target applies.
#include <gtest/gtest.h>

#include "fuzz/Corpus.h"
#include "fuzz/FtpListingFuzz.h"

namespace orvik {
namespace {

TEST(FtpListingCorpus, EveryInputKeepsTheParserPromises) {
    std::vector<fuzz::CorpusInput> const inputs = fuzz::CorpusInputs("ftp_listing");
    ASSERT_FALSE(inputs.empty());
    for (fuzz::CorpusInput const& input : inputs)
        fuzz::CheckFtpListingInput(reinterpret_cast<std::uint8_t const*>(input.bytes.data()),
                                   input.bytes.size());
}

}  // namespace
}  // namespace orvik
