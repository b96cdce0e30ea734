// Calling a value: a tag value runs its code, a custom instance runs its "invoke" member, an array
// of alternatives tries its elements, a pair calls its first part with its second as extra
// parameters, a type prototype makes a new instance, and any other value becomes the call's result.
#pragma once

#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {

class OPExecState;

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

// The value a call runs, kept while it runs (its code is kept by the run itself): the code, a call
// below it or another thread may replace or remove the tag meanwhile, and the call's state names the
// value. A frozen value (a registered tag, a cached page) cannot change, and one nobody counts
// belongs to whoever runs it: neither is held.
class RunningValue {
public:
    RunningValue(OPExecState* state, Variant* value) : fState(state), fValue(Held(value)) {}
    ~RunningValue() {
        if (fValue) fValue->Release(fState);
    }
    RunningValue(RunningValue const&) = delete;
    RunningValue& operator=(RunningValue const&) = delete;

    // The value retained when a run must hold it, else null (for a run that releases it itself).
    static Variant* Held(Variant* value) {
        if ((value->flags.load(std::memory_order_relaxed) & kVarFrozenValue) || value->GetRefCount() <= 0)
            return nullptr;
        value->Retain();
        return value;
    }

private:
    OPExecState* fState;
    Variant* fValue;
};

// A run's hold on the code it runs (var_code_t_::Hold). A frozen value's code cannot change, and
// a payload no value owns belongs to whoever runs it: neither is held.
class RunHold {
public:
    explicit RunHold(var_code_t_ const* code) : fCode(Held(code)) {}
    ~RunHold() { var_code_t_::EndHold(fCode); }
    RunHold(RunHold const&) = delete;
    RunHold& operator=(RunHold const&) = delete;

    // The code held when a run must hold it, else null (for a run that ends the hold itself).
    static var_code_t_ const* Held(var_code_t_ const* code) {
        Variant const* const owner = code->owner;
        if (!owner || (owner->flags.load(std::memory_order_relaxed) & kVarFrozenValue)) return nullptr;
        code->Hold();
        return code;
    }

private:
    var_code_t_ const* fCode;
};

}  // namespace orvik
