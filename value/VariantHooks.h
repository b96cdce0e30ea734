// How the value model calls the hook members of script-defined types from its conversions,
// renderings, comparisons and operators. Internal to value/.
#pragma once

#include <unicode/umachine.h>

namespace orvik {

class OPExecState;
class Variant;

// Runs the member `name` of `v` as a hook: the parent chain is searched, there is no "_unknowntag"
// fallback and a missing member is not reported. The parameter array holds one slot: `param` (shared),
// or an empty slot, which reads as null, when it is null; a `param` nobody counts is never recycled
// by the call. `result` receives the member's result. A null state means the innermost state of the
// thread. True when a member ran.
bool RunValueHook(Variant const& v, UChar const* name, OPExecState* state, Variant* result, Variant* param);

// The "onconvert" hook: one new string parameter holding the wanted type's name.
bool RunConvertHook(Variant const& v, UChar const* wantedTypeName, OPExecState* state, Variant* result);

}  // namespace orvik
