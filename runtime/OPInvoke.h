// Calling a value: a tag value runs its code, a custom instance runs its "invoke" member, an array
// of alternatives tries its elements, a pair calls its first part with its second as extra
// parameters, a type prototype makes a new instance, and any other value becomes the call's result.
#pragma once

namespace orvik {

class OPExecState;
class Variant;

// The shared frozen null, true and false: never released, never changed. Made by
// OPExecutorStartup (or the first run of code), then only read.
extern Variant* gGlobalNull;
extern Variant* gGlobalTrue;
extern Variant* gGlobalFalse;

// Makes the shared values and starts the watchdog, once; later calls do nothing. Called by the
// application's start-up.
void OPExecutorStartup();
// Makes the shared values once (the interpreter calls it on entry). Any thread.
void OPMakeSharedValues();

// `state` is the child state prepared for the call (params, return-value target, output, name).
// Answers 0 when the call ran, 2 when a tag's criteria were not met, otherwise what the tag's
// execution answered. With `failWhenCriteriaUnmet`, unmet criteria raise -9942 on the parent.
int OPInvokeInstance(OPExecState* state, Variant const* value, bool failWhenCriteriaUnmet, int flags);

// Makes a new instance of the prototype into the state's return-value target; answers 0.
int OPInvokePrototype(OPExecState* state, Variant const* proto, bool failWhenCriteriaUnmet, int flags);

// Builds an instance of a custom-type prototype into `target`, parents first; any other prototype
// is assigned by value.
void DoProtoInvoke(OPExecState* state, Variant const* proto, Variant* target);

}  // namespace orvik
