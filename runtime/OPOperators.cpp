// Operator instructions: which value-model operation each uses, with which operands, and what is
// pushed. Comparisons and compound assignments push the shared frozen values, so they allocate
// nothing; results and operand handles come from and return to the pools.
#include <unicode/numfmt.h>

#include <memory>

#include "runtime/OPControl.h"
#include "runtime/OPExecute.h"
#include "runtime/OPInterp.h"
#include "runtime/OPInvoke.h"
#include "value/VariantAssign.h"

namespace orvik {

namespace {

// Releases the operands and a result that was not pushed, also when an operation throws.
struct OpFrame {
    // The state whose stack receives the result and whose pools take back the handles.
    OPExecState* s;
    // Filled by OPPop and OPPopValue. The popped operands stay usable until the destructor runs,
    // so raw Variant pointers taken from them must not outlive the frame.
    OPTemps t;
    // Non-null only while this frame still owns the handle. Finish clears it after the push, which
    // keeps the destructor from releasing a handle that the stack now holds.
    var_ref_t_* result = nullptr;

    explicit OpFrame(OPExecState* state) : s(state) {}
    ~OpFrame() {
        if (result) OPReleaseRef(s, result);
        t.Release(s);
    }

    // The handle is stored in result before the operation runs, so an operation that throws
    // halfway still has it released by the destructor.
    Variant* NewResultValue() {
        result = OPNewResult(s);
        return result->Get();
    }
    // Only the handle is new here. The shared value is retained before it is adopted, so that a
    // later release of the handle gives back this count and not one the global relies on.
    void Shared(Variant* v) {
        result = OPNewRef(s);
        v->Retain();
        result->Adopt(v);
    }

    // Pushes the result unless the operation halted the state; true when it did not.
    bool Finish() {
        if (!OPHalted(s)) {
            if (result) s->stack.push_back(result);
            result = nullptr;
            return true;
        }
        // The result is still set on this path, so the destructor gives it back. The abort bit is
        // tested first and wins when both bits are set.
        unsigned int const f = s->flags.load();
        if (f & kExecAborted)
            OPHandleAbort(s, nullptr);
        else if (f & kExecFailed)
            OPHandleFailure(s, nullptr);
        return false;
    }
};

inline Variant* Deep(Variant* v) {
    return v->type == kReferenceType ? v->GetReferenceDeep() : v;
}

inline Variant* Truth(bool b) {
    return b ? gGlobalTrue : gGlobalFalse;
}

// Built on the first call and kept for the life of the process, so the digits follow ICU's default
// locale at that moment and later changes of the locale have no effect.
icu::UnicodeString const& FormattedIntegerOne() {
    static icu::UnicodeString const* const text = [] {
        auto* t = NewTextObject();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(status));
        if (U_SUCCESS(status) && format)
            format->format(static_cast<int64_t>(1), *t);
        else
            *t = u"1";
        return t;
    }();
    return *text;
}

}  // namespace

// The operands are passed on as they stand, without following references first as the arithmetic
// does.
bool OPTestOp(OPExecState* s, opByteCode_t code, Variant* left, Variant* right) {
    switch (code) {
        case bc_tsteq:
            return left->OpEquals(s, *right);
        case bc_tstneq:
            return !left->OpEquals(s, *right);
        case bc_tstlt:
            return left->OpLT(s, *right);
        case bc_tstgt:
            return left->OpGT(s, *right);
        case bc_tstlteq:
            // Less-or-equal is built from two tests and not from a negated OpGT, so operands that
            // are neither less nor equal give false. For 3 and 3, OpLT is false and OpEquals
            // decides.
            return left->OpLT(s, *right) || left->OpEquals(s, *right);
        case bc_tstgteq:
            return left->OpGT(s, *right) || left->OpEquals(s, *right);
        case bc_tstct:
            return left->OpContains(s, *right);
        case bc_tstnotct:
            return !left->OpContains(s, *right);
        case bc_tststricteq:
            // The type test comes first, so OpEquals does not run at all when the right operand is
            // not of the left one's type. The next case is the exact negation of this one.
            return right->IsA(left->GetTypeName()) && left->OpEquals(s, *right);
        case bc_tstnotstricteq:
            return !right->IsA(left->GetTypeName()) || !left->OpEquals(s, *right);
        default:
            OPThrow(s, u"illegal instruction", -1);
    }
}

// The caller keeps ownership of both operands, so this frame holds nothing but the result. With
// pushNull false, a plain or compound assignment pushes nothing and still returns true; false
// means that the state was halted.
bool OPBinaryOp(OPExecState* s, opByteCode_t code, var_ref_t_* leftRef, Variant* left, Variant* right,
                bool pushNull) {
    OpFrame f(s);
    switch (code) {
        case bc_add:
            // Both operands are read through their references and the outcome goes into a fresh
            // value, so neither operand is changed.
            Variant::OpPlus(s, f.NewResultValue(), *Deep(left), *Deep(right));
            break;
        case bc_sub:
            Variant::OpSub(s, f.NewResultValue(), *Deep(left), *Deep(right));
            break;
        case bc_mul:
            Variant::OpMul(s, f.NewResultValue(), *Deep(left), *Deep(right));
            break;
        case bc_div:
            Variant::OpDiv(s, f.NewResultValue(), *Deep(left), *Deep(right));
            break;
        case bc_mod:
            Variant::OpMod(s, f.NewResultValue(), *Deep(left), *Deep(right));
            break;
        case bc_addasn:
            // Works in place on the left operand. Only the null that stands for the statement's
            // result depends on pushNull.
            left->OpPlusEq(s, *right);
            if (pushNull) f.Shared(gGlobalNull);
            break;
        case bc_subasn:
            left->OpSubEq(s, *right);
            if (pushNull) f.Shared(gGlobalNull);
            break;
        case bc_mulasn:
            left->OpMulEq(s, *right);
            if (pushNull) f.Shared(gGlobalNull);
            break;
        case bc_divasn:
            left->OpDivEq(s, *right);
            if (pushNull) f.Shared(gGlobalNull);
            break;
        case bc_modasn:
            left->OpModEq(s, *right);
            if (pushNull) f.Shared(gGlobalNull);
            break;
        case bc_tsteq:
        case bc_tstneq:
        case bc_tstlt:
        case bc_tstgt:
        case bc_tstlteq:
        case bc_tstgteq:
        case bc_tstct:
        case bc_tstnotct:
        case bc_tststricteq:
        case bc_tstnotstricteq:
            // The test runs before a handle is taken, so a comparison that throws has no result to
            // give back.
            f.Shared(Truth(OPTestOp(s, code, left, right)));
            break;
        case bc_assign:
        case bc_assignprod: {
            // Follows one level of reference only, unlike Deep. A reference that points to nothing
            // is itself the target.
            Variant* target =
                left->type == kReferenceType && left->GetReference() ? left->GetReference() : left;
            target->OpAssign(s, *right);
            if (code == bc_assignprod) {
                // This form yields the left operand, set from its handle after the assignment, so
                // pushNull plays no part.
                f.result = OPNewRef(s);
                f.result->Assign(*leftRef, s);
            } else if (pushNull) {
                f.Shared(gGlobalNull);
            }
            break;
        }
        default:
            OPThrow(s, u"illegal instruction", -1);
    }
    return f.Finish();
}

void ExecBinaryOp(OPExecState* s, opByteCode_t code) {
    OpFrame f(s);
    // The right operand was pushed last and therefore comes off first. The left one is kept as a
    // handle because bc_assignprod needs it.
    Variant* right = OPPopValue(s, f.t);
    var_ref_t_* leftRef = OPPop(s, f.t);
    Variant* left = OPValueOf(s, leftRef);
    if (code == bc_assign) {
        // The popped right operand goes with this instruction, so a container only it holds may move.
        Variant* target = left->type == kReferenceType && left->GetReference() ? left->GetReference() : left;
        AssignDropped(s, *target, *right);
        // A statement's assignment drops its null result at once (output or pop): the result is not
        // made, and the run goes on behind the drop.
        unsigned int const next = s->pc + 1;
        // The bound is tested before the next byte is read. A halted state must not take this
        // shortcut, as only Finish below handles the abort or failure. With the assignment at 10
        // and the drop at 11, both counters are set to 11.
        if (next < s->end && (s->code[next] == bc_output || s->code[next] == bc_pop) && !OPHalted(s)) {
            s->pc = next;
            s->currentInstruction = next;
            return;
        }
        f.Shared(gGlobalNull);
        f.Finish();
        return;
    }
    // OPBinaryOp pushes from its own frame. This one only releases the popped operands, after the
    // result is on the stack.
    OPBinaryOp(s, code, leftRef, left, right, true);
}

void ExecUnaryRHSOp(OPExecState* s, opByteCode_t code) {
    OpFrame f(s);
    Variant* operand = OPPopValue(s, f.t);
    switch (code) {
        case bc_not:
            f.Shared(Truth(!operand->GetBool()));
            break;
        case bc_pos:
            Variant::OpPos(s, f.NewResultValue(), *operand);
            break;
        case bc_neg:
            Variant::OpNeg(s, f.NewResultValue(), *operand);
            break;
        case bc_ref: {
            Variant* v = f.NewResultValue();
            // Points at the end of the chain, so a reference to a reference does not add another
            // level.
            v->SetReference(Deep(operand));
            v->flags.fetch_or(kVarMakeReference);
            break;
        }
        default:
            OPThrow(s, u"illegal instruction", -1);
    }
    f.Finish();
}

void ExecUnaryLHSOp(OPExecState* s, opByteCode_t code) {
    OpFrame f(s);
    Variant* x = OPPopValue(s, f.t);
    if (code != bc_addpst && code != bc_subpst) OPThrow(s, u"illegal instruction", -1);
    // The old value is saved before the target changes: for an integer 5, bc_addpst pushes 5 and
    // leaves 6 behind.
    f.NewResultValue()->OpAssign(s, *x);
    // The decimal test looks at x itself: a reference to a decimal counts as an integer.
    Variant* target = Deep(x);
    // Text is handled differently by the two instructions: adding to "ab" appends the formatted
    // one and gives "ab1", while subtracting goes through GetInt64 and leaves an integer.
    if (x->type == kDecimalType)
        target->SetDouble(target->GetDouble() + (code == bc_addpst ? 1.0 : -1.0), 0);
    else if (code == bc_addpst && target->type == kStringType)
        OPAppendText(s, target, FormattedIntegerOne());
    else
        target->SetInt64(target->GetInt64() + (code == bc_addpst ? 1 : -1));
    f.Finish();
}

}  // namespace orvik
