// libFuzzer target over the packaged-application readers (compressed or plain XML, older binary form).
#include <cstddef>
#include <cstdint>

#include "fuzz/OAFFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CheckOAFReaders(data, size);
    return 0;
}
