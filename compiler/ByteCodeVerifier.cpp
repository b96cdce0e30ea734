#include "compiler/ByteCodeVerifier.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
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
// Leaving container bodies walks out one body at a time: the walk stays short.
constexpr int kMaxNestedBodies = 256;

// The depth of each byte offset: an instruction no path has reached yet, or a byte inside an
// instruction. The end of the code counts as an instruction. The check runs with a byte per offset,
// a quarter of the table that the cache would otherwise carry on a long page's code, and again with
// four bytes for the rare code whose stack grows deeper than a byte holds.
template <typename Depth>
struct DepthMarks {
    static constexpr Depth kUnseen = -1;
    static constexpr Depth kInside = std::numeric_limits<Depth>::min();
    static constexpr std::int32_t kDeepest = std::numeric_limits<Depth>::max();
};
// The answer of a check whose depths do not fit its table; no problem is set.
constexpr int kTooDeep = 1;

// Rows the compiler never leaves in finished code: reserved or illegal values, loop placeholders,
// the markers of control structures, and the 64-bit constant push that has no encoding.
constexpr std::array<bool, 256> MakeRefused() {
    std::array<bool, 256> refused{};
    for (int op = 0; op < 256; ++op)
        refused[op] = !opBCNames[op].named || op == bc_resla || op == bc_reslc || op == bc_invalid ||
                      op == bc_reserved1 || op == bc_noop || op == bc_pushconst8;
    return refused;
}
constexpr std::array<bool, 256> kRefused = MakeRefused();

bool Refused(unsigned char op) {
    return kRefused[op];
}

int Fail(std::string* problem, std::string const& what, std::size_t at) {
    if (problem) *problem = what + " at " + std::to_string(at);
    return kErrIllegalInstruction;
}

int Fail(std::string* problem, std::string const& what) {
    if (problem) *problem = what;
    return kErrIllegalInstruction;
}

std::size_t JumpTarget(unsigned char const* code, std::size_t at) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(at) + kJumpLength + opReadJump(code + at + 1));
}

std::string Operands(std::int32_t n) {
    return std::to_string(n) + (n == 1 ? " operand" : " operands");
}

// The stack depth along every path of decoded code (every jump lands on an instruction, every handler
// record names whole instructions). Each instruction has one depth wherever it is reached from; each
// takes its operands from what is on the stack. The code has units that run apart from it:
// - a container body (the instructions after a bc_ctrlpc, up to the bc_returncontainer before its
//   target) runs in a state of its own with an empty stack; only bc_ctrl2 and bc_loopabort2 leave it,
//   and the code they continue in has the depth it had at the body's call;
// - a handler's code runs when its protected range is left (on the stack of the moment) or fails (on
//   an empty stack), so it takes no operand from below the depth it starts with; it starts, and the
//   code after it continues, with the depth at the start of its protected range, and it is also
//   reached by running on from the code before it.
// One pass over a worklist: each instruction is looked at once. A depth past kDeepest stops
// the check with kTooDeep.
template <typename Depth>
class StackCheck {
    static constexpr Depth kUnseen = DepthMarks<Depth>::kUnseen;
    static constexpr Depth kInside = DepthMarks<Depth>::kInside;
    static constexpr std::int32_t kDeepest = DepthMarks<Depth>::kDeepest;

public:
    // `jumps`: the offsets of the instructions with a jump operand, in order.
    StackCheck(unsigned char const* code, std::size_t length, std::list<handler_rec_t> const* handlers,
               Depth* depth, std::vector<std::size_t> const& jumps, std::string* problem)
        : fCode(code),
          fLength(length),
          fHandlers(handlers),
          fDepth(depth),
          fJumps(jumps),
          fProblem(problem) {}

    int Run(bool balanced) {
        if (!AddScopes() || !Reach(0, 0)) return Stopped();
        while (!fWork.empty()) {
            std::size_t at = fWork.back();
            fWork.pop_back();
            // A run of instructions that go on to the next one is followed without the worklist.
            while (at != kNone)
                if (!(fScopes.empty() ? Step<false>(at, at) : Step<true>(at, at))) return Stopped();
        }
        if (!CheckHandlerCode()) return kErrIllegalInstruction;
        if (balanced && fDepth[fLength] > 0)
            return Fail(fProblem, "the code ends with " + Operands(fDepth[fLength]) + " on the stack");
        return 0;
    }

private:
    struct Scope {
        std::uint32_t begin;
        std::uint32_t end;
        std::int32_t parent = -1;  // the enclosing scope
        std::int32_t unit = -1;    // the body whose stack the scope's code works on; -1: the code's own
        std::uint32_t call = 0;    // a body's bc_ctrlpc
        bool body = false;
    };

    bool Failed(std::string const& what, std::size_t at) {
        Fail(fProblem, what, at);
        return false;
    }
    bool TooDeep() {
        fTooDeep = true;
        return false;
    }
    int Stopped() const { return fTooDeep ? kTooDeep : kErrIllegalInstruction; }

    int Unit(std::size_t at) const {
        if (fScopes.empty()) return -1;
        std::int32_t const s = fScopeOf[at];
        return s < 0 ? -1 : fScopes[static_cast<std::size_t>(s)].unit;
    }

    int ParentUnit(int unit) const {
        std::int32_t const parent = fScopes[static_cast<std::size_t>(unit)].parent;
        return parent < 0 ? -1 : fScopes[static_cast<std::size_t>(parent)].unit;
    }

    char const* NameAt(std::size_t at) const { return at == fLength ? "the end" : opBCNames[fCode[at]].name; }

    // Container bodies and handler code, which must nest; then the innermost one of each instruction.
    bool AddScopes() {
        for (std::size_t const at : fJumps) {
            if (fCode[at] != bc_ctrlpc) continue;
            std::size_t const target = JumpTarget(fCode, at);
            if (target <= at + kJumpLength || fCode[target - 1] != bc_returncontainer ||
                fDepth[target - 1] == kInside)
                return Failed("bc_ctrlpc to " + std::to_string(target) +
                                  " finds no bc_returncontainer right before its target",
                              at);
            Scope body;
            body.begin = static_cast<std::uint32_t>(at + kJumpLength);
            body.end = static_cast<std::uint32_t>(target);
            body.call = static_cast<std::uint32_t>(at);
            body.body = true;
            fScopes.push_back(body);
        }
        std::vector<std::uint32_t> recordRegion;  // per handler record with code: its scope, by begin below
        if (fHandlers) {
            for (handler_rec_t const& h : *fHandlers) {
                if (h.length == 0) continue;
                Scope region;
                region.begin = h.start;
                region.end = h.start + h.length;
                fScopes.push_back(region);
                fBegins.emplace_back(h.begin, static_cast<std::uint32_t>(fScopes.size() - 1));
            }
        }
        if (fScopes.empty()) return true;

        // Outer before inner; a body before handler code of the same extent.
        std::vector<std::uint32_t> order(fScopes.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            Scope const& x = fScopes[a];
            Scope const& y = fScopes[b];
            if (x.begin != y.begin) return x.begin < y.begin;
            if (x.end != y.end) return x.end > y.end;
            if (x.body != y.body) return x.body;
            return a < b;
        });
        std::vector<std::uint32_t> renumber(fScopes.size());
        std::vector<Scope> sorted;
        std::vector<std::int32_t> open;
        std::vector<int> bodies;  // bodies around each open scope, itself included
        for (std::uint32_t const i : order) {
            Scope s = fScopes[i];
            while (!open.empty() && sorted[static_cast<std::size_t>(open.back())].end <= s.begin) {
                open.pop_back();
                bodies.pop_back();
            }
            if (!open.empty()) {
                Scope const& outer = sorted[static_cast<std::size_t>(open.back())];
                if (s.end > outer.end)
                    return Failed(std::string(s.body ? "container body" : "handler code") + " overlaps the " +
                                      (outer.body ? "container body" : "handler code") + " at " +
                                      std::to_string(outer.begin),
                                  s.begin);
                // Several records with the same handler code share its scope.
                if (!s.body && !outer.body && s.begin == outer.begin && s.end == outer.end) {
                    renumber[i] = static_cast<std::uint32_t>(open.back());
                    continue;
                }
            }
            s.parent = open.empty() ? -1 : open.back();
            std::int32_t const index = static_cast<std::int32_t>(sorted.size());
            s.unit = s.body ? index : (s.parent < 0 ? -1 : sorted[static_cast<std::size_t>(s.parent)].unit);
            int const around = (bodies.empty() ? 0 : bodies.back()) + (s.body ? 1 : 0);
            if (around > kMaxNestedBodies) return Failed("container bodies nested too deeply", s.begin);
            renumber[i] = static_cast<std::uint32_t>(index);
            sorted.push_back(s);
            open.push_back(index);
            bodies.push_back(around);
        }
        fScopes = std::move(sorted);
        for (auto& begin : fBegins) begin.second = renumber[begin.second];
        std::sort(fBegins.begin(), fBegins.end());
        fIsBegin.assign(fLength + 1, false);
        for (auto const& begin : fBegins) fIsBegin[begin.first] = true;

        // Every scope starts and ends on an instruction: a sweep in code order.
        fScopeOf.assign(fLength + 1, -1);
        open.clear();
        std::size_t next = 0;
        for (std::size_t at = 0;; at += static_cast<std::size_t>(opBCNames[fCode[at]].length)) {
            while (!open.empty() && fScopes[static_cast<std::size_t>(open.back())].end <= at) open.pop_back();
            while (next < fScopes.size() && fScopes[next].begin <= at)
                open.push_back(static_cast<std::int32_t>(next++));
            fScopeOf[at] = open.empty() ? -1 : open.back();
            if (at >= fLength) break;
        }
        return true;
    }

    bool Reach(std::size_t at, std::int32_t depth) {
        Depth& known = fDepth[at];
        if (known == kUnseen) {
            if (depth > kDeepest) return TooDeep();
            known = static_cast<Depth>(depth);
            if (at < fLength) fWork.push_back(static_cast<std::uint32_t>(at));
            return true;
        }
        if (known == depth) return true;
        return Failed(std::string(NameAt(at)) + " is reached with " + Operands(known) + " and with " +
                          std::to_string(depth) + " on the stack",
                      at);
    }

    // A jump stays in its unit, or (when it may) leaves container bodies for a unit around them.
    bool Jump(std::size_t from, std::size_t to, std::int32_t depth, bool mayLeave) {
        int const unit = Unit(from);
        int const there = Unit(to);
        if (unit == there) return Reach(to, depth);
        int left = unit;
        while (left >= 0 && ParentUnit(left) != there) left = ParentUnit(left);
        std::string const what = std::string(opBCNames[fCode[from]].name) + " to " + std::to_string(to);
        if (left < 0) return Failed(what + " enters a container body", from);
        if (!mayLeave) return Failed(what + " leaves its container body", from);
        std::int32_t const atCall = fDepth[fScopes[static_cast<std::size_t>(left)].call];
        if (atCall < 0) return Failed(what + " leaves a container body that is never called", from);
        return Reach(to, atCall);
    }

    // Handler code, and the code after it, start with the depth at the start of the protected range;
    // handler code of a container body starts the body's own stack.
    bool SeedHandlers(std::size_t at, std::int32_t depth) {
        auto const first = std::lower_bound(fBegins.begin(), fBegins.end(),
                                            std::make_pair(static_cast<std::uint32_t>(at), std::uint32_t{0}));
        for (auto it = first; it != fBegins.end() && it->first == at; ++it) {
            Scope const& region = fScopes[it->second];
            std::int32_t const start = region.unit == Unit(at) ? depth : 0;
            if (Unit(region.end) != region.unit)
                return Failed("handler code ends in another code unit", region.begin);
            if (!Reach(region.begin, start) || !Reach(region.end, start)) return false;
        }
        return true;
    }

    static constexpr std::size_t kNone = ~std::size_t{0};

    // Checks the instruction at `at`; `go` is where to go on at once (kNone: take the worklist's next).
    // Without container bodies or handler code (kScopes false) every instruction is in one unit.
    template <bool kScopes>
    bool Step(std::size_t at, std::size_t& go) {
        go = kNone;
        opBCName const& row = opBCNames[fCode[at]];
        std::int32_t const depth = fDepth[at];
        if (depth < row.in)
            return Failed(std::string(row.name) + " takes " + Operands(row.in) + ", " +
                              std::to_string(depth) + " on the stack",
                          at);
        if constexpr (kScopes)
            if (fIsBegin[at] && !SeedHandlers(at, depth)) return false;
        std::int32_t const after = depth - row.in + row.out;
        std::size_t const next = at + static_cast<std::size_t>(row.length);
        auto const follow = [&] {
            if constexpr (kScopes)
                if (Unit(next) != Unit(at))
                    return Failed(std::string(row.name) + " runs out of its code unit", at);
            if (fDepth[next] == kUnseen && next < fLength) {
                if (after > kDeepest) return TooDeep();
                fDepth[next] = static_cast<Depth>(after);
                go = next;
                return true;
            }
            return Reach(next, after);
        };
        auto const jump = [&](bool mayLeave) {
            std::size_t const target = JumpTarget(fCode, at);
            if constexpr (kScopes) return Jump(at, target, after, mayLeave);
            return Reach(target, after);
        };
        switch (row.flow) {
            case opFlow::kNext:
                return follow();
            case opFlow::kBranch:
                return jump(false) && follow();
            case opFlow::kJump:
                return jump(false);
            case opFlow::kLeave:
                return jump(true);
            case opFlow::kBody:
                return jump(false) && Reach(next, 0);
            case opFlow::kEnd:
                break;
        }
        return true;
    }

    // Handler code takes nothing from below its start and leaves the depth it found.
    bool CheckHandlerCode() {
        if (fScopes.empty()) return true;
        for (std::size_t at = 0; at < fLength; at += static_cast<std::size_t>(opBCNames[fCode[at]].length)) {
            std::int32_t const s = fScopeOf[at];
            if (s < 0 || fDepth[at] < 0) continue;
            Scope const& region = fScopes[static_cast<std::size_t>(s)];
            if (region.body) continue;
            std::int32_t const floor = fDepth[region.begin];
            if (floor < 0) return Failed("handler code is entered past its start", at);
            if (fDepth[at] - opBCNames[fCode[at]].in < floor)
                return Failed("handler code takes operands from below its start", at);
        }
        for (Scope const& region : fScopes) {
            if (region.body || fDepth[region.begin] < 0 || fDepth[region.end] < 0) continue;
            if (fDepth[region.end] != fDepth[region.begin])
                return Failed("handler code ends with " + Operands(fDepth[region.end]) +
                                  " on the stack, begun with " + std::to_string(fDepth[region.begin]),
                              region.begin);
        }
        return true;
    }

    unsigned char const* fCode;
    std::size_t fLength;
    std::list<handler_rec_t> const* fHandlers;
    Depth* fDepth;
    std::vector<std::size_t> const& fJumps;
    std::string* fProblem;
    bool fTooDeep = false;
    std::vector<Scope> fScopes;  // outer before inner
    std::vector<std::int32_t> fScopeOf;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fBegins;  // protected range start, handler scope
    std::vector<bool> fIsBegin;
    std::vector<std::uint32_t> fWork;
};

int VerifyBuffer(CharBuffer const* bytes, std::size_t constantCount, std::list<handler_rec_t> const* handlers,
                 VerifyStack stack, std::string* problem, char const* part) {
    if (!bytes) return 0;
    int const rc =
        VerifyByteCode(reinterpret_cast<unsigned char const*>(bytes->Data()),
                       static_cast<std::size_t>(bytes->Length()), constantCount, handlers, problem, stack);
    if (rc != 0 && problem) *problem = std::string(part) + ": " + *problem;
    return rc;
}

int VerifyValue(var_code_t_ const& code, int depth, bool nested, VerifyStack stack, std::string* problem,
                std::size_t outer);

// Code values among `constants` (`count` of them for the code they stand in).
int VerifyConstants(var_list_t_ const& constants, int depth, VerifyStack stack, std::string* problem,
                    std::size_t count) {
    for (unsigned int i = 0; i < constants.size(); ++i) {
        Variant const* value = constants[i].Get();
        value = value ? value->GetReferenceDeep() : nullptr;
        if (!value || value->type != kCodeType) continue;
        var_code_t_ const* inner = static_cast<var_code_t_ const*>(value->value.payload);
        if (!inner) continue;
        if (depth >= kMaxNestedCode) return Fail(problem, "code values nested too deeply");
        if (int rc = VerifyValue(*inner, depth + 1, true, stack, problem, count)) {
            if (problem) *problem = "constant " + std::to_string(i) + ": " + *problem;
            return rc;
        }
    }
    return 0;
}

// A code value without constants of its own (a definition's criteria before the definition takes it)
// uses those of the code it stands in: `outer` of them.
int VerifyValue(var_code_t_ const& code, int depth, bool nested, VerifyStack stack, std::string* problem,
                std::size_t outer) {
    if (code.kind != var_code_t_::kByteCode) return 0;
    std::size_t const constants = code.constants ? code.constants->size() : outer;
    if (int rc = VerifyBuffer(code.GetByteCode(), constants, code.handlers, stack, problem, "code"))
        return rc;
    if (int rc = VerifyBuffer(code.criteria, constants, nullptr, stack, problem, "criteria")) return rc;
    if (int rc = VerifyBuffer(code.precondition, constants, nullptr, stack, problem, "precondition"))
        return rc;
    if (int rc = VerifyBuffer(code.postcondition, constants, nullptr, stack, problem, "postcondition"))
        return rc;
    if (!nested || !code.constants) return 0;
    return VerifyConstants(*code.constants, depth, stack, problem, constants);
}

// VerifyByteCode for code of at least one byte, with a table of `Depth` per byte offset; kTooDeep
// when the stack grows deeper than it holds.
// With `asked`, a passing check also answers the depth at offset `asked->first` in `asked->second`
// (-1 where no path reaches it or no instruction starts there).
template <typename Depth>
int Verify(unsigned char const* code, std::size_t length, std::size_t constantCount,
           std::list<handler_rec_t> const* handlers, std::string* problem, VerifyStack stack,
           std::pair<std::size_t, std::int32_t>* asked = nullptr) {
    // Per byte offset: kInside, or the stack depth of the instruction starting there (the end of the
    // code counts as one), kUnseen until the depth check reaches it.
    constexpr Depth kUnseen = DepthMarks<Depth>::kUnseen;
    constexpr Depth kInside = DepthMarks<Depth>::kInside;
    std::vector<Depth> depth(length + 1, kInside);
    auto const starts = [&](std::size_t at) { return depth[at] != kInside; };
    std::vector<std::size_t> jumps;  // offsets of the jump instructions
    bool saved = false;
    std::uint32_t highestSaved = 0;
    // The highest slot a bc_lpush reads, and where it first does.
    bool read = false;
    std::uint32_t highestRead = 0;
    std::size_t highestReadAt = 0;

    std::size_t at = 0;
    while (at < length) {
        unsigned char const op = code[at];
        opBCName const& row = opBCNames[op];
        if (Refused(op))
            return Fail(problem, std::string("instruction ") + row.name + " (" + std::to_string(op) + ")",
                        at);
        std::size_t const size = static_cast<std::size_t>(row.length);
        if (size > length - at) return Fail(problem, std::string("incomplete ") + row.name, at);
        depth[at] = kUnseen;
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
                    if (!read || slot > highestRead) {
                        highestRead = slot;
                        highestReadAt = at;
                    }
                    read = true;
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
    depth[length] = kUnseen;

    for (std::size_t jump : jumps) {
        std::int64_t const target =
            static_cast<std::int64_t>(jump) + kJumpLength + opReadJump(code + jump + 1);
        if (target < 0 || target > static_cast<std::int64_t>(length) ||
            !starts(static_cast<std::size_t>(target)))
            return Fail(problem,
                        std::string(opBCNames[code[jump]].name) + " to " + std::to_string(target) +
                            " lands on no instruction",
                        jump);
    }
    if (read && (!saved || highestRead > highestSaved))
        return Fail(problem, "local slot " + std::to_string(highestRead) + " is read but never written",
                    highestReadAt);

    if (handlers) {
        std::size_t n = 0;
        for (handler_rec_t const& h : *handlers) {
            std::uint64_t const handlerEnd = static_cast<std::uint64_t>(h.start) + h.length;
            bool const ok = h.begin <= h.end && h.end <= length && starts(h.begin) && starts(h.end) &&
                            handlerEnd <= length && starts(h.start) &&
                            starts(static_cast<std::size_t>(handlerEnd));
            if (!ok)
                return Fail(problem, "handler record " + std::to_string(n) + " covers no whole instructions");
            ++n;
        }
    }
    int const rc = StackCheck<Depth>(code, length, handlers, depth.data(), jumps, problem)
                       .Run(stack == VerifyStack::kCompiled);
    if (rc == 0 && asked && asked->first <= length)
        asked->second = std::max<std::int32_t>(depth[asked->first], -1);
    return rc;
}

}  // namespace

int VerifyByteCode(unsigned char const* code, std::size_t length, std::size_t constantCount,
                   std::list<handler_rec_t> const* handlers, std::string* problem, VerifyStack stack) {
    if (length == 0) {
        if (handlers && !handlers->empty()) return Fail(problem, "handler records without code");
        return 0;
    }
    if (!code) return Fail(problem, "no code");
    int const rc = Verify<std::int8_t>(code, length, constantCount, handlers, problem, stack);
    if (rc != kTooDeep) return rc;
    return Verify<std::int32_t>(code, length, constantCount, handlers, problem, stack);
}

int StackDepthAt(unsigned char const* code, std::size_t length, std::size_t constantCount,
                 std::list<handler_rec_t> const* handlers, std::size_t at) {
    if (!code || length == 0 || at > length) return -1;
    std::pair<std::size_t, std::int32_t> asked{at, -1};
    int const rc =
        Verify<std::int8_t>(code, length, constantCount, handlers, nullptr, VerifyStack::kStored, &asked);
    if (rc == kTooDeep)
        Verify<std::int32_t>(code, length, constantCount, handlers, nullptr, VerifyStack::kStored, &asked);
    return asked.second;
}

int VerifyCodeValue(var_code_t_ const& code, bool nested, std::string* problem, VerifyStack stack) {
    return VerifyValue(code, 0, nested, stack, problem, 0);
}

int VerifyCodeConstants(var_list_t_ const& constants, std::string* problem, VerifyStack stack) {
    return VerifyConstants(constants, 0, stack, problem, constants.size());
}

int VerifyStoredCode(var_code_t_ const& code, std::string* problem) {
    return VerifyCodeValue(code, false, problem);
}

}  // namespace orvik
