// Replays the xml fuzz target's corpus through its walk in the real site: every member of both types
// over each input, and the walk reaches its end.
#include <gtest/gtest.h>

#include <string>

#include "compiler/support/PageSite.h"
#include "fuzz/Corpus.h"
#include "fuzz/XMLFuzz.h"

namespace orvik {
namespace {

TEST(XMLFuzzCorpus, EveryInputIsWalkedToTheEnd) {
    test::PageSiteRoot root;
    std::vector<fuzz::CorpusInput> const inputs = fuzz::CorpusInputs("xml");
    ASSERT_FALSE(inputs.empty());
    int walkedNodes = 0;
    for (fuzz::CorpusInput const& input : inputs) {
        std::string const shown = fuzz::WalkXML(
            test::TagSite(), reinterpret_cast<std::uint8_t const*>(input.bytes.data()), input.bytes.size());
        EXPECT_NE(shown.find("walked"), std::string::npos) << input.name << ": " << shown;
        if (shown.find("ELEMENT_NODE") != std::string::npos) ++walkedNodes;
    }
    EXPECT_GT(walkedNodes, 0) << "the walk reached the members of some document";
}

}  // namespace
}  // namespace orvik
