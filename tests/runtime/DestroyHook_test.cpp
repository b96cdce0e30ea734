// The "ondestroy" member of custom values runs at every reinitialisation, in a state with a request
// context.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;

namespace {

// Checks when the ondestroy member of a custom value runs, how often, and under which state and
// request. Each test hangs a native tag on a value, then converts, reinitialises, releases or
// deletes the value and looks at what the tag left behind. Record notes the state it is handed and
// the thread's current one, and shares an event list with the plain destructor callback so that
// their order can be compared; Keep retains the value instead. Both lists are emptied before a
// test, and afterwards the number of live Variants must be back where it started.
struct Call {
    std::string name;
    SessionInfo* session;
    OPExecState* threadState;
};
std::vector<Call> gCalls;
std::vector<std::string> gEvents;

// The session is copied while the call is running, because a state may hold one only for that
// time. The thread's state can be gone once the call returns, so tests may compare that pointer
// but not follow it.
int Record(void* token, int) {
    OPExecState* state = static_cast<OPExecState*>(token);
    std::string name;
    if (state->name) icu::UnicodeString(state->name).toUTF8String(name);
    gCalls.push_back({name, state->session, GetThreadState()});
    gEvents.push_back("member");
    return 0;
}

// Takes the value it runs on up again, as a hook storing `self` somewhere would.
Variant* gKept = nullptr;
// Raises the count from inside the hook, while the value is already being given up. Whoever uses
// this must later release gKept once, or the value count at teardown is off by one.
int Keep(void* token, int) {
    gKept = static_cast<OPExecState*>(token)->self;
    gKept->Retain();
    return 0;
}

void Callback(Variant*) {
    gEvents.push_back("callback");
}

// Gives the value a native member tag of its own under `name`.
void AddMember(Variant* v, UChar const* name) {
    if (!v->tagMembers) {
        v->tagMembers = NewVariant(nullptr);
        v->tagMembers->Retain();
        v->tagMembers->SetType(kMapType, nullptr);
    }
    // The name is stored as spelled. One test passes "OnDestroy" and still expects the call, so
    // the hook has to be found whatever its case.
    Variant* member = NewVariant(nullptr);
    member->SetType(kCodeType, nullptr);
    member->GetCode()->SetCode(&Record);
    (*v->tagMembers->GetMap())[icu::UnicodeString(name)].Set(member, nullptr);
}

// The value comes back with no holder. A test ends it with _Delete, or retains it first so that a
// release brings the count from 1 to 0.
Variant* NewCustom(UChar const* typeName) {
    Variant* v = Variant::_New();
    v->SetType(kCustomType, nullptr);
    v->SetTypeName(typeName);
    return v;
}

class DestroyHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        gCalls.clear();
        gEvents.clear();
        fStart = Variant::sVarCount.load();
    }
    // The locals of the test body are destroyed before this runs, a TExecState and its value pool
    // among them, so values recycled into that pool are expected to be gone too.
    void TearDown() override { EXPECT_EQ(Variant::sVarCount.load(), fStart); }
    int fStart = 0;
};

TEST_F(DestroyHookTest, RunsOnceWhenConvertedAndNeverForWhatItBecame) {
    TExecState root(nullptr);
    SessionInfo session(nullptr);
    root.session = &session;
    Variant* v = NewCustom(u"thing");
    AddMember(v, u"OnDestroy");
    v->customDestructor = &Callback;
    // The conversion ends the custom value, so both hooks run here; by the time of the _Delete
    // below, the value is a plain integer with no hook left.
    v->SetInt64(5);
    EXPECT_EQ(gEvents, (std::vector<std::string>{"member", "callback"})) << "the member runs first";
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].session, &session);
    Variant::_Delete(v);
    EXPECT_EQ(gCalls.size(), 1u) << "destroying the integer runs nothing";
}

TEST_F(DestroyHookTest, RunsWhenRecycledAndWhenDestroyed) {
    TExecState root(nullptr);
    SessionInfo session(nullptr);
    root.session = &session;
    Variant* pooled = NewCustom(u"thing");
    AddMember(pooled, u"ondestroy");
    // Retain and Release take the count from 0 to 1 and back, which sends the value down the
    // recycling path; the second value goes straight to _Delete. gCalls is not emptied in between,
    // hence 1 and then 2.
    pooled->Retain();
    pooled->Release(&root);
    EXPECT_EQ(gCalls.size(), 1u);
    Variant* destroyed = NewCustom(u"thing");
    AddMember(destroyed, u"ondestroy");
    Variant::_Delete(destroyed);
    EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(DestroyHookTest, OnlyTheValuesOwnTableIsSearched) {
    TExecState root(nullptr);
    SessionInfo session(nullptr);
    root.session = &session;
    Variant* v = NewCustom(u"child");
    Variant* parent = v->GetParent();
    parent->SetType(kCustomType, nullptr);
    parent->SetTypeName(u"base");
    AddMember(parent, u"ondestroy");
    // Gives the child a table of its own without an ondestroy in it, so the search has somewhere
    // to look and must stop there instead of going on to the parent.
    AddMember(v, u"other");
    parent->Retain();  // outlives the child's reinitialisation
    v->Init();
    EXPECT_TRUE(gCalls.empty()) << "the parent's ondestroy is not this value's";
    parent->Release(&root);
    EXPECT_EQ(gCalls.size(), 1u) << "the parent runs its own when it goes";
    Variant::_Delete(v);
}

TEST_F(DestroyHookTest, AStateWithoutSessionBorrowsTheDeepestFirstChildForTheCall) {
    TExecState root(nullptr);
    SessionInfo threadRoot(nullptr);
    threadRoot.SetToRoot();
    // The chain is threadRoot, inner, innermost. The state has no session, so the hook must see
    // the end of that chain, not the root or the middle one.
    SessionInfo* inner = new SessionInfo(&threadRoot);
    SessionInfo* innermost = new SessionInfo(inner);
    Variant* v = NewCustom(u"thing");
    AddMember(v, u"ondestroy");
    Variant::_Delete(v);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].session, innermost);
    EXPECT_EQ(root.session, nullptr) << "lent for the call only";
    delete inner;  // deletes its child too
    threadRoot.RemoveFromRoot();
}

TEST_F(DestroyHookTest, WithoutAnyStateATemporaryRootIsMadeForTheCall) {
    ASSERT_EQ(GetThreadState(), nullptr);
    SessionInfo threadRoot(nullptr);
    threadRoot.SetToRoot();
    Variant* v = NewCustom(u"thing");
    AddMember(v, u"ondestroy");
    Variant::_Delete(v);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_NE(gCalls[0].threadState, nullptr);
    // With no child sessions below it, the root session itself is the one lent.
    EXPECT_EQ(gCalls[0].session, &threadRoot);
    EXPECT_EQ(GetThreadState(), nullptr) << "the temporary root is gone again";
    threadRoot.RemoveFromRoot();
}

TEST_F(DestroyHookTest, AValueItsHookTakesUpAgainIsNeitherPooledNorDeleted) {
    SessionInfo session(nullptr);
    for (bool withPools : {true, false}) {
        SCOPED_TRACE(withPools ? "pooled" : "deleted");
        // Built afresh in each round and destroyed at its end, so the second round runs with no
        // state on the thread and therefore no pool.
        std::optional<TExecState> root;
        if (withPools) {
            root.emplace(nullptr);
            root->session = &session;
        }
        Variant* v = NewCustom(u"thing");
        AddMember(v, u"ondestroy");
        (*v->tagMembers->GetMap())[icu::UnicodeString(u"ondestroy")]->GetCode()->SetCode(&Keep);
        v->Retain();
        // The count falls to 0, the hook raises it to 1, and the release must then leave the value
        // alone: emptied, but neither in the pool nor freed.
        v->Release(nullptr);
        ASSERT_EQ(gKept, v);
        EXPECT_EQ(v->GetRefCount(), 1);
        EXPECT_EQ(v->type, kNullType) << "its content went";
        if (withPools) {
            std::vector<Variant*> const& pool = *root->valuePool;
            EXPECT_EQ(std::find(pool.begin(), pool.end(), v), pool.end());
        }
        gKept = nullptr;
        // The value is null by now and its hook went with its content, so this release really ends
        // it instead of calling Keep again.
        v->Release(nullptr);  // the new holder lets go
    }
}

}  // namespace
