#include "compiler/ByteCodeVerifier.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "value/ValueServices.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {

namespace {

constexpr int kMaxNestedCode = 200;

// Rows the compiler never leaves in finished code: reserved or illegal values, loop placeholders,
// the markers of control structures, and the 64-bit constant push that has no encoding.
bool Refused(unsigned char op) {
    opBCName const& row = opBCNames[op];
    return !row.named || op == bc_resla || op == bc_reslc || op == bc_invalid || op == bc_reserved1 ||
           op == bc_noop || op == bc_pushconst8;
}

int Fail(std::string* problem, std::string const& what, std::size_t at) {
    if (problem) *problem = what + " at " + std::to_string(at);
    return kErrIllegalInstruction;
}

int Fail(std::string* problem, std::string const& what) {
    if (problem) *problem = what;
    return kErrIllegalInstruction;
}

int VerifyBuffer(CharBuffer const* bytes, std::size_t constantCount, std::list<handler_rec_t> const* handlers,
                 std::string* problem, char const* part) {
    if (!bytes) return 0;
    int const rc =
        VerifyByteCode(reinterpret_cast<unsigned char const*>(bytes->Data()),
                       static_cast<std::size_t>(bytes->Length()), constantCount, handlers, problem);
    if (rc != 0 && problem) *problem = std::string(part) + ": " + *problem;
    return rc;
}

int VerifyValue(var_code_t_ const& code, int depth, bool nested, std::string* problem) {
    if (code.kind != var_code_t_::kByteCode) return 0;
    std::size_t const constants = code.constants ? code.constants->size() : 0;
    if (int rc = VerifyBuffer(code.GetByteCode(), constants, code.handlers, problem, "code")) return rc;
    if (int rc = VerifyBuffer(code.criteria, constants, nullptr, problem, "criteria")) return rc;
    if (int rc = VerifyBuffer(code.precondition, constants, nullptr, problem, "precondition")) return rc;
    if (int rc = VerifyBuffer(code.postcondition, constants, nullptr, problem, "postcondition")) return rc;
    if (!nested || !code.constants) return 0;
    for (unsigned int i = 0; i < code.constants->size(); ++i) {
        Variant const* value = (*code.constants)[i].Get();
        value = value ? value->GetReferenceDeep() : nullptr;
        if (!value || value->type != kCodeType) continue;
        var_code_t_ const* inner = static_cast<var_code_t_ const*>(value->value.payload);
        if (!inner) continue;
        if (depth >= kMaxNestedCode) return Fail(problem, "code values nested too deeply");
        if (int rc = VerifyValue(*inner, depth + 1, nested, problem)) {
            if (problem) *problem = "constant " + std::to_string(i) + ": " + *problem;
            return rc;
        }
    }
    return 0;
}

}  // namespace

int VerifyByteCode(unsigned char const* code, std::size_t length, std::size_t constantCount,
                   std::list<handler_rec_t> const* handlers, std::string* problem) {
    if (length == 0) {
        if (handlers && !handlers->empty()) return Fail(problem, "handler records without code");
        return 0;
    }
    if (!code) return Fail(problem, "no code");
    // Instruction starts, one flag per byte offset (the end of the code counts as one).
    std::vector<bool> starts(length + 1, false);
    std::vector<std::size_t> jumps;  // offsets of the jump instructions
    bool saved = false;
    std::uint32_t highestSaved = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> reads;  // bc_lpush offset and slot

    std::size_t at = 0;
    while (at < length) {
        unsigned char const op = code[at];
        opBCName const& row = opBCNames[op];
        if (Refused(op))
            return Fail(problem, std::string("instruction ") + row.name + " (" + std::to_string(op) + ")",
                        at);
        std::size_t const size = static_cast<std::size_t>(row.length);
        if (size > length - at) return Fail(problem, std::string("incomplete ") + row.name, at);
        starts[at] = true;
        unsigned char const* operand = code + at + 1;
        switch (row.operand) {
            case opOperandKind::kConstIndex8:
            case opOperandKind::kConstIndex16:
            case opOperandKind::kConstIndex32: {
                std::uint32_t const index = opReadBE(operand, static_cast<int>(size - 1));
                if (index >= constantCount)
                    return Fail(problem,
                                "constant index " + std::to_string(index) + " beyond the " +
                                    std::to_string(constantCount) + " constants",
                                at);
                break;
            }
            case opOperandKind::kSlot16: {
                std::uint32_t const slot = opReadBE(operand, 2);
                if (op == bc_lpush) {
                    reads.emplace_back(at, slot);
                } else {
                    highestSaved = saved ? std::max(highestSaved, slot) : slot;
                    saved = true;
                }
                break;
            }
            case opOperandKind::kJump:
                jumps.push_back(at);
                break;
            default:
                break;
        }
        at += size;
    }
    starts[length] = true;

    for (std::size_t jump : jumps) {
        std::int64_t const target =
            static_cast<std::int64_t>(jump) + kJumpLength + opReadJump(code + jump + 1);
        if (target < 0 || target > static_cast<std::int64_t>(length) ||
            !starts[static_cast<std::size_t>(target)])
            return Fail(problem,
                        std::string(opBCNames[code[jump]].name) + " to " + std::to_string(target) +
                            " lands on no instruction",
                        jump);
    }
    for (auto const& read : reads)
        if (!saved || read.second > highestSaved)
            return Fail(problem, "local slot " + std::to_string(read.second) + " is read but never written",
                        read.first);

    if (handlers) {
        std::size_t n = 0;
        for (handler_rec_t const& h : *handlers) {
            std::uint64_t const handlerEnd = static_cast<std::uint64_t>(h.start) + h.length;
            bool const ok = h.begin <= h.end && h.end <= length && starts[h.begin] && starts[h.end] &&
                            handlerEnd <= length && starts[h.start] &&
                            starts[static_cast<std::size_t>(handlerEnd)];
            if (!ok)
                return Fail(problem, "handler record " + std::to_string(n) + " covers no whole instructions");
            ++n;
        }
    }
    return 0;
}

int VerifyCodeValue(var_code_t_ const& code, bool nested, std::string* problem) {
    return VerifyValue(code, 0, nested, problem);
}

int VerifyStoredCode(var_code_t_ const& code, std::string* problem) {
    return VerifyCodeValue(code, false, problem);
}

}  // namespace orvik
