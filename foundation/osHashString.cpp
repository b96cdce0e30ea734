#include "foundation/osHashString.h"

namespace orvik {

std::uint32_t osHashString(char const* text) {
    std::uint32_t h = 0;
    if (!text) return 0;
    for (; *text; ++text) {
        // Bytes 0x80-0xFF count as -128..-1; the conversion to unsigned wraps as intended.
        int c = static_cast<signed char>(*text);
        if (c >= 'A' && c <= 'Z') c += 0x20;
        h = h * 5u + static_cast<std::uint32_t>(c);
    }
    return h;
}

}  // namespace orvik
