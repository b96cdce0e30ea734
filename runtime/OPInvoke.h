// Calling a value: a tag value runs its code, an array of alternatives tries its elements, a pair
// calls its first part with its second as extra parameters, and any other value becomes the call's
// result.
#pragma once

namespace orvik {

class OPExecState;
class Variant;

// `state` is the child state prepared for the call (params, return-value target, output, name).
// Answers 0 when the call ran, 2 when a tag's criteria were not met, otherwise what the tag's
// execution answered. With `failWhenCriteriaUnmet`, unmet criteria raise kErrCriteriaNotMet on the parent.
int OPInvokeInstance(OPExecState* state, Variant const* value, bool failWhenCriteriaUnmet, int flags);

}  // namespace orvik
