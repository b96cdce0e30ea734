// libFuzzer target over the xml, html and xmlstream values made from its input and walked.
#include <cstddef>
#include <cstdint>

#include "fuzz/XMLFuzz.h"

// The site is made before the first input: what start-up keeps for the process is no input's leak.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvik::fuzz::XMLSite();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::WalkXML(orvik::fuzz::XMLSite(), data, size, true);
    return 0;
}
