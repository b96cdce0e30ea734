// Compiles page text the way a page is compiled and returns everything the compiler delivered, the
// code as its listing.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "compiler/CodeBuffer.h"

namespace orvik::test {

struct Compiled {
    int result = 0;
    std::string errors;
    std::string code;     // the code bytes
    std::string listing;  // the listing of the code, constants spelled out
    std::list<handler_rec_t> handlers;
    std::vector<std::pair<std::int32_t, std::int32_t>> debug;  // offset, position
    std::vector<std::string> constants;  // "type:text" of each constant, keyword strings as "key:text"
};

Compiled Compile(std::string const& text, int flags = 0, char const* name = "test.page");

// The listing of a compiled text without the "\r" of its line ends.
std::string Listing(std::string const& text);

}  // namespace orvik::test
