// The byte-code instruction set, defined once. The compiler, the listing, the interpreter and the
// verifier of byte code read from outside all take names, lengths and operand layouts from this
// table. Multi-byte operands are big-endian; jump operands are signed and relative to the first byte
// after the 5-byte instruction.
#pragma once

#include <array>
#include <cstdint>

namespace orvik {

// What follows an opcode byte.
enum class opOperandKind : std::uint8_t {
    kNone,          // no operand
    kConstIndex8,   // constant index, 8 bits
    kConstIndex16,  // constant index, 16 bits
    kConstIndex32,  // constant index, 32 bits
    kConstIndex64,  // 8 reserved bytes; never written
    kJump,          // signed 32-bit jump offset
    kSlot16,        // local slot, 16 bits
    kEncoding8,     // output-encoding code, 8 bits
};

constexpr int opOperandLength(opOperandKind kind) {
    switch (kind) {
        case opOperandKind::kConstIndex8:
        case opOperandKind::kEncoding8:
            return 1;
        case opOperandKind::kConstIndex16:
        case opOperandKind::kSlot16:
            return 2;
        case opOperandKind::kConstIndex32:
        case opOperandKind::kJump:
            return 4;
        case opOperandKind::kConstIndex64:
            return 8;
        case opOperandKind::kNone:
            break;
    }
    return 0;
}

// Where execution goes after an instruction.
enum class opFlow : std::uint8_t {
    kNext,    // the next instruction
    kBranch,  // the jump target or the next instruction
    kJump,    // the jump target, inside the same code unit
    kLeave,   // the jump target, which may lie outside the container bodies the jump stands in
    kBody,    // the jump target; the next instruction starts a container body, a code unit of its own
    kEnd,     // nowhere: the run of the range ends (return, failure, abort, end of a body)
};

// X(name, value, operand kind, in, out, flow): the instruction takes `in` operands from the top of
// the stack and leaves `out` there (an operand it only reads or changes in place counts in both).
// Values not listed are illegal ("ILL").
#define ORVIK_BYTECODES(X)                           \
    X(bc_noop, 0, kNone, 0, 0, kNext)                \
    X(bc_output, 1, kNone, 1, 0, kNext)              \
    X(bc_pushglobalvar, 2, kNone, 1, 1, kNext)       \
    X(bc_pushpagevar, 3, kNone, 1, 1, kNext)         \
    X(bc_pushlocalvar, 4, kNone, 1, 1, kNext)        \
    X(bc_pushpagevarc, 5, kNone, 1, 1, kNext)        \
    X(bc_pushlocalvarc, 6, kNone, 1, 1, kNext)       \
    X(bc_pushconst1, 7, kConstIndex8, 0, 1, kNext)   \
    X(bc_pushconst2, 8, kConstIndex16, 0, 1, kNext)  \
    X(bc_pushconst4, 9, kConstIndex32, 0, 1, kNext)  \
    X(bc_pushconst8, 10, kConstIndex64, 0, 1, kNext) \
    X(bc_add, 11, kNone, 2, 1, kNext)                \
    X(bc_addasn, 12, kNone, 2, 1, kNext)             \
    X(bc_sub, 13, kNone, 2, 1, kNext)                \
    X(bc_subasn, 14, kNone, 2, 1, kNext)             \
    X(bc_div, 15, kNone, 2, 1, kNext)                \
    X(bc_divasn, 16, kNone, 2, 1, kNext)             \
    X(bc_mul, 17, kNone, 2, 1, kNext)                \
    X(bc_mulasn, 18, kNone, 2, 1, kNext)             \
    X(bc_mod, 19, kNone, 2, 1, kNext)                \
    X(bc_modasn, 20, kNone, 2, 1, kNext)             \
    X(bc_tsteq, 21, kNone, 2, 1, kNext)              \
    X(bc_tstlt, 22, kNone, 2, 1, kNext)              \
    X(bc_tstgt, 23, kNone, 2, 1, kNext)              \
    X(bc_tstlteq, 24, kNone, 2, 1, kNext)            \
    X(bc_tstgteq, 25, kNone, 2, 1, kNext)            \
    X(bc_tstneq, 26, kNone, 2, 1, kNext)             \
    X(bc_tstct, 27, kNone, 2, 1, kNext)              \
    X(bc_not, 28, kNone, 1, 1, kNext)                \
    X(bc_pos, 29, kNone, 1, 1, kNext)                \
    X(bc_neg, 30, kNone, 1, 1, kNext)                \
    X(bc_ref, 31, kNone, 1, 1, kNext)                \
    X(bc_addpre, 32, kNone, 1, 1, kNext)             \
    X(bc_subpre, 33, kNone, 1, 1, kNext)             \
    X(bc_addpst, 34, kNone, 1, 1, kNext)             \
    X(bc_subpst, 35, kNone, 1, 1, kNext)             \
    X(bc_exec, 36, kNone, 1, 1, kNext)               \
    X(bc_execp, 37, kNone, 2, 1, kNext)              \
    X(bc_execmember, 38, kNone, 2, 1, kNext)         \
    X(bc_execmemberp, 39, kNone, 3, 1, kNext)        \
    X(bc_execchildren, 40, kNone, 0, 1, kNext)       \
    X(bc_pushnull, 41, kNone, 0, 1, kNext)           \
    X(bc_pushtrue, 42, kNone, 0, 1, kNext)           \
    X(bc_pushfalse, 43, kNone, 0, 1, kNext)          \
    X(bc_pushinteger, 44, kNone, 0, 1, kNext)        \
    X(bc_pusharray, 45, kNone, 0, 1, kNext)          \
    X(bc_appendarray, 46, kNone, 2, 1, kNext)        \
    X(bc_pushpair, 47, kNone, 2, 1, kNext)           \
    X(bc_pushmap, 48, kNone, 0, 1, kNext)            \
    X(bc_insertmap, 49, kNone, 2, 1, kNext)          \
    X(bc_assign, 50, kNone, 2, 1, kNext)             \
    X(bc_assignprod, 51, kNone, 2, 1, kNext)         \
    X(bc_return, 52, kNone, 1, 0, kEnd)              \
    X(bc_ctrlif, 53, kJump, 1, 0, kBranch)           \
    X(bc_ctrlifnot, 54, kJump, 1, 0, kBranch)        \
    X(bc_ctrl, 55, kJump, 0, 0, kJump)               \
    X(bc_ctrl2, 56, kJump, 0, 0, kLeave)             \
    X(bc_ctrlpc, 57, kJump, 0, 1, kBody)             \
    X(bc_pushparms, 58, kNone, 0, 1, kNext)          \
    X(bc_pushself, 59, kNone, 0, 1, kNext)           \
    X(bc_dup, 60, kNone, 1, 2, kNext)                \
    X(bc_dup2, 61, kNone, 2, 4, kNext)               \
    X(bc_pop, 62, kNone, 1, 0, kNext)                \
    X(bc_pop2, 63, kNone, 2, 0, kNext)               \
    X(bc_swap, 64, kNone, 2, 2, kNext)               \
    X(bc_fail, 65, kNone, 2, 0, kEnd)                \
    X(bc_failclear, 66, kNone, 0, 0, kNext)          \
    X(bc_abort, 67, kNone, 0, 0, kEnd)               \
    X(bc_lsave, 68, kSlot16, 1, 0, kNext)            \
    X(bc_lpush, 69, kSlot16, 0, 1, kNext)            \
    X(bc_execsize, 70, kNone, 1, 1, kNext)           \
    X(bc_execget, 71, kNone, 2, 1, kNext)            \
    X(bc_pushtypename, 72, kNone, 1, 1, kNext)       \
    X(bc_init, 73, kNone, 1, 0, kNext)               \
    X(bc_detachref, 74, kNone, 1, 0, kNext)          \
    X(bc_followref, 75, kNone, 1, 1, kNext)          \
    X(bc_encode, 76, kEncoding8, 1, 1, kNext)        \
    X(bc_pushmember, 77, kNone, 2, 1, kNext)         \
    X(bc_pushtag, 78, kNone, 1, 1, kNext)            \
    X(bc_execl, 79, kNone, 2, 1, kNext)              \
    X(bc_execlp, 80, kNone, 3, 1, kNext)             \
    X(bc_lsave2, 81, kSlot16, 1, 1, kNext)           \
    X(bc_appendarrayref, 82, kNone, 2, 1, kNext)     \
    X(bc_execfirst, 83, kNone, 1, 1, kNext)          \
    X(bc_execsecond, 84, kNone, 1, 1, kNext)         \
    X(bc_execinsert, 85, kNone, 2, 1, kNext)         \
    X(bc_execget2, 86, kNone, 2, 1, kNext)           \
    X(bc_pushpairref, 87, kNone, 2, 1, kNext)        \
    X(bc_loopabort, 88, kNone, 0, 0, kEnd)           \
    X(bc_tststricteq, 89, kNone, 2, 1, kNext)        \
    X(bc_tstnotstricteq, 90, kNone, 2, 1, kNext)     \
    X(bc_tstnotct, 91, kNone, 2, 1, kNext)           \
    X(bc_returncontainer, 92, kNone, 0, 0, kEnd)     \
    X(bc_loopabort2, 93, kJump, 0, 0, kLeave)        \
    X(bc_integerize, 94, kNone, 1, 1, kNext)         \
    X(bc_appendentry, 95, kNone, 3, 1, kNext)        \
    X(bc_execmap, 96, kNone, 2, 1, kNext)            \
    X(bc_execp1, 97, kNone, 2, 1, kNext)             \
    X(bc_execp2, 98, kNone, 3, 1, kNext)             \
    X(bc_resla, 251, kJump, 0, 0, kLeave)            \
    X(bc_reslc, 252, kJump, 0, 0, kLeave)            \
    X(bc_dumpcode, 253, kNone, 0, 0, kNext)          \
    X(bc_reserved1, 254, kNone, 0, 0, kNext)         \
    X(bc_invalid, 255, kNone, 0, 0, kEnd)

enum opByteCode_t : std::uint8_t {
#define ORVIK_BYTECODE_ENUM(name, value, ...) name = value,
    ORVIK_BYTECODES(ORVIK_BYTECODE_ENUM)
#undef ORVIK_BYTECODE_ENUM
};

// One row per opcode value: name, instruction length including the opcode byte, jump flag (1 when
// the operand is a jump offset), the operand's layout, and the instruction's stack effect and flow.
struct opBCName {
    char const* name;
    std::int32_t length;
    std::int32_t jump;
    opOperandKind operand;
    bool named;  // false for the "ILL" rows
    std::uint8_t in;
    std::uint8_t out;
    opFlow flow;
};

namespace detail {
constexpr std::array<opBCName, 256> MakeOpBCNames() {
    std::array<opBCName, 256> table{};
    for (auto& row : table) row = opBCName{"ILL", 1, 0, opOperandKind::kNone, false, 0, 0, opFlow::kEnd};
#define ORVIK_BYTECODE_ROW(name, value, operand, in, out, flow)                     \
    table[value] = opBCName{#name,                                                  \
                            1 + opOperandLength(opOperandKind::operand),            \
                            opOperandKind::operand == opOperandKind::kJump ? 1 : 0, \
                            opOperandKind::operand,                                 \
                            true,                                                   \
                            in,                                                     \
                            out,                                                    \
                            opFlow::flow};
    ORVIK_BYTECODES(ORVIK_BYTECODE_ROW)
#undef ORVIK_BYTECODE_ROW
    return table;
}
}  // namespace detail

inline constexpr std::array<opBCName, 256> opBCNames = detail::MakeOpBCNames();

static_assert(opBCNames[bc_pushconst8].length == 9);
static_assert(opBCNames[bc_ctrl2].length == 5 && opBCNames[bc_ctrl2].jump == 1);
static_assert(opBCNames[bc_lsave2].length == 3 && opBCNames[bc_encode].length == 2);
static_assert(opBCNames[95].length == 1 && !opBCNames[250].named);

// Jump targets: an instruction at `at` with operand `operand` continues at at + 5 + operand.
inline constexpr int kJumpLength = 5;

// Big-endian operand access.
inline std::uint32_t opReadBE(unsigned char const* p, int bytes) {
    // The interpreter reads an operand per instruction: the usual widths are spelled out.
    switch (bytes) {
        case 1:
            return p[0];
        case 2:
            return (static_cast<std::uint32_t>(p[0]) << 8) | p[1];
        case 4:
            return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
                   (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
        default: {
            std::uint32_t v = 0;
            for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
            return v;
        }
    }
}
inline std::int32_t opReadJump(unsigned char const* operand) {
    return static_cast<std::int32_t>(opReadBE(operand, 4));
}
inline void opWriteBE(unsigned char* p, std::uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

}  // namespace orvik
