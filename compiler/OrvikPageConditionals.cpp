// [if] ... [else if] ... [else] ... [/if] and [select] [case] ... [/select]. The clauses collect
// their tests and bodies in separate buffers of one record; the closer lays the construct out: all
// tests first, then the bodies from the last clause to the first, each followed by the handler code
// of the [handle] blocks written directly inside it and by a jump to the end.
#include <cstdint>
#include <iterator>
#include <vector>

#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"

namespace orvik {

namespace {

// Separates the handler records of one clause body from the next.
constexpr std::uint32_t kClauseSeparator = 0xFFFFFFFFu;

bool IsMarker(CodeBuffer const& buf, unsigned char byte) {
    return buf.Length() == 1 && buf.Bytes()[0] == byte;
}

}  // namespace

int OrvikPage::CompileIf(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    PushCtrl(kCtrlIf);
    CtrlRec& rec = fCtrlStack.back();
    WriteExpressionRange(&rec.code.back(), it, head.exprEnd, 2, true);
    PushVarCache();
    NewOperand(rec.code);
    it = head.exprEnd;
    StepOverParen(it, end, head);
    return 2;
}

int OrvikPage::CompileElse(iterator& it, iterator const& end) {
    PToken keyword = *it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlIf) ThrowAtToken(keyword, 0);
    ++it;
    // Slots cached or tags defined in an earlier clause are not bound when this one runs.
    if (!fVarCaches.empty()) {
        fVarCaches.front().vars.Clear();
        fVarCaches.front().locals.Clear();
        fVarCaches.front().tags.Clear();
    }
    CompileClause(rec, keyword, it, end, -1);
    return 2;
}

int OrvikPage::CompileSelect(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    CodeBuffer* out = CurrentCode();
    WriteExpressionRange(out, it, head.exprEnd, 2, true);
    int slot = TakeSlot(&keyword);
    WriteSlotOp(out, bc_lsave, slot, keyword.start);
    PushVarCache();
    PushCtrl(kCtrlSelect);
    fCtrlStack.back().auxB = slot;
    it = head.exprEnd;
    StepOverParen(it, end, head);
    return 2;
}

int OrvikPage::CompileCase(iterator& it, iterator const& end) {
    PToken keyword = *it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlSelect) ThrowAtToken(keyword, 0);
    ++it;
    // Each clause caches on its own.
    PopVarCache();
    PushVarCache();
    CompileClause(rec, keyword, it, end, rec.auxB);
    return 2;
}

void OrvikPage::CompileClause(CtrlRec& rec, PToken const& keyword, iterator& it, iterator const& end,
                              int selectSlot) {
    NewOperand(rec.handlerCode)->AppendByte(bc_reserved1);
    CodeBuffer* test = NewOperand(rec.code);
    Head head;
    if (!TakeHead(it, end, head)) {
        if (rec.elseSeen != -1) ThrowAtToken(keyword, 0);
        WriteByteCode(test, bc_noop, 0);
        rec.elseSeen = 1;
    } else {
        if (rec.elseSeen != -1) ThrowAtToken(head.token, 0);
        if (selectSlot >= 0) WriteSlotOp(test, bc_lpush, selectSlot, keyword.start);
        WriteExpressionRange(test, it, head.exprEnd, 2, true);
        if (selectSlot >= 0) WriteByteCode(test, bc_tsteq, keyword.start);
        it = head.exprEnd;
        StepOverParen(it, end, head);
    }
    NewOperand(rec.code);
    if (fSpareSeparators.empty()) {
        rec.handlers.push_back({kClauseSeparator, 0, 0, 0});
    } else {
        rec.handlers.splice(rec.handlers.end(), fSpareSeparators, fSpareSeparators.begin());
        rec.handlers.back() = {kClauseSeparator, 0, 0, 0};
    }
}

int OrvikPage::CloseConditional(iterator& it, int kind) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kind) ThrowAtToken(closer, 0);
    if (kind == kCtrlSelect) rec.code.pop_front();
    // A clause interrupted by a syntax error leaves a test without its body.
    if (rec.code.size() % 2 != 0 || (kind == kCtrlIf && rec.code.empty())) {
        fCtrlStack.pop_back();
        ThrowAtToken(closer, 0);
    }

    bool debug = (fFlags & kFlagDebug) != 0;
    int jumpPosition = kind == kCtrlSelect ? closer.start : 0;
    CtrlRec& below = Beneath();
    CodeBuffer& out = below.code.back();
    std::list<handler_rec_t>& outHandlers = below.handlers;

    // Nothing compiled here closes another conditional meanwhile: the lists are the page's, reused.
    std::vector<CodeBuffer*>& bufs = fCloseBuffers;
    std::vector<int>& clauseJumps = fCloseClauseJumps;
    std::vector<int>& exitJumps = fCloseExitJumps;
    bufs.clear();
    clauseJumps.clear();
    exitJumps.clear();
    for (CodeBuffer& buf : rec.code) bufs.push_back(&buf);
    int count = static_cast<int>(bufs.size());

    // Tests: each jumps to its clause's body; the last one's failure leaves the construct.
    for (int i = 0; i < count; i += 2) {
        CodeBuffer* test = bufs[i];
        if (IsMarker(*test, bc_noop)) break;
        out.Append(std::move(*test), debug);
        if (i == count - 2) {
            exitJumps.push_back(WriteJump(&out, bc_ctrlifnot, jumpPosition));
            break;
        }
        clauseJumps.push_back(WriteJump(&out, bc_ctrlif, jumpPosition));
    }

    // Bodies, from the last clause to the first.
    int k = static_cast<int>(clauseJumps.size());
    for (int i = count - 1; i >= 1; i -= 2) {
        if (k >= 0 && k < static_cast<int>(clauseJumps.size())) PatchJump(out, clauseJumps[k], out.Length());
        std::uint32_t bodyStart = static_cast<std::uint32_t>(out.Length());
        out.Append(std::move(*bufs[i]), debug);
        std::uint32_t bodyEnd = static_cast<std::uint32_t>(out.Length());

        // The clause's records follow its separator; they keep their order, which is the order they
        // are tried in (a [handle] inside a [protect] before the protect's own).
        auto first = rec.handlers.end();
        while (first != rec.handlers.begin() && std::prev(first)->begin != kClauseSeparator) --first;
        for (auto h = first; h != rec.handlers.end(); ++h)
            outHandlers.push_back(
                {h->begin + bodyStart, h->end + bodyStart, h->start + bodyStart, h->length});
        rec.handlers.erase(first, rec.handlers.end());
        // The separator's node is kept for the next clause (a few: more are rarely open at once).
        if (!rec.handlers.empty() && fSpareSeparators.size() < 16)
            fSpareSeparators.splice(fSpareSeparators.end(), rec.handlers, std::prev(rec.handlers.end()));
        else if (!rec.handlers.empty())
            rec.handlers.pop_back();

        // The clause's handler code follows its marker (the first clause has none), in order.
        auto marker = rec.handlerCode.end();
        for (auto at = rec.handlerCode.end(); at != rec.handlerCode.begin();) {
            if (IsMarker(*--at, bc_reserved1)) {
                marker = at;
                break;
            }
        }
        auto code = marker == rec.handlerCode.end() ? rec.handlerCode.begin() : std::next(marker);
        while (code != rec.handlerCode.end()) {
            outHandlers.push_back({bodyStart, bodyEnd, static_cast<std::uint32_t>(out.Length()),
                                   static_cast<std::uint32_t>(code->Length())});
            out.Append(std::move(*code), debug);
            auto const next = std::next(code);
            DropOperand(rec.handlerCode, code);
            code = next;
        }
        if (marker != rec.handlerCode.end()) DropOperand(rec.handlerCode, marker);

        if (k >= 0) exitJumps.push_back(WriteJump(&out, bc_ctrl, closer.start));
        --k;
    }
    for (int at : exitJumps) PatchJump(out, at, out.Length());

    PopVarCache();
    DropCtrl();
    return 2;
}

}  // namespace orvik
