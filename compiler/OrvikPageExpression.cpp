// The expression compiler: one expression, given as a range of level-two tokens, becomes stack-machine
// code. Each operand is compiled into a buffer of its own; operators are then applied by precedence,
// equal precedence from the left.
#include <strings.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"
#include "text/PreEscape.h"
#include "value/OwnedValue.h"
#include "value/TextDecoder.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

using Op = PLevelTwoGenerator::Level2Op;

namespace {

// Digits only, few enough not to overflow: the value the literal reader gives them (leading zeros
// read as decimal), without its classifying and parsing.
bool PlainDecimal(std::string_view word, long long& value) {
    if (word.empty() || word.size() > 18) return false;
    long long n = 0;
    for (char const c : word) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    value = n;
    return true;
}

struct OpInfo {
    int precedence;
    unsigned char instruction;  // 255: none
};

// Indexed by Level2Op.
constexpr OpInfo kOps[] = {
    {100, 255},               // 0
    {50, bc_add},             // 1 +
    {50, bc_sub},             // 2 -
    {75, bc_div},             // 3 /
    {75, bc_mul},             // 4 *
    {75, bc_mod},             // 5 %
    {25, bc_tsteq},           // 6 ==
    {30, bc_tstlt},           // 7 <
    {30, bc_tstgt},           // 8 >
    {30, bc_tstlteq},         // 9 <=
    {30, bc_tstgteq},         // 10 >=
    {25, bc_tstneq},          // 11 !=
    {20, 255},                // 12 &&
    {18, 255},                // 13 ||
    {80, bc_not},             // 14 !
    {25, bc_tstct},           // 15 >>
    {90, 255},                // 16 ->
    {10, bc_assign},          // 17 =
    {10, bc_addasn},          // 18 +=
    {10, bc_subasn},          // 19 -=
    {10, bc_mulasn},          // 20 *=
    {10, bc_divasn},          // 21 /=
    {10, bc_modasn},          // 22 %=
    {80, bc_addpst},          // 23 ++ after
    {80, bc_addpre},          // 24 ++ before
    {80, bc_subpst},          // 25 -- after
    {80, bc_subpre},          // 26 -- before
    {95, bc_pushpagevar},     // 27 $
    {95, bc_pushlocalvar},    // 28 #
    {80, bc_pos},             // 29 unary +
    {80, bc_neg},             // 30 unary -
    {80, bc_ref},             // 31 @
    {95, bc_pushtag},         // 32 backslash
    {25, bc_tststricteq},     // 33 ===
    {25, bc_tstnotstricteq},  // 34 !==
    {25, bc_tstnotct},        // 35 !>>
    {10, bc_assignprod},      // 36 :=
    {90, 255},                // 37 &
};
constexpr int kOpCount = sizeof(kOps) / sizeof(kOps[0]);

struct EncodingKeyword {
    char const* text;
    opEncodingType code;
};
constexpr EncodingKeyword kEncodings[] = {
    {"encodeUrl", encodeUrl},     {"encodeRaw", encodeRaw},   {"encodeSmart", encodeSmart},
    {"encodeBreak", encodeBreak}, {"encodeHTML", encodeHTML}, {"encodeStrictUrl", encodeStrictUrl},
    {"encodeXML", encodeXML},     {"encodeNone", encodeNone},
};

std::string TextOf(PToken const& t) {
    return std::string(t.text + t.start, static_cast<std::size_t>(t.Length()));
}

// Names hold no NUL after their first byte: texts of other lengths differ.
bool EqualsNoCase(std::string const& a, char const* b) {
    return a.size() == std::strlen(b) && strcasecmp(a.c_str(), b) == 0;
}

// `pattern` is lower case and starts with a letter.
bool ContainsNoCase(std::string const& text, char const* pattern) {
    std::size_t n = std::strlen(pattern);
    for (std::size_t i = 0; i + n <= text.size(); ++i)
        if ((text[i] | 0x20) == pattern[0] && strncasecmp(text.c_str() + i, pattern, n) == 0) return true;
    return false;
}

bool IsOp(PToken const& t, Op op) {
    return t.type == kL2Operator && PLevelTwoGenerator::GetOpType(t) == op;
}

// Names whose output is never encoded by default.
bool NeverEncoded(std::string const& name) {
    return ContainsNoCase(name, "encode_") || ContainsNoCase(name, "decode_") ||
           EqualsNoCase(name, "html_comment") || EqualsNoCase(name, "include") ||
           EqualsNoCase(name, "include_raw") || EqualsNoCase(name, "process");
}

// Members compiled to one instruction; -1 when `name` is none of them here.
int SpecialMember(std::string const& name, bool listFollows) {
    if (!listFollows) {
        if (EqualsNoCase(name, "first")) return bc_execfirst;
        if (EqualsNoCase(name, "second")) return bc_execsecond;
        if (EqualsNoCase(name, "size")) return bc_execsize;
        if (EqualsNoCase(name, "type")) return bc_pushtypename;
        if (EqualsNoCase(name, "detachreference")) return bc_detachref;
    }
    if (EqualsNoCase(name, "insert")) return bc_execinsert;
    if (listFollows && EqualsNoCase(name, "get")) return bc_execget2;
    return -1;
}

}  // namespace

int OrvikPage::Precedence(Op op) {
    return (op >= 0 && op < kOpCount) ? kOps[op].precedence : 100;
}

bool OrvikPage::IsUnary(Op op) {
    return op == PLevelTwoGenerator::kOpNot || (op >= 23 && op <= 32);
}

bool OrvikPage::CanBeginOperand(Op op) {
    return op == PLevelTwoGenerator::kOpPlus || op == PLevelTwoGenerator::kOpMinus || IsUnary(op);
}

unsigned char OrvikPage::TokenTypeToByteCode(Op op, Op previous) {
    if (op == PLevelTwoGenerator::kOpBackslash)
        return previous == PLevelTwoGenerator::kOpMember ? static_cast<unsigned char>(bc_pushmember)
                                                         : static_cast<unsigned char>(bc_pushtag);
    return (op >= 0 && op < kOpCount) ? kOps[op].instruction : 255;
}

bool OrvikPage::IsEncodingParam(PToken const& token, opEncodingType& out) {
    char const* p = token.text + token.start;
    int len = token.Length();
    if (len > 0 && *p == '-') {
        ++p;
        --len;
    }
    for (auto const& k : kEncodings) {
        if (static_cast<int>(std::strlen(k.text)) == len &&
            strncasecmp(p, k.text, static_cast<std::size_t>(len)) == 0) {
            out = k.code;
            return true;
        }
    }
    return false;
}

struct OrvikPage::ExprState {
    CodeBuffer* out;
    char const* name;
    iterator& it;
    iterator begin;
    iterator end;
    int mode;
    bool plain;
    SessionInfo* session;
    opEncodingType* encoding;
    int byRef;
    // This expression's operands and operators: the compiler's stacks from these on.
    std::size_t operands;
    std::size_t operators;
    bool reference = false;  // a backslash stands before the next name
    int lastPostfix = -1;    // where the last postfix "++" or "--" stands
    // Binary operators of this expression, counted up to `scanned`: an operand needs one before it.
    std::size_t scanned = 0;
    std::size_t binaries = 0;
};

void OrvikPage::WriteExpression(CodeBuffer* out, char const* name, iterator& it, iterator const& end,
                                int mode, bool plain, SessionInfo* session, opEncodingType* encoding,
                                int byRef) {
    if (!name) name = fSourceName;
    if (it == end) {
        PToken before;
        if (fTokens && it != fTokens->begin())
            before = *(it - 1);
        else
            before.text = fText ? fText : "";
        TagSyntaxException::Throw(session, name, before, 2);
    }
    if (it->type == kL2Comma || it->type == kL2Equals || it->type == kL2CloseParen)
        TagSyntaxException::Throw(session, name, *it, 2);
    struct Nesting {
        int& depth;
        ~Nesting() { --depth; }
    } nesting{++fNesting};
    if (fNesting > kMaxNesting) TagSyntaxException::Throw(session, "Too deeply nested", *it, 0);

    ExprState st{out,   name,    it,       it,    end,           mode,
                 plain, session, encoding, byRef, fOperandCount, fOperators.size()};
    st.scanned = st.operators;
    struct Recycle {
        OrvikPage& page;
        ExprState& st;
        ~Recycle() { page.RecycleExpression(st); }
    } recycle{*this, st};
    while (st.it != st.end) {
        // After "->" only a member's name (a word, or a string, maybe after one backslash, or the
        // same in parentheses without one) makes code that takes the object: the backslash's own
        // member push takes the object once, so what stands after it must be a bare name.
        if (fPendingOp == PLevelTwoGenerator::kOpMember && st.it->type != kL2Name &&
            st.it->type != kL2Literal &&
            (st.reference ||
             (st.it->type != kL2OpenParen && !IsOp(*st.it, PLevelTwoGenerator::kOpBackslash))))
            TagSyntaxException::Throw(session, name, *st.it, 1);
        switch (st.it->type) {
            case kL2Name:
                CompileName(st);
                break;
            case kL2Literal:
                CompileLiteral(st);
                break;
            case kL2Operator:
            case kL2Equals:
                CompileOperator(st);
                break;
            case kL2OpenParen:
                CompileGroup(st);
                break;
            case kL2OpenBrace:
                CompileBraceBlock(st);
                break;
            case kL2Colon:
                CompileParamList(st);
                break;
            case kL2CloseBrace:
                ++st.it;
                break;
            default:
                TagSyntaxException::Throw(session, name, *st.it, 0);
        }
    }
    // Tokens that made no value ("}" alone) are no expression.
    if (fOperandCount == st.operands && fOperators.size() == st.operators)
        TagSyntaxException::Throw(session, name, *st.begin, 2);
    Reduce(st);
}

CodeBuffer* OrvikPage::NewOperand(std::list<CodeBuffer>& operands) {
    if (fSpareOperands.empty()) {
        operands.emplace_back();
    } else {
        // The last one given back: its node and bytes are the likeliest to be in the cache.
        operands.splice(operands.end(), fSpareOperands, std::prev(fSpareOperands.end()));
        operands.back().Clear();
    }
    return &operands.back();
}

void OrvikPage::DropOperand(std::list<CodeBuffer>& operands, std::list<CodeBuffer>::iterator which) {
    // A buffer grown large goes: spares are for the many small operands. Records of control
    // structures bring buffers of their own, so the spares are kept to a few.
    if (which->Capacity() > kLargestSpareOperand || fSpareOperands.size() >= kMostSpareOperands)
        operands.erase(which);
    else
        fSpareOperands.splice(fSpareOperands.end(), operands, which);
}

// A buffer grown large goes: the slots are for the many small operands.
inline void OrvikPage::TrimOperand(CodeBuffer& buffer) noexcept {
    constexpr int kLargestKept = 4096;
    if (buffer.Capacity() > kLargestKept) buffer = CodeBuffer();
}

bool OrvikPage::FollowsOperand(ExprState& st) {
    for (; st.scanned < fOperators.size(); ++st.scanned)
        if (!IsUnary(fOperators[st.scanned].first)) ++st.binaries;
    std::size_t const made = fOperandCount - st.operands;
    return made > st.binaries;
}

inline CodeBuffer* OrvikPage::NewOperand(ExprState& st) {
    // Two values in a row need an operator between them (an implicit "+" is one): without it the
    // first would stay on the stack.
    if (st.it != st.end && FollowsOperand(st)) TagSyntaxException::Throw(st.session, st.name, *st.it, 0);
    // A backslash marks the operand that follows it, whatever kind it is; callers read the mark first.
    st.reference = false;
    if (fOperandCount == fOperands.size())
        fOperands.push_back(std::make_unique<CodeBuffer>());
    else
        fOperands[fOperandCount]->Clear();
    return fOperands[fOperandCount++].get();
}

inline void OrvikPage::DropOperand(std::size_t which) {
    // Its buffer moves to the first free slot.
    auto const first = fOperands.begin() + static_cast<std::ptrdiff_t>(which);
    std::rotate(first, first + 1, fOperands.begin() + static_cast<std::ptrdiff_t>(fOperandCount));
    TrimOperand(*fOperands[--fOperandCount]);
}

void OrvikPage::RecycleExpression(ExprState& st) noexcept {
    while (fOperandCount > st.operands) TrimOperand(*fOperands[--fOperandCount]);
    fOperators.resize(st.operators);
}

// After an operand: operands written one after another are added.
void OrvikPage::ImplicitPlus(ExprState& st, int position) {
    if (st.it == st.end) return;
    PToken const& next = *st.it;
    if (next.type == kL2Equals) return;
    if (next.type == kL2Operator) {
        Op op = PLevelTwoGenerator::GetOpType(next);
        if (op != PLevelTwoGenerator::kOpNot && op != PLevelTwoGenerator::kOpPageVar &&
            op != PLevelTwoGenerator::kOpLocalVar && op != PLevelTwoGenerator::kOpReference &&
            op != PLevelTwoGenerator::kOpBackslash)
            return;
    }
    // An encoding keyword after an operand encodes it; it is not an operand to add.
    opEncodingType enc;
    if (next.type == kL2Literal && next.extra == 0 && IsEncodingParam(next, enc)) return;
    PushOperator(PLevelTwoGenerator::kOpPlus, position);
    fPendingOp = PLevelTwoGenerator::kOpPlus;
}

// `st.it` on the '&' after a member call whose code left the object on the stack. With nothing after
// it the object is the value; otherwise a member of the same object follows, called as by "->".
void OrvikPage::CascadeOn(ExprState& st) {
    PToken const cascade = *st.it;
    ++st.it;
    if (st.it == st.end) return;
    if (st.it->type != kL2Name && st.it->type != kL2Literal)
        TagSyntaxException::Throw(st.session, st.name, *st.it, 1);
    PushOperator(PLevelTwoGenerator::kOpMember, cascade.start);
    fPendingOp = PLevelTwoGenerator::kOpMember;
}

void OrvikPage::CompileName(ExprState& st) {
    PToken tok = *st.it;
    std::string nameText = TextOf(tok);
    bool const reference = st.reference;
    CodeBuffer* buf = NewOperand(st);

    opEncodingType e = st.plain ? encodeNone : GetDefaultEncoding(fCtrlStack);
    if (NeverEncoded(nameText)) e = encodeNone;

    bool member = fPendingOp == PLevelTwoGenerator::kOpMember;
    iterator after = st.it + 1;
    bool listFollows = after != st.end && (after->type == kL2Colon || after->type == kL2OpenParen);

    int special = -1;
    if (member) {
        fPendingOp = 0;
        if (!reference) special = SpecialMember(nameText, listFollows);
    } else if (!reference) {
        int r = TryOperandSymbol(buf, st.it, st.end, st.mode, st.plain, e, st.session);
        if (r == 3) {
            DropOperand(fOperandCount - 1);
            return;
        }
        if (r != 1) return;
    }

    OwnedValue constant;
    if (special < 0) {
        // A number or boolean met before in this list is pushed again without making its value.
        std::string_view const word(tok.text + tok.start, static_cast<std::size_t>(tok.Length()));
        bool const known = !member && WriteKnownLiteral(buf, word, tok.start);
        bool decimalWord = false;
        if (!known) {
            constant.reset(NewConstantValue());
            long long number;
            if (PlainDecimal(nameText, number)) {
                constant->SetInt64(number);
                decimalWord = nameText.size() == 1 || nameText[0] != '0';
            } else
                Variant::Make(constant.get(), nameText.c_str(), static_cast<int>(nameText.size()),
                              fCharset.c_str());
        }
        if (!known && constant->type == kStringType) {
            constant->flags |= kVarKeyword;
        } else {
            // After "->" a member name, not a number or a boolean: nothing would call the member.
            if (member) TagSyntaxException::Throw(st.session, st.name, tok, 1);
            if (!known) WriteNewLiteral(buf, constant.release(), word, decimalWord, tok.start, &tok);
            ++st.it;
            if (st.it != st.end && st.it->type != kL2Operator && st.it->type != kL2Equals)
                TagSyntaxException::Throw(st.session, st.name, *st.it, 0);
            return;
        }
    }

    // Where the parameter list ends.
    ++st.it;
    bool parenForm = false;
    iterator listEnd = st.it;
    if (listFollows) {
        if (st.it->type == kL2OpenParen) {
            parenForm = true;
            iterator close = st.it;
            MovePastGroup(close, st.end, st.name, st.session);
            listEnd = close + 1;
            st.it->type = kL2Colon;
        } else if (st.mode == 0) {
            listEnd = st.end;
        } else {
            listEnd = st.it + 1;
            while (listEnd != st.end && listEnd->type != kL2Comma) {
                if (st.mode != 1 && listEnd->type == kL2Operator &&
                    !CanBeginOperand(PLevelTwoGenerator::GetOpType(*listEnd)))
                    break;
                if (listEnd->type == kL2OpenParen) MovePastGroup(listEnd, st.end, st.name, st.session);
                if (listEnd->type == kL2OpenBrace) MovePastBlock(listEnd, st.end, st.name, st.session);
                ++listEnd;
            }
        }
    }
    if (parenForm && listEnd != st.end) {
        e = encodeNone;
        st.plain = true;
    }

    auto compileList = [&] {
        if (!listFollows) return;
        iterator li = st.it;
        int saved = fPendingOp;
        WriteExpression(buf, st.name, li, listEnd, parenForm ? 0 : st.mode, true, st.session, &e,
                        st.byRef | 1);
        fPendingOp = saved;
        st.it = listEnd;
    };

    iterator callEnd = listFollows ? listEnd : st.it;
    bool cascade =
        member && !reference && callEnd != st.end && IsOp(*callEnd, PLevelTwoGenerator::kOpCascade);

    if (special >= 0) {
        // A cascade keeps the object: the member's instruction takes a copy of it.
        if (cascade) WriteByteCode(buf, bc_dup, 0);
        compileList();
        // "insert" takes its parameters as an array: none written is an empty one.
        if (special == bc_execinsert && !listFollows) WriteByteCode(buf, bc_pusharray, 0);
        WriteByteCode(buf, static_cast<unsigned char>(special), tok.start);
        // On a value of a script-defined type the shortcut runs the type's member of that name.
        if (special != bc_pushtypename && special != bc_detachref) UnCacheVarsAfterCall();
        if (special == bc_detachref) WriteByteCode(buf, bc_pushnull, 0);
        if (cascade) {
            WriteByteCode(buf, bc_pop, 0);
            CascadeOn(st);
            return;
        }
        ImplicitPlus(st, tok.start);
        return;
    }

    int const slot = member || reference ? -1 : FindBoundTag(nameText);
    bool const useSlot = slot >= 0;
    if (useSlot) {
        WriteSlotOp(buf, bc_lpush, slot, tok.start);
    }

    if (cascade) WriteByteCode(buf, bc_dup, 0);
    WriteConstant(buf, constant.release(), tok.start, &tok);
    if (reference) {
        ImplicitPlus(st, tok.start);
        return;
    }
    // map(name = value, ...) passes its names and values by turns; the call makes the pairs only
    // when the name finds another tag than the built-in map.
    PToken const* const list = listFollows ? &*st.it : nullptr;
    if (list && !member && !useSlot) {
        if (strcasecmp(nameText.c_str(), "map") == 0) {
            fListFormToken = list;
            fListForm = ListForm::kEntries;
        } else if (DefinesTag(nameText)) {
            // A tag the page defines is most often its own code, which a call with its arguments on
            // the stack reaches without an argument array; a built-in tag keeps the array it reads.
            fListFormToken = list;
            fListForm = ListForm::kOnStack;
        }
    }
    compileList();
    fListFormToken = nullptr;
    unsigned char formed = 0;  // the call that reads the list in the form written
    if (list && !fFormedLists.empty() && fFormedLists.back().first == list) {
        formed = fFormedLists.back().second;
        fFormedLists.pop_back();
    }

    unsigned char call;
    if (member)
        call = listFollows ? bc_execmemberp : bc_execmember;
    else if (useSlot)
        call = listFollows ? bc_execlp : bc_execl;
    else if (formed)
        call = formed;
    else
        call = listFollows ? bc_execp : bc_exec;
    WriteByteCode(buf, call, tok.start);
    // The built-in array and map only gather their arguments. Should the name find other code (a
    // map an included file defines) or a gathered value run its type's assignment member, the
    // interpreter finds the slots a removal left behind.
    bool const gathers =
        !member && !useSlot && !DefinesTag(nameText) &&
        (strcasecmp(nameText.c_str(), "array") == 0 || strcasecmp(nameText.c_str(), "map") == 0);
    if (!gathers) UnCacheVarsAfterCall();

    if (cascade) {
        WriteByteCode(buf, bc_pop, 0);
        CascadeOn(st);
        return;
    }
    if (e != encodeNone) {
        WriteByteCode(buf, bc_encode, 0);
        buf->AppendByte(static_cast<unsigned char>(e));
    }
    ImplicitPlus(st, tok.start);
}

void OrvikPage::CompileLiteral(ExprState& st) {
    PToken tok = *st.it;
    bool quoted = tok.extra == 1;

    // An encoding keyword encodes the operand right before it; it makes no value of its own.
    opEncodingType enc;
    if (tok.Length() > 0 && tok.text[tok.start] == '-' && IsEncodingParam(tok, enc)) {
        if (!FollowsOperand(st)) TagSyntaxException::Throw(st.session, st.name, tok, 2);
        ++st.it;
        if (enc != encodeNone) {
            CodeBuffer* value = fOperands[fOperandCount - 1].get();
            WriteByteCode(value, bc_encode, 0);
            value->AppendByte(static_cast<unsigned char>(enc));
        }
        return;
    }
    bool const reference = st.reference;
    CodeBuffer* buf = NewOperand(st);
    ++st.it;

    icu::UnicodeString text;
    DecodeText(text, tok.text + tok.start, tok.Length(), fCharset.c_str());
    if (text.isBogus()) text.remove();
    PreEscape(&text);
    icu::UnicodeString unescaped = text.unescape();

    if (fPendingOp == PLevelTwoGenerator::kOpMember && reference) {
        // "->\'m'" is "->'m'": the backslash writes the member push, and a reference is no call
        // to cascade from.
        fPendingOp = 0;
        WriteStringConstant(buf, unescaped, !quoted, tok.start, &tok);
    } else if (fPendingOp == PLevelTwoGenerator::kOpMember) {
        fPendingOp = 0;
        bool cascade = st.it != st.end && IsOp(*st.it, PLevelTwoGenerator::kOpCascade);
        if (cascade) WriteByteCode(buf, bc_dup, 0);
        WriteStringConstant(buf, unescaped, !quoted, tok.start, &tok);
        WriteByteCode(buf, bc_pushmember, tok.start);
        if (cascade) {
            WriteByteCode(buf, bc_pop, 0);
            CascadeOn(st);
            return;
        }
    } else {
        WriteStringConstant(buf, unescaped, !quoted, tok.start, &tok);
    }
    if (st.it != st.end && st.it->type == kL2Literal && st.it->extra == 0)
        TagSyntaxException::Throw(st.session, st.name, *st.it, 3);
    ImplicitPlus(st, tok.start);
}

void OrvikPage::CompileOperator(ExprState& st) {
    PToken tok = *st.it;
    Op op = tok.type == kL2Equals ? PLevelTwoGenerator::kOpAssign : PLevelTwoGenerator::GetOpType(tok);
    bool atStart = st.it == st.begin;
    int prevType = atStart ? kL2End : (st.it - 1)->type;
    // A postfix "++" or "--" ends an operand: what follows it is not a prefix.
    if (prevType == kL2Operator && (st.it - 1)->start == st.lastPostfix) prevType = kL2Name;

    if ((op == PLevelTwoGenerator::kOpPlus || op == PLevelTwoGenerator::kOpMinus) &&
        (atStart || prevType == kL2Operator || prevType == kL2Equals))
        op = op == PLevelTwoGenerator::kOpPlus ? PLevelTwoGenerator::kOpUnaryPlus
                                               : PLevelTwoGenerator::kOpUnaryMinus;
    if ((op == PLevelTwoGenerator::kOpIncrement || op == PLevelTwoGenerator::kOpDecrement) &&
        (atStart || prevType == kL2Equals || prevType == kL2OpenParen || prevType == kL2Operator))
        op = op == PLevelTwoGenerator::kOpIncrement ? PLevelTwoGenerator::kOpPreIncrement
                                                    : PLevelTwoGenerator::kOpPreDecrement;

    if (op == PLevelTwoGenerator::kOpPageVar || op == PLevelTwoGenerator::kOpLocalVar) {
        iterator nameIt = st.it + 1;
        if (nameIt == st.end || nameIt->type != kL2Name)
            TagSyntaxException::Throw(st.session, st.name, tok, 1);
        bool page = op == PLevelTwoGenerator::kOpPageVar;
        std::string_view const var(nameIt->text + nameIt->start, static_cast<std::size_t>(nameIt->Length()));
        CodeBuffer* buf = NewOperand(st);
        int slot = page ? FindCachedVar(var) : FindCachedLocal(var);
        if (slot >= 0) {
            // A read: should a removal empty the slot, the name must find a variable again.
            buf->MarkSlotRead();
            WriteSlotOp(buf, bc_lpush, slot, tok.start);
        } else {
            WriteStringConstant(buf, nameIt->text + nameIt->start, nameIt->Length(), tok.start, &*nameIt);
            WriteByteCode(buf, page ? bc_pushpagevar : bc_pushlocalvar, tok.start);
            if (ShouldCacheVar()) {
                slot = TakeSlot(&*nameIt);
                WriteSlotOp(buf, bc_lsave2, slot, 0);
                std::string const name(var);
                if (page)
                    CacheVar(name.c_str(), slot);
                else
                    CacheLocal(name.c_str(), slot);
            }
        }
        st.it = nameIt + 1;
        ImplicitPlus(st, tok.start);
        return;
    }

    // A cascade's '&' is taken with the member call before it: any other stands after a complete value.
    // A lone '|' is no operator at all.
    if (op == PLevelTwoGenerator::kOpCascade || op == PLevelTwoGenerator::kOpNone)
        TagSyntaxException::Throw(st.session, st.name, tok, 0);
    // A binary operator needs a value before it: one that stands first would take an operand that a
    // later value, joined without an operator, seems to make up for.
    if (!IsUnary(op) && !FollowsOperand(st)) TagSyntaxException::Throw(st.session, st.name, tok, 2);
    ++st.it;
    if (op == PLevelTwoGenerator::kOpAnd || op == PLevelTwoGenerator::kOpOr) SetVarCacheFlag(0);
    if (op == PLevelTwoGenerator::kOpBackslash) {
        PushOperator(op, tok.start);
        st.reference = true;
        return;
    }
    PushOperator(op, tok.start);
    fPendingOp = op;
    if (op == PLevelTwoGenerator::kOpIncrement || op == PLevelTwoGenerator::kOpDecrement) {
        st.lastPostfix = tok.start;
        ImplicitPlus(st, tok.start);
    }
}

void OrvikPage::CompileGroup(ExprState& st) {
    PToken tok = *st.it;
    iterator close = st.it;
    MovePastGroup(close, st.end, st.name, st.session);
    CodeBuffer* buf = NewOperand(st);
    iterator inner = st.it + 1;
    int mode = (inner != close && inner->type == kL2Name) ? 0 : 2;
    int saved = fPendingOp;
    WriteExpression(buf, st.name, inner, close, mode, true, st.session, nullptr, 0);
    fPendingOp = saved;
    st.it = close + 1;
    ImplicitPlus(st, tok.start);
}

void OrvikPage::CompileParam(ExprState& st, CodeBuffer* out, iterator first, iterator last) {
    int saved = fPendingOp;
    fPendingOp = 0;
    WriteExpression(out, st.name, first, last, 2, true, st.session, nullptr, 0);
    fPendingOp = saved;
}

bool OrvikPage::CountParams(iterator it, iterator const& end, bool parenForm, int& named, int& plain) {
    auto skip = [&](iterator& at, int open, int close) {
        int depth = 0;
        for (; at != end; ++at) {
            if (at->type == open)
                ++depth;
            else if (at->type == close && --depth == 0)
                return true;
        }
        return false;
    };
    while (it != end) {
        if (parenForm && it->type == kL2CloseParen) return true;
        iterator paramEnd = it;
        bool isNamed = false;
        while (paramEnd != end && paramEnd->type != kL2Comma &&
               !(parenForm && paramEnd->type == kL2CloseParen)) {
            if (paramEnd->type == kL2OpenParen) {
                if (!skip(paramEnd, kL2OpenParen, kL2CloseParen)) return false;
            } else if (paramEnd->type == kL2OpenBrace) {
                if (!skip(paramEnd, kL2OpenBrace, kL2CloseBrace)) return false;
            } else if (paramEnd->type == kL2Equals) {
                isNamed = true;
            }
            ++paramEnd;
        }
        opEncodingType enc;
        if (it == paramEnd || ((it->type == kL2Name || it->type == kL2Literal) && IsEncodingParam(*it, enc)))
            return false;
        ++(isNamed ? named : plain);
        it = paramEnd;
        if (it != end && it->type == kL2Comma) ++it;
    }
    return true;
}

void OrvikPage::CompileParamList(ExprState& st) {
    PToken tok = *st.it;
    bool parenForm = tok.Length() == 1 && tok.text[tok.start] == '(';
    bool byRef = (st.byRef & 1) != 0;
    // A call that asked for its list as names and values by turns (CompileName) gets it so when
    // every parameter is "name = value"; one that asked for its arguments on the stack, when one or
    // two are there and none is named. The lists inside it ask for nothing.
    int named = 0, plain = 0;
    bool const asked =
        fListFormToken == &*st.it && byRef && CountParams(st.it + 1, st.end, parenForm, named, plain);
    fListFormToken = nullptr;
    bool const entries = asked && fListForm == ListForm::kEntries && plain == 0;
    bool const onStack = asked && fListForm == ListForm::kOnStack && named == 0 && (plain == 1 || plain == 2);
    if (entries)
        fFormedLists.emplace_back(&*st.it, bc_execmap);
    else if (onStack)
        fFormedLists.emplace_back(&*st.it, plain == 1 ? bc_execp1 : bc_execp2);
    CodeBuffer* buf = NewOperand(st);
    if (!onStack) WriteByteCode(buf, bc_pusharray, 0);
    ++st.it;

    bool encodingSeen = false;
    while (st.it != st.end) {
        if (parenForm && st.it->type == kL2CloseParen) {
            ++st.it;
            break;
        }
        iterator paramEnd = st.it;
        iterator equals = st.end;
        while (paramEnd != st.end && paramEnd->type != kL2Comma &&
               !(parenForm && paramEnd->type == kL2CloseParen)) {
            if (paramEnd->type == kL2OpenParen)
                MovePastGroup(paramEnd, st.end, st.name, st.session);
            else if (paramEnd->type == kL2OpenBrace)
                MovePastBlock(paramEnd, st.end, st.name, st.session);
            else if (paramEnd->type == kL2Equals && equals == st.end)
                equals = paramEnd;
            ++paramEnd;
        }

        opEncodingType enc;
        if (st.it != paramEnd && (st.it->type == kL2Name || st.it->type == kL2Literal) &&
            IsEncodingParam(*st.it, enc)) {
            if (st.it + 1 != paramEnd) TagSyntaxException::Throw(st.session, st.name, *(st.it + 1), 0);
            if (!encodingSeen && st.encoding) *st.encoding = enc;
            encodingSeen = true;
        } else if (equals != st.end) {
            CompileParam(st, buf, st.it, equals);
            if (equals + 1 == paramEnd) TagSyntaxException::Throw(st.session, st.name, *equals, 0);
            CompileParam(st, buf, equals + 1, paramEnd);
            if (entries) {
                WriteByteCode(buf, bc_appendentry, 0);
            } else {
                WriteByteCode(buf, byRef ? bc_pushpairref : bc_pushpair, 0);
                WriteByteCode(buf, byRef ? bc_appendarrayref : bc_appendarray, 0);
            }
        } else {
            CompileParam(st, buf, st.it, paramEnd);
            if (!onStack) WriteByteCode(buf, byRef ? bc_appendarrayref : bc_appendarray, 0);
        }
        st.it = paramEnd;
        if (st.it != st.end && st.it->type == kL2Comma) ++st.it;
    }
}

void OrvikPage::Reduce(ExprState& st) {
    bool debug = (fFlags & kFlagDebug) != 0;
    // Applied operators and dropped operands leave the front of their run: what lies before the applied
    // one moves up a place (no further than the walk went), so a long run costs linear time, not a
    // shift of everything behind it per operator. Both runs are put back in place at the end.
    std::size_t firstOperator = st.operators;
    std::size_t firstOperand = st.operands;
    while (fOperators.size() > firstOperator) {
        std::size_t o = firstOperator;
        std::size_t a = firstOperand;
        Op previous = PLevelTwoGenerator::kOpNone;
        for (;;) {
            std::size_t const n = o + 1;
            if (n == fOperators.size() || Precedence(fOperators[o].first) >= Precedence(fOperators[n].first))
                break;
            previous = fOperators[o].first;
            if (!IsUnary(fOperators[o].first) && a != fOperandCount) ++a;
            o = n;
        }
        Op const op = fOperators[o].first;
        int const position = fOperators[o].second;
        PToken here;
        here.text = fText ? fText : "";
        here.start = here.end = position;
        std::size_t target = a;
        if (!IsUnary(op)) {
            if (a == fOperandCount || a + 1 == fOperandCount)
                TagSyntaxException::Throw(st.session, st.name, here, 1);
            CodeBuffer& left = *fOperands[a];
            CodeBuffer const& right = *fOperands[a + 1];
            if (op == PLevelTwoGenerator::kOpAnd || op == PLevelTwoGenerator::kOpOr) {
                left.AppendByte(bc_dup);
                left.AppendByte(op == PLevelTwoGenerator::kOpAnd ? bc_ctrlifnot : bc_ctrlif);
                left.AppendBE(static_cast<std::uint32_t>(right.Length() + 1), 4);
                left.AppendByte(bc_pop);
            }
            left.Append(right, debug);
            // The right operand's slot goes to the front, out of the run; the left one takes its place.
            auto const front = fOperands.begin() + static_cast<std::ptrdiff_t>(firstOperand);
            std::rotate(front, front + static_cast<std::ptrdiff_t>(a + 1 - firstOperand),
                        front + static_cast<std::ptrdiff_t>(a + 2 - firstOperand));
            ++firstOperand;
            target = a + 1;
        } else if (a == fOperandCount) {
            TagSyntaxException::Throw(st.session, st.name, here, 1);
        }
        unsigned char instruction = TokenTypeToByteCode(op, previous);
        if (instruction != 255) WriteByteCode(fOperands[target].get(), instruction, position);
        auto const ops = fOperators.begin();
        std::move_backward(ops + static_cast<std::ptrdiff_t>(firstOperator),
                           ops + static_cast<std::ptrdiff_t>(o), ops + static_cast<std::ptrdiff_t>(o + 1));
        ++firstOperator;
    }
    fOperators.resize(st.operators);
    for (std::size_t i = firstOperand; i < fOperandCount; ++i) st.out->Append(*fOperands[i], debug);
    // The dropped operands' slots follow the live ones again and are free.
    std::size_t const dropped = firstOperand - st.operands;
    if (dropped != 0) {
        auto const start = fOperands.begin() + static_cast<std::ptrdiff_t>(st.operands);
        std::rotate(start, start + static_cast<std::ptrdiff_t>(dropped),
                    fOperands.begin() + static_cast<std::ptrdiff_t>(fOperandCount));
        for (std::size_t i = 0; i < dropped; ++i) TrimOperand(*fOperands[--fOperandCount]);
    }
}

}  // namespace orvik

namespace orvik {

// A brace block: an anonymous code value with its own constants, local slots and variable scope,
// compiled from the block's statements.
void OrvikPage::CompileBraceBlock(ExprState& st) {
    PToken tok = *st.it;
    iterator close = st.it;
    MovePastBlock(close, st.end, st.name, st.session);
    CodeBuffer* buf = NewOperand(st);

    CheckNesting(tok);
    std::size_t depth = fCtrlStack.size();
    // Structures opened inside and left open are dropped with their constant lists and scopes.
    std::size_t listDepth = fConstantLists.size();
    std::size_t varDepth = fVarCaches.size();
    auto constants = std::make_unique<var_list_t_>();
    int savedSlots = fSlotCounter;
    int savedPending = fPendingOp;
    bool listPushed = true, scopePushed = true;
    // Whatever happens inside, the enclosing code continues with its own state.
    auto restore = [&] {
        if (fConstantLists.size() > listDepth) fConstantLists.resize(listDepth);
        while (fCtrlStack.size() > depth) fCtrlStack.pop_back();
        ForgetConstants(constants.get());
        listPushed = false;
        while (fVarCaches.size() > varDepth) PopVarCache();
        scopePushed = false;
        fSlotCounter = savedSlots;
        fPendingOp = savedPending;
    };

    try {
        PushCtrl(kCtrlDefinition);
        fConstantLists.push_back(constants.get());
        PushVarCache();
        SetVarCacheFlag(1);
        fSlotCounter = 0;
        iterator s = st.it + 1;
        while (s != close) {
            iterator e = s;
            while (e != close && e->type != kL2Semicolon) {
                if (e->type == kL2OpenBrace) MovePastBlock(e, close, st.name, st.session);
                ++e;
            }
            if (e != s) {
                fPendingOp = 0;
                iterator it = s;
                bool done = s->type == kL2Name && TryControlSymbol(it, e, st.session) == 2;
                if (!done) {
                    it = s;
                    WriteExpression(CurrentCode(), st.name, it, e, 0, s->type != kL2Name, st.session, nullptr,
                                    0);
                    WriteByteCode(CurrentCode(), bc_output, s->start);
                }
                ClearVarCacheFlag(0);
            }
            s = e;
            if (s != close) ++s;
        }
        if (fCtrlStack.size() != depth + 1) TagSyntaxException::Throw(st.session, st.name, *close, 0);

        CodeBuffer code;
        auto handlers = std::make_unique<std::list<handler_rec_t>>();
        PopCtrl(code, *handlers);
        fConstantLists.pop_back();
        ForgetConstants(constants.get());
        listPushed = false;
        Variant* value = MakeCodeValue(code, handlers.release(), constants.release());
        restore();
        WriteConstant(buf, value, tok.start, &tok);
    } catch (...) {
        restore();
        throw;
    }
    st.it = close + 1;
}

Variant* OrvikPage::MakeCodeValue(CodeBuffer& code, std::list<handler_rec_t>* handlers,
                                  var_list_t_* constants) {
    std::unique_ptr<std::list<handler_rec_t>> ownedHandlers(handlers);
    std::unique_ptr<var_list_t_> ownedConstants(constants);
    OwnedValue value(Variant::_New());
    value->SetType(kCodeType, nullptr);
    var_code_t_* payload = value->GetCode();
    if (!payload) throw osException("OrvikPage: a code value has no payload", kErrAssertion);
    auto bytes = std::make_unique<CharBuffer>();
    std::vector<std::uint32_t> reads(code.SlotReads().begin(), code.SlotReads().end());
    code.MoveInto(*bytes);
    payload->SetCode(bytes.release());
    payload->slotReads = std::move(reads);
    payload->SetHandlers(ownedHandlers.release());
    delete payload->constants;
    payload->constants = ownedConstants.release();
    if (fFlags & kFlagDebug) {
        delete payload->debugOffsets;
        payload->debugOffsets = nullptr;
        auto debug = std::make_unique<CharBuffer>();
        ConvertDebugList(code.Debug(), debug.get());
        payload->debugOffsets = debug.release();
    }
    return value.release();
}

}  // namespace orvik
