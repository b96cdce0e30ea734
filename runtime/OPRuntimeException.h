// The exceptions that leave the interpreter: script runtime errors, and the result code that native
// tags throw to report a module interface result.
#pragma once

#include <unicode/umachine.h>

#include "foundation/osError.h"

namespace orvik {

class OPExecState;

// A script runtime error: the message in UTF-8 and its code.
class OPRuntimeException : public osException {
public:
    OPRuntimeException(OPExecState* state, UChar const* message, int code);
    OPRuntimeException(char const* message, int code) : osException(message, code) {}

    // Writes the banner line (message and pc) to standard output and throws. At the highest
    // error-reporting level the operand stack is listed between the banners, each value cut short,
    // because the stack may hold a visitor's data.
    [[noreturn]] static void Throw(OPExecState* state, UChar const* message, int code);
};

// Thrown by native tag code to report a module interface result code with a message (UTF-8).
class OPWhatShouldReallyBeAnOCAPIReturnCode : public osException {
public:
    OPWhatShouldReallyBeAnOCAPIReturnCode(char const* message, int code) : osException(message, code) {}
};

}  // namespace orvik
