// libFuzzer target over the FileMaker connectors' answer readers (raw and XML interfaces).
#include <cstddef>
#include <cstdint>

#include "fuzz/FileMakerFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CheckFileMakerAnswers(data, size);
    return 0;
}
