// Hand-assembled byte code through the interpreter: entry checks, illegal instructions and operand
// bounds, the stack and local-slot instructions, literals, encoding, and what the loop catches.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "compiler/CodeBuffer.h"
#include "compiler/opByteCode.h"
#include "foundation/osError.h"
#include "foundation/osMemoryAccount.h"
#include "runtime/OPControl.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/OPInterp.h"
#include "runtime/OPInvoke.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/support/RunPage.h"
#include "text/opEncodingType.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik::test {
namespace {

// Assembles code bytes.
struct Asm {
    std::string bytes;
    Asm& op(unsigned char code) {
        bytes += static_cast<char>(code);
        return *this;
    }
    Asm& u8(unsigned v) { return op(static_cast<unsigned char>(v)); }
    Asm& u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
    Asm& i32(std::int32_t v) {
        auto u = static_cast<std::uint32_t>(v);
        return u8(u >> 24).u8((u >> 16) & 0xFF).u8((u >> 8) & 0xFF).u8(u & 0xFF);
    }
    Asm& jump(unsigned char code, std::int32_t offset) { return op(code).i32(offset); }
    Asm& konst(unsigned index) { return op(bc_pushconst1).u8(index); }
};

class Opcodes : public ::testing::Test {
protected:
    void SetUp() override {
        fOutput.Set(NewVariant(nullptr), nullptr);
        fOutput->SetType(kStringType, nullptr);
    }
    void TearDown() override {
        fConstants.clear(nullptr);
        fOutput.Remove(nullptr);
    }

    void AddConstant(Variant* v) {
        v->flags.fetch_or(kVarFrozenType | kVarFrozenValue | kVarConstant);
        fConstants.push_back(nullptr, var_ref_t_(v));
    }
    void AddString(char16_t const* text) { AddConstant(Variant::_NewUChars(text, -1)); }

    // Runs the code in a fresh child state of the runner's root; `state` sees it before and after.
    template <class Inspect>
    void Run(Asm const& code, Inspect inspect, unsigned int pc = 0, int end = -1) {
        TExecState state(&fRun.Root());
        state.session = fRun.Session();
        state.code = reinterpret_cast<unsigned char const*>(code.bytes.data());
        state.pc = pc;
        state.end = end < 0 ? static_cast<unsigned int>(code.bytes.size()) : static_cast<unsigned int>(end);
        state.constants = &fConstants;
        state.output = fOutput.Get();
        fThrown.clear();
        fThrownCode = 0;
        try {
            OPExecuteBytes(&state);
        } catch (osException const& e) {
            fThrown = e.Message();
            fThrownCode = e.Code();
        }
        inspect(state);
    }
    void Run(Asm const& code) {
        Run(code, [](OPExecState&) {});
    }
    std::string Output() { return Utf8(icu::UnicodeString(fOutput->GetString(nullptr))); }

    PageRunner fRun;
    var_list_t_ fConstants;
    var_ref_t_ fOutput;
    std::string fThrown;
    int fThrownCode = 0;
};

TEST_F(Opcodes, EntryChecks) {
    Asm code;
    code.op(bc_pushnull);
    Run(
        code, [](OPExecState& s) { EXPECT_TRUE(s.stack.empty()); }, 1);
    EXPECT_EQ(fThrown, "");
    Run(
        code, [](OPExecState&) {}, 2, 1);
    EXPECT_EQ(fThrown, "state was not valid");
    EXPECT_EQ(fThrownCode, -1);
}

TEST_F(Opcodes, IllegalInstructions) {
    AddString(u"x");
    for (unsigned op : {99u, 120u, 250u, 251u, 252u, 255u, 10u}) {
        Asm code;
        code.op(bc_pushnull).op(static_cast<unsigned char>(op)).i32(0).i32(0).op(bc_pushnull);
        Run(code, [&](OPExecState& s) { EXPECT_EQ(s.stack.size(), 1u) << op; });
        EXPECT_EQ(fThrown, "illegal instruction") << op;
        EXPECT_EQ(fThrownCode, kErrIllegalInstruction) << op;
    }
    // bc_reserved1 is no instruction either, but does nothing.
    Asm quiet;
    quiet.op(bc_reserved1).op(bc_pushtrue);
    Run(quiet, [](OPExecState& s) { EXPECT_EQ(s.stack.size(), 1u); });
    EXPECT_EQ(fThrown, "");
}

TEST_F(Opcodes, OperandsOutOfRangeAreIllegal) {
    AddString(u"only");
    std::vector<Asm> cases(6);
    cases[0].konst(1);                    // constant index past the table
    cases[1].op(bc_pushconst2).u16(300);  // the same, 16 bits
    cases[2].jump(bc_ctrl, 100);          // jump past the code
    cases[3].jump(bc_ctrl, -20);          // jump before the code
    cases[4].op(bc_pushconst2).u8(0);     // operand cut off at the end
    cases[5].op(bc_pushtrue).jump(bc_ctrlif, 1000).op(bc_pushnull);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Run(cases[i]);
        EXPECT_EQ(fThrown, "illegal instruction") << i;
        EXPECT_EQ(fThrownCode, kErrIllegalInstruction) << i;
    }
    Asm lpush;
    lpush.op(bc_pushtrue).op(bc_lsave).u16(2).op(bc_lpush).u16(3);
    Run(lpush, [](OPExecState& s) { EXPECT_EQ(s.locals->size(), 3u); });
    EXPECT_EQ(fThrown, "invalid lpush index");
    EXPECT_EQ(fThrownCode, kErrVariableNotFound);
}

TEST_F(Opcodes, AnEmptyStackIsARuntimeError) {
    for (unsigned char op : {bc_pop, bc_output, bc_add, bc_not, bc_dup, bc_swap, bc_addpre, bc_exec}) {
        Asm code;
        code.op(op);
        Run(code);
        EXPECT_EQ(fThrown, "not enough operands on the stack") << int(op);
        EXPECT_EQ(fThrownCode, -1);
    }
    // The operand popped before the error is released (no leak under the sanitizers).
    Asm two;
    two.op(bc_pushinteger).op(bc_add);
    Run(two, [](OPExecState& s) { EXPECT_TRUE(s.stack.empty()); });
    EXPECT_EQ(fThrown, "not enough operands on the stack");
}

TEST_F(Opcodes, StackInstructions) {
    AddString(u"a");
    AddString(u"b");
    Asm code;
    code.konst(0).konst(1).op(bc_dup2).op(bc_swap).op(bc_output).op(bc_output).op(bc_output).op(bc_output);
    Run(code, [](OPExecState& s) { EXPECT_TRUE(s.stack.empty()); });
    EXPECT_EQ(Output(), "abba");

    Asm pops;
    pops.op(bc_pushtrue).op(bc_pushfalse).op(bc_pushnull).op(bc_pop2).op(bc_dup);
    Run(pops, [](OPExecState& s) {
        ASSERT_EQ(s.stack.size(), 2u);
        EXPECT_EQ(s.stack[0]->Get(), s.stack[1]->Get());  // dup shares the value
        EXPECT_TRUE(s.stack[1]->Get()->GetBool());
    });
}

TEST_F(Opcodes, LocalSlots) {
    AddString(u"v");
    Asm code;
    code.konst(0)
        .op(bc_lsave)
        .u16(5)
        .op(bc_pushinteger)
        .op(bc_lsave2)
        .u16(1)
        .op(bc_pushtrue)
        .op(bc_lsave)
        .u16(1);
    Run(code, [](OPExecState& s) {
        ASSERT_EQ(s.locals->size(), 6u);
        for (unsigned i : {0u, 2u, 3u, 4u}) EXPECT_TRUE((*s.locals)[i].IsEmpty()) << i;
        // lsave copies into the slot's own value; a slot bound by lsave2 shares the stack's value.
        EXPECT_EQ(Utf8(icu::UnicodeString((*s.locals)[5]->GetString(nullptr))), "v");
        EXPECT_NE((*s.locals)[5].Get(), (*s.constants)[0].Get());
        ASSERT_EQ(s.stack.size(), 1u);
        EXPECT_EQ(s.stack[0]->Get(), (*s.locals)[1].Get());
        EXPECT_EQ(s.stack[0]->Get()->type, kBoolType);
    });
}

TEST_F(Opcodes, LiteralsTypesAndReferences) {
    Asm code;
    code.op(bc_pushinteger).op(bc_pushtypename).op(bc_output);
    code.op(bc_pushtrue).op(bc_pushtypename).op(bc_output);
    code.op(bc_pushmap).op(bc_pushtypename).op(bc_output);
    code.op(bc_pusharray).op(bc_pushtypename).op(bc_output);
    Run(code);
    EXPECT_EQ(Output(), "integerbooleanmaparray");
}

TEST_F(Opcodes, IntegerizeKeepsIntegersAndConvertsTheRest) {
    AddConstant(Variant::_NewDouble(2.7, 0));
    Asm code;
    code.konst(0).op(bc_integerize).op(bc_pushinteger).op(bc_integerize);
    Run(code, [](OPExecState& s) {
        ASSERT_EQ(s.stack.size(), 2u);
        EXPECT_EQ(s.stack[0]->Get()->type, kIntegerType);
        EXPECT_EQ(s.stack[0]->Get()->GetInt64(), Variant(2.7).GetInt64());
    });
}

TEST_F(Opcodes, CtrlpcPushesItsLastByteAndJumps) {
    Asm code;
    code.op(bc_pushnull).op(bc_pop).jump(bc_ctrlpc, 2).op(bc_pushtrue).op(bc_output);
    Run(code, [](OPExecState& s) {
        ASSERT_EQ(s.stack.size(), 1u);
        EXPECT_EQ(s.stack[0]->Get()->GetInt64(), 6);
    });
    EXPECT_EQ(Output(), "");
}

TEST_F(Opcodes, JumpsCountFromTheNextInstruction) {
    Asm code;  // offset 0 continues behind the jump; -5 would target the jump itself
    code.jump(bc_ctrl, 0).op(bc_pushtrue).jump(bc_ctrlifnot, 2).op(bc_pushfalse).op(bc_output);
    Run(code);
    EXPECT_EQ(Output(), "false");
}

TEST_F(Opcodes, EncodeTouchesStringsOnly) {
    AddString(u"<a&b>");
    Asm code;
    code.konst(0).op(bc_encode).u8(encodeXML).op(bc_output);
    code.op(bc_pushinteger).op(bc_encode).u8(encodeXML).op(bc_output);
    code.konst(0).op(bc_encode).u8(encodeRaw).op(bc_output);
    Run(code);
    EXPECT_EQ(Output(), "&lt;a&amp;b&gt;0<a&b>");
}

TEST_F(Opcodes, OutputOfNullAppendsNothing) {
    Asm code;
    code.op(bc_pushnull).op(bc_output).op(bc_pushnull).op(bc_ref).op(bc_output);
    Run(code);
    EXPECT_EQ(Output(), "");
    EXPECT_EQ(fThrown, "");
}

TEST_F(Opcodes, PushselfWalksUpToAStateWithSelf) {
    var_ref_t_ self(Variant::_NewUChars(u"me", -1));
    Asm code;
    code.op(bc_pushself).op(bc_output);
    TExecState outer(&fRun.Root());
    outer.self = self.Get();
    TExecState inner(&outer);
    inner.session = fRun.Session();
    inner.code = reinterpret_cast<unsigned char const*>(code.bytes.data());
    inner.end = static_cast<unsigned int>(code.bytes.size());
    inner.constants = &fConstants;
    inner.output = fOutput.Get();
    OPExecuteBytes(&inner);
    EXPECT_EQ(Output(), "me");
}

int ThrowsResultCode(void*, int) {
    throw OPWhatShouldReallyBeAnOCAPIReturnCode("module says no", -9956);
}
int ThrowsBadAlloc(void*, int) {
    throw std::bad_alloc();
}

TEST_F(Opcodes, NativeResultCodeExceptionsBecomeFailures) {
    // A fresh account, as a request has: one left tripped reports no refusal of its own.
    osMemoryOpen(0);
    fRun.AddNative(u"nope", &ThrowsResultCode);
    fRun.AddNative(u"hungry", &ThrowsBadAlloc);
    AddString(u"nope");
    AddString(u"after");
    AddString(u"hungry");
    Asm code;
    code.konst(0).op(bc_exec).konst(1).op(bc_output);
    Run(code, [](OPExecState& s) { EXPECT_TRUE(s.flags.load() & kExecFailed); });
    EXPECT_EQ(fThrown, "");
    EXPECT_EQ(Output(), "");
    EXPECT_EQ(fRun.Session()->GetResultCode(), -9956);
    EXPECT_EQ(Utf8(icu::UnicodeString(fRun.Session()->GetResultMessage())), "module says no");

    Asm hungry;
    hungry.konst(2).op(bc_exec).konst(1).op(bc_output);
    Run(hungry, [](OPExecState& s) { EXPECT_TRUE(s.flags.load() & kExecFailed); });
    EXPECT_EQ(fRun.Session()->GetResultCode(), kErrOutOfMemory);
    EXPECT_EQ(Utf8(icu::UnicodeString(fRun.Session()->GetResultMessage())),
              "Could not allocate the requested memory.");
    // The refusal tripped the thread's account; the next test on the thread starts untripped.
    osMemoryClose();
}

// A native's refused allocation reaches the loop's own catch. A served request's first refusal
// aborts the request (the trip hook), which no protect handles; without that abort it is a failure,
// and a protect handling it there lets the code behind the protect run: in the page's code and in
// a tag's body run as a direct call of the page's loop.
TEST_F(Opcodes, AFailureTheLoopCatchesGoesOnBehindTheProtectThatHandlesIt) {
    void (*const trip)() = osSetMemoryTripHook(nullptr);
    fRun.AddNative(u"hungry", &ThrowsBadAlloc);
    fRun.AddCompiled(u"inner", "[protect][hungry][/protect][return: 'back ' + #n]", 0, "n");
    for (auto const& [page, output] : std::vector<std::pair<char const*, char const*>>{
             {"[protect][hungry][/protect]after", "after"},
             {"[loop: 2][loop_count][protect]-[hungry][/protect],[/loop]after", "1-,2-,after"},
             {"[inner(1)], [inner(2)] after", "back 1, back 2 after"},
             {"[protect][inner(1)][hungry][/protect] after", "back 1 after"},
         }) {
        PageResult const r = fRun.Run(page);
        EXPECT_EQ(r.output, output) << page;
        EXPECT_EQ(r.code, 0) << page;
        EXPECT_FALSE(r.flags & (kExecFailed | kExecAborted)) << page;
        EXPECT_FALSE(r.threw) << page;
    }
    osSetMemoryTripHook(trip);
    osMemoryClose();
}

TEST_F(Opcodes, ForwardJumpsOutOfARangeRunItsHandler) {
    // Range [0, 6) protected by the handler at 13 (bc_pushtrue, bc_output); the code at 8 jumps
    // over the handler to the end.
    std::list<handler_rec_t> handlers{{0, 6, 13, 2}};
    for (auto [offset, ran] : {std::pair{0, false}, std::pair{1, false}, std::pair{2, true}}) {
        Asm c;
        c.op(bc_pushnull).jump(bc_ctrl2, offset);
        c.op(bc_reserved1).op(bc_reserved1).jump(bc_ctrl, 2).op(bc_pushtrue).op(bc_output);
        fOutput->SetString(u"", 0);
        TExecState state(&fRun.Root());
        state.session = fRun.Session();
        state.code = reinterpret_cast<unsigned char const*>(c.bytes.data());
        state.end = 15;
        state.constants = &fConstants;
        state.handlers = &handlers;
        state.output = fOutput.Get();
        OPExecuteBytes(&state);
        EXPECT_EQ(Output(), ran ? "true" : "") << offset;
    }
}

TEST_F(Opcodes, ParametersMustBeAnArray) {
    AddString(u"sometag");
    for (unsigned char call : {bc_execp, bc_execmap}) {
        Asm code;
        code.konst(0).op(bc_pushinteger).op(call);
        Run(code, [](OPExecState& s) { EXPECT_TRUE(s.stack.empty()); });
        EXPECT_EQ(fThrown, "Attempt to pass non-array type as tag params. Given type was \"integer\"")
            << +call;
        EXPECT_EQ(fThrownCode, kErrInvalidMemory) << +call;
    }
    // A parameter array that is not the instruction's alone stays as it was when the call makes pairs.
    AddString(u"a");
    Asm shared;
    shared.konst(0).op(bc_pusharray).konst(1).konst(1).op(bc_appendentry).op(bc_lsave2).u16(0).op(bc_execmap);
    Run(shared, [](OPExecState& s) {
        ASSERT_GE(s.locals->size(), 1u);
        var_list_t_ const* list = (*s.locals)[0]->GetArray();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size(), 2u);
        EXPECT_NE((*list)[0]->type, kPairType);
    });
    // Names and values appended to no array are a type mismatch, as an append is.
    Asm code;
    code.konst(0).konst(0).konst(0).op(bc_appendentry);
    Run(code);
    EXPECT_EQ(fThrown, "type mismatch");
}

TEST_F(Opcodes, ShortcutFailures) {
    AddConstant(Variant::_NewInt(1));
    struct Case {
        Asm code;
        char const* message;
        std::size_t pushed;
    };
    std::vector<Case> cases(5);
    cases[0].code.op(bc_pushmap).op(bc_execfirst);
    cases[0].message = "The target map was empty and does not have a \"first\" element.";
    cases[1].code.op(bc_pushmap).op(bc_execsecond);
    cases[1].message = "The target map did not have a \"second\" element.";
    cases[2].code.op(bc_pusharray).konst(0).op(bc_execget);
    cases[2].message = "The position passed to \"get\" was too large.";
    cases[3].code.op(bc_pushinteger).op(bc_execsize);
    cases[3].message = " was not a member of type integer";
    cases[3].pushed = 1;  // size still pushes its null result
    cases[4].code.op(bc_pushtrue).op(bc_execfirst);
    cases[4].message = "\"first\" was not a member of type boolean";
    for (Case& c : cases) {
        fRun.Session()->SetResultCode(0);
        Run(c.code, [&](OPExecState& s) {
            EXPECT_TRUE(s.flags.load() & kExecFailed) << c.message;
            EXPECT_EQ(s.stack.size(), c.pushed) << c.message;
        });
        EXPECT_EQ(fThrown, "");
        EXPECT_EQ(fRun.Session()->GetResultCode(), -1) << c.message;
        EXPECT_EQ(Utf8(icu::UnicodeString(fRun.Session()->GetResultMessage())), c.message);
    }
}

TEST_F(Opcodes, AMissingGlobalVariableIsARuntimeError) {
    AddString(u"nowhere");
    Asm code;
    code.konst(0).op(bc_pushglobalvar);
    Run(code, [](OPExecState& s) { EXPECT_TRUE(s.stack.empty()); });
    EXPECT_EQ(fThrown, "global variable not found");
    EXPECT_EQ(fThrownCode, -1);
}

TEST_F(Opcodes, CallingAPlainValueWritesIt) {
    // A value that is no tag is the call's result; without a result target it goes to the output.
    var_ref_t_ text(Variant::_NewUChars(u"plain", -1));
    TExecState call(&fRun.Root());
    call.output = fOutput.Get();
    EXPECT_EQ(OPInvokeInstance(&call, text.Get(), true, 0), 0);
    EXPECT_EQ(Output(), "plain");
    var_ref_t_ result(NewVariant(nullptr));
    call.returnValue = result.Get();
    OPInvokeInstance(&call, text.Get(), true, 0);
    EXPECT_EQ(result->GetReference(), text.Get());
}

TEST_F(Opcodes, AHandlerThatCoversItsOwnAbortEndsWithoutOverflowingTheStack) {
#if defined(__SANITIZE_THREAD__)
    // Thread sanitizer's shadow of a main-thread stack this deep takes minutes and gigabytes; the
    // plain and address-sanitizer builds run it.
    GTEST_SKIP();
#endif
    // The handler's code lies inside the range it protects: each abort runs it again.
    std::list<handler_rec_t> handlers{{0, 2, 0, 2}};
    Asm c;
    c.op(bc_abort).op(bc_reserved1);
    TExecState state(&fRun.Root());
    state.session = fRun.Session();
    state.code = reinterpret_cast<unsigned char const*>(c.bytes.data());
    state.end = 2;
    state.constants = &fConstants;
    state.handlers = &handlers;
    state.output = fOutput.Get();
    OPExecuteBytes(&state);
    EXPECT_TRUE(state.flags.load() & kExecAborted);
    EXPECT_EQ(state.pc, state.end);
}

TEST_F(Opcodes, IncrementOfAFrozenConstantLeavesItUnchanged) {
    // Constants belong to cached code that every request shares.
    AddString(u"ab");
    for (unsigned char op : {bc_addpre, bc_addpst}) {
        for (int pass = 0; pass < 2; ++pass) {
            Asm code;
            code.konst(0).op(op).op(bc_pop);
            fRun.Session()->SetResultCode(0);
            Run(code);
            EXPECT_EQ(fThrown, "");
            EXPECT_EQ(Utf8(icu::UnicodeString(fConstants[0]->GetString(nullptr))), "ab") << int(op) << pass;
        }
    }
}

// A call's first read of an integer parameter followed by "pushconst1 C; <test>; ctrlif|ctrlifnot" is
// tested without pushing the value: the answer is where the loop would go on, or no answer where the
// loop must run the test itself (anything but two integers and an ordering test, a jump back, which
// looks at the halt flags, a jump out of the code, which fails, and a body left nothing to run, which
// the loop takes for one halted at its start).
TEST_F(Opcodes, TestedReadAnswersWhereTheBranchGoesOrLeavesItToTheLoop) {
    AddConstant(Variant::_NewInt(2));          // 0
    AddConstant(Variant::_NewDouble(2.5, 0));  // 1
    AddString(u"2");                           // 2
    var_ref_t_ one(Variant::_NewInt(1));
    var_ref_t_ three(Variant::_NewInt(3));
    var_ref_t_ two(Variant::_NewInt(2));
    var_ref_t_ decimal(Variant::_NewDouble(1.5, 0));
    var_ref_t_ text(Variant::_NewUChars(u"1", -1));
    constexpr unsigned int kLength = 20;  // the test at 0, its jump at 3, the next instruction at 8
    struct Case {
        char const* what;
        Variant* left;
        unsigned char push;
        unsigned int constant;
        unsigned char test;
        unsigned char jump;
        std::int32_t offset;
        unsigned int end;
        int next;  // -1: no answer
    } const cases[] = {
        {"1 < 2, if not: falls through", one.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 4, kLength, 8},
        {"3 < 2, if not: jumps", three.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 4, kLength, 12},
        {"2 == 2, if: jumps", two.Get(), bc_pushconst1, 0, bc_tsteq, bc_ctrlif, 4, kLength, 12},
        {"3 == 2, if: falls through", three.Get(), bc_pushconst1, 0, bc_tsteq, bc_ctrlif, 4, kLength, 8},
        {"3 != 2", three.Get(), bc_pushconst1, 0, bc_tstneq, bc_ctrlif, 6, kLength, 14},
        {"1 > 2", one.Get(), bc_pushconst1, 0, bc_tstgt, bc_ctrlifnot, 6, kLength, 14},
        {"2 <= 2", two.Get(), bc_pushconst1, 0, bc_tstlteq, bc_ctrlifnot, 6, kLength, 8},
        {"1 >= 2", one.Get(), bc_pushconst1, 0, bc_tstgteq, bc_ctrlif, 6, kLength, 8},
        {"a jump to the last instruction", three.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 11, kLength,
         19},
        {"a jump to the code's end", three.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 12, kLength, -1},
        {"falling through to the code's end", one.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 4, 8, -1},
        {"no jump: its target is not looked at", one.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 100,
         kLength, 8},
        {"a jump back", three.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, -8, kLength, -1},
        {"a jump past the code's end", three.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 13, kLength,
         -1},
        {"a decimal read", decimal.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 4, kLength, -1},
        {"a text read", text.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 4, kLength, -1},
        {"a decimal constant", one.Get(), bc_pushconst1, 1, bc_tstlt, bc_ctrlifnot, 4, kLength, -1},
        {"a text constant", one.Get(), bc_pushconst1, 2, bc_tstlt, bc_ctrlifnot, 4, kLength, -1},
        {"a constant past the table", one.Get(), bc_pushconst1, 9, bc_tstlt, bc_ctrlifnot, 4, kLength, -1},
        {"a test of containment", one.Get(), bc_pushconst1, 0, bc_tstct, bc_ctrlifnot, 4, kLength, -1},
        {"arithmetic, not a test", one.Get(), bc_pushconst1, 0, bc_add, bc_ctrlifnot, 4, kLength, -1},
        {"a test without a branch", one.Get(), bc_pushconst1, 0, bc_tstlt, bc_output, 4, kLength, -1},
        {"the jump's operand cut by the end", one.Get(), bc_pushconst1, 0, bc_tstlt, bc_ctrlifnot, 4, 7, -1},
        {"no constant push", one.Get(), bc_pushnull, 0, bc_tstlt, bc_ctrlifnot, 4, kLength, -1},
    };
    for (Case const& c : cases) {
        Asm code;
        code.op(c.push).u8(c.constant).op(c.test).jump(c.jump, c.offset);
        while (code.bytes.size() < kLength) code.op(bc_noop);
        TExecState state(&fRun.Root());
        state.session = fRun.Session();
        state.code = reinterpret_cast<unsigned char const*>(code.bytes.data());
        state.end = c.end;
        state.constants = &fConstants;
        unsigned int next = 77;
        bool const answered = OPTestedRead(&state, 0, c.left, next);
        EXPECT_EQ(answered, c.next >= 0) << c.what;
        EXPECT_EQ(next, answered ? static_cast<unsigned int>(c.next) : 77u) << c.what;
        EXPECT_TRUE(state.stack.empty()) << c.what;
    }
    for (var_ref_t_* r : {&one, &three, &two, &decimal, &text}) r->Remove(nullptr);
}

}  // namespace
}  // namespace orvik::test
