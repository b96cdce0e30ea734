// Built-in operand words: words of the language that are not tags but compile to code of their own
// (true, false, null, self, params, run_children, array, pair, loop_count, and the variable
// declarations var and local with their aliases).
#include <string>

#include "compiler/OrvikPage.h"
#include "compiler/PTokenHandlers.h"
#include "compiler/opByteCode.h"

namespace orvik {

namespace {

// Compares whole words, not prefixes: "selfish" differs from "self" by length before any letter is
// compared.
bool WordIs(PToken const& t, char const* word) {
    int len = static_cast<int>(std::char_traits<char>::length(word));
    return t.Length() == len && isostrnicmp(t.text + t.start, word, len) == 0;
}

// Tells whether a parameter list follows, in either form. It accepts the end position, so callers
// can pass the next position without checking it first.
bool IsHead(OrvikPage::iterator const& it, OrvikPage::iterator const& end) {
    return it != end && (it->type == kL2Colon || it->type == kL2OpenParen);
}

}  // namespace

// Returns 0 when the word was compiled and it moved past it, 1 when the caller has to treat the
// word as an ordinary name, with it unmoved, and 3 for an array literal, with it left on the colon
// before the parameters.
int OrvikPage::TryOperandSymbol(CodeBuffer* out, iterator& it, iterator const& end, int mode, bool plain,
                                opEncodingType encoding, SessionInfo* session) {
    if (it == end || it->type != kL2Name) return 1;
    SessionInfo* savedSession = fSession;
    if (session) fSession = session;
    // Puts the caller's session back on every way out of the function, including an exception from
    // one of the word compilers.
    struct Restore {
        SessionInfo*& slot;
        SessionInfo* value;
        ~Restore() { slot = value; }
    } restore{fSession, savedSession};

    PToken word = *it;
    // Every word below is 3 to 12 letters long and starts with one of these.
    if (word.Length() < 3 || word.Length() > 12) return 1;
    // Setting bit 0x20 folds an ASCII capital to its small letter, so 'T' and 't' take the same
    // case. A new word has to fit both the length range and this list, or it never reaches the
    // comparisons below.
    switch (word.text[word.start] | 0x20) {
        case 'a':
        case 'f':
        case 'l':
        case 'n':
        case 'p':
        case 'r':
        case 's':
        case 't':
        case 'v':
            break;
        default:
            return 1;
    }
    struct Simple {
        char const* text;
        unsigned char opcode;
    };
    static constexpr Simple kSimple[] = {
        {"true", bc_pushtrue},    {"false", bc_pushfalse},           {"self", bc_pushself},
        {"params", bc_pushparms}, {"run_children", bc_execchildren},
    };
    for (Simple const& s : kSimple) {
        if (WordIs(word, s.text)) {
            WriteByteCode(out, s.opcode, word.start);
            // A container's body may remove a page variable.
            if (s.opcode == bc_execchildren) UnCacheVarsAfterCall();
            ++it;
            return 0;
        }
    }
    if (WordIs(word, "null")) return CompileNullWord(out, it, end);
    // Without parameters the word is an empty array and is finished here. With them, an opening
    // parenthesis is turned into a colon so that the caller meets a single form.
    if (WordIs(word, "array")) {
        iterator next = it + 1;
        if (IsHead(next, end)) {
            // An array literal: the caller compiles the parameter list.
            if (next->type == kL2OpenParen) next->type = kL2Colon;
            it = next;
            return 3;
        }
        WriteByteCode(out, bc_pusharray, word.start);
        ++it;
        return 0;
    }
    if (WordIs(word, "pair")) return CompilePairWord(out, it, end);
    if (WordIs(word, "loop_count") || WordIs(word, "loopcount")) return CompileLoopCount(out, it, end);
    if (WordIs(word, "var") || WordIs(word, "variable") || WordIs(word, "var_set") ||
        WordIs(word, "variable_set") || WordIs(word, "local"))
        return CompileVarWord(out, it, end, mode, plain, encoding);
    // The word itself is left to the caller, hence the 1. Here the removed names just lose their
    // cached slots, so that later code looks them up again by name.
    if (WordIs(word, "var_remove") || WordIs(word, "local_remove")) {
        UnCacheRemovedVars(it, end);
        return 1;
    }
    return 1;
}

// Null is pushed before the parameters are compiled. Their value then lies above it and is popped,
// which leaves null as the one result: for null: 5 the code is push null, push 5, pop.
int OrvikPage::CompileNullWord(CodeBuffer* out, iterator& it, iterator const& end) {
    PToken word = *it;
    WriteByteCode(out, bc_pushnull, word.start);
    ++it;
    if (!IsHead(it, end)) return 0;
    // The rest is evaluated for its effects; the operand still yields null.
    iterator restEnd = end;
    if (it->type == kL2OpenParen) {
        iterator close = it;
        // The group's end is searched for while the token is still an opening parenthesis; only
        // afterwards is it rewritten as a colon.
        MovePastGroup(close, end, fSourceName, fSession);
        it->type = kL2Colon;
        restEnd = close;
    }
    ++it;
    WriteExpressionRange(out, it, restEnd, 1, true);
    WriteByteCode(out, bc_pop, word.start);
    it = restEnd;
    if (it != end && it->type == kL2CloseParen) ++it;
    return 0;
}

// Leaves one pair on the stack. The expression before the equals sign is pushed first and the one
// after it second, so pair: 'a'=1 becomes push 'a', push 1, make the pair.
int OrvikPage::CompilePairWord(CodeBuffer* out, iterator& it, iterator const& end) {
    PToken word = *it;
    ++it;
    // A bare word still yields a pair, with null on both sides, because the pair opcode takes two
    // values.
    if (!IsHead(it, end)) {
        WriteByteCode(out, bc_pushnull, word.start);
        WriteByteCode(out, bc_pushnull, word.start);
        WriteByteCode(out, bc_pushpair, word.start);
        return 0;
    }
    // Read before the token is overwritten, since the parenthesis decides later where the
    // parameter ends and whether a closing one is skipped.
    bool paren = it->type == kL2OpenParen;
    it->type = kL2Colon;
    ++it;
    iterator paramEnd = it;
    AdvanceToParamEnd(paramEnd, end, 1, paren);
    iterator equals = it;
    AdvanceToValueStart(equals, paramEnd, paren);
    // A single value does not make a pair: the equals sign is required once parameters are given.
    if (equals == paramEnd || equals->type != kL2Equals) ThrowAtToken(TokenAt(equals, end), 5);
    WriteExpressionRange(out, it, equals, 2, true);
    WriteExpressionRange(out, equals + 1, paramEnd, 2, true);
    WriteByteCode(out, bc_pushpair, word.start);
    it = paramEnd;
    if (paren && it != end && it->type == kL2CloseParen) ++it;
    return 0;
}

// Pushes the counter slot of the innermost loop, then looks at the next token to settle how the
// expression goes on. An equals sign, a binary operator, an increment or a decrement is left to
// the caller; after other tokens an addition is queued, so loop_count 5 compiles as loop_count +
// 5.
int OrvikPage::CompileLoopCount(CodeBuffer* out, iterator& it, iterator const& end) {
    PToken word = *it;
    CtrlRec* loop = FindEnclosingLoop(word);
    WriteSlotOp(out, bc_lpush, loop->slot, word.start);
    ++it;
    if (it == end) return 0;
    // Refused because a literal with a leading minus could be read either as a subtraction or as a
    // second operand.
    if (it->type == kL2Literal && it->extra == 0 && it->Length() > 0 && it->text[it->start] == '-')
        ThrowAtToken(*it, 3);
    if (it->type == kL2Equals) return 0;
    if (it->type == kL2Operator) {
        auto op = PLevelTwoGenerator::GetOpType(*it);
        if (!IsUnary(op)) return 0;  // a binary operator
        if (op == PLevelTwoGenerator::kOpIncrement || op == PLevelTwoGenerator::kOpDecrement) return 0;
    }
    // Operands written one after another are added.
    fPendingOp = PLevelTwoGenerator::kOpPlus;
    PushOperator(PLevelTwoGenerator::kOpPlus, word.start);
    return 0;
}

// Compiles a list of variables, each with an optional value, and encoding keywords between them.
// One value is left at the end, that of the last variable: var: 'a'=1, 'b' becomes push a, push 1,
// assign, pop, push b.
int OrvikPage::CompileVarWord(CodeBuffer* out, iterator& it, iterator const& end, int mode, bool plain,
                              opEncodingType encoding) {
    PToken word = *it;
    // The first letter is enough, as the caller passes just the var and variable words and local.
    bool page = word.text[word.start] == 'v' || word.text[word.start] == 'V';
    ++it;
    if (!IsHead(it, end)) ThrowAtToken(word, 4);
    bool paren = it->type == kL2OpenParen;
    it->type = kL2Colon;
    // The colon or comma before a parameter supplies the source position recorded with that
    // parameter's code.
    PToken separator = *it;
    ++it;

    int compiled = 0;
    for (;;) {
        iterator paramEnd = it;
        AdvanceToParamEnd(paramEnd, end, mode, paren);
        if (paramEnd == it) break;
        int position = separator.start;

        opEncodingType keyword;
        if (paramEnd - it == 1 && (it->type == kL2Name || it->type == kL2Literal) &&
            IsEncodingParam(*it, keyword)) {
            // A keyword ahead of the first variable emits nothing and just replaces the encoding
            // used further down. One that comes later is applied at once to the value on the
            // stack, unless it is encodeNone.
            encoding = keyword;
            if (compiled > 0 && it->type == kL2Literal && keyword != encodeNone) {
                WriteByteCode(out, bc_encode, position);
                out->AppendByte(static_cast<unsigned char>(keyword));
            }
        } else {
            // Drops the previous variable's value, so the stack does not grow with the length of
            // the list.
            if (compiled > 0) WriteByteCode(out, bc_pop, position);
            iterator equals = it;
            AdvanceToValueStart(equals, paramEnd, paren);
            bool hasValue = equals != paramEnd && equals->type == kL2Equals;
            iterator nameEnd = hasValue ? equals : paramEnd;
            unsigned char push = page ? bc_pushpagevarc : bc_pushlocalvarc;
            // Just a name written as a single literal is known at compile time and can use the
            // cache. A computed name is looked up each time the code runs.
            if (it->type == kL2Literal && it + 1 == nameEnd) {
                std::string name = TokenText(*it);
                int slot = page ? FindCachedVar(name.c_str()) : FindCachedLocal(name.c_str());
                if (slot >= 0) {
                    WriteSlotOp(out, bc_lpush, slot, position);
                } else {
                    WriteExpressionRange(out, it, nameEnd, 2, true);
                    WriteByteCode(out, push, position);
                    if (ShouldCacheVar()) {
                        slot = TakeSlot(&*it);
                        // The save that keeps the value is needed here, as the variable is still
                        // the operand. Registering the name afterwards lets later uses push the
                        // slot instead of looking it up.
                        WriteSlotOp(out, bc_lsave2, slot, position);
                        if (page)
                            CacheVar(name.c_str(), slot);
                        else
                            CacheLocal(name.c_str(), slot);
                    }
                }
            } else {
                WriteExpressionRange(out, it, nameEnd, 2, true);
                WriteByteCode(out, push, position);
            }
            if (hasValue) {
                // An equals sign with nothing after it is an error, not an assignment of null.
                if (equals + 1 == paramEnd) ThrowAtToken(separator, 1);
                WriteExpressionRange(out, equals + 1, paramEnd, 2, true);
                WriteByteCode(out, bc_assign, position);
            } else if (compiled == 0 && paramEnd == end && !plain && encoding != encodeNone) {
                WriteByteCode(out, bc_encode, position);
                out->AppendByte(static_cast<unsigned char>(encoding));
            }
            ++compiled;
        }

        it = paramEnd;
        if (it == end || it->type != kL2Comma) break;
        separator = *it;
        ++it;
    }
    // The operand is the last variable's value: one there must be.
    if (compiled == 0) ThrowAtToken(TokenAt(it, end), 2);
    if (paren && it != end && it->type == kL2CloseParen) ++it;
    return 0;
}

// Walks the parameters by the same rules as CompileVarWord but leaves iterator and tokens as they
// were, because the caller still has to compile the word from the start.
void OrvikPage::UnCacheRemovedVars(iterator const& wordIt, iterator const& end) {
    PToken word = *wordIt;
    bool page = word.text[word.start] == 'v' || word.text[word.start] == 'V';
    iterator it = wordIt + 1;
    if (!IsHead(it, end)) ThrowAtToken(word, 4);
    bool paren = it->type == kL2OpenParen;
    ++it;
    while (it != end) {
        iterator paramEnd = it;
        AdvanceToParamEnd(paramEnd, end, 1, paren);
        if (paramEnd == it) break;
        opEncodingType keyword;
        // An encoding keyword is a literal too, so it is ruled out first; otherwise it would be
        // taken for a variable's name.
        bool isKeyword = paramEnd - it == 1 && IsEncodingParam(*it, keyword);
        if (!isKeyword && it->type == kL2Literal && (it + 1 == paramEnd || (it + 1)->type == kL2Equals)) {
            std::string name = TokenText(*it);
            if (page)
                UnCacheVar(name.c_str());
            else
                UnCacheLocal(name.c_str());
        }
        it = paramEnd;
        if (it == end || it->type != kL2Comma) break;
        ++it;
    }
}

}  // namespace orvik
