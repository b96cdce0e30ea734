// The byte-code verifier: hand-made code that breaks each rule is refused with where it breaks it;
// code the compiler produces passes.
#include "compiler/ByteCodeVerifier.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "compiler/OrvikPage.h"
#include "compiler/opByteCode.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_list_t_.h"

namespace orvik {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

std::string Problem(std::string const& code, std::size_t constants = 2,
                    std::list<handler_rec_t> const* handlers = nullptr) {
    std::string problem;
    int const rc = VerifyByteCode(reinterpret_cast<unsigned char const*>(code.data()), code.size(), constants,
                                  handlers, &problem);
    if (rc == 0) return "ok";
    EXPECT_EQ(rc, kErrIllegalInstruction);
    return problem;
}

TEST(ByteCodeVerifier, EachRuleRefusesWithItsPlace) {
    struct Case {
        std::string code;
        char const* problem;
    } const cases[] = {
        {"", "ok"},
        {Bytes({bc_pushtrue, bc_output}), "ok"},
        {Bytes({bc_pushtrue, 99}), "instruction ILL (99) at 1"},
        {Bytes({250}), "instruction ILL (250) at 0"},
        {Bytes({bc_noop}), "instruction bc_noop (0) at 0"},
        {Bytes({bc_reserved1}), "instruction bc_reserved1 (254) at 0"},
        {Bytes({bc_invalid}), "instruction bc_invalid (255) at 0"},
        {Bytes({bc_resla, 0, 0, 0, 0}), "instruction bc_resla (251) at 0"},
        {Bytes({bc_reslc, 0, 0, 0, 0}), "instruction bc_reslc (252) at 0"},
        {Bytes({bc_pushconst8, 0, 0, 0, 0, 0, 0, 0, 0}), "instruction bc_pushconst8 (10) at 0"},
        {Bytes({bc_pushtrue, bc_ctrl2, 0, 0}), "incomplete bc_ctrl2 at 1"},
        {Bytes({bc_lsave, 0}), "incomplete bc_lsave at 0"},
        // Jumps: to the end and back to the start are fine; into an operand, before the start or past
        // the end are not.
        {Bytes({bc_ctrl2, 0, 0, 0, 0}), "ok"},
        {Bytes({bc_pushtrue, bc_pop, bc_ctrl2, 0xff, 0xff, 0xff, 0xf9}), "ok"},
        {Bytes({bc_ctrl2, 0xff, 0xff, 0xff, 0xfd}), "bc_ctrl2 to 2 lands on no instruction at 0"},
        {Bytes({bc_ctrlif, 0xff, 0xff, 0xff, 0xf0}), "bc_ctrlif to -11 lands on no instruction at 0"},
        {Bytes({bc_ctrlpc, 0, 0, 0, 1}), "bc_ctrlpc to 6 lands on no instruction at 0"},
        {Bytes({bc_ctrl, 0x7f, 0xff, 0xff, 0xff}), "bc_ctrl to 2147483652 lands on no instruction at 0"},
        // Constants by index.
        {Bytes({bc_pushconst1, 1, bc_pushconst2, 0, 1, bc_pushconst4, 0, 0, 0, 0}), "ok"},
        {Bytes({bc_pushconst1, 2}), "constant index 2 beyond the 2 constants at 0"},
        {Bytes({bc_pushconst2, 1, 0}), "constant index 256 beyond the 2 constants at 0"},
        {Bytes({bc_pushconst4, 0xff, 0xff, 0xff, 0xff}),
         "constant index 4294967295 beyond the 2 constants at 0"},
        // Local slots are read only as far as the code writes them.
        {Bytes({bc_lpush, 0, 3, bc_pushnull, bc_lsave2, 0, 3}), "ok"},
        {Bytes({bc_lpush, 0, 0}), "local slot 0 is read but never written at 0"},
        {Bytes({bc_pushnull, bc_lsave, 0, 1, bc_lpush, 0, 2}), "local slot 2 is read but never written at 4"},
    };
    for (Case const& c : cases) EXPECT_EQ(Problem(c.code), c.problem) << ::testing::PrintToString(c.code);
    EXPECT_EQ(Problem(Bytes({bc_pushconst1, 0}), 0), "constant index 0 beyond the 0 constants at 0");
}

TEST(ByteCodeVerifier, HandlerRecordsCoverWholeInstructions) {
    // 0 pushtrue, 1 pop, 2 pushconst1 0, 4 output, 5 pushnull, 6 pop; length 7.
    std::string const code = Bytes({bc_pushtrue, bc_pop, bc_pushconst1, 0, bc_output, bc_pushnull, bc_pop});
    struct Case {
        handler_rec_t rec;
        bool ok;
    } const cases[] = {
        {{0, 5, 5, 2}, true},
        {{2, 5, 5, 2}, true},
        {{7, 7, 7, 0}, true},
        {{0, 5, 2, 3}, true},
        {{0, 3, 5, 2}, false},
        {{4, 2, 5, 2}, false},
        {{0, 8, 5, 2}, false},
        {{0, 5, 6, 2}, false},
        {{0, 5, 5, 3}, false},
        {{0, 5, 3, 2}, false},
        {{0, 5, 0xffffffffu, 2}, false},
    };
    for (Case const& c : cases) {
        std::list<handler_rec_t> const handlers{c.rec};
        std::string const problem = Problem(code, 1, &handlers);
        EXPECT_EQ(problem == "ok", c.ok) << c.rec.begin << " " << c.rec.end << " " << c.rec.start << " "
                                         << c.rec.length << ": " << problem;
        if (!c.ok) {
            EXPECT_EQ(problem, "handler record 0 covers no whole instructions");
        }
    }
    std::list<handler_rec_t> const any{{0, 0, 0, 0}};
    EXPECT_EQ(Problem("", 0, &any), "handler records without code");
}

// Every instruction finds its operands along every path, and each path reaches it with one depth;
// container bodies run on a stack of their own and handler code on what its range leaves.
TEST(ByteCodeVerifier, StackDepthAlongEveryPath) {
    struct Case {
        std::string code;
        std::list<handler_rec_t> handlers;
        char const* problem;
    } const cases[] = {
        {Bytes({bc_output}), {}, "bc_output takes 1 operand, 0 on the stack at 0"},
        {Bytes({bc_pushnull, bc_pushnull, bc_execmemberp}),
         {},
         "bc_execmemberp takes 3 operands, 2 on the stack at 2"},
        {Bytes({bc_pushnull, bc_dup2}), {}, "bc_dup2 takes 2 operands, 1 on the stack at 1"},
        // A call with its arguments on the stack takes the name and them, and leaves the result.
        {Bytes({bc_pushnull, bc_pushnull, bc_execp2}), {}, "bc_execp2 takes 3 operands, 2 on the stack at 2"},
        {Bytes({bc_pushnull, bc_pushnull, bc_execp1, bc_pushnull, bc_pushnull, bc_execp2, bc_output}),
         {},
         "ok"},
        // Both ways of an [if] meet with the same depth; a loop neither grows nor shrinks the stack.
        {Bytes({bc_pushtrue, bc_ctrlif, 0, 0, 0, 1, bc_pushnull, bc_output}),
         {},
         "bc_output is reached with 0 operands and with 1 on the stack at 7"},
        {Bytes({bc_pushnull, bc_ctrl, 0xff, 0xff, 0xff, 0xfa}),
         {},
         "bc_pushnull is reached with 0 operands and with 1 on the stack at 0"},
        // What follows an unconditional end is reached by no path.
        {Bytes({bc_pushnull, bc_return, bc_output}), {}, "ok"},
        // A container body: its own stack, left only by bc_ctrl2 and bc_loopabort2, and the code it
        // leaves for continues with the depth at its call.
        {Bytes({bc_ctrlpc, 0, 0, 0, 2, bc_pushnull, bc_returncontainer, bc_pop}), {}, "ok"},
        {Bytes({bc_pushnull, bc_ctrlpc, 0, 0, 0, 2, bc_output, bc_returncontainer, bc_pop, bc_pop}),
         {},
         "bc_output takes 1 operand, 0 on the stack at 6"},
        {Bytes({bc_ctrlpc, 0, 0, 0, 1, bc_pushnull, bc_pop}),
         {},
         "bc_ctrlpc to 6 finds no bc_returncontainer right before its target at 0"},
        {Bytes({bc_ctrlpc, 0, 0, 0, 6, bc_ctrl2, 0, 0, 0, 2, bc_returncontainer, bc_pop}), {}, "ok"},
        {Bytes({bc_ctrlpc, 0, 0, 0, 6, bc_ctrl, 0, 0, 0, 2, bc_returncontainer, bc_pop}),
         {},
         "bc_ctrl to 12 leaves its container body at 5"},
        {Bytes({bc_ctrlpc, 0, 0, 0, 2, bc_pushnull, bc_returncontainer, bc_pop, bc_ctrl, 0xff, 0xff, 0xff,
                0xf8}),
         {},
         "bc_ctrl to 5 enters a container body at 8"},
        // Handler code: checked even where no path runs into it, never below its start.
        {Bytes({bc_pushnull, bc_pushnull, bc_fail, bc_failclear}), {{0, 3, 3, 1}}, "ok"},
        {Bytes({bc_pushnull, bc_pushnull, bc_fail, bc_output}),
         {{0, 3, 3, 1}},
         "bc_output takes 1 operand, 0 on the stack at 3"},
        {Bytes({bc_pushnull, bc_pushtrue, bc_pop, bc_pop, bc_pushnull}),
         {{1, 3, 3, 2}},
         "handler code takes operands from below its start at 3"},
        {Bytes({bc_pushtrue, bc_pop, bc_pushnull}),
         {{0, 2, 2, 1}},
         "the end is reached with 0 operands and with 1 on the stack at 3"},
        {Bytes({bc_pushnull, bc_ctrlpc, 0, 0, 0, 2, bc_pushnull, bc_returncontainer, bc_pop}),
         {{1, 6, 7, 2}},
         "handler code overlaps the container body at 6 at 7"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Problem(c.code, 0, &c.handlers), c.problem) << ::testing::PrintToString(c.code);

    // Code read from outside may leave operands behind; what the compiler delivers may not.
    std::string const left = Bytes({bc_pushnull});
    std::string problem;
    auto const* bytes = reinterpret_cast<unsigned char const*>(left.data());
    EXPECT_EQ(VerifyByteCode(bytes, left.size(), 0, nullptr, &problem, VerifyStack::kStored), 0);
    EXPECT_EQ(VerifyByteCode(bytes, left.size(), 0, nullptr, &problem, VerifyStack::kCompiled),
              kErrIllegalInstruction);
    EXPECT_EQ(problem, "the code ends with 1 operand on the stack");
}

// Depths past what one byte holds (an array literal of a few hundred entries pushes them all) are
// checked and reported as exactly as shallow ones, on either side of 127 and wherever they arise.
TEST(ByteCodeVerifier, StackDeeperThanAByteHolds) {
    auto const pushes = [](int n) {
        return std::string(static_cast<std::size_t>(n), static_cast<char>(bc_pushnull));
    };
    auto const pops = [](int n) {
        return std::string(static_cast<std::size_t>(n), static_cast<char>(bc_pop));
    };
    // Both ways of an [if] that meet with different depths, N operands down.
    auto const uneven = [&](int n) {
        return pushes(n) + Bytes({bc_pushtrue, bc_ctrlif, 0, 0, 0, 1, bc_pushnull, bc_output}) + pops(n);
    };
    struct Case {
        std::string code;
        VerifyStack stack;
        std::string problem;
    } const cases[] = {
        {pushes(127) + pops(127), VerifyStack::kCompiled, "ok"},
        {pushes(128) + pops(128), VerifyStack::kCompiled, "ok"},
        {pushes(5000) + pops(5000), VerifyStack::kCompiled, "ok"},
        {pushes(128), VerifyStack::kStored, "ok"},
        {pushes(127), VerifyStack::kCompiled, "the code ends with 127 operands on the stack"},
        {pushes(300), VerifyStack::kCompiled, "the code ends with 300 operands on the stack"},
        {pushes(300) + pops(301), VerifyStack::kStored, "bc_pop takes 1 operand, 0 on the stack at 600"},
        {uneven(126), VerifyStack::kStored,
         "bc_output is reached with 126 operands and with 127 on the stack at 133"},
        {uneven(127), VerifyStack::kStored,
         "bc_output is reached with 127 operands and with 128 on the stack at 134"},
        {uneven(200), VerifyStack::kStored,
         "bc_output is reached with 200 operands and with 201 on the stack at 207"},
        // A fault found before the stack grows deep is the one reported.
        {Bytes({bc_output}) + pushes(300), VerifyStack::kStored,
         "bc_output takes 1 operand, 0 on the stack at 0"},
        // A container body starts its own stack, however deep the code around its call.
        {pushes(200) + Bytes({bc_ctrlpc, 0, 0, 0, 2, bc_output, bc_returncontainer, bc_pop}) + pops(200),
         VerifyStack::kCompiled, "bc_output takes 1 operand, 0 on the stack at 205"},
        {pushes(200) + Bytes({bc_ctrlpc, 0, 0, 0, 2, bc_pushnull, bc_returncontainer, bc_pop}) + pops(200),
         VerifyStack::kCompiled, "ok"},
    };
    for (Case const& c : cases) {
        std::string problem;
        int const rc = VerifyByteCode(reinterpret_cast<unsigned char const*>(c.code.data()), c.code.size(), 0,
                                      nullptr, &problem, c.stack);
        EXPECT_EQ(rc == 0 ? "ok" : problem, c.problem) << c.code.size() << " bytes";
        if (rc != 0) {
            EXPECT_EQ(rc, kErrIllegalInstruction);
        }
    }
}

// Handler code whose range begins deeper than a byte holds: its floor and its end are checked on the
// depths as they are, on either side of 127.
TEST(ByteCodeVerifier, HandlerCodeUnderADeepStack) {
    for (std::uint32_t const n : {126u, 127u, 128u, 200u}) {
        std::string const deep(n, static_cast<char>(bc_pushnull));
        std::string const below = deep + Bytes({bc_pushnull, bc_pushtrue, bc_pop, bc_pop, bc_pushnull});
        std::list<handler_rec_t> const belowRecord{{n + 1, n + 3, n + 3, 2}};
        EXPECT_EQ(Problem(below, 0, &belowRecord),
                  "handler code takes operands from below its start at " + std::to_string(n + 3))
            << n;
        std::string const uneven = deep + Bytes({bc_pushtrue, bc_pop, bc_pushnull});
        std::list<handler_rec_t> const unevenRecord{{n, n + 2, n + 2, 1}};
        EXPECT_EQ(Problem(uneven, 0, &unevenRecord), "the end is reached with " + std::to_string(n) +
                                                         " operands and with " + std::to_string(n + 1) +
                                                         " on the stack at " + std::to_string(n + 3))
            << n;
        std::string const fine = deep + Bytes({bc_pushnull, bc_pushnull, bc_fail, bc_failclear});
        std::list<handler_rec_t> const fineRecord{{n, n + 3, n + 3, 1}};
        EXPECT_EQ(Problem(fine, 0, &fineRecord), "ok") << n;
    }
}

TEST(ByteCodeVerifier, CodeValuesCheckEveryBufferAndNestedCode) {
    Variant* tag = Variant::_New();
    tag->SetType(kCodeType, nullptr);
    var_code_t_* code = tag->GetCode();
    std::string const text =
        "[if: 1 < 2]a[else]b[/if][loop: 3][loop_count][/loop][protect][fail: -1, 'x'][handle]h[/handle]"
        "[/protect][$v = { return: 5 }][var: 'x' = 1][$x + $x][iterate: array(1, 2), local: "
        "'i'][#i][/iterate]";
    ASSERT_EQ(code->Compile(nullptr, text.c_str(), static_cast<int>(text.size()), "page"), 0);
    std::string problem;
    EXPECT_EQ(VerifyCodeValue(*code, true, &problem), 0) << problem;

    // A criteria buffer that reads past the shared constants.
    code->criteria = new CharBuffer("\x07\xf0", 2);
    EXPECT_EQ(VerifyCodeValue(*code, true, &problem), kErrIllegalInstruction);
    EXPECT_EQ(problem.rfind("criteria: constant index 240 beyond the ", 0), 0u) << problem;
    delete code->criteria;
    code->criteria = nullptr;

    // A nested code value (the brace block) with a broken jump.
    bool nested = false;
    for (unsigned i = 0; i < code->constants->size() && !nested; ++i) {
        Variant* c = (*code->constants)[i].Get();
        if (c->type != kCodeType) continue;
        var_code_t_* inner = static_cast<var_code_t_*>(c->value.payload);
        inner->GetByteCode()->Append("\x37\x00\x00\x00\x09", 5);
        EXPECT_EQ(VerifyCodeValue(*code, false, &problem), 0);
        EXPECT_EQ(VerifyCodeValue(*code, true, &problem), kErrIllegalInstruction);
        EXPECT_EQ(problem.rfind("constant " + std::to_string(i) + ": code: bc_ctrl to ", 0), 0u) << problem;
        nested = true;
    }
    EXPECT_TRUE(nested);
    Variant::_Delete(tag);
}

}  // namespace
}  // namespace orvik
