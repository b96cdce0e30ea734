// [loop], [iterate] and [while] with [loop_abort] and [loop_continue]. A loop keeps its counter (or
// the collection size) on the value stack while it runs and its bookkeeping in local slots. Each loop
// record's code begins with the jump to the test that the closer places after the body; the closer
// also resolves the abort and continue placeholders written inside the body.
#include <cstdint>

#include "compiler/CtrlRecSupport.h"
#include "compiler/OrvikPage.h"
#include "compiler/PTokenHandlers.h"
#include "compiler/opByteCode.h"

namespace orvik {

namespace {

// The length is compared first because the compare below looks at only len characters: without it
// "-top" would pass for "-to". Case is ignored, so "-From" and "-from" name the same bound.
bool NamedIs(PToken const& t, char const* word) {
    int len = static_cast<int>(std::char_traits<char>::length(word));
    return t.Length() == len && isostrnicmp(t.text + t.start, word, len) == 0;
}

// Operand of a jump written before its target is known. The closer overwrites it, so it must not
// survive in the code of a closed loop.
constexpr std::int32_t kUnpatched = -1;

}  // namespace

// Compiles the bounds, writes the setup into the enclosing code, where it runs once, and then
// opens the record that collects the body. On leaving, the generated code has the counter on the
// value stack, and the limit and any step in slots that CloseLoop reads back through auxB and
// auxA.
int OrvikPage::CompileLoop(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);

    // Each bound is compiled into a buffer of its own, so the parameters may come in any order
    // while the code still evaluates start, then limit, then step. An empty buffer also serves as
    // the sign that the bound was not given.
    CodeBuffer start, limit, step;
    for (;;) {
        // Reached with no parameters at all, and again after a trailing comma, so both are refused
        // here.
        if (it == head.exprEnd) ThrowAtToken(keyword, 1);
        PToken first = *it;
        // A parameter without a keyword is the limit: [loop: 5] and [loop: -to=5] compile alike.
        CodeBuffer* target = &limit;
        iterator valueStart = it;
        if (first.type == kL2Literal && first.Length() > 0 && first.text[first.start] == '-') {
            if (NamedIs(first, "-from") || NamedIs(first, "-loopfrom"))
                target = &start;
            else if (NamedIs(first, "-to") || NamedIs(first, "-loopto"))
                target = &limit;
            else if (NamedIs(first, "-by") || NamedIs(first, "-loopincrement"))
                target = &step;
            else
                ThrowAtToken(first, 2);
            ++it;
            if (it == head.exprEnd || it->type != kL2Equals)
                ThrowAtToken(it == head.exprEnd ? first : *it, 5);
            PToken equals = *it;
            ++it;
            valueStart = it;
            iterator valueEnd = it;
            AdvanceToParamEnd(valueEnd, head.exprEnd, 1, head.paren);
            if (valueEnd == valueStart) ThrowAtToken(it == head.exprEnd ? equals : *it, 0);
            // A second value for the same bound would stay on the stack for good.
            if (target->Length() > 0) ThrowAtToken(first, 0);
            WriteExpressionRange(target, valueStart, valueEnd, 1, true);
            it = valueEnd;
        } else {
            iterator paramEnd = it;
            AdvanceToParamEnd(paramEnd, head.exprEnd, 1, head.paren);
            // The limit can be given by keyword or by position, but once: [loop: -to=5, 6] stops
            // here.
            if (limit.Length() > 0) ThrowAtToken(first, 0);
            WriteExpressionRange(&limit, valueStart, paramEnd, 1, true);
            it = paramEnd;
        }
        if (it != head.exprEnd && it->type == kL2Comma) {
            ++it;
            continue;
        }
        break;
    }
    it = head.exprEnd;
    StepOverParen(it, end, head);
    // Start and step have defaults, the limit has none, so a list holding just -from ends here.
    if (limit.Length() == 0) ThrowAtToken(TokenAt(it, end), 1);

    bool debug = (fFlags & kFlagDebug) != 0;
    CodeBuffer* out = CurrentCode();
    int counter = TakeSlot(&keyword);
    WriteByteCode(out, bc_pushinteger, 0);
    // The counter is saved to its slot and pushed again. Later increments act on the stack top and
    // are not saved back, yet loop_count reads the slot, so slot and stack entry have to stay the
    // same value.
    WriteSlotOp(out, bc_lsave, counter, 0);
    WriteSlotOp(out, bc_lpush, counter, 0);
    // The counter begins at zero. Adding the start to a duplicate gives the first value, and the
    // pop leaves just the counter itself. With no start a plain increment makes it 1.
    if (start.Length() > 0) {
        WriteByteCode(out, bc_dup, 0);
        out->Append(start, debug);
        WriteByteCode(out, bc_integerize, 0);
        WriteByteCode(out, bc_addasn, 0);
        WriteByteCode(out, bc_pop, 0);
    } else {
        WriteByteCode(out, bc_addpre, 0);
    }
    out->Append(limit, debug);
    WriteByteCode(out, bc_integerize, 0);
    int limitSlot = TakeSlot(&keyword);
    WriteSlotOp(out, bc_lsave, limitSlot, 0);
    // -1 tells CloseLoop that no step was given and that the shorter increment and test will do.
    int stepSlot = -1;
    if (step.Length() > 0) {
        out->Append(step, debug);
        WriteByteCode(out, bc_integerize, 0);
        stepSlot = TakeSlot(&keyword);
        WriteSlotOp(out, bc_lsave, stepSlot, 0);
    }

    // From here on code goes to the loop's own record, so everything that must run once has to be
    // written before this call.
    PushCtrl(kCtrlLoop);
    CtrlRec& rec = fCtrlStack.back();
    rec.slot = counter;
    rec.auxA = stepSlot;
    rec.auxB = limitSlot;
    PushVarCache();
    // The body is entered through the test, so a loop whose limit is already passed runs no pass.
    // The operand's offset is relative to this record, and CloseLoop adds the base it gets when
    // the record is merged.
    rec.jumpOperand = WriteJump(&rec.code.back(), bc_ctrl, 0, kUnpatched);
    rec.bodyStart = rec.code.back().Length();
    return 2;
}

// Appends increment, test and backward jump to the body, then settles the pending jumps. For 1 to
// 3 without a step the tests see 1, 2, 3 and 4; the last one fails and three passes have run.
int OrvikPage::CloseLoop(iterator& it) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlLoop) ThrowAtToken(closer, 0);
    // Everything needed from the record is copied out first, because CloseRegion below ends it.
    int limitSlot = rec.auxB, stepSlot = rec.auxA;
    int entry = rec.jumpOperand, body = rec.bodyStart;
    int aborts = rec.abortCount, continues = rec.continueCount;

    int base = 0;
    CodeBuffer& out = CloseRegion(base);

    // Must come before the increment is written: a continue lands at the present end of the
    // region, so it still advances the counter. Landing on the test instead would repeat the same
    // pass without end.
    if (continues > 0) PatchCtrlCode(bc_reslc, out.Bytes() + base, out.Length() - base, continues);
    if (stepSlot < 0) {
        WriteByteCode(&out, bc_addpre, 0);
        // The entry jump is aimed past the increment, so the first test sees the start value
        // unchanged.
        PatchJump(out, base + entry, out.Length());
        WriteByteCode(&out, bc_dup, 0);
        WriteSlotOp(&out, bc_lpush, limitSlot, 0);
        WriteByteCode(&out, bc_tstlteq, 0);
    } else {
        WriteByteCode(&out, bc_dup, 0);
        WriteSlotOp(&out, bc_lpush, stepSlot, 0);
        WriteByteCode(&out, bc_addasn, 0);
        WriteByteCode(&out, bc_pop, 0);
        PatchJump(out, base + entry, out.Length());
        WriteByteCode(&out, bc_dup, 0);
        WriteSlotOp(&out, bc_lpush, limitSlot, 0);
        // The sign of the step is tested at run time, since the step may be any expression. From
        // 10 to 1 by -3, the swapped test compares 1 <= 10, 1 <= 7, 1 <= 4 and 1 <= 1, then fails
        // on 1 <= -2 after four passes.
        WriteSlotOp(&out, bc_lpush, stepSlot, 0);
        WriteByteCode(&out, bc_pushinteger, 0);
        WriteByteCode(&out, bc_tstlt, 0);
        // A negative step compares limit <= counter: skip the swap otherwise.
        WriteJump(&out, bc_ctrlifnot, 0, 1);
        WriteByteCode(&out, bc_swap, 0);
        WriteByteCode(&out, bc_tstlteq, 0);
    }
    int back = WriteJump(&out, bc_ctrlif, 0);
    PatchJump(out, back, base + body);
    // Aborts are patched after the backward jump and before the pop, so they leave through the
    // same pop as a normal end and the counter does not stay on the stack.
    if (aborts > 0) PatchLoopEnd(out.Bytes() + base, out.Length() - base, aborts);
    WriteByteCode(&out, bc_pop, 0);
    return 2;
}

// Keeps the collection, a reference to the variable and an index from zero in slots, and leaves
// the collection's size on the value stack for the test. The collection expression is evaluated
// once, before the first pass.
int OrvikPage::CompileIterate(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    if (it == head.exprEnd) ThrowAtToken(keyword, 1);
    iterator comma = it;
    // The collection and the variable: a comma is missing at the parameters' end.
    if (!AdvanceNextType(comma, head.exprEnd, kL2Comma))
        ThrowAtToken(TokenAt(comma, head.exprEnd), kExpectComma);

    int collection = TakeSlot(&keyword);
    int variable = TakeSlot(&keyword);
    int index = TakeSlot(&keyword);

    CodeBuffer* out = CurrentCode();
    WriteExpressionRange(out, it, comma, 1, true);
    // This form of save leaves the value on the stack, hence the pop after it.
    WriteSlotOp(out, bc_lsave2, collection, 0);
    WriteByteCode(out, bc_pop, 0);
    WriteExpressionRange(out, comma + 1, head.exprEnd, 1, true);
    WriteByteCode(out, bc_ref, 0);
    WriteSlotOp(out, bc_lsave, variable, 0);
    WriteByteCode(out, bc_pushinteger, 0);
    WriteSlotOp(out, bc_lsave, index, 0);
    WriteSlotOp(out, bc_lpush, collection, 0);
    WriteByteCode(out, bc_execsize, 0);
    // The entry jump's operand is the first thing in the record's code, so the instruction becomes
    // whole when the record lands after this opcode byte.
    WriteByteCode(out, bc_ctrl, 0);

    PushCtrl(kCtrlIterate);
    CtrlRec& rec = fCtrlStack.back();
    rec.slot = index;
    rec.auxA = collection;
    rec.auxB = variable;
    CodeBuffer* code = &rec.code.back();
    // The four operand bytes come first in the record, so their offset is 0 and the body starts
    // right behind them.
    rec.jumpOperand = 0;
    code->AppendBE(static_cast<std::uint32_t>(kUnpatched), 4);
    rec.bodyStart = code->Length();
    PushVarCache();
    // Each pass binds the variable to the element at the current index.
    WriteSlotOp(code, bc_lpush, variable, 0);
    WriteSlotOp(code, bc_lpush, collection, 0);
    WriteSlotOp(code, bc_lpush, index, 0);
    WriteByteCode(code, bc_execget, 0);
    WriteByteCode(code, bc_ref, 0);
    WriteByteCode(code, bc_assign, 0);
    WriteByteCode(code, bc_pop, 0);
    it = head.exprEnd;
    StepOverParen(it, end, head);
    return 2;
}

// The test raises the index before comparing, so the body sees indexes from 1. With three elements
// it checks 3 >= 1, 3 >= 2, 3 >= 3 and then 3 >= 4, which ends the loop; an empty collection fails
// at 0 >= 1 and runs no pass.
int OrvikPage::CloseIterate(iterator& it) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlIterate) ThrowAtToken(closer, 0);
    int index = rec.slot, variable = rec.auxB;
    int entry = rec.jumpOperand, body = rec.bodyStart;
    int aborts = rec.abortCount, continues = rec.continueCount;

    int base = 0;
    CodeBuffer& out = CloseRegion(base);

    // The region starts with the entry jump's operand; the walk starts at the body, the first
    // instruction of the region.
    int walkFrom = base + body;
    // Entry and continue land on the same spot, because here the increment is part of the test.
    PatchJump(out, base + entry, out.Length());
    if (continues > 0) PatchCtrlCode(bc_reslc, out.Bytes() + walkFrom, out.Length() - walkFrom, continues);
    WriteByteCode(&out, bc_dup, closer.start);
    WriteSlotOp(&out, bc_lpush, index, closer.start);
    WriteByteCode(&out, bc_addpre, closer.start);
    WriteByteCode(&out, bc_tstgteq, closer.start);
    int back = WriteJump(&out, bc_ctrlif, closer.start);
    PatchJump(out, back, base + body);
    if (aborts > 0) PatchLoopEnd(out.Bytes() + walkFrom, out.Length() - walkFrom, aborts);
    // Drops the size, which aborts also reach, and then releases the variable from the last
    // element it was bound to.
    WriteByteCode(&out, bc_pop, closer.start);
    WriteSlotOp(&out, bc_lpush, variable, closer.start);
    WriteByteCode(&out, bc_detachref, closer.start);
    return 2;
}

// Unlike the other two loops, the test stands at the top of the region and is compiled into the
// loop's own record, since it has to run again before each pass.
int OrvikPage::CompileWhile(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    if (it == head.exprEnd) ThrowAtToken(keyword, 1);

    CodeBuffer* out = CurrentCode();
    int counter = TakeSlot(&keyword);
    WriteByteCode(out, bc_pushinteger, 0);
    WriteSlotOp(out, bc_lsave, counter, 0);
    WriteSlotOp(out, bc_lpush, counter, 0);

    PushCtrl(kCtrlWhile);
    CtrlRec& rec = fCtrlStack.back();
    // Set before the condition is compiled: a loop_count inside the condition finds this record
    // and reads its slot. The increment comes first, so the first test already sees 1.
    rec.slot = counter;
    rec.bodyStart = 0;
    CodeBuffer* code = &rec.code.back();
    WriteByteCode(code, bc_addpre, 0);
    WriteExpressionRange(code, it, head.exprEnd, 1, true);
    // Pushed after the condition, which runs at least once, while the body may not run at all.
    PushVarCache();
    rec.jumpOperand = WriteJump(code, bc_ctrlifnot, 0);
    it = head.exprEnd;
    StepOverParen(it, end, head);
    return 2;
}

int OrvikPage::CloseWhile(iterator& it) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlWhile) ThrowAtToken(closer, 0);
    int exitTest = rec.jumpOperand;
    int aborts = rec.abortCount, continues = rec.continueCount;

    int base = 0;
    CodeBuffer& out = CloseRegion(base);

    int back = WriteJump(&out, bc_ctrl, closer.start);
    PatchJump(out, back, base);
    // The target is offset 0 of the region, the increment, so a continue counts the pass and tests
    // the condition again.
    if (continues > 0) BackPatchCtrlCode(bc_reslc, out.Bytes() + base, out.Length() - base, 0, continues);
    // A failed test and an abort both land on the pop that removes the counter.
    PatchJump(out, base + exitTest, out.Length());
    if (aborts > 0) PatchLoopEnd(out.Bytes() + base, out.Length() - base, aborts);
    WriteByteCode(&out, bc_pop, closer.start);
    return 2;
}

// Writes a placeholder jump into the innermost open code, which may belong to a block nested in
// the loop, and counts it on the loop's record. The closer uses these counts to decide whether and
// how many placeholders to patch, so writing one without counting it leaves an unresolved jump.
// Parameters are skipped.
int OrvikPage::CompileLoopExit(iterator& it, iterator const& end, bool abort) {
    PToken keyword = *it;
    it = end;
    CtrlRec* loop = FindEnclosingLoop(keyword);
    CodeBuffer* out = CurrentCode();
    // A looping container has opcodes of its own for both exits, with no operand to patch, so
    // nothing is counted.
    if (loop->kind == kCtrlLoopingContainer) {
        if (abort) {
            WriteByteCode(out, bc_loopabort, 0);
        } else {
            // Ends the container's current pass.
            WriteByteCode(out, bc_pushnull, 0);
            WriteByteCode(out, bc_returncontainer, 0);
        }
        return 2;
    }
    if (!abort) {
        WriteJump(out, bc_reslc, 0, kUnpatched);
        ++loop->continueCount;
        return 2;
    }
    // An abort that leaves a container body first ends the body run.
    bool leavesContainer = GetNearest(&fCtrlStack, kCtrlContainer, loop) != nullptr;
    WriteJump(out, leavesContainer ? bc_loopabort2 : bc_resla, 0, kUnpatched);
    ++loop->abortCount;
    return 2;
}

}  // namespace orvik
