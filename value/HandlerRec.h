// A code value's protected range and its handler code, all offsets into the same code. Made by the
// compiler, owned by code values, read by the interpreter, the listing and the XML form.
#pragma once

#include <cstdint>

namespace orvik {

struct handler_rec_t {
    std::uint32_t begin;   // first byte of the range
    std::uint32_t end;     // one past the range
    std::uint32_t start;   // the handler's code
    std::uint32_t length;  // of the handler's code
};

}  // namespace orvik
