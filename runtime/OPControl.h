// Non-local exits of running code: leaving protected ranges by jumps, failures, aborts and returns,
// the error-reporting level and the detailed failure message.
//
// Conventions: these functions leave a state's pc one before the place where execution continues
// (the interpreter adds one after every instruction); storing end - 1 ends the range. Handler code
// of jumps, aborts and returns runs in the state itself; handler code of failures runs in a
// temporary state cloned from it. All run on the thread that owns the states.
#pragma once

#include <unicode/unistr.h>

namespace orvik {

class OPDocumentRec;
class OPExecState;
class Variant;

// The first error level that is not -1 from s up its parents, else the site setting.
int OPGetCurrentDebugLevel(OPExecState* s);

// A jump by delta from s's pc (the jump's last byte). Forward jumps that leave protected ranges run
// those ranges' handlers first.
void OPHandleCtrl(OPExecState* s, int delta);
// Aborted: OPHandleAbort; failed: OPHandleFailure; otherwise nothing.
void OPHandleHalt(OPExecState* s, OPExecState* inner);
// A failure is pending on s (flag 0x1): runs the handlers covering pc; unhandled, ends the range and
// marks the parent failed. `inner` is the state of the call that failed, if any.
void OPHandleFailure(OPExecState* s, OPExecState* inner);
// Marks s aborted (with its parent), runs the handlers covering pc and ends the range.
void OPHandleAbort(OPExecState* s, OPExecState* inner);
// Run the handlers covering pc and end the range, unless s is already returning.
void OPHandleReturn(OPExecState* s);
void OPHandleReturnContainer(OPExecState* s);

// Extends the session's result message with where the failure happened: the state's name, its
// parameters (login values masked), and file, line and position when known.
void DoFailureMsg(OPExecState* s);

struct LineAndPosition {
    unsigned int line;
    unsigned int position;
};
// The line (from 1) and position of byte `offset` of a NUL-terminated text; CR LF is one break.
LineAndPosition GetLineAndPosition(char const* text, unsigned int offset);

// The line and position in its document's source of the instruction `s` runs; false when the state
// has no document or the instruction no recorded position.
bool SourcePositionOf(OPExecState const* s, OPDocumentRec const*& document, LineAndPosition& where);

// Appends a printable form of one parameter: "@" per reference level, strings quoted, null as NULL.
void appendParam(OPExecState* s, Variant const* v, icu::UnicodeString& out);

}  // namespace orvik
