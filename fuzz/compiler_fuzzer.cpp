// libFuzzer target over the whole page compiler: tokenizers, statements, expressions, constants.
#include <cstddef>
#include <cstdint>

#include "fuzz/CompilerFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CompileAndCheck(data, size);
    return 0;
}
