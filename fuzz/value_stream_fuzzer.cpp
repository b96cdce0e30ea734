// libFuzzer target over the reader of the older binary value form.
#include <cstddef>
#include <cstdint>

#include "fuzz/ValueFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CheckOldStream(data, size);
    return 0;
}
