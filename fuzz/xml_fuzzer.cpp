// libFuzzer target over the xml, html and xmlstream values made from its input and walked.
#include <cstddef>
#include <cstdint>

#include "fuzz/XMLFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::WalkXML(orvik::fuzz::XMLSite(), data, size);
    return 0;
}
