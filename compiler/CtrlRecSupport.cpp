/*
 * Finds enclosing control records and fills in jumps once a structure's end or repeat point is
 * known. The patchers walk from offset 0 by table length, so the region must start on an
 * instruction boundary. They stop when the count runs out.
 */
#include "compiler/CtrlRecSupport.h"

#include <cstdint>

#include "compiler/opByteCode.h"
#include "value/var_list_t_.h"

namespace orvik {

CtrlRec::CtrlRec(std::int32_t k) : kind(k) {
    code.emplace_back();
}
// Defaulted here because destroying the owned constant list needs the complete var_list_t_, which
// the header only declares.
CtrlRec::CtrlRec(CtrlRec&&) noexcept = default;
CtrlRec& CtrlRec::operator=(CtrlRec&&) noexcept = default;
CtrlRec::~CtrlRec() = default;

CtrlRec* GetNearest(std::list<CtrlRec>* stack, int kind, CtrlRec const* stop) {
    if (!stack) return nullptr;
    for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
        if (it->kind == kind) return &*it;
        // Tested after the kind, so `stop` itself can be the match.
        if (&*it == stop) return nullptr;
    }
    return nullptr;
}

namespace {

// Jump operands are relative to the byte after the 5-byte instruction.
void WriteJumpTo(unsigned char* code, int at, int target) {
    // A jump at 10 to target 40 stores 25, counted from offset 15; a target behind the jump gives
    // a negative distance in two's complement.
    opWriteBE(code + at + 1, static_cast<std::uint32_t>(target - at - kJumpLength), 4);
}

// An instruction cut off by the end of the region is never rewritten.
bool Fits(int at, int length) {
    return at + kJumpLength <= length;
}

void Rewrite(unsigned char placeholder, unsigned char* code, int length, int target, int count) {
    if (!code) return;
    int at = 0;
    while (at < length && count > 0) {
        unsigned char op = code[at];
        if (op == placeholder) {
            if (!Fits(at, length)) return;
            code[at] = bc_ctrl2;
            WriteJumpTo(code, at, target);
            --count;
        }
        // Steps by the opcode read before the rewrite.
        at += opBCNames[op].length;
    }
}

}  // namespace

void PatchCtrlCode(unsigned char placeholder, unsigned char* code, int length, int count) {
    Rewrite(placeholder, code, length, length, count);
}

void BackPatchCtrlCode(unsigned char placeholder, unsigned char* code, int length, int target, int count) {
    Rewrite(placeholder, code, length, target, count);
}

void PatchLoopEnd(unsigned char* code, int length, int count) {
    if (!code) return;
    int at = 0;
    while (at < length && count > 0) {
        unsigned char op = code[at];
        if (op == bc_resla || op == bc_loopabort2) {
            if (!Fits(at, length)) return;
            if (op == bc_resla) code[at] = bc_ctrl2;
            // An operand other than -1 already has its target, so it is left alone and does not
            // use up the count.
            if (opReadJump(code + at + 1) == -1) {
                WriteJumpTo(code, at, length);
                --count;
            }
        }
        at += opBCNames[op].length;
    }
}

}  // namespace orvik
