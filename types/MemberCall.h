// What every native member does with the call it serves. A member is a tag function whose token is
// the execution state of the call: the called name, self (the value the member was called on), the
// parameter array (or none), the result value (or none) and the request context lent by the caller.
//
// Members run on the caller's thread and touch only their self, parameters and result.
#pragma once

#include <unicode/unistr.h>

#include "foundation/osError.h"

namespace orvik {

class OPExecState;
class Variant;
class var_list_t_;

// The value a member of the type works on: the call's self with its references followed, then its
// parent chain up to the first value of that type code. Without one: the wrong-type failure, a message
// on the request and OPRuntimeException with kErrInvalidParam (never returns then).
Variant* MemberSelf(OPExecState* state, unsigned int type);
// The call's self with its references followed; null when the call has none.
Variant* MemberFinal(OPExecState* state);

// The name the member was called under, in the letter case of the call.
icu::UnicodeString MemberName(OPExecState* state);
// Whether the called name is `name`, ignoring case.
bool MemberCalled(OPExecState* state, UChar const* name);

// The parameter array of the call with references followed, or null.
var_list_t_* MemberParams(OPExecState* state);
unsigned int MemberParamCount(OPExecState* state);
// Parameter `index` (from 0) as it stands in the array, an empty slot made a null value; null past
// the end.
Variant* MemberParam(OPExecState* state, unsigned int index);

// The call's result value; null when the caller wants none.
Variant* MemberResult(OPExecState* state);
// Makes the result a new empty array and answers its list (null when the call has no result).
var_list_t_* MemberResultArray(OPExecState* state);
// Appends a new null value to `list` and answers it.
Variant* AppendNew(OPExecState* state, var_list_t_* list);

// A failure with a message: stores it on the request, raises the call's failure flag and answers
// `code` for the member to return.
int MemberFail(OPExecState* state, icu::UnicodeString const& message, int code = kErrInvalidParam);

}  // namespace orvik
