/*
 * Runs OPInvokeInstance on values built by hand and checks what the call leaves behind on its own
 * state, on the calling state and in the session. Native functions stand in for tag bodies: one
 * records the parameters it was given in globals, the other returns an error code. The fixture
 * gives only the caller a session, and each test makes child states of that caller, so errors
 * reach the root session through the parent state.
 */
#include "runtime/OPInvoke.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

namespace orvik {
namespace {

Variant* gSeenParams = nullptr;
// Not reset in SetUp: Noting clears it before filling it, so it describes the latest call only.
std::vector<Variant*> gSeenElements;
int gCalls = 0;

int Noting(void* token, int action) {
    EXPECT_EQ(action, 1);
    gSeenParams = static_cast<OPExecState*>(token)->params;
    gSeenElements.clear();
    // With no parameters the list pointer stays null and nothing is recorded. Elements are kept as
    // raw pointers, so tests compare identity, not value.
    if (var_list_t_ const* list = gSeenParams ? gSeenParams->GetArray() : nullptr)
        for (unsigned int i = 0; i < list->size(); ++i) gSeenElements.push_back((*list)[i].Get());
    ++gCalls;
    return 0;
}
int Refusing(void*, int) {
    return kErrInvalidParam;
}

Variant* NewTag(var_code_t_::TagFunction fn) {
    Variant* v = Variant::_New();
    v->SetType(kCodeType, nullptr);
    v->GetCode()->SetCode(fn);
    return v;
}

class OPInvokeTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSeenParams = nullptr;
        gCalls = 0;
        fRoot->SetToRoot();
        fCaller.session = fRoot.Get();
    }
    // Declared before fCaller, so it is destroyed after the state that holds its raw pointer.
    StSessionInfo fRoot{nullptr};
    TExecState fCaller{nullptr};
};

TEST_F(OPInvokeTest, TagValuesRunAndReportOnTheCaller) {
    var_ref_t_ ok(NewTag(&Noting));
    var_ref_t_ refusing(NewTag(&Refusing));
    var_ref_t_ viaReference(Variant::_NewRef(ok.Get()));
    {
        TExecState call(&fCaller);
        EXPECT_EQ(OPInvokeInstance(&call, viaReference.Get(), false, 0), 0);
        EXPECT_EQ(call.codeValue, ok.Get());  // the final target of the reference
        EXPECT_EQ(call.session, nullptr);     // lent only while the function runs
    }
    EXPECT_EQ(gCalls, 1);
    {
        TExecState call(&fCaller);
        // The function's own code does not come back from the call: 1 does, and kErrInvalidParam
        // is found in the session.
        EXPECT_EQ(OPInvokeInstance(&call, refusing.Get(), false, 0), 1);
        EXPECT_NE(call.flags.load() & kExecFailed, 0u);
    }
    EXPECT_NE(fCaller.flags.load() & kExecFailed, 0u);
    EXPECT_EQ(fRoot->GetResultCode(), kErrInvalidParam);
}

TEST_F(OPInvokeTest, CodeOfNoRunnableKindIsRefused) {
    var_ref_t_ tag(Variant::_New());
    // The type is set but no SetCode follows, so there is nothing to run.
    tag->SetType(kCodeType, nullptr);  // kind 0
    TExecState call(&fCaller);
    EXPECT_EQ(OPInvokeInstance(&call, tag.Get(), false, 0), 1);
    EXPECT_EQ(fRoot->GetResultCode(), -1);
    EXPECT_EQ(icu::UnicodeString(fRoot->GetResultMessage()),
              icu::UnicodeString(u"The tag was not a substitution tag."));
}

TEST_F(OPInvokeTest, APairPassesItsSecondPartAsParameters) {
    var_ref_t_ pair(Variant::_New());
    var_ref_t_ args(Variant::_NewInt(5));
    pair->SetPair(nullptr, NewTag(&Noting), args.Get());
    {
        TExecState call(&fCaller);
        EXPECT_EQ(OPInvokeInstance(&call, pair.Get(), false, 0), 0);
        EXPECT_EQ(gSeenParams, args.Get());
        EXPECT_EQ(call.params, nullptr);  // empty again afterwards
    }
    {
        // With parameters of its own the call gets both: the pair's first, then the call's.
        var_ref_t_ own(Variant::_New());
        own->SetType(kArrayType, nullptr);
        var_ref_t_ extra(Variant::_NewInt(6));
        own->GetArray()->push_back(nullptr, extra);
        TExecState call(&fCaller);
        call.params = own.Get();
        EXPECT_EQ(OPInvokeInstance(&call, pair.Get(), false, 0), 0);
        // Expected order is the value 5 from the pair, then 6 from the call.
        EXPECT_EQ(gSeenElements, (std::vector<Variant*>{args.Get(), extra.Get()}));
        EXPECT_EQ(call.params, own.Get());
    }
}

TEST_F(OPInvokeTest, AlternativesAndPlainValues) {
    // An empty list of alternatives: criteria not met on the caller, the call itself succeeds.
    var_ref_t_ none(Variant::_New());
    none->SetType(kArrayType, nullptr);
    none->flags |= kVarCodeArray;
    {
        TExecState call(&fCaller);
        EXPECT_EQ(OPInvokeInstance(&call, none.Get(), false, 0), 0);
    }
    // The call returned 0, so only the session code and the caller's flag tell that no alternative
    // ran.
    EXPECT_EQ(fRoot->GetResultCode(), -9942);
    EXPECT_NE(fCaller.flags.load() & kExecFailed, 0u);

    // The first alternative that runs answers.
    var_ref_t_ one(NewTag(&Noting));
    // The same tag is listed twice, so a count of 1 shows that the second entry was not tried. The
    // caller still carries kExecFailed from the empty list, which does not stop this call.
    none->GetArray()->push_back(nullptr, one);
    none->GetArray()->push_back(nullptr, one);
    {
        TExecState call(&fCaller);
        EXPECT_EQ(OPInvokeInstance(&call, none.Get(), false, 0), 0);
    }
    EXPECT_EQ(gCalls, 1);

    // Any other value becomes the result.
    var_ref_t_ text(Variant::_NewUChars(u"hello", -1));
    var_ref_t_ result(Variant::_New());
    TExecState call(&fCaller);
    call.returnValue = result.Get();
    EXPECT_EQ(OPInvokeInstance(&call, text.Get(), false, 0), 0);
    // The result refers to the very value invoked, not to a copy of it.
    EXPECT_EQ(result->GetReference(), text.Get());
}

}  // namespace
}  // namespace orvik
