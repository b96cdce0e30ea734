// libFuzzer target over the text decoders, the decompressor, the normalisers and the syntax checks.
#include <cstddef>
#include <cstdint>

#include "fuzz/TextFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CheckTextInput(data, size);
    return 0;
}
