/*
 * Exercises a list whose slots are counted handles to variants, checking both its contents and the
 * reference counts left behind. Tests usually build a list through Fill, act on it, then read it
 * back through Numbers or compare raw variant pointers. Raw pointers stay usable when storage
 * grows, since growth moves the slots and not the variants. Counts tell sharing from copying:
 * push_back, insert and handle assignment add a holder to the same variant, while merge, copy
 * construction and list assignment make new variants.
 */
#include "value/var_list_t_.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/ValueTest.h"
#include "value/Variant.h"

using namespace orvik;
using orvik::test::ValueTest;

namespace {

class VarListTest : public ValueTest {
protected:
    // A list of new integer values 0..n-1 (or the given numbers).
    void Fill(var_list_t_& list, std::vector<long long> const& numbers) {
        // Appends to what the list already holds, so a second Fill extends it. The local handle
        // gives up its count at the end of each pass, leaving the slot as the one holder.
        for (long long n : numbers) {
            var_ref_t_ r(NewVariant(Root()));
            r->SetInt64(n);
            list.push_back(Root(), r);
        }
    }
    static std::vector<long long> Numbers(var_list_t_ const& list) {
        std::vector<long long> out;
        // An empty slot has no variant to read, so it shows up as -1 and still keeps its position.
        for (var_ref_t_ const& slot : list) out.push_back(slot.Get() ? slot.Get()->GetInt64() : -1);
        return out;
    }
};

TEST_F(VarListTest, GrowthFollowsTheCapacityRule) {
    var_list_t_ list;
    EXPECT_EQ(list.capacity(), 0u);
    EXPECT_EQ(list.begin(), nullptr) << "no storage before the first growth";
    // The first append goes straight to 50 slots, so the next 49 appends need no growth and the
    // 51st element triggers it.
    Fill(list, {0});
    EXPECT_EQ(list.capacity(), 50u);
    for (int i = 1; i < 50; ++i) Fill(list, {i});
    EXPECT_EQ(list.capacity(), 50u);
    Fill(list, {50});
    EXPECT_EQ(list.capacity(), 102u) << "2 * (1 + 50)";
    EXPECT_EQ(list.size(), 51u);
    for (unsigned int i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->GetInt64(), i);

    var_list_t_ reserved;
    // With no storage yet, reserve gives exactly the 200 asked for; the doubling rule shows only
    // once there is a capacity to add, as in the 300 case below.
    reserved.reserve(Root(), 200);
    EXPECT_EQ(reserved.capacity(), 200u);
    reserved.reserve(Root(), 10);
    EXPECT_EQ(reserved.capacity(), 200u) << "enough room: nothing happens";
    reserved.reserve(Root(), 300);
    EXPECT_EQ(reserved.capacity(), 1000u) << "2 * (300 + 200)";

    list.clear(Root());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.capacity(), 102u) << "clear keeps the storage";
}

// Appending a list's own slot, also when the growth moves the slots: push_back shares the value,
// AppendTaken moves the count over and leaves the handle empty.
TEST_F(VarListTest, AppendingItsOwnSlotAlsoOnAFullList) {
    // 3 leaves free slots and 50 fills the storage exactly, so the same steps run without and with
    // a growth to 102.
    for (unsigned int n : {3u, 50u}) {
        var_list_t_ list;
        std::vector<long long> numbers;
        for (unsigned int i = 0; i < n; ++i) numbers.push_back(i);
        Fill(list, numbers);
        ASSERT_EQ(list.capacity(), 50u);
        Variant* const last = list[n - 1].Get();
        // The argument refers to a slot inside the list. On the full list that slot moves during
        // the call, so the value must be secured before the old storage goes.
        list.push_back(Root(), list[n - 1]);
        EXPECT_EQ(list.size(), n + 1) << n;
        EXPECT_EQ(list[n].Get(), last);
        EXPECT_EQ(last->GetRefCount(), 2);

        var_ref_t_ taken(NewVariant(Root()));
        taken->SetInt64(-7);
        Variant* const value = taken.Get();
        list.AppendTaken(Root(), taken);
        EXPECT_TRUE(taken.IsEmpty());
        EXPECT_EQ(list.back().Get(), value);
        EXPECT_EQ(value->GetRefCount(), 1) << "the count moved with the value";
        Variant* const first = list[0].Get();
        // Taking from slot 0 empties it but does not close the gap: the size still rises by one
        // and index 0 remains as an empty slot.
        list.AppendTaken(Root(), list[0]);
        EXPECT_TRUE(list[0].IsEmpty());
        EXPECT_EQ(list.back().Get(), first);
        EXPECT_EQ(first->GetRefCount(), 1);
    }
}

// The inline append is offered only where push_back would just fill the next slot; clearing a plain
// list releases each value once, and clearing one that shares its block leaves the other's values.
TEST_F(VarListTest, PlainRoomAndClearAlsoOfASharedBlock) {
    var_list_t_ none;
    EXPECT_FALSE(none.HasPlainRoom()) << "no storage yet";

    var_list_t_ list;
    Fill(list, {0, 1});
    ASSERT_TRUE(list.HasPlainRoom());
    // A new variant starts with no count, so the two Retain calls bring it to 2. AdoptBack takes
    // over one of them without adding its own, and clear later gives that one back, leaving 1.
    Variant* kept = NewVariant(Root());
    kept->SetInt64(7);
    kept->Retain();  // the count of the slot
    kept->Retain();  // this test's own
    list.AdoptBack(kept);
    EXPECT_EQ(Numbers(list), (std::vector<long long>{0, 1, 7}));
    EXPECT_EQ(kept->GetRefCount(), 2);
    list.clear(Root());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(kept->GetRefCount(), 1) << "the slot's count released once";
    EXPECT_TRUE(list.HasPlainRoom()) << "clear keeps the storage";

    var_list_t_ full;
    Fill(full, std::vector<long long>(50, 1));
    EXPECT_FALSE(full.HasPlainRoom()) << "no room left: push_back grows";

    var_list_t_ marked;
    Fill(marked, {1});
    // 49 slots are still free here, so the mark alone makes the answer false.
    marked.MarkHeldAlone();
    EXPECT_FALSE(marked.HasPlainRoom()) << "a mark to drop";

    var_list_t_ source;
    Fill(source, {4, 5});
    var_list_t_ copy;
    // Both lists now use one block, so neither may write the next slot directly, although only 2
    // of its slots are filled.
    ASSERT_TRUE(copy.ShareFrom(source));
    EXPECT_FALSE(copy.HasPlainRoom()) << "a shared block to leave";
    EXPECT_FALSE(source.HasPlainRoom());
    copy.clear(Root());
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(Numbers(source), (std::vector<long long>{4, 5})) << "the other list keeps its values";
    source.clear(Root());
    EXPECT_EQ(source.size(), 0u);
    kept->Release(Root());
}

TEST_F(VarListTest, InsertAtZeroAndPushFrontAgreeAlsoOnAFullList) {
    // Covers a list without storage, one with room and one that must grow before its elements can
    // shift up.
    for (unsigned int n : {0u, 3u, 50u}) {
        var_list_t_ a, b;
        std::vector<long long> numbers;
        for (unsigned int i = 0; i < n; ++i) numbers.push_back(i);
        Fill(a, numbers);
        Fill(b, numbers);
        var_ref_t_ r(NewVariant(Root()));
        r->SetInt64(-7);
        a.insert(Root(), 0, r);
        b.push_front(Root(), r);
        EXPECT_EQ(Numbers(a), Numbers(b)) << n;
        EXPECT_EQ(a.size(), n + 1);
        EXPECT_EQ(a[0].Get(), r.Get()) << "the inserted handle shares the value";
        // One count for r and one for the slot in each list.
        EXPECT_EQ(r->GetRefCount(), 3);
    }
}

TEST_F(VarListTest, InsertInTheMiddleMovesLaterElementsUp) {
    var_list_t_ list;
    Fill(list, {0, 1, 2, 3});
    var_ref_t_ r(NewVariant(Root()));
    r->SetInt64(9);
    list.insert(Root(), 2, r);
    EXPECT_EQ(Numbers(list), (std::vector<long long>{0, 1, 9, 2, 3}));
    // Position 5 equals the size, so this is the last valid position and already means append.
    list.insert(Root(), 5, r);
    EXPECT_EQ(Numbers(list), (std::vector<long long>{0, 1, 9, 2, 3, 9}));
    list.insert(Root(), 99, r);  // past the end appends
    EXPECT_EQ(list.size(), 7u);
    EXPECT_EQ(r->GetRefCount(), 4);
}

TEST_F(VarListTest, EraseAndPopsReleaseAndIgnoreOutOfRange) {
    var_list_t_ list;
    Fill(list, {0, 1, 2, 3, 4});
    Variant* second = list[1].Get();
    // The extra count keeps the variant readable after erase drops the slot's count, taking it
    // from 2 to 1.
    second->Retain();
    // Index 5 is one past the last of five elements, the nearest index that must be ignored.
    list.erase(Root(), 5);
    EXPECT_EQ(list.size(), 5u);
    list.erase(Root(), 1);
    EXPECT_EQ(Numbers(list), (std::vector<long long>{0, 2, 3, 4}));
    EXPECT_EQ(second->GetRefCount(), 1) << "the erased element was released once";
    EXPECT_TRUE(list.end()->IsEmpty()) << "the vacated slot is empty";
    list.pop_front(Root());
    list.pop_back(Root());
    EXPECT_EQ(Numbers(list), (std::vector<long long>{2, 3}));
    second->Release(Root());

    var_list_t_ empty;
    empty.pop_front(Root());
    empty.pop_back(Root());
    empty.erase(Root(), 0);
    EXPECT_EQ(empty.size(), 0u);
}

TEST_F(VarListTest, MergeForms) {
    // position is where the elements go in the target, start is the first element taken from
    // other, and count is an upper limit cut to what remains. Start 3 with count 99 on five
    // elements therefore takes two.
    struct Row {
        char const* what;
        std::vector<long long> list, other;
        unsigned int position, start, count;
        std::vector<long long> expected;
    } const rows[] = {
        {"insert 3 and 4 at the front", {7, 8}, {0, 1, 2, 3, 4}, 0, 3, 99, {3, 4, 7, 8}},
        {"position past the end appends", {7, 8}, {0, 1}, 99, 0, 99, {7, 8, 0, 1}},
        {"start at the end does nothing", {7, 8}, {0, 1, 2, 3, 4}, 0, 5, 99, {7, 8}},
        {"count 0 does nothing", {7, 8}, {0, 1}, 0, 0, 0, {7, 8}},
        {"count limited", {7, 8}, {0, 1, 2, 3, 4}, 1, 1, 2, {7, 1, 2, 8}},
        {"into an empty list", {}, {0, 1}, 0, 0, 99, {0, 1}},
    };
    for (Row const& r : rows) {
        var_list_t_ list, other;
        Fill(list, r.list);
        Fill(other, r.other);
        list.merge(Root(), other, r.position, r.start, r.count);
        EXPECT_EQ(Numbers(list), r.expected) << r.what;
    }
    var_list_t_ a, b;
    Fill(a, {1});
    Fill(b, {2, 3});
    // Starting from {1}, the default position appends, giving {1, 2, 3}. Position 0 then gives {2,
    // 3, 1, 2, 3}, and the last call takes just the 3 and puts it at index 1.
    a.merge(Root(), b);
    a.merge(Root(), b, 0);
    a.merge(Root(), b, 1, 1);
    EXPECT_EQ(Numbers(a), (std::vector<long long>{2, 3, 3, 1, 2, 3}));
}

TEST_F(VarListTest, MergedAndCopiedElementsAreCopiesWhilePushAndAssignShare) {
    var_list_t_ source;
    Fill(source, {1, 2});
    var_list_t_ merged;
    merged.merge(Root(), source);
    var_list_t_ copied(source);
    var_list_t_ assigned;
    Fill(assigned, {5, 5, 5});
    assigned = source;
    var_list_t_ shared;
    shared.push_back(Root(), source[0]);
    var_ref_t_ alias;
    alias.Assign(source[1], Root());

    // The copies are changed first, while the source must still read {1, 2}. The sharing handles
    // are changed afterwards, because those writes do reach the source.
    for (var_list_t_* l : {&merged, &copied, &assigned}) {
        (*l)[0]->SetInt64(100);
        EXPECT_NE((*l)[0].Get(), source[0].Get());
    }
    EXPECT_EQ(Numbers(source), (std::vector<long long>{1, 2})) << "copies are independent";
    EXPECT_EQ(assigned.size(), 2u);
    shared[0]->SetInt64(10);
    alias->SetInt64(20);
    EXPECT_EQ(Numbers(source), (std::vector<long long>{10, 20})) << "shared handles change the source";
}

TEST_F(VarListTest, DeepCopyOfNestedArraysCopiesInnerArrays) {
    var_list_t_ outer;
    var_ref_t_ inner(NewVariant(Root()));
    inner->SetType(kArrayType, Root());
    Fill(*inner->GetArray(), {1});
    // The slot shares the variant with inner, so inner->GetArray() below is the source's own
    // nested array.
    outer.push_back(Root(), inner);
    var_list_t_ copy(outer);
    var_list_t_* innerCopy = copy[0]->GetArray();
    ASSERT_NE(innerCopy, nullptr);
    ASSERT_NE(innerCopy, inner->GetArray());
    (*innerCopy)[0]->SetInt64(5);
    EXPECT_EQ((*inner->GetArray())[0]->GetInt64(), 1);
}

TEST_F(VarListTest, CopyFillsEmptySourceSlotsWithNulls) {
    var_list_t_ source;
    // An empty handle is stored as an empty slot; push_back does not create a null variant for it.
    source.push_back(Root(), var_ref_t_());
    EXPECT_TRUE(source[0].IsEmpty());
    var_list_t_ copy(source);
    ASSERT_EQ(copy.size(), 1u);
    ASSERT_FALSE(copy[0].IsEmpty());
    EXPECT_EQ(copy[0]->type, kNullType);
    var_list_t_ none(var_list_t_{});
    EXPECT_EQ(none.capacity(), 0u) << "a copy of an empty list makes no storage";
}

TEST_F(VarListTest, SelfAssignmentAndSelfMerge) {
    var_list_t_ list;
    Fill(list, {1, 2});
    var_list_t_& alias = list;
    list = alias;
    EXPECT_EQ(Numbers(list), (std::vector<long long>{1, 2}));
    // Inserting at 1 shifts the very elements being read. The result must come from the list as it
    // was before the call: 1, then the copies 1 and 2, then the old 2.
    list.merge(Root(), list, 1);
    EXPECT_EQ(Numbers(list), (std::vector<long long>{1, 1, 2, 2}));
}

TEST_F(VarListTest, HandleSetOfTheHeldValueKeepsItCountedOnce) {
    var_ref_t_ slot(NewVariant(Root()));
    Variant* v = slot.Get();
    EXPECT_EQ(v->GetRefCount(), 1);
    // Releasing the old value before retaining the new one would drop the single count to zero and
    // lose the variant being set.
    slot.Set(v, Root());
    EXPECT_EQ(v->GetRefCount(), 1);
    EXPECT_EQ(slot.Get(), v);
    slot.Remove(Root());
    EXPECT_TRUE(slot.IsEmpty());
    slot.Remove(Root());
    // AssureVar on an empty handle supplies a new null variant, so the result can be used
    // directly.
    EXPECT_EQ(slot.AssureVar(Root())->type, kNullType);
}

}  // namespace

namespace {

TEST_F(VarListTest, EqualityComparesSizesAndElementsByValue) {
    var_list_t_ a, b, c;
    Fill(a, {1, 2});
    Fill(b, {1, 2});
    Fill(c, {1, 3});
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // b becomes {1, 2, 4}, which still starts with a's elements, so only the size differs.
    Fill(b, {4});
    EXPECT_FALSE(a == b);
    var_list_t_ gaps, nulls;
    gaps.push_back(Root(), var_ref_t_());
    nulls.push_back(Root(), var_ref_t_(NewVariant(Root())));
    EXPECT_TRUE(gaps == nulls) << "an empty slot compares as a null value";
    // The comparison has a side effect: it put a variant into the empty slot, which indexing alone
    // does not do.
    EXPECT_FALSE(gaps[0].IsEmpty());
    EXPECT_TRUE(var_list_t_() == var_list_t_());
}

}  // namespace
