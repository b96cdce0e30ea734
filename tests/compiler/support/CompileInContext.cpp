/*
 * CompileInContext compiles page text with a session and returns the listings of the main code and
 * of the code values among its constants. It also passes the finished code to Unresolved, which
 * walks the instructions and reports the first one that is still a placeholder, is cut off or
 * jumps outside its code. RegisterTag puts a tag into a session's registry, so that a test can set
 * up the session it passes in.
 */
#include "compiler/support/CompileInContext.h"

#include <gtest/gtest.h>

#include <cstring>

#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPPrintBytes.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik::test {

namespace {

std::string WithoutCR(CharBuffer const& text) {
    std::string out;
    for (int i = 0; i < text.Length(); ++i)
        if (text.Data()[i] != '\r') out += text.Data()[i];
    return out;
}

// Gives null for anything but a code value that has byte code, so callers may use GetByteCode() on
// the result without a further check.
var_code_t_ const* CompiledCode(Variant const* v) {
    if (!v || v->type != kCodeType) return nullptr;
    var_code_t_ const* code = v->GetCode();
    return code && code->GetByteCode() ? code : nullptr;
}

// The constants come as a separate argument because the list to print with is not necessarily the
// one stored in code.
std::string ListCode(var_code_t_ const* code, var_list_t_ const* constants) {
    CharBuffer* bytes = code->GetByteCode();
    CharBuffer listing;
    OPPrintBytes(reinterpret_cast<unsigned char const*>(bytes->Data()), bytes->Length(), constants,
                 code->handlers, &listing, nullptr);
    return WithoutCR(listing);
}

}  // namespace

// Returns an empty string when nothing is found, otherwise the offset and name of the first
// offending instruction with a reason. Problems in nested code are prefixed with the constant's
// index, as in "constant 2: 10 bc_ctrl: unpatched".
std::string Unresolved(unsigned char const* code, int length, var_list_t_ const* constants) {
    int at = 0;
    while (at < length) {
        unsigned char op = code[at];
        opBCName const& row = opBCNames[op];
        std::string where = std::to_string(at) + " " + row.name;
        if (op == bc_resla || op == bc_reslc || op == bc_noop || op == bc_reserved1 || !row.named)
            return where + ": placeholder or marker";
        // This has to come before the operand is read, since opReadJump would otherwise run past
        // the end of the code.
        if (at + row.length > length) return where + ": cut off";
        if (row.jump) {
            std::int32_t operand = opReadJump(code + at + 1);
            // Jumps are relative to the end of their own instruction: at offset 10 with length 5,
            // an operand of 7 leads to 22. The sum is made in long long so that a wild operand
            // cannot overflow it. A target equal to length is accepted, as it means leaving at the
            // end of the code.
            long long target = static_cast<long long>(at) + row.length + operand;
            // bc_ctrlifnot over the one-byte swap of a loop test is the only short hop; -1 never is.
            if (operand == -1) return where + ": unpatched";
            if (target < 0 || target > length) return where + ": lands outside";
        }
        at += row.length;
    }
    if (constants) {
        for (unsigned i = 0; i < constants->size(); ++i) {
            var_code_t_ const* inner = CompiledCode((*constants)[i].Get());
            if (!inner) continue;
            CharBuffer* bytes = inner->GetByteCode();
            // The inner code is checked with its own constants, so the search follows code nested
            // to any depth. A null list simply ends it there.
            std::string found = Unresolved(reinterpret_cast<unsigned char const*>(bytes->Data()),
                                           bytes->Length(), inner->constants);
            if (!found.empty()) return "constant " + std::to_string(i) + ": " + found;
        }
    }
    return std::string();
}

CompiledInContext CompileInContext(std::string const& text, SessionInfo* session, int flags,
                                   char const* name) {
    CompiledInContext c;
    OrvikPage page;
    CharBuffer code, debug;
    var_list_t_ constants;
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    c.result = page.BuildByteStream(&code, &debug, &constants, &c.handlers, name, source, session, flags);
    c.errors = page.GetErrorText();
    c.code.assign(code.Data() ? code.Data() : "", static_cast<std::size_t>(code.Length()));
    CharBuffer listing;
    // This pointer goes into the buffer held by code and is used again for the Unresolved call
    // below, so code must not be changed in between.
    auto const* bytes = reinterpret_cast<unsigned char const*>(code.Data());
    OPPrintBytes(bytes, code.Length(), &constants, &c.handlers, &listing, nullptr);
    c.listing = WithoutCR(listing);
    for (unsigned i = 0; i < constants.size(); ++i) {
        var_code_t_ const* inner = CompiledCode(constants[i].Get());
        // Other constants are skipped, so an index into codeValues counts code values only and can
        // differ from the index in constants.
        if (!inner) continue;
        // A criteria expression has no constants of its own: they are its definition's, the next
        // code value with a list.
        var_list_t_ const* list = inner->constants;
        // The search passes over later code values that have no list either. If constants 0 and 1
        // have none and 2 has one, both are printed with the list of 2. If no list turns up, it
        // stays null.
        for (unsigned j = i + 1; !list && j < constants.size(); ++j)
            if (var_code_t_ const* next = CompiledCode(constants[j].Get())) list = next->constants;
        c.codeValues.push_back(ListCode(inner, list));
    }
    for (int i = 0; i + 8 <= debug.Length(); i += 8) {
        std::int32_t offset, position;
        std::memcpy(&offset, debug.Data() + i, 4);
        std::memcpy(&position, debug.Data() + i + 4, 4);
        c.debug.emplace_back(offset, position);
    }
    c.unresolved = Unresolved(bytes, code.Length(), &constants);
    return c;
}

// The session must not be null. An entry for the name is created if the map has none, and it must
// be given the code type before GetCode() is used to set the flags. No byte code is assigned here.
void RegisterTag(SessionInfo* session, char16_t const* name, unsigned int flags) {
    Variant* tag = (*session->GetTagRegistry()->GetMap())[name].AssureVar(nullptr);
    tag->SetType(kCodeType, nullptr);
    tag->GetCode()->flags = flags;
}

}  // namespace orvik::test
