// Searching the control stack and back-patching loop exits. Inside a loop body the target of a
// loop abort or continue is not known yet, so the compiler writes a placeholder jump and rewrites it
// when the loop closes. The walkers step through written code by instruction length, so a
// placeholder value that occurs inside an operand is never taken for an instruction.
#pragma once

#include <list>

#include "compiler/CtrlRec.h"

namespace orvik {

// The innermost record of `kind`, searching outwards; null when the search passes `stop` (which is
// tested itself) or the bottom. A null `stop` searches the whole stack.
CtrlRec* GetNearest(std::list<CtrlRec>* stack, int kind, CtrlRec const* stop);

// Rewrites up to `count` `placeholder` instructions of code[0, length) as bc_ctrl2 jumping to
// `length` (the end of the region).
void PatchCtrlCode(unsigned char placeholder, unsigned char* code, int length, int count);

// The same, jumping to `target`, an offset inside the region.
void BackPatchCtrlCode(unsigned char placeholder, unsigned char* code, int length, int target, int count);

// Resolves up to `count` loop aborts to the end of the region: bc_resla becomes bc_ctrl2, and a
// bc_resla or bc_loopabort2 whose operand is still -1 gets the jump to `length`.
void PatchLoopEnd(unsigned char* code, int length, int count);

}  // namespace orvik
