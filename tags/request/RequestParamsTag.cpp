/*
 * Two tag functions written against the C interface turn a four-byte word into an integer code and
 * pass it to one of the server's look-ups. Each takes the word from the tag's first parameter,
 * writes the answer's data to the output when the look-up returns 0, and then sets and returns the
 * same result code.
 */
#include "tags/request/RequestParamsTag.h"

#include <cstdint>
#include <string>

#include "capi/orvik.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"

namespace orvik {

namespace {

constexpr std::uint32_t kNormalCall = 1;

// The first byte taken becomes the highest: "ABCD" gives 0x41424344, or 0x44434241 when reversed.
// Four bytes are read without a check, so callers test the size first. The unsigned cast keeps
// bytes above 127 from spreading their sign over the higher bits.
std::uint32_t Keyword(char const* bytes, bool reversed) {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        auto const byte = static_cast<std::uint8_t>(bytes[reversed ? 3 - i : i]);
        code = (code << 8) | byte;
    }
    return code;
}

void OutputAnswer(void* token, orvik_value_t const& answer) {
    if (!answer.data) return;
    std::string const text(answer.data, answer.dataSize);
    orvik_outputTagData(token, text.c_str());
}

int EnumRequestParam(void* token, int) {
    orvik_value_t keyword{};
    if (orvik_getTagParam(token, 0, &keyword) != 0) return kErrInvalidParam;
    // The second parameter names what to ask for with the keyword (a header's name, a path).
    orvik_value_t argument{};
    if (orvik_getTagParam(token, 1, &argument) != 0) argument = orvik_value_t{};
    int code = 0;
    // A word of any other length is not looked up; the tag then puts out nothing and reports code
    // 0.
    if (keyword.name && keyword.nameSize == 4) {
        orvik_value_t answer{};
        // One structure serves both ways: its name carries the argument in, its data brings the
        // answer back.
        answer.name = argument.name;
        answer.nameSize = argument.name ? argument.nameSize : 0;
        code = orvik_getRequestParam(token, Keyword(keyword.name, false), &answer);
        if (code == 0) OutputAnswer(token, answer);
    }
    orvik_setResultCode(token, code);
    return code;
}

int EnumOrvikParam(void* token, int action) {
    int code = 0;
    if (static_cast<std::uint32_t>(action) == kNormalCall) {
        orvik_value_t keyword{};
        orvik_getTagParam(token, 0, &keyword);
        if (keyword.name && keyword.nameSize == 4) {
            orvik_value_t answer{};
            code = orvik_getOrvikParam(token, Keyword(keyword.name, true), &answer);
            if (code == 0) OutputAnswer(token, answer);
        }
    }
    orvik_setResultCode(token, code);
    return code;
}

}  // namespace

void RequestParamsTagCAPI_Register(TagRegistry* registry) {
    registry->RegTag("RequestParams", "_request_param", &EnumRequestParam, 0x2, "CGI variable");
    registry->RegTag("RequestParams", "_orvik_param", &EnumOrvikParam, 0x2, "Orvik parameter");
}

}  // namespace orvik
