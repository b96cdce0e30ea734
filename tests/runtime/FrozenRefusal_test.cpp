// Refused changes of frozen values report on the request context of the innermost state.
#include <gtest/gtest.h>

#include <string>

#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

using namespace orvik;

namespace {

// Checks that a change refused by a frozen value leaves the value as it was, raises the failed
// flag on the innermost execution state and puts a code and an exact message on that state's
// request. The fixture builds one root state joined to one root session. Tests build a value, set
// a frozen flag on it, call Clear, attempt the change and then read the results back through Code,
// Message and Failed. The freezing has to come after the value is filled, since filling it is
// itself a change. This helper turns a null text into an empty string.
std::string Utf8(UChar const* s) {
    std::string out;
    if (s) icu::UnicodeString(s).toUTF8String(out);
    return out;
}

class FrozenRefusalTest : public ::testing::Test {
protected:
    // The count is taken before the state and session exist, so anything they create has to be
    // gone again by teardown as well.
    void SetUp() override {
        fStart = Variant::sVarCount.load();
        fRootState = new TExecState(nullptr);
        fRootSession = new SessionInfo(nullptr);
        fRootSession->SetToRoot();
        fRootState->session = fRootSession;
    }
    // The session stops being the root before it is deleted, and the count is compared last, once
    // the state and what it still held are gone.
    void TearDown() override {
        fRootSession->RemoveFromRoot();
        delete fRootSession;
        delete fRootState;
        EXPECT_EQ(Variant::sVarCount.load(), fStart);
    }
    // Wipes code, message and flags together, so that what a test reads next can only come from
    // the change it makes after this call.
    void Clear() {
        fRootSession->SetResultCode(0);
        fRootSession->SetResultMessage(u"");
        fRootState->flags.store(0);
    }
    int Code() const { return fRootSession->GetResultCode(); }
    std::string Message() const { return Utf8(fRootSession->GetResultMessage()); }
    // Looks at the root state alone; a failure raised on a nested state does not show here.
    bool Failed() const { return fRootState->flags.load() & kExecFailed; }

    int fStart = 0;
    TExecState* fRootState = nullptr;
    SessionInfo* fRootSession = nullptr;
};

TEST_F(FrozenRefusalTest, FrozenMapAccessorReportsCodeAndMessage) {
    Variant map;
    map.SetType(kMapType, nullptr);
    (*map.GetMap())[icu::UnicodeString(u"a")].AssureVar(nullptr)->SetInt64(1);
    map.flags |= kVarFrozenValue;
    Clear();
    // The non-const accessor hands out a map that could be written to, so asking for it already
    // counts as a change and is refused with null. The const overload further down only reads and
    // still returns the map with its one entry.
    EXPECT_EQ(map.GetMap(), nullptr);
    EXPECT_EQ(Code(), kErrFrozen);
    EXPECT_EQ(Message(),
              "Attempt to modify a frozen value. The value was \"map: (a)=(1)\" of type \"map\". "
              "(Variant::GetMap)");
    EXPECT_TRUE(Failed());
    EXPECT_EQ(map.GetMap() == nullptr, true);
    EXPECT_EQ(static_cast<Variant const&>(map).GetMap()->size(), 1u) << "the map is unchanged";
}

// Each row builds a value, freezes it with the given flag and attempts one change. kVarFrozenType
// rows try to give the value another type, such as a boolean over the decimal 1.5; kVarFrozenValue
// rows are refused even when the type would stay, such as 7 over the integer 42. The message
// quotes the old value and type and ends with the name of the refusing operation, so a new row
// needs its text spelled out exactly.
TEST_F(FrozenRefusalTest, EveryRefusalNamesItsOperation) {
    struct Row {
        char const* what;
        void (*make)(Variant&);
        unsigned int frozen;
        void (*change)(Variant&);
        char const* message;
    } const rows[] = {
        {"frozen-type decimal, SetBool", [](Variant& v) { v.SetDouble(1.5, 0); }, kVarFrozenType,
         [](Variant& v) { v.SetBool(true); },
         "Attempt to modify a frozen type. The value was \"1.5\" of type \"decimal\". (Variant::SetBool)"},
        {"frozen-type boolean, SetDouble", [](Variant& v) { v.SetBool(true); }, kVarFrozenType,
         [](Variant& v) { v.SetDouble(1.0, 0); },
         "Attempt to modify a frozen type. The value was \"true\" of type \"boolean\". (Variant::SetDouble)"},
        {"frozen integer, SetInt64", [](Variant& v) { v.SetInt64(42); }, kVarFrozenValue,
         [](Variant& v) { v.SetInt64(7); },
         "Attempt to modify a frozen value. The value was \"42\" of type \"integer\". (Variant::SetInt64)"},
        {"frozen string, SetString", [](Variant& v) { v.SetString(u"abc", -1); }, kVarFrozenValue,
         [](Variant& v) { v.SetString(u"x", -1); },
         "Attempt to modify a frozen value. The value was \"abc\" of type \"string\". (Variant::SetString)"},
        {"frozen-type integer, SetString", [](Variant& v) { v.SetInt64(5); }, kVarFrozenType,
         [](Variant& v) { v.SetString(u"x", -1); },
         "Attempt to modify a frozen type. The value was \"5\" of type \"integer\". (Variant::SetString)"},
        {"frozen null, SetReference", [](Variant&) {}, kVarFrozenValue,
         [](Variant& v) {
             // The refused call leaves the new target without a holder, so the row deletes it
             // itself to keep the value count even.
             Variant* t = Variant::_New();
             v.SetReference(t);
             Variant::_Delete(t);
         },
         "Attempt to modify a frozen value. The value was \"\" of type \"null\". (Variant::SetReference)"},
        {"frozen-type integer, SetReference", [](Variant& v) { v.SetInt64(3); }, kVarFrozenType,
         [](Variant& v) {
             Variant* t = Variant::_New();
             v.SetReference(t);
             Variant::_Delete(t);
         },
         "Attempt to modify a frozen type. The value was \"3\" of type \"integer\". (Variant::SetReference)"},
        {"frozen array, GetArray", [](Variant& v) { v.SetType(kArrayType, nullptr); }, kVarFrozenValue,
         [](Variant& v) { v.GetArray(); },
         "Attempt to modify a frozen value. The value was \"array\" of type \"array\". (Variant::GetArray)"},
        {"frozen pair, GetPair", [](Variant& v) { v.SetType(kPairType, nullptr); }, kVarFrozenValue,
         [](Variant& v) { v.GetPair(); },
         "Attempt to modify a frozen value. The value was \"pair: ()=()\" of type \"pair\". "
         "(Variant::GetPair)"},
        {"frozen tag, GetCode", [](Variant& v) { v.SetType(kCodeType, nullptr); }, kVarFrozenValue,
         [](Variant& v) { v.GetCode(); },
         "Attempt to modify a frozen value. The value was \"<tag>\" of type \"tag\". (Variant::GetCode)"},
        {"frozen-type string, SetType", [](Variant& v) { v.SetString(u"s", -1); }, kVarFrozenType,
         [](Variant& v) { v.SetType(kMapType, nullptr); },
         "Attempt to modify a frozen type. The value was \"s\" of type \"string\". (Variant::SetType)"},
    };
    for (Row const& r : rows) {
        Variant v;
        r.make(v);
        v.flags |= r.frozen;
        // Read after the value is made and before the change, so the last check of the loop shows
        // that the refusal left the type alone.
        unsigned int const type = v.type;
        Clear();
        r.change(v);
        EXPECT_EQ(Code(), kErrFrozen) << r.what;
        EXPECT_EQ(Message(), r.message) << r.what;
        EXPECT_TRUE(Failed()) << r.what;
        EXPECT_EQ(v.type, type) << r.what;
    }
}

TEST_F(FrozenRefusalTest, ReferenceReportsTheTypeOfItsFinalTarget) {
    Variant target(u"t", -1);
    target.flags |= kVarFrozenValue;
    Variant ref(&target);
    Clear();
    // The reference itself is not frozen here; the call goes through to its target, and the
    // message describes that string.
    EXPECT_EQ(ref.GetArray(), nullptr) << "the frozen target refuses in turn";
    EXPECT_EQ(
        Message(),
        "Attempt to modify a frozen value. The value was \"t\" of type \"string\". (Variant::GetArray)");
    Clear();
    // Now the reference is frozen too, and the message still gives the target's text and type, not
    // those of a reference.
    ref.flags |= kVarFrozenValue;
    ref.SetInt64(1);
    EXPECT_EQ(
        Message(),
        "Attempt to modify a frozen value. The value was \"t\" of type \"string\". (Variant::SetInt64)");
}

TEST_F(FrozenRefusalTest, TheInnermostStatesSessionReceivesTheRefusal) {
    SessionInfo* inner = new SessionInfo(fRootSession);
    {
        TExecState child(fRootState);
        TExecState grandchild(&child);
        // Only the innermost of three nested states gets the inner session; the one between has
        // none. The refusal must raise the flag on this state alone and leave both outer ones
        // clear.
        grandchild.session = inner;
        Variant v(1LL);
        v.flags |= kVarFrozenValue;
        Clear();
        v.SetBool(false);
        EXPECT_TRUE(grandchild.flags.load() & kExecFailed) << "the innermost state's flag is raised";
        EXPECT_FALSE(child.flags.load() & kExecFailed);
        EXPECT_FALSE(Failed());
        // Results of a request live on its root, reached from the inner session.
        EXPECT_EQ(inner->GetResultCode(), kErrFrozen);
        EXPECT_EQ(
            Utf8(inner->GetResultMessage()),
            "Attempt to modify a frozen value. The value was \"1\" of type \"integer\". (Variant::SetBool)");
    }
    // Deleted after the block, when the state pointing to this session is gone, and before
    // teardown deletes its parent session.
    delete inner;
}

TEST_F(FrozenRefusalTest, NoStateOrNoSessionStillRefusesWithoutFault) {
    // Only the state's link is cut; the fixture keeps its own pointer and still deletes the
    // session. With no request to take a code or message, the refusal shows in the flag and in the
    // value, which stays 1.
    fRootState->session = nullptr;
    Variant v(1LL);
    v.flags |= kVarFrozenValue;
    v.SetInt64(2);
    EXPECT_EQ(v.GetInt64(), 1);
    EXPECT_TRUE(Failed());
}

}  // namespace
