// libFuzzer target over the date parser and formatter.
#include <cstddef>
#include <cstdint>

#include "fuzz/DateFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CheckDateInput(data, size);
    return 0;
}
