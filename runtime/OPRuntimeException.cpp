/*
 * Builds runtime errors from UTF-16 messages and reports them on standard output before they are
 * thrown. The message is converted to UTF-8 once, and both banners and the exception use that
 * text.
 */
#include "runtime/OPRuntimeException.h"

#include <cstdio>
#include <string>

#include "runtime/OPControl.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// Values listed in a runtime-error dump are cut to this many characters.
constexpr int kDumpValueLength = 60;

// Null gives an empty string.
std::string Utf8(UChar const* text) {
    std::string out;
    if (text) icu::UnicodeString(text).toUTF8String(out);
    return out;
}

}  // namespace

OPRuntimeException::OPRuntimeException(OPExecState*, UChar const* message, int code)
    : osException(Utf8(message).c_str(), code) {}

void OPRuntimeException::Throw(OPExecState* state, UChar const* message, int code) {
    std::string const text = Utf8(message);
    std::printf("\\/\\/\\/\\/ EXCEPTION %s %u\\/\\/\\/\\/\n", text.c_str(), state ? state->pc : 0u);
    if (state && OPGetCurrentDebugLevel(state) >= 2) {
        for (var_ref_t_* entry : state->stack) {
            Variant* v = entry ? entry->Get() : nullptr;
            icu::UnicodeString value =
                v ? icu::UnicodeString(v->GetString(state)) : icu::UnicodeString(u"NULL");
            // A value of 60 characters is listed whole; one of 61 is cut to 60 and followed by
            // three dots.
            if (value.length() > kDumpValueLength) {
                value.truncate(kDumpValueLength);
                value += u"...";
            }
            std::string line;
            value.toUTF8String(line);
            std::printf("%s\n", line.c_str());
        }
    }
    std::printf("/\\/\\/\\/\\ EXCEPTION %s /\\/\\/\\/\\\n", text.c_str());
    // Flushed before the throw, so the report is out even if the exception ends the process.
    std::fflush(stdout);
    throw OPRuntimeException(text.c_str(), code);
}

}  // namespace orvik
