// Keyword dispatch of control statements, the token walkers that find parameter boundaries, and the
// helpers the control-structure compilers share. What each keyword compiles to lives with its
// family: conditionals, loops, protection, definitions and container calls, operand words.
#include <cstdint>
#include <string>

#include "compiler/ControlKeywords.h"
#include "compiler/CtrlRecSupport.h"
#include "compiler/OrvikPage.h"
#include "compiler/PTokenHandlers.h"
#include "compiler/opByteCode.h"

namespace orvik {

namespace {

// TakeHead retypes a head's '(' to a colon but leaves its text alone, so the text is what still
// tells such a token from a real ':'. The walkers below need both forms, or they would miss that
// group's nesting.
bool IsOpenParen(PToken const& t) {
    return t.type == kL2OpenParen || (t.type == kL2Colon && t.Length() > 0 && t.text[t.start] == '(');
}

}  // namespace

// ---- Shared helpers -----------------------------------------------------------------------------------

bool OrvikPage::TakeHead(iterator& it, iterator const& end, Head& head) {
    head.paren = false;
    head.exprEnd = end;
    if (it == end || (it->type != kL2Colon && it->type != kL2OpenParen)) return false;
    if (it->type == kL2OpenParen) {
        // The parenthesised form: the closing ')' is the statement's last token, left out of the
        // keyword's expressions and stepped over afterwards.
        it->type = kL2Colon;
        head.paren = true;
        head.exprEnd = end - 1;
    }
    head.token = *it;
    ++it;
    // With a lone '(' as the whole range, end - 1 is the '(' itself and lies behind the advanced
    // iterator. Raising exprEnd to the iterator makes that an empty range, which callers detect by
    // comparing the two.
    if (head.exprEnd < it) head.exprEnd = it;
    return true;
}

// Expects the iterator at head.exprEnd, after the keyword's expressions have been consumed; in the
// colon form it does nothing.
void OrvikPage::StepOverParen(iterator& it, iterator const& end, Head const& head) {
    if (head.paren && it != end && it->type == kL2CloseParen) ++it;
}

PToken OrvikPage::TokenAt(iterator const& it, iterator const& end) const {
    if (it != end) return *it;
    // Past the last token: an empty token right after it.
    PToken t;
    t.text = fText ? fText : "";
    // The range may end before the page's tokens do, so the last token is taken from `end`, and
    // only when a token stands before it.
    if (fTokens && !fTokens->empty() && end != fTokens->begin()) {
        PToken const& last = *(end - 1);
        t.text = last.text;
        t.start = t.end = last.end;
    }
    return t;
}

void OrvikPage::ThrowAtToken(PToken const& token, int expected) const {
    TagSyntaxException::Throw(fSession, fSourceName, token, expected);
}

// Returns the offset of the operand, not of the opcode, counted within `out`. With 10 bytes
// already written, the opcode lands at 10 and the result is 11. Once the buffer has been appended
// to another one, the caller must add the base, as CloseContainer does.
int OrvikPage::WriteJump(CodeBuffer* out, unsigned char opcode, int position, std::int32_t operand) {
    AddDebugOffset(out, position);
    int at = out->Length() + 1;
    out->AppendOp(opcode, static_cast<std::uint32_t>(operand), 4);
    return at;
}

void OrvikPage::PatchJump(CodeBuffer& out, int operandOffset, int target) {
    // An offset below 1 has no room for an opcode before it, and the four operand bytes must
    // already exist; otherwise nothing is written.
    if (operandOffset < 1 || operandOffset + 4 > out.Length()) return;
    int opcodeAt = operandOffset - 1;
    // The distance counts from the end of the jump instruction: operand offset 11 and target 40
    // store 40 - 10 - kJumpLength. A backward target gives a negative distance, stored as its
    // 32-bit two's complement.
    opWriteBE(out.Bytes() + operandOffset, static_cast<std::uint32_t>(target - opcodeAt - kJumpLength), 4);
}

void OrvikPage::WriteSlotOp(CodeBuffer* out, unsigned char opcode, int slot, int position) {
    AddDebugOffset(out, position);
    out->AppendOp(opcode, static_cast<std::uint32_t>(slot), 2);
}

// `first` is a copy, so the caller's iterator stays put and must be moved on by the caller. An
// empty range throws in WriteExpression.
void OrvikPage::WriteExpressionRange(CodeBuffer* out, iterator first, iterator const& last, int mode,
                                     bool plain) {
    // Each parameter of a control structure is an expression of its own: nothing pending from the one
    // before it makes its first name a member name.
    fPendingOp = 0;
    WriteExpression(out, fSourceName, first, last, mode, plain, fSession, nullptr, 0);
    fPendingOp = 0;
}

// Needs at least two open records; PopHandler checks this before calling.
CtrlRec& OrvikPage::Beneath() {
    return *std::prev(fCtrlStack.end(), 2);
}

// Ends the innermost record and joins its code to the record beneath. The caller must first copy
// out what it still needs, such as jumpOperand, because the record is gone afterwards.
CodeBuffer& OrvikPage::CloseRegion(int& base) {
    CtrlRec& below = Beneath();
    CodeBuffer& out = below.code.back();
    // Read before the code is joined: offsets noted inside the region become valid in `out` by
    // adding this base.
    base = out.Length();
    PopCtrl(out, below.handlers);
    PopVarCache();
    return out;
}

// Looks through the whole stack, also beyond enclosing definitions, unlike FindEnclosingLoop.
bool OrvikPage::AnyOpen(int kind) const {
    for (CtrlRec const& rec : fCtrlStack)
        if (rec.kind == kind) return true;
    return false;
}

// Searches from the innermost record outwards and gives a loop record or throws at `word`; it has
// no path that returns null.
CtrlRec* OrvikPage::FindEnclosingLoop(PToken const& word) {
    for (auto rec = fCtrlStack.rbegin(); rec != fCtrlStack.rend(); ++rec) {
        if (IsLoopKind(rec->kind)) return &*rec;
        // Code of a definition or a brace block runs apart from the enclosing code: a loop outside
        // it cannot be reached from inside.
        if (rec->kind == kCtrlDefinition || rec->kind == kCtrlTypeDefinition) break;
    }
    ThrowAtToken(word, 0);
}

std::string OrvikPage::TokenText(PToken const& t) {
    return std::string(t.text + t.start, static_cast<std::size_t>(t.Length()));
}

// ---- Token walkers ------------------------------------------------------------------------------------

void OrvikPage::MoveToGroupEnd(iterator& it, iterator const& end) {
    if (it->type == kL2OpenParen) {
        MovePastGroup(it, end, fSourceName, fSession);
        return;
    }
    // A '(' retyped ':' by a parameter head.
    int depth = 1;
    // Keeps the latest real token, so that an unclosed group can be reported there rather than at
    // `end`, which must not be dereferenced.
    iterator last = it;
    for (++it; it != end; ++it) {
        last = it;
        if (it->type == kL2OpenParen || IsOpenParen(*it)) {
            ++depth;
        } else if (it->type == kL2CloseParen && --depth == 0) {
            return;
        }
    }
    it = last;
    TagSyntaxException::Throw(fSession, fSourceName, *last, kL2CloseParen);
}

bool OrvikPage::AdvanceNextType(iterator& it, iterator const& end, int type) {
    while (it != end) {
        if (it->type == type) return true;
        if (IsOpenParen(*it)) {
            // The iterator now stands on the group's last token; the next round steps over it,
            // unless it has the type sought.
            MoveToGroupEnd(it, end);
            continue;
        }
        if (it->type == kL2OpenBrace) {
            MovePastBlock(it, end, fSourceName, fSession);
            continue;
        }
        ++it;
    }
    return false;
}

// False only for an empty range. On true the iterator is at a comma, the list's ')', an operator
// that ends the operand, or `end`, so callers must still compare it with `end`.
bool OrvikPage::AdvanceToParamEnd(iterator& it, iterator const& end, int mode, bool parenForm) {
    if (it == end) return false;
    while (it != end) {
        if (it->type == kL2Comma || (parenForm && it->type == kL2CloseParen)) return true;
        if (IsOpenParen(*it))
            MoveToGroupEnd(it, end);
        else if (it->type == kL2OpenBrace)
            MovePastBlock(it, end, fSourceName, fSession);
        ++it;
        if (mode == 2 && it != end && it->type == kL2Operator) {
            // In mode 2 an operator that cannot begin an operand ends the parameter, except "->",
            // which continues it. In "a + b * c" the walk passes '+' and stops at '*'.
            auto op = PLevelTwoGenerator::GetOpType(*it);
            if (!CanBeginOperand(op) && op != PLevelTwoGenerator::kOpMember) return true;
        }
    }
    return true;
}

// Finds the '=' between a parameter's name and value, skipping any inside nested groups or blocks.
bool OrvikPage::AdvanceToValueStart(iterator& it, iterator const& end, bool parenForm) {
    int stop = parenForm ? kL2CloseParen : kL2Comma;
    if (it == end || it->type == stop) return false;
    while (it != end) {
        if (it->type == kL2Equals) return true;
        if (it->type == stop) return false;
        if (IsOpenParen(*it))
            MoveToGroupEnd(it, end);
        else if (it->type == kL2OpenBrace)
            MovePastBlock(it, end, fSourceName, fSession);
        ++it;
    }
    // True here means the range ran out without an '='. CompileDefineTag therefore checks the
    // token again before it compiles a value.
    return true;
}

// ---- Closing a [handle] record ------------------------------------------------------------------------

void OrvikPage::PopHandler() {
    if (fCtrlStack.size() < 2) return;
    bool debug = (fFlags & kFlagDebug) != 0;
    CtrlRec& rec = fCtrlStack.back();
    CtrlRec& below = Beneath();
    below.handlerCode.emplace_back();
    CodeBuffer& handler = below.handlerCode.back();
    // The record's buffers become one handler buffer, which CloseDefinition later places behind
    // the body. They must be moved before DropCtrl discards the record.
    for (CodeBuffer& buf : rec.code) handler.Append(std::move(buf), debug);
    DropCtrl();
}

// ---- Keyword dispatch ---------------------------------------------------------------------------------

opControlKeyword const* opFindControlKeyword(char const* text, int length) {
    for (opControlKeyword const& row : kControlKeywords) {
        int len = static_cast<int>(std::char_traits<char>::length(row.word));
        // Lengths are compared first because the token's text is not terminated, and a mere prefix
        // of a keyword must not match.
        if (length == len && isostrnicmp(text, row.word, len) == 0) return &row;
    }
    return nullptr;
}

// A result of 2 means the statement was compiled; CompileBraceBlock treats others as an ordinary
// expression and starts again from the first token. The session is put back on every exit,
// exceptions included.
int OrvikPage::TryControlSymbol(iterator& it, iterator const& end, SessionInfo* session) {
    if (it == end || it->type != kL2Name) return 1;
    SessionInfo* savedSession = fSession;
    fSession = session;
    struct Restore {
        SessionInfo*& slot;
        SessionInfo* value;
        ~Restore() { slot = value; }
    } restore{fSession, savedSession};

    PToken const& t = *it;
    char const* p = t.text + t.start;
    int n = t.Length();

    // A single leading slash marks a closing word; a name starting with "//" is looked up as an
    // opening one.
    if (n >= 1 && p[0] == '/' && !(n >= 2 && p[1] == '/')) {
        opControlKeyword const* word = opFindControlKeyword(p + 1, n - 1);
        switch (word ? word->close : opControlClose::kNone) {
            case opControlClose::kIf:
                return CloseConditional(it, kCtrlIf);
            case opControlClose::kSelect:
                return CloseConditional(it, kCtrlSelect);
            case opControlClose::kLoop:
                return CloseLoop(it);
            case opControlClose::kIterate:
                return CloseIterate(it);
            case opControlClose::kWhile:
                return CloseWhile(it);
            case opControlClose::kHandle:
                return CloseHandle(it);
            case opControlClose::kProtect:
                return CloseProtect(it);
            case opControlClose::kDefineTag:
                return CloseDefineTag(it);
            case opControlClose::kDefineType:
                return CloseDefineType(it);
            case opControlClose::kEncodeSet:
                return CloseEncodeSet(it);
            case opControlClose::kNone:
                break;
        }
        // Unknown words and keywords without a closing form both end here, and CloseContainer
        // throws unless the innermost record is a container of that name.
        return CloseContainer(it, end);
    }

    opControlKeyword const* word = opFindControlKeyword(p, n);
    if (!word) return TryContainerCall(it, end);
    switch (word->open) {
        case opControlOpen::kIf:
            return CompileIf(it, end);
        case opControlOpen::kElse:
            return CompileElse(it, end);
        case opControlOpen::kLoop:
            return CompileLoop(it, end);
        case opControlOpen::kIterate:
            return CompileIterate(it, end);
        case opControlOpen::kWhile:
            return CompileWhile(it, end);
        case opControlOpen::kReturn:
            return CompileReturn(it, end);
        case opControlOpen::kHandleError:
            return CompileHandleError(it, end);
        case opControlOpen::kHandle:
            return CompileHandle(it, end);
        case opControlOpen::kProtect:
            return CompileProtect(it, end);
        case opControlOpen::kFail:
            return CompileFail(it, end);
        case opControlOpen::kFailIf:
            return CompileFailIf(it, end);
        case opControlOpen::kAbort:
            return CompileSimple(it, end, bc_abort);
        case opControlOpen::kLoopAbort:
            return CompileLoopExit(it, end, true);
        case opControlOpen::kLoopContinue:
            return CompileLoopExit(it, end, false);
        case opControlOpen::kDefineTag:
            return CompileDefineTag(it, end);
        case opControlOpen::kDefineType:
            return CompileDefineType(it, end);
        case opControlOpen::kEncodeSet:
            return CompileEncodeSet(it, end);
        case opControlOpen::kDumpCode:
            return CompileSimple(it, end, bc_dumpcode);
        case opControlOpen::kSelect:
            return CompileSelect(it, end);
        case opControlOpen::kCase:
            return CompileCase(it, end);
    }
    // Reached by a keyword whose opening kind has no case above; it may still name a container
    // tag.
    return TryContainerCall(it, end);
}

}  // namespace orvik
