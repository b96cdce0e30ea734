// libFuzzer target over the two XML value readers and the writer they must agree with.
#include <cstddef>
#include <cstdint>

#include "fuzz/ValueFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CheckValueXML(data, size);
    return 0;
}
