// What the string members share: their self, the writable text, and parameters read through the
// module interface.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>

namespace orvik {

class OPExecState;
class Variant;

// The string value the member works on (the wrong-type failure when there is none).
Variant* StringSelf(void* token);
// Self's text for reading.
icu::UnicodeString const& StringText(void* token, Variant* self);
// Self's text for changing in place; null (the value model has reported it) when self is frozen.
icu::UnicodeString* WritableText(void* token, Variant* self);

// The number of parameters of the call.
int StringParamCount(void* token);
// Parameter `index` as a handle through the module interface; null past the parameters.
Variant* ParamHandle(void* token, unsigned index);
// Parameter `index` read as an integer through the module interface; `fallback` when it cannot be
// fetched.
std::int64_t IntegerParam(void* token, unsigned index, std::int64_t fallback);
// Whether any parameter is the keyword -case.
bool CaseSensitive(void* token);

// A failure with a message set through the module interface (UTF-16 text); answers kErrInvalidParam.
int StringFailW(void* token, char16_t const* message);

}  // namespace orvik
