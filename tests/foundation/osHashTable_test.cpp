/*
 * Checks the string hash, the prime bucket sizes and the hash table built on them. The table under
 * test maps text to numbers with hashing and equality that both ignore ASCII case, and draws its
 * records from an allocator that counts calls. Through those counts and the iteration results the
 * tests follow a record from insertion through erasure and reuse to its release. The counters are
 * globals, so a test that reads them must reset them first.
 */
#include "foundation/osHashTable.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <set>
#include <string>
#include <utility>

#include "foundation/osHashString.h"

using namespace orvik;

namespace {

// Counts node allocations so the tests can see records being reused and freed. The table
// allocates its records through the rebound allocator, so the counters are shared by every element type.
int gAllocated = 0;
int gFreed = 0;

template <class T>
struct CountingAllocator {
    // Lets the table turn the allocator for values into one for its own record type, which still
    // bumps the same two counters.
    template <class U>
    struct rebind {
        using other = CountingAllocator<U>;
    };
    static T* allocate(std::size_t n) {
        ++gAllocated;
        return osAllocator<T>::allocate(n);
    }
    // A null pointer is passed on but not counted, so gFreed can be compared directly with
    // gAllocated.
    static void deallocate(T* p) {
        if (p) ++gFreed;
        osAllocator<T>::deallocate(p);
    }
};

// Must agree with TextEqual: keys that compare equal have to hash alike, or a lookup would search
// the wrong bucket. Both ignore the case of ASCII letters.
struct TextHash {
    std::uint32_t operator()(std::string const& s) const { return osHashString(s.c_str()); }
};
struct TextEqual {
    bool operator()(std::string const& a, std::string const& b) const {
        return strcasecmp(a.c_str(), b.c_str()) == 0;
    }
};

using Value = std::pair<std::string, int>;
using Table = osHashTable<std::string, Value, osSelectFirst<Value, std::string>, TextHash, TextEqual,
                          CountingAllocator<Value>>;
// Collecting into a set makes comparisons independent of bucket order. It also hides duplicates,
// so tests check size() separately where that matters.
std::set<std::string> Keys(Table& t) {
    std::set<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.insert(it->first);
    return keys;
}

}  // namespace

// Each step multiplies the hash by 5 and adds the next character, capitals folded first: "AB"
// becomes 97 * 5 + 98 = 583, the same as "ab". Byte 0xE9 is added as 233 - 256 = -23, then wrapped
// to 32 bits.
TEST(osHashString, FoldsAsciiCapitalsOnly) {
    struct Case {
        char const* text;
        std::uint32_t hash;
    } const cases[] = {
        {"", 0},
        {nullptr, 0},
        {"ab", 97 * 5 + 98},
        {"AB", 97 * 5 + 98},
        {"aB", 97 * 5 + 98},
        {"\xe9", static_cast<std::uint32_t>(-23)},  // a byte above 0x7F counts as negative
        {"\xc9", static_cast<std::uint32_t>(-55)},  // and is not folded
        {"a\xff", static_cast<std::uint32_t>(97 * 5 - 1)},
    };
    for (auto const& c : cases) EXPECT_EQ(osHashString(c.text), c.hash) << (c.text ? c.text : "null");
    // Long texts wrap around in 32 bits.
    std::string longText(40, 'z');
    std::uint32_t h = 0;
    for (char ch : longText) h = h * 5u + static_cast<std::uint32_t>(ch);
    EXPECT_EQ(osHashString(longText.c_str()), h);
}

// The answer is strictly greater than the input, so 53 gives 97 and not 53. The largest entry is
// the exception: from there on the result stays at 4294967291.
TEST(osHashTable, NextPrime) {
    struct Case {
        unsigned long in, out;
    } const cases[] = {
        {0, 53},
        {52, 53},
        {53, 97},
        {96, 97},
        {100, 193},
        {193, 389},
        {3221225472ul, 3221225473ul},
        {3221225473ul, 4294967291ul},
        {4294967291ul, 4294967291ul},
        {~0ul, 4294967291ul},
    };
    for (auto const& c : cases) EXPECT_EQ(osHashNextPrime(c.in), c.out) << c.in;
}

TEST(osHashTable, InsertUniqueIgnoresAsciiCase) {
    Table t(100);
    EXPECT_EQ(t.bucket_count(), 193u);
    auto [it, inserted] = t.insert_unique(Value("///tmp/File.txt", 1));
    EXPECT_TRUE(inserted);
    EXPECT_EQ(it->second, 1);
    auto [again, insertedAgain] = t.insert_unique(Value("///TMP/file.TXT", 2));
    EXPECT_FALSE(insertedAgain);
    // A refused insert returns an iterator to the record already present, whose key keeps its
    // first spelling and whose value is untouched.
    EXPECT_EQ(again, it);
    EXPECT_EQ(again->first, "///tmp/File.txt");
    EXPECT_EQ(t.size(), 1u);
    again->second = 3;  // the owner replaces the value of an existing key
    EXPECT_EQ(t.find("///tmp/FILE.txt")->second, 3);
    EXPECT_EQ(t.find("///tmp/other"), t.end());
}

TEST(osHashTable, GrowsPastBucketCount) {
    Table t(100);
    // Fills the table to exactly one element per bucket, which is still allowed. The next insert
    // makes 194 elements for 193 buckets and moves the table to the next prime, 389.
    for (int i = 0; i < 193; ++i) t.insert_unique(Value("k" + std::to_string(i), i));
    EXPECT_EQ(t.bucket_count(), 193u);
    t.insert_unique(Value("k193", 193));
    EXPECT_EQ(t.bucket_count(), 389u);
    EXPECT_EQ(t.size(), 194u);
    std::set<std::string> expected;
    for (int i = 0; i < 194; ++i) expected.insert("k" + std::to_string(i));
    EXPECT_EQ(Keys(t), expected);
    // Asking with a capital K shows that the rehashed records are still found without regard to
    // case.
    for (int i = 0; i < 194; ++i) ASSERT_EQ(t.find("K" + std::to_string(i))->second, i);

    t.resize(10);  // never shrinks
    EXPECT_EQ(t.bucket_count(), 389u);
}

TEST(osHashTable, RecordsAreReusedAndFreed) {
    gAllocated = gFreed = 0;
    {
        // The inner scope destroys the table before the last check, so records it still holds then
        // are counted as freed.
        Table t(10);
        for (char const* k : {"a", "b", "c"}) t.insert_unique(Value(k, 1));
        EXPECT_EQ(gAllocated, 3);
        EXPECT_EQ(t.erase(std::string("B")), 1u);
        EXPECT_EQ(t.erase(std::string("zz")), 0u);
        EXPECT_EQ(Keys(t), (std::set<std::string>{"a", "c"}));
        t.insert_unique(Value("d", 4));
        EXPECT_EQ(gAllocated, 3);  // the erased record came back

        // With false, the three records are emptied but kept for reuse, which is why the next
        // three inserts allocate nothing. With true they go back to the allocator, so the insert
        // after that has to allocate a fourth.
        t.clear(false);
        EXPECT_TRUE(t.empty());
        EXPECT_EQ(t.begin(), t.end());
        EXPECT_EQ(t.bucket_count(), 53u);
        for (char const* k : {"e", "f", "g"}) t.insert_unique(Value(k, 1));
        EXPECT_EQ(gAllocated, 3);
        EXPECT_EQ(gFreed, 0);

        t.clear(true);
        EXPECT_EQ(gFreed, 3);
        t.insert_unique(Value("h", 1));
        EXPECT_EQ(gAllocated, 4);
    }
    EXPECT_EQ(gFreed, gAllocated);
}

TEST(osHashTable, EraseRangeAcrossBuckets) {
    // Forty elements fit in the 53 starting buckets, so no rehash happens during the test and the
    // range spans several buckets.
    Table t(0);
    for (int i = 0; i < 40; ++i) t.insert_unique(Value("key" + std::to_string(i), i));
    std::set<std::string> all = Keys(t);

    // Erase from the fifth element in iteration order up to, not including, the twentieth.
    auto first = t.begin();
    for (int i = 0; i < 5; ++i) ++first;
    auto last = first;
    for (int i = 0; i < 15; ++i) ++last;
    std::set<std::string> gone;
    for (auto it = first; it != last; ++it) gone.insert(it->first);
    // Copied before the erase, to prove afterwards that the end of the range itself survived.
    std::string lastKey = last->first;
    t.erase(first, last);
    // Forty elements less the fifteen in the range.
    EXPECT_EQ(t.size(), 25u);
    std::set<std::string> left = Keys(t);
    EXPECT_TRUE(left.count(lastKey));
    for (auto const& k : gone) EXPECT_FALSE(left.count(k)) << k;
    EXPECT_EQ(left.size() + gone.size(), all.size());

    t.erase(t.begin(), t.end());
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
}
