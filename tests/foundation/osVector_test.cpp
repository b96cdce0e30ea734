/*
 * Checks osVector's growth, range errors, insertion, erasure, assignment and behaviour when a copy
 * throws. Plain ints show the capacities, while Tracked elements check their own address and count
 * live objects, so a bytewise move, a leak or a double destruction makes a test fail. Check turns
 * an exception into text, and Values flattens a vector for comparison. The Tracked counters are
 * static, so tests that use them run in TrackedTest, which resets them before and expects zero
 * live objects after.
 */
#include "foundation/osVector.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/osPair.h"

using namespace orvik;

namespace {

// An element that knows its own address: a byte-wise relocation would leave self pointing at the
// old storage. Counts live objects and can be told to throw on the n-th copy.
struct Tracked {
    static inline int live = 0;
    // Number of copies that still succeed before one throws: 1 lets one through and fails the
    // next. It then stays at 0, so later copies throw too until a test sets it back to -1, which
    // turns throwing off.
    static inline int copiesUntilThrow = -1;

    int value;
    Tracked* self;

    Tracked(int v = 0) : value(v), self(this) { ++live; }
    Tracked(Tracked const& o) : value(o.Value()), self(this) {
        // Throws before live is raised, because no destructor runs for an object whose constructor
        // failed.
        if (copiesUntilThrow == 0) throw std::runtime_error("copy");
        if (copiesUntilThrow > 0) --copiesUntilThrow;
        ++live;
    }
    Tracked& operator=(Tracked const& o) {
        // self is left alone: assignment changes the value, not the address the object lives at.
        value = o.Value();
        return *this;
    }
    ~Tracked() {
        EXPECT_EQ(self, this) << "element was relocated without being moved";
        --live;
    }
    int Value() const {
        EXPECT_EQ(self, this) << "element was relocated without being moved";
        return value;
    }
};

class TrackedTest : public ::testing::Test {
protected:
    void SetUp() override {
        Tracked::live = 0;
        Tracked::copiesUntilThrow = -1;
    }
    // Runs after the test body's locals are destroyed, so an object still counted here was leaked.
    void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};

template <class V>
std::vector<int> Values(V const& v) {
    std::vector<int> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it->Value());
    return out;
}

// What a call throws, as "message code".
std::string Check(auto&& fn) {
    try {
        fn();
    } catch (osOutOfRange const& e) {
        return std::string(e.Message()) + " " + std::to_string(e.Code());
    } catch (...) {
        return "other exception";
    }
    return "no exception";
}

}  // namespace

TEST(osVector, GrowthCapacities) {
    osVector<int> v;
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_TRUE(v.empty());

    std::vector<std::size_t> seen;
    for (int i = 0; i < 5000; ++i) {
        v.push_back(i);
        if (seen.empty() || seen.back() != v.capacity()) seen.push_back(v.capacity());
    }
    // The first push allocates 500 and each later growth triples: 500, 1500, 4500, 13500. The last
    // step comes at element 4501.
    EXPECT_EQ(seen, (std::vector<std::size_t>{500, 1500, 4500, 13500}));
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(v[i], i);

    osVector<int> small;
    for (int i = 0; i < 3; ++i) small.push_back(i);
    osVector<int> copy(small);
    // A copy is sized to the elements, not to the source's capacity of 500, so its next push
    // triples 3 to 9.
    EXPECT_EQ(copy.capacity(), 3u);
    copy.push_back(3);
    EXPECT_EQ(copy.capacity(), 9u);

    osVector<int> reserved;
    reserved.reserve(1);
    std::vector<std::size_t> caps;
    for (int i = 0; i < 27; ++i) {
        reserved.push_back(i);
        if (caps.empty() || caps.back() != reserved.capacity()) caps.push_back(reserved.capacity());
    }
    // An explicit reserve replaces the first step of 500, and tripling goes on from there.
    EXPECT_EQ(caps, (std::vector<std::size_t>{1, 3, 9, 27}));

    osVector<int> empty;
    osVector<int> emptyCopy(empty);
    EXPECT_EQ(emptyCopy.capacity(), 0u);
}

TEST(osVector, RangeErrorsCarryTheirMessages) {
    osVector<int> v;
    EXPECT_EQ(Check([&] { v.front(); }), "osOutOfRange -9956");
    EXPECT_EQ(Check([&] { *v.begin(); }), "osOutOfRange in osRAIterator -9956");
    v.push_back(7);
    v.push_back(8);
    int minusOne = -1;
    EXPECT_EQ(Check([&] { v[minusOne]; }), "osOutOfRange in osVector -9956");
    EXPECT_EQ(Check([&] { v[v.size()]; }), "osOutOfRange in osVector -9956");
    EXPECT_EQ(Check([&] { *v.end(); }), "osOutOfRange in osRAIterator -9956");
    EXPECT_EQ(Check([&] { *(v.begin() - 1); }), "osOutOfRange in osRAIterator -9956");
    // One before the end is the last element, so this shows that the check rejects only positions
    // outside the range.
    EXPECT_EQ(Check([&] { *(v.end() - 1); }), "no exception");
    EXPECT_EQ(*(v.end() - 1), 8);
    EXPECT_EQ(v.front(), 7);
    EXPECT_EQ(v.end() - v.begin(), 2);

    // An iterator keeps the range of the vector when it was made.
    auto it = v.begin() + 1;
    osVector<int> const& cv = v;
    osVector<int>::const_iterator cit = it;
    EXPECT_EQ(*cit, 8);
    EXPECT_EQ(cv[1], 8);
    EXPECT_EQ(Check([&] { cv[2]; }), "osOutOfRange in osVector -9956");

    // The system's exception base catches range errors too.
    try {
        v[5];
        FAIL();
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), -9956);
    }
}

TEST_F(TrackedTest, ReallocationMovesElementsForReal) {
    {
        osVector<Tracked> v;
        // The first 500 fit the initial storage; number 501 forces the move to 1500.
        for (int i = 0; i < 501; ++i) v.push_back(Tracked(i));  // crosses the first reallocation
        EXPECT_EQ(v.capacity(), 1500u);
        v.reserve(2000);
        EXPECT_EQ(v.capacity(), 2000u);
        EXPECT_EQ(Tracked::live, 501);
        for (int i = 0; i < 501; ++i) ASSERT_EQ(v[i].Value(), i);
    }
    {
        // ICU strings are not relocatable by bytes (short ones point into themselves).
        osVector<icu::UnicodeString> s;
        s.push_back(icu::UnicodeString(u"short"));
        s.push_back(icu::UnicodeString(u"a much longer text that lives in its own heap block"));
        s.reserve(700);
        for (int i = 0; i < 1000; ++i) s.push_back(icu::UnicodeString(u"x"));
        EXPECT_EQ(s[0], icu::UnicodeString(u"short"));
        EXPECT_EQ(s[1].length(), 51);
        // 1002 strings outgrow the reserved 700, which triples to 2100.
        EXPECT_EQ(s.capacity(), 2100u);
    }
}

TEST_F(TrackedTest, InsertAndErase) {
    osVector<Tracked> v;
    for (int i : {1, 2, 3, 4}) v.push_back(Tracked(i));
    v.insert_aux(v.begin() + 1, Tracked(9));
    EXPECT_EQ(Values(v), (std::vector<int>{1, 9, 2, 3, 4}));
    // v[4] is the last 4 in {1, 9, 2, 3, 4}. Shifting the elements up puts 3 into that slot, so
    // the value has to be copied before the shift or 3 would be inserted.
    v.insert_aux(v.begin(), v[4]);  // the value refers into the vector
    EXPECT_EQ(Values(v), (std::vector<int>{4, 1, 9, 2, 3, 4}));
    v.insert_aux(v.end(), Tracked(5));
    EXPECT_EQ(Values(v), (std::vector<int>{4, 1, 9, 2, 3, 4, 5}));

    // Removes 1 and 9 and returns the position of the first element behind the gap, now 2.
    auto at = v.erase(v.begin() + 1, v.begin() + 3);
    EXPECT_EQ(at->Value(), 2);
    EXPECT_EQ(Values(v), (std::vector<int>{4, 2, 3, 4, 5}));
    // An empty range erases nothing.
    v.erase(v.begin() + 2, v.begin() + 2);
    EXPECT_EQ(Values(v), (std::vector<int>{4, 2, 3, 4, 5}));
    EXPECT_EQ(Tracked::live, 5);
    v.erase(v.begin(), v.end());
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(Tracked::live, 0);

    osVector<Tracked> other;
    other.push_back(Tracked(1));
    // An iterator of another vector is refused, and so is a range whose end comes before its
    // start.
    EXPECT_EQ(Check([&] { v.insert_aux(other.begin(), Tracked(1)); }), "osOutOfRange in osVector -9956");
    EXPECT_EQ(Check([&] { other.erase(other.end(), other.begin()); }), "osOutOfRange in osVector -9956");
}

TEST_F(TrackedTest, Assignment) {
    struct Case {
        std::vector<int> target;
        std::size_t targetReserve;
        std::vector<int> source;
        std::size_t capacityAfter;
    } const cases[] = {
        {{1, 2}, 2, {7, 8, 9}, 3},    // larger than the capacity: new storage of exactly that size
        {{1, 2}, 10, {7, 8, 9}, 10},  // fits: assign over two, construct one
        {{1, 2, 3, 4}, 4, {7}, 4},    // shrinks: assign one, destroy the rest
        {{1, 2, 3}, 3, {}, 3},        // empties
    };
    for (auto const& c : cases) {
        osVector<Tracked> t, s;
        // Fixes the starting capacity; without it the first push would make it 500 and the first
        // case would not have to reallocate.
        t.reserve(c.targetReserve);
        for (int x : c.target) t.push_back(Tracked(x));
        for (int x : c.source) s.push_back(Tracked(x));
        t = s;
        EXPECT_EQ(Values(t), c.source);
        EXPECT_EQ(t.capacity(), c.capacityAfter);
        // Source and target each hold the source's elements: 6 objects for three values, 0 for the
        // empty source. A higher count means that leftovers of the target were not destroyed.
        EXPECT_EQ(Tracked::live, static_cast<int>(2 * c.source.size()));
    }
    osVector<Tracked> self;
    self.push_back(Tracked(3));
    auto& alias = self;
    // Assigning through an alias must not destroy the elements before they are read.
    self = alias;
    EXPECT_EQ(Values(self), (std::vector<int>{3}));
}

TEST_F(TrackedTest, ThrowingCopyLeavesVectorUnchanged) {
    osVector<Tracked> v;
    v.reserve(2);
    v.push_back(Tracked(1));
    v.push_back(Tracked(2));
    Tracked extra(3);
    Tracked::copiesUntilThrow = 1;  // the first copy into the new storage succeeds, the second throws
    EXPECT_THROW(v.insert_aux(v.begin() + 1, extra), std::runtime_error);
    Tracked::copiesUntilThrow = -1;
    EXPECT_EQ(v.capacity(), 2u);
    EXPECT_EQ(Values(v), (std::vector<int>{1, 2}));
    // Two elements in v plus extra: the copy already made in the new storage was destroyed again.
    EXPECT_EQ(Tracked::live, 3);

    Tracked::copiesUntilThrow = 1;
    // The destructor of a vector whose constructor throws does not run, so the constructor itself
    // has to destroy the one element it had copied.
    EXPECT_THROW(osVector<Tracked>{v}, std::runtime_error);
    Tracked::copiesUntilThrow = -1;
    EXPECT_EQ(Tracked::live, 3);
}

TEST(osVector, PairsOfTexts) {
    osVector<osPair<std::string, bool>> scripts;
    scripts.push_back(osPair<std::string, bool>("pre", true));
    scripts.push_back(osPair<std::string, bool>("post", false));
    osVector<osPair<std::string, bool>> copy(scripts);
    EXPECT_EQ(copy[1].first, "post");
    EXPECT_FALSE(copy[1].second);
    osPair<int, int> zero;
    // Default construction sets both members to zero and does not leave them indeterminate.
    EXPECT_EQ(zero.first, 0);
    EXPECT_EQ(zero.second, 0);
}
