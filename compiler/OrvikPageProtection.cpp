// [protect], [handle] and [handle_error], [fail] and [fail_if], [abort], [return], [dump_code] and
// [encode_set]. Handler code is not run in line: it waits in the enclosing record and is attached
// as a handler record covering that record's code when the record closes.
#include <cstdint>

#include "compiler/OrvikPage.h"
#include "compiler/PTokenHandlers.h"
#include "compiler/opByteCode.h"

namespace orvik {

namespace {

struct EncodingWord {
    char const* text;
    opEncodingType code;
};
// Listed without the leading minus, which IsEncodingKeyword strips before it searches.
constexpr EncodingWord kEncodingWords[] = {
    {"encodeUrl", encodeUrl},     {"encodeRaw", encodeRaw},   {"encodeSmart", encodeSmart},
    {"encodeBreak", encodeBreak}, {"encodeNone", encodeNone}, {"encodeStrictUrl", encodeStrictUrl},
    {"encodeHTML", encodeHTML},   {"encodeXML", encodeXML},
};

}  // namespace

// Accepts the word with or without one leading minus and in any case: "-EncodeURL" loses its
// minus, has 9 letters left and matches encodeUrl. On false, out is not written, so callers must
// not read it then.
bool OrvikPage::IsEncodingKeyword(char const* text, unsigned length, opEncodingType& out) {
    if (!text) return false;
    if (length > 0 && text[0] == '-') {
        ++text;
        --length;
    }
    // Catches an empty word as well as a lone minus.
    if (length == 0) return false;
    for (EncodingWord const& w : kEncodingWords) {
        unsigned n = static_cast<unsigned>(std::char_traits<char>::length(w.text));
        if (n == length && isostrnicmp(text, w.text, static_cast<int>(n)) == 0) {
            out = w.code;
            return true;
        }
    }
    return false;
}

int OrvikPage::CompileProtect(iterator& it, iterator const& end) {
    CheckNesting(*it);
    it = end;
    PushCtrl(kCtrlProtect);
    fCtrlStack.back().jumpOperand = 0;
    PushVarCache();
    return 2;
}

// Adds a handler of its own before the record closes, even when no [handle] was written inside. It
// has to be in the list before CloseRegion, which ends the record and attaches what is waiting
// there.
int OrvikPage::CloseProtect(iterator& it) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlProtect) ThrowAtToken(closer, 0);
    // The protect's own handler comes after the [handle] blocks closed inside it.
    rec.handlerCode.emplace_back();
    WriteByteCode(&rec.handlerCode.back(), bc_failclear, closer.start);
    int base = 0;
    CloseRegion(base);
    return 2;
}

// Opens a record whose code becomes the handler. A condition is compiled into that same code, so
// it is evaluated when the handler runs and not where the tag stands. Without one the handler runs
// unconditionally and no jump is written.
int OrvikPage::CompileHandle(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    PushCtrl(kCtrlHandle);
    CtrlRec& rec = fCtrlStack.back();
    // The handler runs at another time: names cached outside are not bound then.
    PushVarCache();
    SetVarCacheFlag(1);
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) {
        it = end;
        return 2;
    }
    WriteExpressionRange(&rec.code.back(), it, head.exprEnd, 1, true);
    // Skips the handler's body when the condition is false. The target is the end of the body,
    // which CloseHandle fills in.
    rec.jumpOperand = WriteJump(&rec.code.back(), bc_ctrlifnot, keyword.start);
    it = head.exprEnd;
    StepOverParen(it, end, head);
    return 2;
}

// Behaves like a [handle] with a fixed condition and uses the same kind of record, so CloseHandle
// closes both. Parameters are refused because the condition is already set.
int OrvikPage::CompileHandleError(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    if (it != end && (it->type == kL2Colon || it->type == kL2OpenParen)) ThrowAtToken(keyword, 0);
    it = end;
    PushCtrl(kCtrlHandle);
    CtrlRec& rec = fCtrlStack.back();
    PushVarCache();
    SetVarCacheFlag(1);
    // Runs only while the request's result code is set.
    WritePageVarPush(&rec.code.back(), "__result_code__", keyword.start, &keyword);
    rec.jumpOperand = WriteJump(&rec.code.back(), bc_ctrlifnot, keyword.start);
    return 2;
}

int OrvikPage::CloseHandle(iterator& it) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlHandle) ThrowAtToken(closer, 0);
    // -1 means the handler has no condition. Otherwise the jump is patched while the code still
    // sits in its own buffer, where its offset holds without a base, and so before PopHandler
    // takes the record away.
    if (rec.jumpOperand != -1) {
        CodeBuffer& code = rec.code.back();
        PatchJump(code, rec.jumpOperand, code.Length());
    }
    PopHandler();
    PopVarCache();
    // The handler runs when the protected code ends, in its frame: a call it makes may remove a page
    // variable whose slot the code around keeps.
    UnCacheVarsAfterCall();
    return 2;
}

// The fail opcode takes a code and a message. With a single parameter the message is pushed as
// null, so the stack has the same shape either way.
int OrvikPage::CompileFail(iterator& it, iterator const& end) {
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    CodeBuffer* out = CurrentCode();
    iterator comma = it;
    if (AdvanceNextType(comma, head.exprEnd, kL2Comma)) {
        WriteExpressionRange(out, it, comma, 1, true);
        WriteExpressionRange(out, comma + 1, head.exprEnd, 1, true);
    } else {
        WriteExpressionRange(out, it, head.exprEnd, 1, true);
        WriteByteCode(out, bc_pushnull, 0);
    }
    it = head.exprEnd;
    StepOverParen(it, end, head);
    WriteByteCode(out, bc_fail, keyword.start);
    return 2;
}

// Both commas are located before any code is written. The jump passes over code, message and fail
// together, so those two expressions are evaluated only when the condition holds.
int OrvikPage::CompileFailIf(iterator& it, iterator const& end) {
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    // The condition, the code and the message: a missing comma is reported where the parameters end.
    iterator first = it;
    if (!AdvanceNextType(first, head.exprEnd, kL2Comma))
        ThrowAtToken(TokenAt(head.exprEnd, head.exprEnd), kExpectComma);
    iterator second = first + 1;
    if (!AdvanceNextType(second, head.exprEnd, kL2Comma))
        ThrowAtToken(TokenAt(head.exprEnd, head.exprEnd), kExpectComma);

    CodeBuffer* out = CurrentCode();
    WriteExpressionRange(out, it, first, 1, true);
    int skip = WriteJump(out, bc_ctrlifnot, keyword.start);
    WriteExpressionRange(out, first + 1, second, 1, true);
    WriteExpressionRange(out, second + 1, head.exprEnd, 1, true);
    WriteByteCode(out, bc_fail, keyword.start);
    // Patched once the fail is written, so a false condition goes on right behind it.
    PatchJump(*out, skip, out->Length());
    it = head.exprEnd;
    StepOverParen(it, end, head);
    return 2;
}

// Serves tags that amount to one opcode. Whatever follows the keyword in the tag is skipped
// without being compiled.
int OrvikPage::CompileSimple(iterator& it, iterator const& end, unsigned char opcode) {
    PToken keyword = *it;
    it = end;
    WriteByteCode(CurrentCode(), opcode, keyword.start);
    return 2;
}

// Pushes exactly one value before the return, null when none is given, so the opcode finds an
// operand in both forms.
int OrvikPage::CompileReturn(iterator& it, iterator const& end) {
    PToken keyword = *it;
    ++it;
    CodeBuffer* out = CurrentCode();
    Head head;
    if (TakeHead(it, end, head)) {
        WriteExpressionRange(out, it, head.exprEnd, 1, true);
        it = head.exprEnd;
        StepOverParen(it, end, head);
    } else {
        WriteByteCode(out, bc_pushnull, 0);
    }
    WriteByteCode(out, bc_return, keyword.start);
    return 2;
}

// Writes no code: the chosen encoding is just kept in the record while the body is compiled. Only
// the first token of the parameters is looked at, and a missing or unknown word leaves encodeHTML
// in force.
int OrvikPage::CompileEncodeSet(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PushCtrl(kCtrlEncoding);
    CtrlRec& rec = fCtrlStack.back();
    rec.auxA = encodeHTML;
    ++it;
    Head head;
    if (TakeHead(it, end, head) && it != head.exprEnd) {
        opEncodingType code;
        if (IsEncodingKeyword(it->text + it->start, static_cast<unsigned>(it->Length()), code))
            rec.auxA = code;
    }
    it = end;
    return 2;
}

// Moves the body's code and its waiting handlers into the record beneath. The kind is checked
// first, so a misplaced closer cannot pop another block's record. Opening this block pushed no
// variable cache, so none is popped here.
int OrvikPage::CloseEncodeSet(iterator& it) {
    PToken closer = *it;
    ++it;
    if (fCtrlStack.back().kind != kCtrlEncoding) ThrowAtToken(closer, 0);
    CtrlRec& below = Beneath();
    PopCtrl(below.code.back(), below.handlers);
    return 2;
}

}  // namespace orvik
