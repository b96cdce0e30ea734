// A module type's member table: every value of the type gets the one frozen table, made once even when
// values are made on several threads at once, and a member tag given to one value lands in a copy of
// its own.
#include "capi/SharedMemberTable.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "capi/orvik.h"
#include "capi/support/ModuleSite.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// Serves as a member tag that the tests look up by name and do not call, so the 42 is never
// checked.
int Answer(void* token, int) {
    return orvik_returnTagValueInteger(token, 42);
}

// Two names share one function, so a lookup has to tell the members apart by name.
constexpr SharedMemberTable::Member kNarrow[] = {{"answer", &Answer}, {"again", &Answer}};
constexpr SharedMemberTable::MemberW kWide[] = {{u"r\u00e9ponse", &Answer}};

// Makes a value of the named type and attaches the shared table to it. It answers null only when
// the allocation fails; what AddTo did has to be checked through tagMembers.
Variant* Made(void* token, SharedMemberTable& members, char const* type) {
    Variant* value = nullptr;
    if (orvik_typeAllocCustom(token, &value, type) != 0) return nullptr;
    members.AddTo(token, value);
    return value;
}

// Needs both a result of 0 and a tag that is not null, so a lookup that succeeds without finding
// anything counts as no tag.
bool HasTag(void* token, Variant* value, char const* name) {
    Variant* tag = nullptr;
    return orvik_typeGetMember(token, value, name, &tag) == 0 && tag;
}

TEST(SharedMemberTable, ValuesShareOneFrozenTableAndAnAddedTagGoesIntoACopy) {
    // Being static, the table object outlives the values made from it, and constinit makes the
    // build fail if it would need initialization at run time.
    static constinit SharedMemberTable narrow("SharedNarrow", kNarrow);
    static constinit SharedMemberTable wide("SharedWide", kWide);
    ModuleRequest request;
    void* token = &request.State();
    ASSERT_TRUE(narrow.Ready(token));
    Variant* a = Made(token, narrow, "SharedNarrow");
    Variant* b = Made(token, narrow, "SharedNarrow");
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->tagMembers, nullptr);
    EXPECT_EQ(a->tagMembers, b->tagMembers);
    EXPECT_TRUE(a->tagMembers->flags.load() & kVarFrozenType);
    EXPECT_TRUE(HasTag(token, a, "answer") && HasTag(token, b, "again"));

    Variant* w = Made(token, wide, "SharedWide");
    ASSERT_TRUE(w);
    Variant* tag = nullptr;
    EXPECT_EQ(orvik_typeGetMemberW(token, w, reinterpret_cast<unsigned short const*>(u"r\u00e9ponse"), &tag),
              0);
    EXPECT_NE(tag, nullptr) << "a UTF-16 name";
    EXPECT_FALSE(HasTag(token, w, "answer")) << "each type its own table";

    // Adding a member to one value must split it off: a gets another table with both the old tags
    // and the new one, while b and a value made afterwards still lack "own".
    Variant* own = nullptr;
    ASSERT_EQ(orvik_typeAllocTag(token, &own, &Answer), 0);
    ASSERT_EQ(orvik_typeAddMember(token, a, "own", own), 0);
    EXPECT_NE(a->tagMembers, b->tagMembers);
    EXPECT_TRUE(HasTag(token, a, "own") && HasTag(token, a, "answer"));
    EXPECT_FALSE(HasTag(token, b, "own")) << "the shared table is untouched";
    EXPECT_FALSE(HasTag(token, Made(token, narrow, "SharedNarrow"), "own"));
}

int gCreated = 0;
int gDestroyed = 0;
int Created(void*, int) {
    ++gCreated;
    return 0;
}
int Destroyed(void*, int) {
    ++gDestroyed;
    return 0;
}
// The hook names differ in case here, and the test later adds "ondestroy", so hooks have to be
// recognized without regard to case.
constexpr SharedMemberTable::Member kHooked[] = {
    {"answer", &Answer}, {"OnCreate", &Created}, {"onDestroy", &Destroyed}};

TEST(SharedMemberTable, ATableWithLifeHooksRunsThemAndOneWithoutIsMarkedSo) {
    static constinit SharedMemberTable hooked("SharedHooked", kHooked);
    static constinit SharedMemberTable plain("SharedPlain", kNarrow);
    ModuleRequest request;
    void* token = &request.State();
    Variant* h = Made(token, hooked, "SharedHooked");
    Variant* p = Made(token, plain, "SharedPlain");
    ASSERT_TRUE(h && p && h->tagMembers && p->tagMembers);
    EXPECT_FALSE(h->tagMembers->flags.load() & kVarNoLifeHooks);
    EXPECT_TRUE(p->tagMembers->flags.load() & kVarNoLifeHooks);

    // Cleared after both values are made, so only the calls below count: CustomInit runs the
    // create hook once and Init the destroy hook once.
    gCreated = gDestroyed = 0;
    h->CustomInit(&request.State());
    h->Init();
    EXPECT_EQ(gCreated, 1);
    EXPECT_EQ(gDestroyed, 1);

    // A value of the marked type given a destroy hook of its own gets a table of its own, and runs it.
    Variant* own = nullptr;
    ASSERT_EQ(orvik_typeAllocTag(token, &own, &Destroyed), 0);
    ASSERT_EQ(orvik_typeAddMember(token, p, "ondestroy", own), 0);
    // The copy now holds a hook, so it must not keep the mark of the table it came from. Init on p
    // then raises the destroy count from 1 to 2.
    EXPECT_FALSE(p->tagMembers->flags.load() & kVarNoLifeHooks);
    p->Init();
    EXPECT_EQ(gDestroyed, 2);
}

TEST(SharedMemberTable, ValuesMadeOnManyThreadsAtOnceGetTheSameTable) {
    static constinit SharedMemberTable members("SharedRace", kNarrow);
    ModuleSite();
    constexpr int kThreads = 8;
    // Sized in advance, and each thread writes only the slot of its own index, so no lock is
    // needed; the slots are read after the joins.
    std::vector<Variant*> tables(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([i, &tables] {
            // The request ends with the thread, so the stored table pointers are only compared
            // afterwards and never followed.
            ModuleRequest request;
            if (Variant* value = Made(&request.State(), members, "SharedRace")) tables[i] = value->tagMembers;
        });
    for (std::thread& t : threads) t.join();
    // With slot 0 known to be set, the comparison below also catches a thread that failed to make
    // its value and left null.
    ASSERT_NE(tables[0], nullptr);
    for (Variant* table : tables) EXPECT_EQ(table, tables[0]);
}

}  // namespace
}  // namespace orvik::test
