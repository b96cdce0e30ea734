#pragma once

#include <cstdint>

namespace orvik {

// Hash of a NUL-terminated text with the ASCII capitals folded to small letters: h = h * 5 + byte,
// each byte taken as a signed 8-bit value, wrapping in 32 bits. Null and "" hash to 0.
std::uint32_t osHashString(char const* text);

}  // namespace orvik
