// The control-stack search and the loop-exit walkers on hand-made code.
#include "compiler/CtrlRecSupport.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/opByteCode.h"

namespace orvik {

namespace {

using Bytes = std::vector<unsigned char>;

// A jump instruction with its operand.
void Jump(Bytes& code, unsigned char op, std::int32_t operand) {
    code.push_back(op);
    unsigned char b[4];
    opWriteBE(b, static_cast<std::uint32_t>(operand), 4);
    code.insert(code.end(), b, b + 4);
}

std::int32_t OperandAt(Bytes const& code, int at) {
    return opReadJump(code.data() + at + 1);
}

}  // namespace

TEST(CtrlRecSupportTest, PatchCtrlCodeStepsByInstructionLength) {
    Bytes code;
    code.push_back(bc_pushconst1);
    code.push_back(bc_reslc);  // an operand byte, not an instruction
    Jump(code, bc_reslc, -1);  // at 2
    code.push_back(bc_output);
    Jump(code, bc_reslc, -1);  // at 8
    PatchCtrlCode(bc_reslc, code.data(), static_cast<int>(code.size()), 2);
    EXPECT_EQ(code[1], bc_reslc);
    EXPECT_EQ(code[2], bc_ctrl2);
    EXPECT_EQ(OperandAt(code, 2), 13 - 2 - 5);  // to the end of the region
    EXPECT_EQ(code[8], bc_ctrl2);
    EXPECT_EQ(OperandAt(code, 8), 0);
}

TEST(CtrlRecSupportTest, WalkersStopAtTheirCount) {
    Bytes code;
    Jump(code, bc_reslc, -1);
    Jump(code, bc_reslc, -1);
    PatchCtrlCode(bc_reslc, code.data(), static_cast<int>(code.size()), 1);
    EXPECT_EQ(code[0], bc_ctrl2);
    EXPECT_EQ(code[5], bc_reslc);
    EXPECT_EQ(OperandAt(code, 5), -1);
}

TEST(CtrlRecSupportTest, BackPatchJumpsToTheTarget) {
    Bytes code;
    code.push_back(bc_addpre);
    code.push_back(bc_output);
    Jump(code, bc_reslc, -1);  // at 2
    BackPatchCtrlCode(bc_reslc, code.data(), static_cast<int>(code.size()), 0, 1);
    EXPECT_EQ(code[2], bc_ctrl2);
    EXPECT_EQ(OperandAt(code, 2), 0 - 2 - 5);
}

TEST(CtrlRecSupportTest, PatchLoopEndResolvesAbortsOnly) {
    Bytes code;
    Jump(code, bc_resla, -1);       // at 0: becomes bc_ctrl2 to the end
    Jump(code, bc_loopabort2, -1);  // at 5: keeps its opcode, gets the jump
    Jump(code, bc_loopabort2, 3);   // at 10: already resolved by an inner loop
    Jump(code, bc_reslc, -1);       // at 15: a continue is not an abort
    int length = static_cast<int>(code.size());
    PatchLoopEnd(code.data(), length, 2);
    EXPECT_EQ(code[0], bc_ctrl2);
    EXPECT_EQ(OperandAt(code, 0), length - 0 - 5);
    EXPECT_EQ(code[5], bc_loopabort2);
    EXPECT_EQ(OperandAt(code, 5), length - 5 - 5);
    EXPECT_EQ(OperandAt(code, 10), 3);
    EXPECT_EQ(code[15], bc_reslc);
    EXPECT_EQ(OperandAt(code, 15), -1);
}

TEST(CtrlRecSupportTest, InstructionCutOffAtTheRegionEndIsLeftAlone) {
    Bytes code = {bc_output, bc_reslc, 0xFF, 0xFF};
    Bytes before = code;
    PatchCtrlCode(bc_reslc, code.data(), static_cast<int>(code.size()), 1);
    PatchLoopEnd(code.data(), static_cast<int>(code.size()), 1);
    EXPECT_EQ(code, before);
    PatchCtrlCode(bc_reslc, nullptr, 10, 1);  // nothing to walk
}

TEST(CtrlRecSupportTest, GetNearestStopsAtTheGivenRecord) {
    std::list<CtrlRec> stack;
    stack.emplace_back(kCtrlBase);
    stack.emplace_back(kCtrlContainer);
    CtrlRec* outer = &stack.back();
    stack.emplace_back(kCtrlLoop);
    CtrlRec* loop = &stack.back();
    stack.emplace_back(kCtrlContainer);
    CtrlRec* inner = &stack.back();
    stack.emplace_back(kCtrlIf);

    EXPECT_EQ(GetNearest(&stack, kCtrlContainer, nullptr), inner);
    EXPECT_EQ(GetNearest(&stack, kCtrlContainer, loop), inner);
    EXPECT_EQ(GetNearest(&stack, kCtrlLoop, loop), loop);  // the stop record itself may match
    EXPECT_EQ(GetNearest(&stack, kCtrlProtect, loop), nullptr);
    EXPECT_EQ(GetNearest(&stack, kCtrlBase, inner), nullptr);
    stack.pop_back();
    stack.pop_back();  // the inner container
    EXPECT_EQ(GetNearest(&stack, kCtrlContainer, loop), nullptr);
    EXPECT_EQ(GetNearest(&stack, kCtrlContainer, nullptr), outer);
    EXPECT_EQ(GetNearest(nullptr, kCtrlLoop, nullptr), nullptr);
}

}  // namespace orvik
