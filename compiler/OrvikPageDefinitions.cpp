// [define_tag] and [define_type] compile to calls of the definition tags "define_tagp" and
// "define_typep" whose last parameter is the body, compiled into a code value of its own (own
// constants, slots and handler records). A call of a container tag passes its body as code inside
// the same unit: the call pushes the body's position and the tag runs the body from there.
#include <unicode/unistr.h>

#include <cstdint>
#include <memory>

#include "compiler/CompilerServices.h"
#include "compiler/OrvikPage.h"
#include "compiler/PTokenHandlers.h"
#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "value/OwnedValue.h"
#include "value/TextDecoder.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

bool WordIs(PToken const& t, char const* word) {
    int len = static_cast<int>(std::char_traits<char>::length(word));
    return t.Length() == len && isostrnicmp(t.text + t.start, word, len) == 0;
}

// Code flags of registered tags.
constexpr unsigned int kCodeContainer = 0x8;
constexpr unsigned int kCodeLooping = 0x100;

}  // namespace

Variant* OrvikPage::NewCompiledCode() {
    OwnedValue value(Variant::_New());
    value->SetType(kCodeType, nullptr);
    if (var_code_t_* code = value->GetCode()) code->SetCode(new CharBuffer);
    return value.release();
}

void OrvikPage::SetCompiledCode(Variant* value, CodeBuffer const& code) {
    if (!value) return;
    // The value is already a frozen constant; its code is filled once, right after it was written.
    unsigned int frozen = value->flags & kVarFrozenValue;
    value->flags &= ~kVarFrozenValue;
    if (var_code_t_* payload = value->GetCode()) {
        auto bytes = std::make_unique<CharBuffer>();
        if (code.Length() > 0)
            bytes->Append(reinterpret_cast<char const*>(code.Bytes()),
                          static_cast<unsigned int>(code.Length()));
        payload->SetCode(bytes.release());
        payload->slotReads.assign(code.SlotReads().begin(), code.SlotReads().end());
    }
    value->flags |= frozen;
}

void OrvikPage::OpenDefinition(int kind) {
    PushCtrl(kind);
    CtrlRec& rec = fCtrlStack.back();
    rec.constants = std::make_unique<var_list_t_>();
    fConstantLists.push_back(rec.constants.get());
    rec.auxA = fSlotCounter;
    PushVarCache();
    SetVarCacheFlag(1);
    fSlotCounter = 0;
}

Variant* OrvikPage::CloseDefinition(CtrlRec& rec) {
    // The waiting handler code follows the body, each covering the whole body.
    CodeBuffer& body = rec.code.back();
    auto handlers = std::make_unique<std::list<handler_rec_t>>(rec.handlers);
    std::uint32_t bodyEnd = static_cast<std::uint32_t>(body.Length());
    for (CodeBuffer const& handler : rec.handlerCode) {
        std::uint32_t start = static_cast<std::uint32_t>(body.Length());
        body.Append(handler, false);
        handlers->push_back({0, bodyEnd, start, static_cast<std::uint32_t>(handler.Length())});
    }
    if (!fConstantLists.empty() && fConstantLists.back() == rec.constants.get()) fConstantLists.pop_back();
    ForgetConstants(rec.constants.get());
    fSlotCounter = rec.auxA;
    body.Debug().clear();  // a definition's body keeps no source positions
    Variant* value = MakeCodeValue(body, handlers.release(), rec.constants.release());
    DropCtrl();
    PopVarCache();
    return value;
}

void OrvikPage::WriteDefinitionCall(Variant* body, PToken const& closer) {
    CodeBuffer* out = CurrentCode();
    WriteConstant(out, body, closer.start, &closer);
    WriteByteCode(out, bc_appendarray, closer.start);
    WriteByteCode(out, bc_execp, closer.start);
    WriteByteCode(out, bc_pop, closer.start);
}

int OrvikPage::CompileDefineTag(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    if (it == head.exprEnd) ThrowAtToken(keyword, 1);

    CodeBuffer* out = CurrentCode();
    WriteConstant(out, MakeStringConstant("define_tagp", -1), keyword.start, &keyword);
    WriteByteCode(out, bc_pusharray, keyword.start);

    iterator nameEnd = it;
    AdvanceToParamEnd(nameEnd, head.exprEnd, 1, head.paren);
    bool single = nameEnd - it == 1;
    bool bound = single && !AnyOpen(kCtrlProtect);
    std::string name = single ? TokenText(*it) : std::string();
    // What earlier definitions bound of this name may be replaced from here on.
    ForgetBoundTag(name);
    NoteDefinedTag(name);
    WriteExpressionRange(out, it, nameEnd, 1, true);
    WriteByteCode(out, bc_appendarray, keyword.start);
    it = nameEnd;

    bool hasCriteria = false;
    iterator criteriaBegin = it, criteriaEnd = it;
    Variant* criteria = nullptr;  // held by the constant list
    while (it != head.exprEnd && it->type == kL2Comma) {
        ++it;
        if (it == head.exprEnd || (head.paren && it->type == kL2CloseParen)) break;
        iterator paramEnd = it;
        AdvanceToParamEnd(paramEnd, head.exprEnd, 1, head.paren);
        PToken first = *it;
        if (WordIs(first, "-criteria")) {
            iterator equals = it + 1;
            if (equals == paramEnd || equals->type != kL2Equals) ThrowAtToken(first, 5);
            WriteExpressionRange(out, it, equals, 2, true);
            hasCriteria = true;
            criteriaBegin = equals + 1;
            criteriaEnd = paramEnd;
            criteria = NewCompiledCode();
            WriteConstant(out, criteria, 0, &first);
            WriteByteCode(out, bc_pushpair, 0);
        } else {
            if (WordIs(first, "-container") && !name.empty()) {
                fContainerTags.insert(name);
            } else if (WordIs(first, "-looping") && !name.empty()) {
                fContainerTags.insert(name);
                fLoopingContainerTags.insert(name);
            } else if (WordIs(first, "-rpc") || WordIs(first, "-soap")) {
                bound = false;
            }
            iterator valueStart = it;
            AdvanceToValueStart(valueStart, paramEnd, head.paren);
            bool hasValue = valueStart != paramEnd && valueStart->type == kL2Equals;
            WriteExpressionRange(out, it, hasValue ? valueStart : paramEnd, 2, true);
            if (hasValue) {
                if (valueStart + 1 == paramEnd) ThrowAtToken(*valueStart, 1);
                WriteExpressionRange(out, valueStart + 1, paramEnd, 2, true);
                WriteByteCode(out, bc_pushpair, keyword.start);
            }
        }
        WriteByteCode(out, bc_appendarray, keyword.start);
        it = paramEnd;
    }

    OpenDefinition(kCtrlDefinition);
    CtrlRec& rec = fCtrlStack.back();
    if (bound) rec.code.front().AppendBytes(name.data(), static_cast<int>(name.size()));
    rec.code.emplace_back();

    if (hasCriteria) {
        CodeBuffer code;
        SetVarCacheFlag(0);
        WriteExpressionRange(&code, criteriaBegin, criteriaEnd, 2, false);
        ClearVarCacheFlag(0);
        WriteByteCode(&code, bc_return, 0);
        SetCompiledCode(criteria, code);
    }
    it = head.exprEnd;
    StepOverParen(it, end, head);
    return 2;
}

int OrvikPage::CloseDefineTag(iterator& it) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    // Brace blocks share the kind but own no constant list of a definition.
    if (rec.kind != kCtrlDefinition || !rec.constants) ThrowAtToken(closer, 0);
    CodeBuffer const& nameBuf = rec.code.front();
    std::string name(nameBuf.Length() > 0 ? reinterpret_cast<char const*>(nameBuf.Bytes()) : "",
                     static_cast<std::size_t>(nameBuf.Length()));
    rec.code.pop_front();
    Variant* body = CloseDefinition(rec);
    WriteDefinitionCall(body, closer);

    // Bound at compile time: later calls in this scope push the slot instead of looking the tag up
    // (not those of another clause, after the structure or in a handler: the definition may not have
    // run then). The slot shares the tag value; the pushed value goes, or a loop around would find it
    // above its counter.
    if (!name.empty() && !AnyOpen(kCtrlTypeDefinition)) {
        CodeBuffer* out = CurrentCode();
        int slot = TakeSlot(&closer);
        WriteConstant(out, MakeStringConstant(name.data(), static_cast<int>(name.size())), closer.start,
                      &closer);
        WriteByteCode(out, bc_pushtag, closer.start);
        WriteSlotOp(out, bc_lsave2, slot, closer.start);
        WriteByteCode(out, bc_pop, closer.start);
        BindTag(name, slot);
    }
    return 2;
}

int OrvikPage::CompileDefineType(iterator& it, iterator const& end) {
    CheckNesting(*it);
    PToken keyword = *it;
    ++it;
    iterator headToken = it;
    Head head;
    if (!TakeHead(it, end, head)) ThrowAtToken(keyword, 4);
    CodeBuffer* out = CurrentCode();
    WriteConstant(out, MakeStringConstant("define_typep", -1), keyword.start, &keyword);
    // From the head on, so that the parameter list (and a final ')') is the expression compiler's.
    WriteExpressionRange(out, headToken, end, 1, true);
    OpenDefinition(kCtrlTypeDefinition);
    it = end;
    return 2;
}

int OrvikPage::CloseDefineType(iterator& it) {
    PToken closer = *it;
    ++it;
    CtrlRec& rec = fCtrlStack.back();
    if (rec.kind != kCtrlTypeDefinition || !rec.constants) ThrowAtToken(closer, 0);
    Variant* body = CloseDefinition(rec);
    WriteDefinitionCall(body, closer);
    return 2;
}

// ---- Container-tag calls ------------------------------------------------------------------------------

int OrvikPage::TryContainerCall(iterator& it, iterator const& end) {
    PToken nameToken = *it;
    std::string name = TokenText(nameToken);
    bool looping = false;
    if (fContainerTags.count(name)) {
        looping = fLoopingContainerTags.count(name) != 0;
    } else {
        if (!fSession) return 1;
        icu::UnicodeString uname;
        DecodeText(uname, name.data(), static_cast<int>(name.size()), fCharset.c_str());
        unsigned int const flags = RegisteredTagFlags(fSession, uname);
        if (!(flags & (kCodeContainer | kCodeLooping))) return 1;
        looping = (flags & kCodeLooping) != 0;
        fContainerTags.insert(name);
        if (looping) fLoopingContainerTags.insert(name);
    }

    CodeBuffer call;
    WriteExpressionRange(&call, it, end, 0, true);
    it = end;

    CheckNesting(nameToken);
    PushCtrl(looping ? kCtrlLoopingContainer : kCtrlContainer);
    CtrlRec& rec = fCtrlStack.back();
    rec.code.front().AppendBytes(name.data(), static_cast<int>(name.size()));
    rec.code.push_back(std::move(call));
    PushVarCache();
    rec.code.emplace_back();
    CodeBuffer* body = &rec.code.back();
    if (looping) {
        rec.slot = TakeSlot(&nameToken);
        WriteByteCode(body, bc_pushinteger, 0);
        WriteSlotOp(body, bc_lsave, rec.slot, 0);
    }
    rec.jumpOperand = WriteJump(body, bc_ctrlpc, nameToken.start);
    if (looping) {
        // Each pass counts itself in the slot, from 1.
        WriteSlotOp(body, bc_lpush, rec.slot, 0);
        WriteByteCode(body, bc_addpre, 0);
        WriteByteCode(body, bc_pop, 0);
    }
    return 2;
}

int OrvikPage::CloseContainer(iterator& it, iterator const& end) {
    PToken closer = *it;
    it = end;
    CtrlRec& rec = fCtrlStack.back();
    char const* word = closer.text + closer.start + 1;
    int length = closer.Length() - 1;
    if ((rec.kind != kCtrlContainer && rec.kind != kCtrlLoopingContainer) || rec.code.size() != 3)
        ThrowAtToken(closer, 0);
    CodeBuffer const& nameBuf = rec.code.front();
    if (nameBuf.Length() != length ||
        (length > 0 && isostrnicmp(reinterpret_cast<char const*>(nameBuf.Bytes()), word, length) != 0))
        ThrowAtToken(closer, 0);

    rec.code.pop_front();
    CodeBuffer call = std::move(rec.code.front());
    rec.code.pop_front();
    int jump = rec.jumpOperand;

    bool debug = (fFlags & kFlagDebug) != 0;
    int base = 0;
    CodeBuffer& out = CloseRegion(base);
    WriteByteCode(&out, bc_returncontainer, 0);
    PatchJump(out, base + jump, out.Length());
    out.Append(std::move(call), debug);
    WriteByteCode(&out, bc_output, closer.start);
    WriteByteCode(&out, bc_pop, closer.start);
    return 2;
}

}  // namespace orvik
