// libFuzzer target over the FTP listing parser, whole inputs and their lines.
#include <cstddef>
#include <cstdint>

#include "fuzz/FtpListingFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    orvik::fuzz::CheckFtpListingInput(data, size);
    return 0;
}
