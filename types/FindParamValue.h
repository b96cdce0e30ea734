// Keyword parameters of a member call: a parameter written name=value arrives as a pair.
#pragma once

#include <unicode/umachine.h>

namespace orvik {

class TExecState;
class Variant;

// The value of the first pair parameter whose name equals `name` or, for a name written with a
// leading "-", the name without it (both ignoring case); so "-name" finds -name=x and name=x. Only
// pairs as they stand in the parameter array count (references are not followed). Null when there is
// none or the call has no parameters.
Variant* FindParamValue(TExecState* token, UChar const* name);

}  // namespace orvik
