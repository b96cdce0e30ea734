// The hooks of script-defined types, named-parameter binding and the privilege switch. Hooks are
// native functions standing in for script code.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CustomTypes.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/support/ValueTest.h"
#include "value/var_code_t_.h"

using namespace orvik;
using icu::UnicodeString;
using orvik::test::NewCustomValue;
using orvik::test::SessionValueTest;

namespace {

// Written by the hooks without a lock. That holds as long as one thread at a time runs hooks and a
// worker is joined before the log is read.
std::vector<std::string> gLog;

std::string Utf8(UnicodeString const& s) {
    std::string out;
    return s.toUTF8String(out);
}

// The first parameter's rendering, or "-" without one.
std::string FirstParam(OPExecState* state) {
    if (!state->params) return "-";
    // The const GetArray answers null for a value that is not an array, which the next check turns
    // into "-".
    var_list_t_ const* list = static_cast<Variant const*>(state->params)->GetArray();
    if (!list || list->empty() || !(*list)[0].Get()) return "-";
    return Utf8(UnicodeString((*list)[0]->GetString(nullptr)));
}

// The token is the execution state of the call. Its name is the one the runtime called the hook
// by, not the member's spelling: a member "ONCREATE" is logged as "a:onCreate".
int HookA(void* token, int) {
    gLog.push_back("a:" + Utf8(UnicodeString(static_cast<OPExecState*>(token)->name)));
    return 0;
}
int HookB(void* token, int) {
    gLog.push_back("b:" + Utf8(UnicodeString(static_cast<OPExecState*>(token)->name)));
    return 0;
}
// Logs the called name with its first parameter, as in "+(right)", and answers 42 through the
// state's return value if the caller supplied one.
int Answer42(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    gLog.push_back(Utf8(UnicodeString(state->name)) + "(" + FirstParam(state) + ")");
    if (state->returnValue) state->returnValue->SetInt64(42);
    return 0;
}
int OnDestroyLogs(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    // The type name is read while the hook runs, so the log also shows that the value still has
    // its custom type at that moment.
    gLog.push_back("destroy " + Utf8(UnicodeString(state->self->GetTypeName())));
    return 0;
}
// Clears its own value again from inside the hook.
int OnDestroyOverwrites(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    gLog.push_back("destroy");
    // Setting a value clears the old one first, so this re-enters the clearing that called the
    // hook. Without a guard in the runtime the hook would run again from here.
    state->self->SetString(u"again", -1);
    return 0;
}

class CustomTest : public SessionValueTest {
protected:
    void SetUp() override {
        SessionValueTest::SetUp();
        // The log outlives each test, so entries of an earlier one are dropped before the next
        // begins.
        gLog.clear();
    }

    // A custom value of the type with own members running the given functions.
    static Variant* Custom(char16_t const* typeName,
                           std::vector<std::pair<char16_t const*, var_code_t_::TagFunction>> const& members) {
        return NewCustomValue(typeName, members);
    }
};

TEST_F(CustomTest, CreationHooksRunFromTheTopOfTheChainDown) {
    // The chain is wired by hand: b's parent is a, and a's child points back to b. The members are
    // spelled "oncreate" and "ONCREATE", so both hooks are found only if the lookup ignores case.
    Held b(Custom(u"b", {{u"oncreate", &HookB}}));
    Variant* a = Custom(u"a", {{u"ONCREATE", &HookA}});
    // Counts a for the parent link that b is about to hold.
    a->Retain();
    b->parent = a;
    a->child = b.v;
    TExecState building(Root());
    b->CustomInit(&building);
    EXPECT_EQ(gLog, (std::vector<std::string>{"a:onCreate", "b:onCreate"}));
    // CustomInit leaves the hook's name in the state it was given, which is why each run here gets
    // a state of its own.
    EXPECT_EQ(UnicodeString(building.name), UnicodeString(u"onCreate"));

    // A value that is not custom runs nothing, but its custom parent does.
    gLog.clear();
    Held plain(Variant::_NewInt(1));
    Variant* base = Custom(u"a", {{u"onCreate", &HookA}});
    base->Retain();
    plain->parent = base;
    base->child = plain.v;
    TExecState again(Root());
    plain->CustomInit(&again);
    EXPECT_EQ(gLog, (std::vector<std::string>{"a:onCreate"}));
}

TEST_F(CustomTest, DestroyHookRunsOnceWhenTheValueIsCleared) {
    Held point(Custom(u"point", {{u"OnDestroy", &OnDestroyLogs}}));
    // Setting an integer first clears the custom value, which runs the hook under the old type
    // name; only then does the value become 5.
    point->SetInt64(5);
    EXPECT_EQ(gLog, (std::vector<std::string>{"destroy point"}));
    EXPECT_EQ(point->GetInt64(), 5);
    gLog.clear();
    // The value is a plain integer by now, so clearing it again finds no hook to run.
    point->Init();
    EXPECT_TRUE(gLog.empty());

    // Destruction runs it too.
    Variant::_Delete(Custom(u"line", {{u"ondestroy", &OnDestroyLogs}}));
    EXPECT_EQ(gLog, (std::vector<std::string>{"destroy line"}));
}

TEST_F(CustomTest, DestroyHookThatClearsItsOwnValueRunsOnce) {
    Held point(Custom(u"point", {{u"ondestroy", &OnDestroyOverwrites}}));
    // The hook sets a string on the value while this call is clearing it. The log must hold one
    // entry, and the outer assignment must win: the type ends as boolean, not string.
    point->SetBool(true);
    EXPECT_EQ(gLog, (std::vector<std::string>{"destroy"}));
    EXPECT_EQ(point->type, kBoolType);
}

TEST_F(CustomTest, DestroyHookRunsOnAThreadWithoutExecutionState) {
    // The worker makes no TExecState, so the runtime has to run the hook without one from the
    // deleting thread. The join orders its log entry before the check.
    std::thread worker([] { Variant::_Delete(Custom(u"point", {{u"ondestroy", &OnDestroyLogs}})); });
    worker.join();
    EXPECT_EQ(gLog, (std::vector<std::string>{"destroy point"}));
}

TEST_F(CustomTest, ConvertHookGetsTheWantedTypeName) {
    Held point(Custom(u"point", {{u"ONCONVERT", &Answer42}}));
    Variant result;
    // The wanted type name reaches the hook as its first parameter, and the hook's return value
    // lands in result.
    EXPECT_TRUE(point->CustomTryConvert(Root(), &result, u"integer"));
    EXPECT_EQ(result.GetInt64(), 42);
    EXPECT_EQ(gLog, (std::vector<std::string>{"onconvert(integer)"}));

    Held plain(Custom(u"plain", {}));
    Variant none;
    // Without the hook the call answers false and leaves the result null, so a caller can tell "no
    // conversion" from a converted value.
    EXPECT_FALSE(plain->CustomTryConvert(Root(), &none, u"integer"));
    EXPECT_EQ(none.type, kNullType);
}

TEST_F(CustomTest, OperatorHookGetsTheRightOperand) {
    Held point(Custom(u"point", {{u"+", &Answer42}}));
    Held operand(Variant::_NewUString(u"right"));
    Variant result;
    // The operator's symbol is the member name looked up on the left operand; the right operand is
    // passed as the first parameter.
    EXPECT_TRUE(Variant::CustomTryOp(Root(), u"+", point.v, operand.v, &result));
    EXPECT_EQ(result.GetInt64(), 42);
    EXPECT_EQ(gLog, (std::vector<std::string>{"+(right)"}));
    // The type has a "+" member but no "-" member, so the operator is reported as not handled.
    EXPECT_FALSE(Variant::CustomTryOp(Root(), u"-", point.v, operand.v, &result));
}

// ---- Named parameters

// A string flagged as a keyword, written with its leading "-".
Variant* Keyword(char16_t const* text) {
    // The flag is what makes this a keyword; the leading "-" alone leaves an ordinary string.
    Variant* v = Variant::_NewUString(text);
    v->flags |= kVarKeyword;
    return v;
}

// With a keyword as its first half, this is a named argument: Pair(Keyword(u"-count"), 3) gives
// count the value 3.
Variant* Pair(Variant* first, Variant* second) {
    Variant* p = Variant::_New();
    p->SetPair(nullptr, first, second);
    return p;
}

struct BindCase {
    char const* what;
    // Good for one Bind only, since the list made there takes the values over.
    std::vector<Variant*> params;  // handed to the list, which then holds them
    int code;                      // expected result code, 0 for none
    char16_t const* message;       // expected result message when code is set
};

class NamedParamsTest : public CustomTest {
protected:
    // Binds the parameters for a tag "mytag" declaring (name: string, required) and (count: integer).
    void Bind(std::vector<Variant*> const& params, std::vector<TagParamInfo> const& declared) {
        // Rebuilds the list, the call state and the tag's session on each call, so a test may bind
        // several times. The parameters end up as variables of the tag's session, where Var looks
        // them up.
        fList = std::make_unique<var_list_t_>();
        for (Variant* p : params) fList->push_back(Root(), var_ref_t_(p));
        fCall = std::make_unique<TExecState>(Root());
        fCall->name = u"mytag";
        fTagSession = new SessionInfo(Session());  // deleted with its parent
        fCall->session = fTagSession;
        AddNamedParams(declared, fList.get(), fTagSession, fCall.get());
    }
    FoundVar Var(char16_t const* name) { return fTagSession->FindVarDeep(UnicodeString(name)); }
    void TearDown() override {
        // The call state and the list go before the base fixture ends, because both were made with
        // its root state. The tag's session is left to its parent session.
        fCall.reset();
        fList.reset();
        CustomTest::TearDown();
    }

    static std::vector<TagParamInfo> NameAndCount() {
        return {{u"name", u"string", true}, {u"count", u"integer", false}};
    }

    std::unique_ptr<var_list_t_> fList;
    std::unique_ptr<TExecState> fCall;
    SessionInfo* fTagSession = nullptr;
};

TEST_F(NamedParamsTest, KeywordsBindByNameAndPositionalsFillTheRest) {
    // The keyword comes first in the list but binds to count, whatever its case. The positional
    // value then fills name, the first declared parameter still open.
    Bind({Pair(Keyword(u"-COUNT"), Variant::_NewInt(3)), Variant::_NewUString(u"abc")}, NameAndCount());
    EXPECT_EQ(Session()->GetResultCode(), 0);
    EXPECT_EQ(fCall->flags.load() & kExecFailed, 0u);
    ASSERT_NE(Var(u"name"), nullptr);
    EXPECT_EQ(UnicodeString(Var(u"name")->GetString(nullptr)), UnicodeString(u"abc"));
    ASSERT_NE(Var(u"count"), nullptr);
    EXPECT_EQ(Var(u"count")->GetInt64(), 3);
}

TEST_F(NamedParamsTest, FailuresReportTheExactMessages) {
    BindCase const cases[] = {
        {"nothing given", {}, -9956, u"The tag 'mytag' expected a parameter 'name', but none was provided."},
        {"positional of the wrong type",
         {Variant::_NewInt(5)},
         -9956,
         u"The tag 'mytag' expected a parameter 'name', but the provided value was of the wrong type. Wanted "
         u"type "
         u"'string' but received type 'integer'."},
        {"keyword of the wrong type",
         {Pair(Keyword(u"-name"), Variant::_NewUString(u"n")),
          Pair(Keyword(u"-count"), Variant::_NewUString(u"x"))},
         -9956,
         u"The tag 'mytag' expected a parameter 'count', but the provided value was of the wrong type. "
         u"Wanted type "
         u"'integer' but received type 'string'."},
        {"bare keyword gives an empty value",
         {Keyword(u"-name")},
         -9956,
         u"The tag 'mytag' expected a parameter 'name', but the provided value was of the wrong type. Wanted "
         u"type "
         u"'string' but received type 'null'."},
        {"optional parameter may be missing", {Variant::_NewUString(u"only")}, 0, nullptr},
    };
    for (BindCase const& c : cases) {
        SCOPED_TRACE(c.what);
        // A failing case leaves its code in the session and the failed flag on the root state.
        // Both are reset, or the final case, which expects success, would see the failure before
        // it.
        Session()->SetResultCode(0);
        Root()->flags.store(0);
        Bind(c.params, NameAndCount());
        EXPECT_EQ(Session()->GetResultCode(), c.code);
        if (c.code) {
            EXPECT_EQ(UnicodeString(Session()->GetResultMessage()), UnicodeString(c.message));
            EXPECT_TRUE(fCall->flags.load() & kExecFailed);
            // The failure marks the caller's state as well as the call's own.
            EXPECT_TRUE(Root()->flags.load() & kExecFailed);
        } else {
            EXPECT_EQ(fCall->flags.load() & kExecFailed, 0u);
        }
        delete fTagSession;
        fTagSession = nullptr;
    }
}

TEST_F(NamedParamsTest, EveryDeclaredParameterIsExaminedAndTheLastFailureRemains) {
    std::vector<TagParamInfo> declared = {
        {u"first", u"string", true}, {u"flag", u"", false}, {u"last", u"integer", true}};
    // Both required parameters are missing. The failure of "first" does not end the binding:
    // "flag" is still bound, and the message for "last" replaces the earlier one.
    Bind({Keyword(u"-flag")}, declared);
    EXPECT_EQ(Session()->GetResultCode(), -9956);
    EXPECT_EQ(UnicodeString(Session()->GetResultMessage()),
              UnicodeString(u"The tag 'mytag' expected a parameter 'last', but none was provided."));
    // A parameter of no type accepts the empty value of a bare keyword.
    ASSERT_NE(Var(u"flag"), nullptr);
    EXPECT_EQ(Var(u"flag")->type, kNullType);
}

TEST_F(NamedParamsTest, PositionalsAreSharedAndReferencesFollowed) {
    Held target(Variant::_NewUString(u"shared"));
    Bind({Variant::_NewRef(target.v)}, {{u"name", u"string", true}});
    EXPECT_EQ(Session()->GetResultCode(), 0);
    // Compares pointers: the variable is the referenced value itself, neither the reference that
    // was passed nor a copy.
    EXPECT_EQ(Var(u"name"), target.v);
}

TEST_F(CustomTest, PrivilegedRunOfAMissingUserStops) {
    TExecState call(Root());
    SessionInfo* tagSession = new SessionInfo(Session());
    call.session = tagSession;
    // True tells the caller to stop. The error is reported in the parent session, and both the
    // call and its root state are marked failed.
    EXPECT_TRUE(CheckPrivilege(&call, 12345));
    EXPECT_EQ(Session()->GetResultCode(), -9961);
    EXPECT_EQ(UnicodeString(Session()->GetResultMessage()), UnicodeString(u"The user could not be found."));
    EXPECT_TRUE(call.flags.load() & kExecFailed);
    EXPECT_TRUE(Root()->flags.load() & kExecFailed);
    delete tagSession;
}

}  // namespace
