// The byte-code interpreter: one stack machine that runs every page, script block, custom tag and
// type member over an execution state.
//
// A caller prepares the state (code, constants, handlers, session, pc and end, and the params,
// self, return value and output of the call) and reads the outcome from it afterwards: the flags
// (failed, aborted, returning, unwinding), the return value and output, and the request's result
// code and message. Runtime errors leave as OPRuntimeException or osException.
//
// Threads: a state is run by the thread that owns it; the interpreter takes no lock. The watchdog
// may set the abort flag from its thread; the interpreter looks at it after every call and on
// every backward jump.
#pragma once

#include "compiler/opByteCode.h"

namespace orvik {

class OPExecState;
class SessionInfo;
class Variant;

// Runs the state's code from pc while pc < end. Re-entered on the same state for handler code.
void OPExecuteBytes(OPExecState* state);

// The operator instructions: pop their operands, let the value model compute and push the result.
void ExecBinaryOp(OPExecState* s, opByteCode_t code);
void ExecUnaryRHSOp(OPExecState* s, opByteCode_t code);
void ExecUnaryLHSOp(OPExecState* s, opByteCode_t code);

// Runs the body of the container whose tag runs in `tagState`: the code behind the position that
// the container call left on the enclosing state's stack, with its output going to `output` (made
// a string). The body runs in a state of its own below `tagState`, flagged as a nested body, so
// that failures, loop aborts and loop continues that leave it unwind the body and its tag. Answers
// 0, -9946 when aborted, -9945 when failed, -9952 after a loop exit or return inside the body (and
// without running it when the tag already unwinds). With `session` the body runs in that request
// context (an inline action's own), otherwise in the enclosing code's.
int OPRunContainerBody(OPExecState* tagState, Variant* output, SessionInfo* session = nullptr);

// The byte range [from, to) of the body a nested body state runs: the code behind the container
// call's position on the enclosing state's stack, up to the target of its bc_ctrlpc. False when it
// cannot be read.
bool OPBodyRange(OPExecState* body, unsigned int& from, unsigned int& to);

}  // namespace orvik
