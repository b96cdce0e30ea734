// Compiles arbitrary bytes as a page and checks what the compiler delivers: either a syntax error and
// no code, or code that decodes cleanly by the opcode table, with constants, jumps, handler records
// and source positions that all stay inside the unit, and that passes the byte-code verifier (each
// instruction finds its operands on every path). Any violation aborts. Shared by the libFuzzer
// target and the corpus replay of the normal test run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>

#include "compiler/ByteCodeVerifier.h"
#include "compiler/CodeBuffer.h"
#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPPrintBytes.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

namespace orvik::fuzz {

inline void Require(bool ok, char const* what) {
    if (!ok) {
        std::fprintf(stderr, "compiler invariant violated: %s\n", what);
        std::abort();
    }
}

// `checkIndexes` false: code whose constants live in another unit's list (a criteria expression).
inline void CheckUnit(CharBuffer const& code, CharBuffer const& debug, var_list_t_ const& constants,
                      std::list<handler_rec_t> const& handlers, bool checkIndexes = true) {
    auto const* bytes = reinterpret_cast<unsigned char const*>(code.Data());
    int length = code.Length();
    std::string starts(static_cast<std::size_t>(length) + 1, 0);
    for (int at = 0; at < length;) {
        unsigned char op = bytes[at];
        opBCName const& row = opBCNames[op];
        Require(row.named && op != bc_invalid, "only defined instructions are written");
        Require(op != bc_resla && op != bc_reslc, "loop placeholders are resolved");
        Require(op != bc_noop && op != bc_reserved1, "clause markers stay out of the code");
        Require(at + row.length <= length, "no instruction is cut off");
        starts[static_cast<std::size_t>(at)] = 1;
        if (row.jump) {
            std::int32_t operand = opReadJump(bytes + at + 1);
            long long target = static_cast<long long>(at) + row.length + operand;
            Require(operand != -1, "jumps are patched");
            Require(target >= 0 && target <= length, "jumps stay inside the code");
        }
        if (op == bc_pushconst1 || op == bc_pushconst2 || op == bc_pushconst4) {
            std::uint32_t index = opReadBE(bytes + at + 1, row.length - 1);
            Require(!checkIndexes || index < constants.size(), "pushed constants exist");
        }
        Require(op != bc_pushconst8, "no eight-byte constant index");
        at += row.length;
    }
    Require(debug.Length() % 8 == 0, "debug entries are whole");
    std::int32_t previous = -1;
    for (int i = 0; i < debug.Length(); i += 8) {
        std::int32_t offset, position;
        std::memcpy(&offset, debug.Data() + i, 4);
        std::memcpy(&position, debug.Data() + i + 4, 4);
        Require(offset >= 0 && offset < length && starts[static_cast<std::size_t>(offset)],
                "debug entries name instructions");
        Require(offset > previous, "debug entries ascend");
        Require(position > 0, "only real positions are recorded");
        previous = offset;
    }
    for (handler_rec_t const& h : handlers) {
        Require(h.begin <= h.end && h.end <= static_cast<std::uint32_t>(length),
                "protected ranges lie in the code");
        Require(h.start <= static_cast<std::uint32_t>(length) &&
                    h.length <= static_cast<std::uint32_t>(length) - h.start,
                "handler code lies in the code");
    }
    for (unsigned int i = 0; i < constants.size(); ++i)
        Require(constants[i].Get() != nullptr, "constants are values");
    // Code values among the constants (definition bodies, criteria, brace blocks) obey the same rules.
    static CharBuffer const kNoDebug;
    static var_list_t_ const kNoConstants;
    static std::list<handler_rec_t> const kNoHandlers;
    for (unsigned int i = 0; i < constants.size(); ++i) {
        Variant const* v = constants[i].Get();
        var_code_t_ const* inner = v && v->type == kCodeType ? v->GetCode() : nullptr;
        if (!inner || !inner->GetByteCode()) continue;
        CharBuffer const& debugOffsets = inner->debugOffsets ? *inner->debugOffsets : kNoDebug;
        var_list_t_ const& innerConstants = inner->constants ? *inner->constants : kNoConstants;
        std::list<handler_rec_t> const& innerHandlers = inner->handlers ? *inner->handlers : kNoHandlers;
        bool ownConstants = inner->constants != nullptr;
        CheckUnit(*inner->GetByteCode(), debugOffsets, innerConstants, innerHandlers, ownConstants);
    }
}

// A request context whose tag map holds a container tag "box" and a looping container tag "each",
// so that calls of registered containers are compiled too. Made once, kept for the process.
inline SessionInfo* ContainerContext() {
    static SessionInfo* const session = [] {
        auto* s = new SessionInfo(nullptr);
        auto add = [s](char16_t const* name, unsigned int flags) {
            Variant* tag = (*s->GetTagRegistry()->GetMap())[name].AssureVar(nullptr);
            tag->SetType(kCodeType, nullptr);
            tag->GetCode()->flags = flags;
        };
        add(u"box", var_code_t_::kCodeContainer);
        add(u"each", var_code_t_::kCodeLooping);
        return s;
    }();
    return session;
}

inline void CompileAndCheck(std::uint8_t const* data, std::size_t size) {
    if (size > (1u << 20)) return;
    std::string text(reinterpret_cast<char const*>(data), size);
    OrvikPage page;
    CharBuffer code, debug;
    var_list_t_ constants;
    std::list<handler_rec_t> handlers;
    PToken source{text.c_str(), 0, static_cast<std::int32_t>(size), 0, 0};
    int result = page.BuildByteStream(&code, &debug, &constants, &handlers, "fuzz.page", source,
                                      ContainerContext(), OrvikPage::kFlagDebug);
    if (result != 0) {
        if (result != kErrSyntax) std::fprintf(stderr, "%s\n", page.GetErrorText().c_str());
        Require(result == kErrSyntax, "a failed compilation is a syntax error");
        Require(code.Length() == 0 && handlers.empty(), "a failed compilation delivers no code");
        Require(!page.GetErrorText().empty(), "a failed compilation says why");
        return;
    }
    CheckUnit(code, debug, constants, handlers);
    // The verifier that code from outside must pass, stack depths included, with nothing left on the
    // stack; code values among the constants likewise.
    std::string problem;
    int rc = VerifyByteCode(reinterpret_cast<unsigned char const*>(code.Data()),
                            static_cast<std::size_t>(code.Length()), constants.size(), &handlers, &problem,
                            VerifyStack::kCompiled);
    if (rc == 0) rc = VerifyCodeConstants(constants, &problem, VerifyStack::kCompiled);
    if (rc != 0) std::fprintf(stderr, "verifier: %s\n", problem.c_str());
    Require(rc == 0, "compiled code passes the byte-code verifier");
    CharBuffer listing;
    OPPrintBytes(reinterpret_cast<unsigned char const*>(code.Data()), code.Length(), &constants, &handlers,
                 &listing, nullptr);
}

}  // namespace orvik::fuzz
