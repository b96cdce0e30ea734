// Member tables, the shared tables of the built-in types and member dispatch. Members are native
// functions standing in for script code.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "support/ValueTest.h"
#include "value/Prototypes.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using icu::UnicodeString;

namespace {

// What the last member run saw.
struct Seen {
    // Number of runs since gSeen was last reset; the other fields hold only what the latest run
    // saw, because each run overwrites them.
    int calls = 0;
    UnicodeString name;
    Variant* self = nullptr;
    Variant* params = nullptr;
    Variant* result = nullptr;
};
// Plain data without locking, so Recording must run on one thread at a time. SetUp clears it
// before each test, and a test that checks for "no further run" assigns a new Seen in between.
Seen gSeen;

// Member body used by most tests. The token is the execution state of the dispatch, from which the
// called name is copied and the self, parameter and result pointers are stored as they are. The
// tests compare these pointers by address and do not read through them, so it does not matter when
// the values behind them end.
int Recording(void* token, int) {
    auto* state = static_cast<OPExecState*>(token);
    ++gSeen.calls;
    gSeen.name = UnicodeString(state->name);
    gSeen.self = state->self;
    gSeen.params = state->params;
    gSeen.result = state->returnValue;
    // The result is optional, and many dispatches here pass null for it. 42 is the number the
    // dispatch test reads back from its own result value.
    if (state->returnValue) state->returnValue->SetInt64(42);
    return 0;
}

// A new tag value running `fn`, count 0.
Variant* NativeMember(var_code_t_::TagFunction fn = &Recording) {
    return orvik::test::NewNativeTag(fn);
}

// Values held by the shared tables (each table and its members), which outlive a test.
int SharedTableValues() {
    // Adds one for each table and one for each non-null member in it, so a string table with two
    // members contributes 3. The fixture subtracts this sum, since members added by a test stay in
    // the shared tables after it ends.
    int count = 0;
    for (unsigned int type : {kNullType, kStringType, kArrayType, kMapType, kPairType, kIntegerType,
                              kCodeType, kDBInputType, kDBOutputType}) {
        Variant* table = GetNativeTypeTable(type);
        ++count;
        // Reads through a const pointer, so counting uses only read access to a table that other
        // values share.
        if (var_hash_map_t_ const* map = static_cast<Variant const*>(table)->GetMap())
            for (auto const& entry : *map) count += entry.second.Get() ? 1 : 0;
    }
    return count;
}

// A thread root state and request for the test; every value made during the test is gone at its
// end, except those the shared tables now hold.
class MembersTest : public ::testing::Test {
protected:
    // Takes the baseline before the root state and the request exist, because TearDown compares
    // after both are gone. With 30 live values of which 12 sit in shared tables, the baseline is
    // 18; a test that adds two members to the string table ends with 32 live and 14 shared, which
    // is again 18.
    void SetUp() override {
        gSeen = Seen();
        fStart = Variant::sVarCount.load() - SharedTableValues();
        fRoot = std::make_unique<TExecState>(nullptr);
        fSession = new SessionInfo(nullptr);
        fSession->SetToRoot();
        fRoot->session = fSession;
    }
    // Undoes SetUp in reverse. The root state drops its pointer to the request before the request
    // is deleted, so it never points at freed memory, and the count is compared only once
    // everything the fixture owns has been destroyed.
    void TearDown() override {
        fRoot->session = nullptr;
        fSession->RemoveFromRoot();
        delete fSession;
        fRoot.reset();
        EXPECT_EQ(Variant::sVarCount.load() - SharedTableValues(), fStart) << "values leaked or freed twice";
    }

    OPExecState* Root() { return fRoot.get(); }
    SessionInfo* Session() { return fSession; }

    // A heap value counted by the test.
    struct Held {
        Variant* v;
        // Takes one count, so a new value with count 0 goes to 1 and the destructor's Release
        // brings it back to 0. For a value that others hold too, this keeps it alive for the scope
        // of the test.
        explicit Held(Variant* value) : v(value) { v->Retain(); }
        ~Held() { v->Release(nullptr); }
        // A copy would release a second time for a single Retain.
        Held(Held const&) = delete;
        Variant* operator->() const { return v; }
    };

    // A custom value of the type with an own member table holding the given members.
    static Variant* Custom(char16_t const* typeName, std::initializer_list<char16_t const*> members) {
        // Every listed name gets its own tag running Recording. An empty list is allowed and gives
        // a type whose own table answers to no name, which the parent and missing-member tests
        // need.
        std::vector<std::pair<char16_t const*, var_code_t_::TagFunction>> tags;
        for (char16_t const* name : members) tags.emplace_back(name, &Recording);
        return orvik::test::NewCustomValue(typeName, tags);
    }

private:
    int fStart = 0;
    std::unique_ptr<TExecState> fRoot;
    // Owned by the fixture and deleted by hand in TearDown, after it has been detached from the
    // root state and removed as root.
    SessionInfo* fSession = nullptr;
};

// Passing a request makes InitNativeTypes publish the prototype map there under KeyProtoTypes. The
// test then checks each key against the table that GetNativeTypeTable gives for the type, and
// repeats the call to see that script additions survive it.
TEST_F(MembersTest, InitNativeTypesPublishesTheNineTablesUnderTheirKeys) {
    Variant::InitNativeTypes(Session());
    FoundVar const published = Session()->FindVarDeep(KeyProtoTypes);
    ASSERT_EQ(published, Prototypes);
    var_hash_map_t_ const* map = static_cast<Variant const*>(Prototypes)->GetMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), 9u);
    struct Row {
        char16_t const* key;
        unsigned int type;
    };
    Row const rows[] = {
        {u"__null__", kNullType}, {u"__string__", kStringType},   {u"__array__", kArrayType},
        {u"__map__", kMapType},   {u"__pair__", kPairType},       {u"__integer__", kIntegerType},
        {u"__tag__", kCodeType},  {u"__dbinput__", kDBInputType}, {u"__dboutput__", kDBOutputType}};
    for (Row const& row : rows) {
        auto it = map->find(UnicodeString(row.key));
        ASSERT_NE(it, map->end());
        // Compared by address: the published entry and the table found by type must be one and the
        // same value, not two tables with equal content.
        EXPECT_EQ(it->second.Get(), GetNativeTypeTable(row.type));
        EXPECT_EQ(it->second->type, kMapType);
    }
    // These types have no shared table. Their members live in a table of the single value, as the
    // tests for decimals and custom types below show.
    EXPECT_EQ(GetNativeTypeTable(kBoolType), nullptr);
    EXPECT_EQ(GetNativeTypeTable(kDecimalType), nullptr);
    EXPECT_EQ(GetNativeTypeTable(kCustomType), nullptr);

    // Calling it again keeps what scripts added and publishes new tables.
    Variant* before = GetNativeTypeTable(kStringType);
    Variant s(UnicodeString(u"x"));
    s.AddTagMember(u"mine", NativeMember());
    Variant::InitNativeTypes(Session());
    EXPECT_NE(GetNativeTypeTable(kStringType), before);
    EXPECT_NE(s.FindTagMemberShallow(u"mine", false), nullptr);
    // Reads the map pointer taken before the second call. The outer map has to stay the same
    // object with its nine entries replaced, not end up with eighteen.
    EXPECT_EQ(map->size(), 9u);
}

// An addition copies the type's table, changes the copy and puts it in place of the old one. A
// table someone already holds therefore stays as it was, while the next lookup from a value of the
// type sees the new member.
TEST_F(MembersTest, AddingToABuiltInTypeReachesEveryValueOfTheType) {
    // A null request is accepted: the tables and Prototypes are ready for use without being
    // published to a session.
    Variant::InitNativeTypes(nullptr);
    Variant first(UnicodeString(u"a"));
    Variant second(UnicodeString(u"b"));
    Held oldTable(second.GetTagMembers());  // kept past this thread's next lookup
    first.AddTagMember(u"shout", NativeMember());

    // The table was replaced as a whole; the one handed out before is unchanged.
    EXPECT_NE(second.GetTagMembers(), oldTable.v);
    var_hash_map_t_ const* oldMap = static_cast<Variant const*>(oldTable.v)->GetMap();
    ASSERT_NE(oldMap, nullptr);
    EXPECT_EQ(oldMap->find(u"shout"), oldMap->end());
    // The value was made before the member was added, and finds it all the same. The three closing
    // flags ask for a search up the parents, for the fallback to the unknown tag, and for an error
    // when nothing is found.
    EXPECT_TRUE(second.RunTagMember(u"shout", Root(), nullptr, nullptr, false, false, true));
    EXPECT_EQ(gSeen.self, &second);
    auto it = static_cast<Variant const*>(Prototypes)->GetMap()->find(KeyStringOps);
    // The published map has to follow the replacement as well, or scripts reading the prototypes
    // would keep seeing the old table.
    EXPECT_EQ(it->second.Get(), second.GetTagMembers());

    // Integers are untouched; a decimal keeps a table of its own.
    Variant number(7LL);
    EXPECT_FALSE(number.RunTagMember(u"shout", Root(), nullptr, nullptr, false, false, false));
    // Both are decimals, yet the member added to the first is not found on the second, because
    // there is no common table to carry it over.
    Variant d1(1.5, 0);
    Variant d2(2.5, 0);
    d1.AddTagMember(u"half", NativeMember());
    EXPECT_TRUE(d1.RunTagMember(u"half", Root(), nullptr, nullptr, false, false, false));
    EXPECT_FALSE(d2.RunTagMember(u"half", Root(), nullptr, nullptr, false, false, false));

    // A reference adds to its target's type.
    Variant arrayValue;
    arrayValue.SetType(kArrayType, Root());
    Variant ref(&arrayValue);
    // The member goes into the table for arrays, not into one for references, so an unrelated
    // array finds it. The lookup as FIRST also shows that case is ignored.
    ref.AddTagMember(u"first", NativeMember());
    Variant otherArray;
    otherArray.SetType(kArrayType, Root());
    EXPECT_NE(otherArray.FindTagMemberShallow(u"FIRST", false), nullptr);
}

TEST_F(MembersTest, DispatchHandsTheMemberItsCallerSelfParametersAndResult) {
    Held point(Custom(u"point", {u"size"}));
    Held params(NewParamArray(Root()));
    Variant result;
    TExecState caller(Root());
    // Cleared so that the dispatch has to fill it in from the parent state. The check after the
    // run shows that the request is stored in the caller's state itself.
    caller.session = nullptr;  // takes its parent's request
    ASSERT_TRUE(point->RunTagMember(u"SIZE", &caller, &result, params.v, false, false, true));
    EXPECT_EQ(caller.session, Session());
    EXPECT_EQ(gSeen.calls, 1);
    EXPECT_EQ(gSeen.name, UnicodeString(u"SIZE"));  // the name asked for, not the stored spelling
    EXPECT_EQ(gSeen.self, point.v);
    EXPECT_EQ(gSeen.params, params.v);
    EXPECT_EQ(gSeen.result, &result);
    EXPECT_EQ(result.GetInt64(), 42);
}

// Covers two chains. A built-in value reaches the null table through a parent that the dispatch
// creates, and a custom value reaches the own table of the parent it was given. In both, the
// member runs with the value it was called on as self, not with the parent.
TEST_F(MembersTest, DeepDispatchClimbsTheParentChain) {
    Variant::InitNativeTypes(nullptr);
    Variant anything;
    anything.AddTagMember(u"type", NativeMember());  // a null value adds to the null table

    // A string finds a member of the null table through the empty parent made on the way.
    Variant s(UnicodeString(u"text"));
    ASSERT_EQ(s.parent, nullptr);
    EXPECT_TRUE(s.RunTagMember(u"type", Root(), nullptr, nullptr, true, false, false));
    EXPECT_NE(s.parent, nullptr);
    EXPECT_EQ(gSeen.self, &s);
    // Uses a fresh temporary, so no parent left by an earlier deep call can influence the result.
    EXPECT_FALSE(
        Variant(UnicodeString(u"t")).RunTagMember(u"type", Root(), nullptr, nullptr, false, false, false));

    // A custom type inherits from its parent's own table; without deep only its own table counts.
    Held child(Custom(u"circle", {}));
    Variant* base = Custom(u"shape", {u"area"});
    // This count belongs to child->parent. The pointer back in base->child takes none, so the two
    // values do not keep each other alive.
    base->Retain();
    child->parent = base;
    base->child = child.v;
    EXPECT_TRUE(child->RunTagMember(u"Area", Root(), nullptr, nullptr, true, false, false));
    EXPECT_EQ(gSeen.self, child.v);
    EXPECT_FALSE(child->RunTagMember(u"area", Root(), nullptr, nullptr, false, false, false));
    EXPECT_EQ(child->FindTagMemberDeep(u"AREA", false), base->FindTagMemberShallow(u"area", false));
    EXPECT_EQ(child->FindTagMemberShallow(u"area", false), nullptr);
}

// A miss with reporting on must leave three marks: code -9948, a message with the type and the
// name as it was asked for, and kExecFailed in the state. Through a reference the message names
// the target's type, so point->Area and not the reference.
TEST_F(MembersTest, MissingMemberReportsItsTypeAndName) {
    struct Case {
        char const* what;
        bool reference;
        bool custom;
        char16_t const* member;
        char16_t const* message;
    };
    Variant::InitNativeTypes(nullptr);
    Case const cases[] = {
        {"custom", false, true, u"area", u"No tag, type or constant was defined under the name point->area."},
        {"through a reference", true, true, u"Area",
         u"No tag, type or constant was defined under the name point->Area."},
        {"built-in", false, false, u"nope",
         u"No tag, type or constant was defined under the name integer->nope."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Held target(c.custom ? Custom(u"point", {}) : Variant::_NewInt(3));
        Variant ref(target.v);
        Variant* called = c.reference ? &ref : target.v;
        // The code and the flags outlast a row, so both are cleared here; otherwise a row could
        // pass on what the row before it left behind.
        Session()->SetResultCode(0);
        Root()->flags.store(0);
        EXPECT_FALSE(called->RunTagMember(c.member, Root(), nullptr, nullptr, true, false, true));
        EXPECT_EQ(Session()->GetResultCode(), -9948);
        EXPECT_EQ(UnicodeString(Session()->GetResultMessage()), UnicodeString(c.message));
        EXPECT_TRUE(Root()->flags.load() & kExecFailed);
    }
    // Without reporting nothing is said.
    Session()->SetResultCode(0);
    Root()->flags.store(0);
    Held point(Custom(u"point", {}));
    EXPECT_FALSE(point->RunTagMember(u"area", Root(), nullptr, nullptr, true, false, false));
    EXPECT_EQ(Session()->GetResultCode(), 0);
    EXPECT_EQ(Root()->flags.load() & kExecFailed, 0u);
}

// With the fallback flag set, a missing name runs the type's _unknowntag member and still passes
// on the name that was called, so the member can tell what was wanted. Without the flag the same
// call is an ordinary miss.
TEST_F(MembersTest, UnknownTagReceivesEveryMissingMemberUnderTheCalledName) {
    Held point(Custom(u"point", {u"_UnknownTag"}));
    EXPECT_TRUE(point->RunTagMember(u"area", Root(), nullptr, nullptr, true, true, true));
    EXPECT_EQ(gSeen.name, UnicodeString(u"area"));
    EXPECT_EQ(point->FindTagMemberShallow(u"area", true), point->FindTagMemberShallow(u"_unknowntag", false));
    gSeen = Seen();
    EXPECT_FALSE(point->RunTagMember(u"area", Root(), nullptr, nullptr, true, false, false));
    EXPECT_EQ(gSeen.calls, 0);
}

TEST_F(MembersTest, ATableThatIsNoMapRunsNothingAndAnswersTrue) {
    Held point(Variant::_New());
    point->SetType(kCustomType, nullptr);
    point->SetTypeName(u"point");
    Variant* table = point->GetTagMembers();  // made on demand: an empty value, no map
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->type, kNullType);
    // True here means only that there was nothing to report. Callers cannot take it as proof that
    // a member ran, as the unchanged call count shows.
    EXPECT_TRUE(point->RunTagMember(u"area", Root(), nullptr, nullptr, true, false, true));
    EXPECT_EQ(gSeen.calls, 0);
    EXPECT_EQ(Session()->GetResultCode(), 0);
    // Held by the test because the add below takes no count on it; an unheld value would remain
    // allocated and upset the count in TearDown.
    Held member(NativeMember());
    point->AddTagMember(u"area", member.v);  // takes nothing
    EXPECT_EQ(point->FindTagMemberShallow(u"area", false), nullptr);
}

// Two values share one frozen table. The first add on one of them must copy the table for that
// value alone, leaving the other value and the shared table with the single member area.
TEST_F(MembersTest, AMemberAddedToOneValueOfAFrozenSharedTableGoesIntoACopyOfItsOwn) {
    Held first(Custom(u"point", {u"area"}));
    Variant* shared = first->tagMembers;
    shared->flags.fetch_or(kVarFrozenType | kVarFrozenValue);
    Held second(Variant::_New());
    second->SetType(kCustomType, nullptr);
    second->SetTypeName(u"point");
    // One count for second->tagMembers. It also keeps the table alive after first has moved to its
    // own copy, so that shared can still be read below.
    shared->Retain();
    second->tagMembers = shared;

    Held member(NativeMember());
    first->AddTagMember(u"perimeter", member.v);
    EXPECT_NE(first->tagMembers, shared);
    EXPECT_EQ(first->FindTagMemberShallow(u"perimeter", false), member.v);
    EXPECT_NE(first->FindTagMemberShallow(u"area", false), nullptr);  // the type's members are kept
    EXPECT_EQ(second->tagMembers, shared);
    EXPECT_EQ(second->FindTagMemberShallow(u"perimeter", false), nullptr);
    EXPECT_EQ(static_cast<Variant const*>(shared)->GetMap()->size(), 1u);

    // The copy does not carry the freeze over, so a further add changes it in place and the
    // pointer stays the same.
    Variant* own = first->tagMembers;  // a table of its own is changed in place from then on
    first->AddTagMember(u"centre", NativeMember());
    EXPECT_EQ(first->tagMembers, own);
    EXPECT_NE(first->FindTagMemberShallow(u"centre", false), nullptr);
}

// A boolean receives a new map of its own, while a string is given the type's shared table. For an
// integer, GetTagMembers alone is enough to reach the shared table.
TEST_F(MembersTest, BooleansAndDecimalsGetTablesOfTheirOwn) {
    Variant b(true);
    b.InitNativeTypeMembers();
    ASSERT_NE(b.tagMembers, nullptr);
    EXPECT_EQ(b.tagMembers->type, kMapType);
    Variant s(UnicodeString(u"x"));
    s.InitNativeTypeMembers();
    EXPECT_EQ(s.tagMembers, GetNativeTypeTable(kStringType));
    Variant n(5LL);
    EXPECT_EQ(n.GetTagMembers(), GetNativeTypeTable(kIntegerType));
}

// Adding through a reference stores the member on the value referred to and leaves the reference
// without a member table. The shallow search stops at that value, and the deep one goes on to its
// parent, where colour is found.
TEST_F(MembersTest, DataMembersLiveOnTheFinalTargetAndAreFoundUpTheParents) {
    Held base(Variant::_New());
    base->AddDataMember(u"colour", Variant::_NewUString(u"red"));
    Held value(Variant::_NewInt(1));
    // As with custom types, the count is for value->parent, and the pointer back from base is not
    // counted.
    base->Retain();
    value->parent = base.v;
    base->child = value.v;
    Variant ref(value.v);
    ref.AddDataMember(u"Size", Variant::_NewInt(3));

    EXPECT_EQ(ref.dataMembers, nullptr);
    ASSERT_NE(value->FindDataMemberShallow(u"size"), nullptr);
    EXPECT_EQ(value->FindDataMemberShallow(u"size")->GetInt64(), 3);
    EXPECT_EQ(ref.FindDataMemberShallow(u"SIZE"), value->FindDataMemberShallow(u"size"));
    EXPECT_EQ(value->FindDataMemberShallow(u"colour"), nullptr);
    ASSERT_NE(ref.FindDataMemberDeep(u"COLOUR"), nullptr);
    EXPECT_EQ(UnicodeString(ref.FindDataMemberDeep(u"colour")->GetString(nullptr)), UnicodeString(u"red"));
    EXPECT_EQ(ref.FindDataMemberDeep(u"weight"), nullptr);
}

// Atomic because four threads run the member at once. The readers use this function instead of
// Recording, whose unguarded gSeen they would otherwise write together.
std::atomic<int> gConcurrentCalls{0};
int CountingConcurrently(void*, int) {
    ++gConcurrentCalls;
    return 0;
}

// Readers dispatch on their own strings while another thread keeps adding members to the string
// table: every reader always meets a whole table.
TEST_F(MembersTest, AdditionsWhileOtherThreadsDispatch) {
    Variant::InitNativeTypes(nullptr);
    Variant seed(UnicodeString(u"s"));
    seed.AddTagMember(u"always", NativeMember(&CountingConcurrently));
    gConcurrentCalls = 0;
    std::atomic<bool> failed{false};
    std::atomic<int> calls{0};
    constexpr int kAdditions = 200;
    // Each reader has its own state and its own string, so the string table is the only thing the
    // threads share. No request is needed, since reporting is off.
    auto reader = [&] {
        TExecState root(nullptr);
        Variant s(UnicodeString(u"mine"));
        for (int i = 0; i < 2000; ++i) {
            if (!s.RunTagMember(u"always", &root, nullptr, nullptr, false, false, false)) failed = true;
            ++calls;
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
    // Every pass replaces the whole string table while the readers are looking names up in it.
    for (int i = 0; i < kAdditions; ++i)
        seed.AddTagMember(UnicodeString(u"x") + UnicodeString(std::to_string(i).c_str()), NativeMember());
    for (std::thread& t : readers) t.join();
    EXPECT_FALSE(failed.load());
    // Four readers with 2000 dispatches each make 8000. The first count is of attempts and the
    // second of members really run, so a dispatch that answered true without running anything
    // would show up as a difference.
    EXPECT_EQ(calls.load(), 8000);
    EXPECT_EQ(gConcurrentCalls.load(), 8000);
    // Looks for all 200 names from a new string, so an addition lost in one of the table
    // replacements would be noticed.
    Variant later(UnicodeString(u"later"));
    for (int i = 0; i < kAdditions; ++i)
        EXPECT_NE(
            later.FindTagMemberShallow(UnicodeString(u"X") + UnicodeString(std::to_string(i).c_str()), false),
            nullptr);
}

}  // namespace
