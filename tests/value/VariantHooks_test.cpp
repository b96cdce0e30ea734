// Custom types take part in conversions, renderings, comparisons and operators through hook members;
// here the hooks are native functions standing in for script code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/OPExecState.h"
#include "support/ValueText.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using namespace orvik::test;

namespace {

// What the hooks saw, one entry per call: "name(parameter rendering)".
std::vector<std::string> gCalls;
// What the next hook answers, as value text read by the running test's maker.
Variant* gAnswer = nullptr;

// Renders the first parameter and keeps the ways of having none apart: no parameter value at all,
// an empty or absent list, and a list whose first entry holds nothing. The last, shown as <empty>,
// is what the unary operators are expected to pass.
std::string ParameterText(OPExecState* state) {
    if (state->params == nullptr) return "<no params>";
    var_list_t_ const* list = state->params->GetArray();
    if (list == nullptr || list->empty()) return "";
    Variant const* first = (*list)[0].Get();
    return first == nullptr ? "<empty>" : Describe(*first);
}

// One function serves as every hook in this file and tells them apart by the name in the state. It
// records the call first and then answers, so a call is noted even when there is no answer to
// give.
int Recording(void* token, int) {
    OPExecState* state = static_cast<OPExecState*>(token);
    gCalls.push_back(Utf8(state->name) + "(" + ParameterText(state) + ")");
    // The answer is copied into the return value, so one answer can serve many calls. Without an
    // answer the return value stays as the caller prepared it.
    if (state->returnValue != nullptr && gAnswer != nullptr) state->returnValue->OpAssign(state, *gAnswer);
    return 0;
}

// The record and the answer are globals because hooks are plain functions, so they outlive a
// fixture and have to be reset around each test.
class HooksTest : public ValueTextTest {
protected:
    void SetUp() override {
        ValueTextTest::SetUp();
        gCalls.clear();
        gAnswer = nullptr;
    }
    void TearDown() override {
        // The answer belongs to the running test's maker, so the pointer is dropped before the
        // base class tears down.
        gAnswer = nullptr;
        ValueTextTest::TearDown();
    }
    // A value of the custom type "point" with the given hook members.
    Variant* Point(std::initializer_list<char16_t const*> hooks) {
        // The hooks go into the member table that custom'point' brings along. A custom value made
        // by SetType alone has none, and the loop below would follow a null pointer.
        Variant* v = V("custom'point'");
        for (char16_t const* name : hooks) {
            Variant* member = Maker().Fresh();
            // SetCode needs the payload that this type change creates.
            member->SetType(kCodeType, nullptr);
            member->GetCode()->SetCode(&Recording);
            (*v->tagMembers->GetMap())[icu::UnicodeString(name)].Set(member, nullptr);
        }
        return v;
    }
    // The answer stays in force for all later hook calls until it is replaced.
    void Answer(char const* text) { gAnswer = V(text); }
};

TEST_F(HooksTest, ConversionsAskTheConvertHookForTheWantedType) {
    // The hook is stored under a name with capitals, and the calls below are recorded as
    // onconvert, so the lookup ignores case.
    Variant* p = Point({u"OnConvert"});
    // The answer is text on purpose: each getter must go on to convert what the hook returned,
    // here to 1, true and 1.0.
    Answer("'1'");
    EXPECT_EQ(p->GetInt64(), 1);
    EXPECT_TRUE(p->GetBool());
    EXPECT_EQ(p->GetDouble(), 1.0);
    EXPECT_EQ(Utf8(p->GetString(Root())), "1");
    EXPECT_EQ(Utf8(*p->GetStringT(Root())), "1");
    // Each getter makes one call and names the type it wants. Both string getters ask for string,
    // and the second does not reuse the first one's answer.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"onconvert(TEXT:integer)", "onconvert(TEXT:boolean)",
                                                "onconvert(TEXT:decimal)", "onconvert(TEXT:string)",
                                                "onconvert(TEXT:string)"}));
    // The hook runs again at every rendering.
    Answer("'2'");
    EXPECT_EQ(Utf8(p->GetString(Root())), "2");
}

TEST_F(HooksTest, WithoutAConvertHookTheOrdinaryRulesApply) {
    Variant* p = Point({});
    EXPECT_TRUE(p->GetBool());
    EXPECT_EQ(p->GetInt64(), 0);
    EXPECT_EQ(Utf8(p->GetString(Root())), "point");
    Variant* child = Point({});
    // Without a hook the value reads through to its parent, so the 9 set there replaces the 0 seen
    // above.
    child->GetParent()->SetInt64(9);
    EXPECT_EQ(child->GetInt64(), 9);
}

TEST_F(HooksTest, ACustomValueWithoutAnyMemberTableHasNoHooks) {
    // A type without member tags leaves its values with no member map: no hook may count as run.
    Variant* bare = Maker().Fresh();
    bare->SetType(kCustomType, nullptr);
    bare->SetTypeName(u"bare");
    // The test means something only while the table is absent, so this is made certain first.
    ASSERT_EQ(bare->tagMembers, nullptr);
    EXPECT_TRUE(bare->GetBool());
    EXPECT_EQ(bare->GetInt64(), 0);
    EXPECT_EQ(Utf8(bare->GetString(Root())), "bare");
    Variant* five = V("5");
    // Comparison has to cope with the absent table too, and falls back to unequal.
    EXPECT_FALSE(bare->OpEquals(Root(), *five));
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(HooksTest, ComparisonAsksTheCompareHook) {
    Variant* p = Point({u"oncompare"});
    Variant* target = V("5");
    // The operand is wrapped in a reference so that the record can show what the hook receives.
    Variant* reference = Maker().Fresh();
    reference->SetReference(target);
    struct {
        // The sign of the answer decides: zero is equal, -3 less and 2 greater. The text 'x' reads
        // as the number 0 and so counts as equal.
        char const* answer;
        bool equal, less, greater;
    } const cases[] = {{"0", true, false, false},
                       {"-3", false, true, false},
                       {"2", false, false, true},
                       {"'x'", true, false, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        Answer(c.answer);
        gCalls.clear();
        EXPECT_EQ(p->OpEquals(Root(), *reference), c.equal);
        EXPECT_EQ(p->OpLT(Root(), *reference), c.less);
        EXPECT_EQ(p->OpGT(Root(), *reference), c.greater);
        // The hook is given the final target of a reference.
        EXPECT_EQ(gCalls, std::vector<std::string>(3, "oncompare(long:5)"));
    }
}

TEST_F(HooksTest, WithoutACompareHookTheParentTypeCompares) {
    Variant* p = Point({});
    // The parent now holds 5 and compares in place of the value: equal to 5, below 6 and above 4.
    p->GetParent()->SetInt64(5);
    EXPECT_TRUE(p->OpEquals(Root(), *V("5")));
    EXPECT_TRUE(p->OpLT(Root(), *V("6")));
    EXPECT_TRUE(p->OpGT(Root(), *V("4")));
    Variant* bare = Point({});
    EXPECT_FALSE(bare->OpEquals(Root(), *V("custom'point'")));
    // A value read as 0 would be less than 1 and greater than -1. Both must be false, which shows
    // that no such reading takes place.
    EXPECT_FALSE(bare->OpLT(Root(), *V("1")));
    EXPECT_FALSE(bare->OpGT(Root(), *V("-1")));
}

TEST_F(HooksTest, OperatorsAskTheOperatorHooks) {
    Variant* p = Point({u"+", u"-", u"*", u"/", u"%"});
    Answer("42");
    // The right operand carries the keyword mark. It has to reach the hook, and it reappears on
    // the result of +, - and *, but not on that of / and %.
    Variant* b = V("kw'-b'");
    struct {
        void (*op)(OPExecState*, Variant*, Variant const&, Variant const&);
        char const* expected;
    } const cases[] = {
        {&Variant::OpPlus, "long:42[kw]"}, {&Variant::OpSub, "long:42[kw]"}, {&Variant::OpMul, "long:42[kw]"},
        {&Variant::OpDiv, "long:42"},      {&Variant::OpMod, "long:42"},
    };
    for (auto const& c : cases) {
        Variant* result = Maker().Fresh();
        c.op(Root(), result, *p, *b);
        EXPECT_EQ(Describe(*result), c.expected);
    }
    EXPECT_EQ(gCalls, (std::vector<std::string>{"+(TEXT:-b[kw])", "-(TEXT:-b[kw])", "*(TEXT:-b[kw])",
                                                "/(TEXT:-b[kw])", "%(TEXT:-b[kw])"}));
    // A custom left side is not refused for a zero divisor: its member decides.
    gCalls.clear();
    Variant* result = Maker().Fresh();
    Variant::OpDiv(Root(), result, *p, *V("0"));
    EXPECT_EQ(Describe(*result), "long:42");
    EXPECT_FALSE(Failed());
    // Unary forms leave the one parameter empty.
    Variant::OpNeg(Root(), Maker().Fresh(), *p);
    Variant::OpPos(Root(), Maker().Fresh(), *p);
    // Negation shares its hook name with subtraction, and unary plus with addition, so the empty
    // parameter is how a hook can tell the two forms apart.
    EXPECT_EQ(gCalls, (std::vector<std::string>{"/(long:0)", "-(<empty>)", "+(<empty>)"}));
}

TEST_F(HooksTest, CompoundOperatorsAskTheirOwnHooksAndKeepTheTarget) {
    Variant* p = Point({u"+=", u"-=", u"*=", u"/=", u"%="});
    Answer("42");
    p->OpPlusEq(Root(), *V("1"));
    p->OpSubEq(Root(), *V("2"));
    p->OpMulEq(Root(), *V("3"));
    // A zero on the right is passed to the hook like any other operand, for the remainder below as
    // well.
    p->OpDivEq(Root(), *V("0"));
    p->OpModEq(Root(), *V("0"));
    EXPECT_EQ(gCalls, (std::vector<std::string>{"+=(long:1)", "-=(long:2)", "*=(long:3)", "/=(long:0)",
                                                "%=(long:0)"}));
    // The answer 42 is not stored in the target, which keeps its custom type; changing the value
    // is left to the hook.
    EXPECT_EQ(p->type, kCustomType);
    EXPECT_FALSE(Failed());
}

TEST_F(HooksTest, WithoutOperatorHooksTheOrdinaryRulesApply) {
    Variant* p = Point({});
    Variant* result = Maker().Fresh();
    Variant::OpPlus(Root(), result, *p, *V("1"));
    // Without a + hook the custom value counts as 0, so the sum is 0 + 1.
    EXPECT_EQ(Describe(*result), "long:1");
    Variant* quotient = Maker().Fresh();
    Variant::OpDiv(Root(), quotient, *p, *V("0"));
    // With no hook to decide, the zero divisor is refused and the state marked as failed.
    EXPECT_TRUE(Failed());
}

TEST_F(HooksTest, ContainmentAsksTheContainsHook) {
    Variant* p = Point({u">>"});
    // The answer is read as a boolean, so nonempty text means contained and 0 means not.
    Answer("'yes'");
    EXPECT_TRUE(p->OpContains(Root(), *V("7")));
    Answer("0");
    // The hook's answer overrides the text search: the value renders as point and would contain
    // this operand, yet the result is false.
    EXPECT_FALSE(p->OpContains(Root(), *V("'point'")));
    EXPECT_EQ(gCalls, (std::vector<std::string>{">>(long:7)", ">>(TEXT:point)"}));
    // Without the hook the search runs over the rendering, and oin lies within point.
    EXPECT_TRUE(Point({})->OpContains(Root(), *V("'oin'")));
}

TEST_F(HooksTest, HooksAreFoundUpTheParentChain) {
    Variant* p = Point({});
    Variant* parent = Point({u"onconvert"});
    // The chain is linked by hand. The link upward takes a count of its own through Retain, while
    // the link back down is a plain pointer that adds none.
    p->parent = parent;
    parent->Retain();
    parent->child = p;
    Answer("3");
    // The call goes to the child, which has no hook of its own, so the one call recorded below was
    // found on the parent.
    EXPECT_EQ(p->GetInt64(), 3);
    EXPECT_EQ(gCalls, std::vector<std::string>{"onconvert(TEXT:integer)"});
}

}  // namespace

// Operands often live on the caller's stack, counted by nobody: a hook's parameter list counts them
// for the call and must hand them back without recycling them into the thread's pool.
TEST_F(HooksTest, AnOperandNobodyCountsIsNotRecycledByItsHook) {
    struct Case {
        char16_t const* hook;
        // Lambdas without captures convert to plain function pointers, which lets operators of
        // different signatures share one table.
        void (*call)(OPExecState*, Variant&, Variant&);
    };
    Case const cases[] = {
        {u"+",
         [](OPExecState* s, Variant& p, Variant& o) {
             Variant r;
             Variant::OpPlus(s, &r, p, o);
         }},
        {u"+=", [](OPExecState* s, Variant& p, Variant& o) { p.OpPlusEq(s, o); }},
        {u">>", [](OPExecState* s, Variant& p, Variant& o) { p.OpContains(s, o); }},
        {u"oncompare", [](OPExecState* s, Variant& p, Variant& o) { p.OpEquals(s, o); }},
        {u"onassign", [](OPExecState* s, Variant& p, Variant& o) { p.OpAssign(s, o); }},
    };
    for (Case const& c : cases) {
        Variant* p = Point({c.hook});
        // The operand is an automatic variable whose count starts at 0. A parameter list that
        // counts it up and down again brings it back to 0, which for a pooled value would mean
        // that it is free.
        Variant operand(5LL);
        c.call(Root(), *p, operand);
        EXPECT_EQ(operand.GetRefCount(), 0) << Utf8(c.hook);
        std::vector<Variant*> const& pool = *Root()->valuePool;
        // If the operand were put into the pool, the pool would keep the address of a variable
        // that ends with this round and could hand it out later as a fresh value.
        EXPECT_EQ(std::find(pool.begin(), pool.end(), &operand), pool.end()) << Utf8(c.hook);
    }
    // One call for each of the five hooks proves that the checks above were reached through a hook
    // and did not pass because none ran.
    EXPECT_EQ(gCalls.size(), 5u);
}
