#include "value/var_hash_map_t_.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/ValueTest.h"
#include "text/hashUString.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;
using orvik::test::ValueTest;

namespace {

icu::UnicodeString U(UChar const* s) {
    return icu::UnicodeString(s);
}

// Keys the process keeps: their lookups that find nothing are remembered.
var_hash_key_t_ const kLastingName(u"__lasting_name__", var_hash_key_t_::Lasting{});
var_hash_key_t_ const kOtherLastingName(u"__other_lasting__", var_hash_key_t_::Lasting{});

// The map an "ondestroy" member fills while the map is being emptied.
var_hash_map_t_* gFilled = nullptr;
int FillMap(void*, int) {
    for (int i = 0; i < 300; ++i) (*gFilled)[U(u"added") + icu::UnicodeString::fromUTF8(std::to_string(i))];
    return 0;
}

class VarHashMapTest : public ValueTest {
protected:
    void Put(var_hash_map_t_& map, UChar const* key, long long n) {
        var_ref_t_& slot = map[U(key)];
        slot.AssureVar(Root())->SetInt64(n);
    }
};

TEST_F(VarHashMapTest, KeysDifferingInCaseAreOneEntryKeepingTheFirstSpelling) {
    var_hash_map_t_ map;
    Put(map, u"name", 1);
    auto found = map.find(U(u"NAME"));
    ASSERT_NE(found, map.end());
    EXPECT_EQ(found->first, U(u"name"));
    auto [it, inserted] = map.insert(U(u"Name"));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(it->second->GetInt64(), 1);
    EXPECT_EQ(map.size(), 1u);

    var_hash_map_t_ copy;
    copy = map;
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.begin()->first, U(u"name"));
    EXPECT_NE(copy.begin()->second.Get(), map.begin()->second.Get()) << "values are copied";
    EXPECT_EQ(copy.begin()->second->GetInt64(), 1);
}

TEST_F(VarHashMapTest, KeysCompareByIcuFoldingBeyondAscii) {
    struct Row {
        UChar const* stored;
        UChar const* looked;
    } const rows[] = {
        {u"\u00c4rger", u"\u00e4RGER"},                  // Latin-1 umlaut
        {u"\u0391\u0392\u0393", u"\u03b1\u03b2\u03b3"},  // Greek
        {u"\u0414\u043e\u043c", u"\u0434\u041e\u041c"},  // Cyrillic
        {u"\u0130", u"\u0130"},                          // the dotted capital I finds itself
    };
    for (Row const& r : rows) {
        var_hash_map_t_ map;
        Put(map, r.stored, 1);
        EXPECT_NE(map.find(U(r.looked)), map.end());
        EXPECT_EQ(hashUString(U(r.stored)), hashUString(U(r.looked)));
    }
    compare_string_equal equal;
    EXPECT_TRUE(equal(U(u"stra\u00dfe"), U(u"STRASSE"))) << "default folding maps sharp s to ss";
    EXPECT_FALSE(equal(U(u"a"), U(u"b")));
}

TEST_F(VarHashMapTest, BucketsGrowToTheNextListedPrime) {
    var_hash_map_t_ map;
    EXPECT_EQ(map.bucket_count(), 193u);
    for (int i = 0; i < 193; ++i)
        Put(map, icu::UnicodeString(std::to_string(i).c_str()).getTerminatedBuffer(), i);
    EXPECT_EQ(map.bucket_count(), 193u);
    Put(map, u"one more", 193);
    EXPECT_EQ(map.bucket_count(), 389u);
    EXPECT_EQ(map.size(), 194u);
    std::set<long long> seen;
    for (auto const& entry : map) seen.insert(entry.second->GetInt64());
    EXPECT_EQ(seen.size(), 194u) << "every entry survives the redistribution";
    EXPECT_EQ(map.find(U(u"ONE MORE"))->second->GetInt64(), 193);

    EXPECT_EQ(VarHashNextPrime(0), 53u);
    EXPECT_EQ(VarHashNextPrime(53), 53u);
    EXPECT_EQ(VarHashNextPrime(54), 97u);
    EXPECT_EQ(VarHashNextPrime(100), 193u);
}

// Small maps keep their entries in one list and make buckets only when they outgrow it: iteration
// order and lookups must be those of the bucket form throughout, across the change of form, erases,
// re-insertions and clear (which returns a map to the list form).
TEST_F(VarHashMapTest, SmallAndGrownMapsIterateAndFindAsTheirBucketsGive) {
    std::size_t const buckets = VarHashNextPrime(100);
    // Keys that share buckets: "k<n>" and, for some of them, a spelling of another key in one bucket.
    std::vector<icu::UnicodeString> keys;
    for (int i = 0; keys.size() < 24; ++i) {
        icu::UnicodeString key = icu::UnicodeString::fromUTF8("k" + std::to_string(i));
        bool shares = false;
        for (auto const& k : keys) shares = shares || hashUString(k) % buckets == hashUString(key) % buckets;
        if (shares || i % 3 == 0) keys.push_back(key);
    }
    keys.push_back(U(u"stra\u00dfe"));
    keys.push_back(U(u"STRASSE"));  // the same key by folding, in another bucket: a key of its own

    std::vector<std::vector<icu::UnicodeString>> model(buckets);
    compare_string_equal equal;
    auto modelFind = [&](icu::UnicodeString const& key) -> icu::UnicodeString const* {
        for (auto const& k : model[hashUString(key) % buckets])
            if (equal(k, key)) return &k;
        return nullptr;
    };
    auto check = [&](var_hash_map_t_& map, char const* step) {
        std::vector<icu::UnicodeString> order, expected;
        for (auto const& entry : map) order.push_back(entry.first);
        for (auto const& chain : model) expected.insert(expected.end(), chain.begin(), chain.end());
        ASSERT_EQ(order, expected) << step;
        for (auto const& key : keys) {
            icu::UnicodeString upper(key);
            upper.toUpper();
            icu::UnicodeString const* want = modelFind(upper);
            auto it = map.find(upper);
            ASSERT_EQ(it != map.end(), want != nullptr) << step;
            if (want) {
                EXPECT_EQ(it->first, *want) << step;
            }
        }
        EXPECT_EQ(map.bucket_count(), buckets);
    };

    var_hash_map_t_ map;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Put(map, keys[i].getTerminatedBuffer(), static_cast<long long>(i));
        if (!modelFind(keys[i])) {
            auto& chain = model[hashUString(keys[i]) % buckets];
            chain.insert(chain.begin(), keys[i]);
        }
        check(map, "insert");
    }
    // Down below the list's size and up again: re-inserted keys come first in their bucket.
    for (std::size_t i = 0; i < keys.size(); i += 2) {
        map.erase(keys[i]);
        auto& chain = model[hashUString(keys[i]) % buckets];
        for (auto it = chain.begin(); it != chain.end(); ++it)
            if (equal(*it, keys[i])) {
                chain.erase(it);
                break;
            }
        check(map, "erase");
    }
    map.clear(Root());
    for (auto& chain : model) chain.clear();
    check(map, "clear");
    for (std::size_t i = keys.size(); i-- > 0;) {
        Put(map, keys[i].getTerminatedBuffer(), static_cast<long long>(i));
        if (!modelFind(keys[i])) {
            auto& chain = model[hashUString(keys[i]) % buckets];
            chain.insert(chain.begin(), keys[i]);
        }
        check(map, "insert after clear");
    }
    // Erasing through iterators while walking, in both forms.
    for (auto it = map.begin(); it != map.end();) {
        auto const gone = it++;
        icu::UnicodeString const key = gone->first;
        map.erase(gone, Root());
        auto& chain = model[hashUString(key) % buckets];
        chain.erase(chain.begin());
        check(map, "erase while walking");
    }
    EXPECT_TRUE(map.empty());
}

TEST_F(VarHashMapTest, EraseAndClearReleaseValues) {
    var_hash_map_t_ map;
    Put(map, u"a", 1);
    Put(map, u"b", 2);
    Variant* a = map[U(u"a")].Get();
    a->Retain();
    EXPECT_EQ(map.erase(U(u"A"), Root()), 1u);
    EXPECT_EQ(map.erase(U(u"A"), Root()), 0u);
    EXPECT_EQ(a->GetRefCount(), 1);
    a->Release(Root());
    map.erase(map.find(U(u"b")), Root());
    EXPECT_TRUE(map.empty());
    Put(map, u"c", 3);
    map.clear(Root());
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.bucket_count(), 193u);
    EXPECT_EQ(map.begin(), map.end());
}

// Compiled code keeps a variable in a slot beside its map, and checks its slots again when the count
// moves: a removal must move it whenever something beside the map held the value, and need not when
// the map alone did (an ordinary map's entries, removed in a loop).
TEST_F(VarHashMapTest, RemovalsCountOnlyValuesHeldBeyondTheMap) {
    enum class Step { EraseKey, EraseAt, Clear, Destroy };
    struct Case {
        char const* what;
        Step step;
        bool held;  // a handle beside the map holds "a"
        bool counted;
    };
    Case const cases[] = {
        {"erase by key, map alone", Step::EraseKey, false, false},
        {"erase by key, held", Step::EraseKey, true, true},
        {"erase at a place, map alone", Step::EraseAt, false, false},
        {"erase at a place, held", Step::EraseAt, true, true},
        {"clear, map alone", Step::Clear, false, false},
        {"clear, one of two held", Step::Clear, true, true},
        {"map let go of, map alone", Step::Destroy, false, false},
        {"map let go of, one of two held", Step::Destroy, true, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<var_hash_map_t_> map(std::in_place);
        Put(*map, u"b", 2);
        Put(*map, u"a", 1);
        var_ref_t_ slot;
        if (c.held) slot.Set((*map)[U(u"a")].Get(), Root());
        std::uint64_t const before = MapRemovals();
        switch (c.step) {
            case Step::EraseKey:
                EXPECT_EQ(map->erase(U(u"A"), Root()), 1u);
                break;
            case Step::EraseAt:
                map->erase(map->find(U(u"a")), Root());
                break;
            case Step::Clear:
                map->clear(Root());
                break;
            case Step::Destroy:
                map.reset();
                break;
        }
        EXPECT_EQ(MapRemovals() != before, c.counted);
        if (c.held) {
            EXPECT_EQ(slot.Get()->GetRefCount(), 1);
        }
        slot.Remove(Root());
    }
}

TEST_F(VarHashMapTest, AReleaseThatGrowsTheMapWhileItIsClearedIsSafe) {
    // Releasing an entry runs a destroy hook, which here inserts enough keys to grow the table.
    var_hash_map_t_ map;
    for (int i = 0; i < 40; ++i)
        Put(map, (U(u"k") + icu::UnicodeString::fromUTF8(std::to_string(i))).getTerminatedBuffer(), i);
    Variant* custom = Variant::_New();
    custom->SetType(kCustomType, nullptr);
    custom->SetTypeName(u"filler");
    custom->tagMembers = Variant::_New();
    custom->tagMembers->Retain();
    custom->tagMembers->SetType(kMapType, nullptr);
    Variant* hook = Variant::_New();
    hook->SetType(kCodeType, nullptr);
    hook->GetCode()->SetCode(&FillMap);
    (*custom->tagMembers->GetMap())[U(u"ondestroy")].Set(hook, nullptr);
    map[U(u"custom")].Set(custom, nullptr);
    gFilled = &map;
    map.clear(Root());
    gFilled = nullptr;
    EXPECT_EQ(map.size(), 300u) << "what the hook added after the clear began stays";
    EXPECT_EQ(map.find(U(u"k1")), map.end());
    EXPECT_NE(map.find(U(u"added299")), map.end());
}

TEST_F(VarHashMapTest, AssignmentClearsTheTargetAndDeepCopiesNestedValues) {
    var_hash_map_t_ source, target;
    Put(target, u"old", 1);
    Variant* inner = source[U(u"list")].AssureVar(Root());
    inner->SetType(kArrayType, Root());
    var_ref_t_ element(NewVariant(Root()));
    element->SetInt64(4);
    inner->GetArray()->push_back(Root(), element);
    source[U(u"empty")];  // an entry whose handle is still empty
    target = source;
    EXPECT_EQ(target.find(U(u"old")), target.end());
    ASSERT_EQ(target.size(), 2u);
    var_list_t_* copied = target[U(u"LIST")]->GetArray();
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(copied, inner->GetArray());
    (*copied)[0]->SetInt64(8);
    EXPECT_EQ(element->GetInt64(), 4);
    ASSERT_FALSE(target[U(u"empty")].IsEmpty());
    EXPECT_EQ(target[U(u"empty")]->type, kNullType);
    var_hash_map_t_& self = target;
    target = self;
    EXPECT_EQ(target.size(), 2u);
}

// Keys of 12 blocks "ak" or "bf" all have one hash: 4,096 of them share one chain. Lookups must not
// walk that chain (an outsider choosing the keys of a map would make every insertion quadratic),
// and the iteration order must stay what the bucket hash and chains give.
TEST_F(VarHashMapTest, HashFloodingKeysAreFoundThroughTheChainIndex) {
    constexpr int kBlocks = 12;
    constexpr int kKeys = 1 << kBlocks;
    std::vector<icu::UnicodeString> keys;
    for (int i = 0; i < kKeys; ++i) {
        icu::UnicodeString key;
        for (int b = 0; b < kBlocks; ++b) key += (i >> b) & 1 ? u"bf" : u"ak";
        keys.push_back(key);
    }
    ASSERT_EQ(hashUString(keys[0]), hashUString(keys[kKeys - 1]));

    // The order without any index: new keys go to the front of their chain, and growth moves each
    // chain, front first, onto the front of the new chains.
    std::vector<std::vector<icu::UnicodeString>> model(VarHashNextPrime(100));
    std::size_t count = 0;
    auto modelInsert = [&](icu::UnicodeString const& key) {
        if (count + 1 > model.size() && VarHashNextPrime(count + 1) > model.size()) {
            std::vector<std::vector<icu::UnicodeString>> grown(VarHashNextPrime(count + 1));
            for (auto& chain : model)
                for (auto& k : chain) {
                    auto& to = grown[hashUString(k) % grown.size()];
                    to.insert(to.begin(), k);
                }
            model.swap(grown);
        }
        auto& chain = model[hashUString(key) % model.size()];
        chain.insert(chain.begin(), key);
        ++count;
    };

    var_hash_map_t_ map;
    std::uint64_t const before = var_hash_map_t_::ComparisonsOnThisThread();
    for (int i = 0; i < kKeys; ++i) {
        Put(map, keys[i].getTerminatedBuffer(), i);
        modelInsert(keys[i]);
    }
    for (int i = 0; i < kKeys; ++i) {
        icu::UnicodeString upper(keys[i]);
        auto it = map.find(upper.toUpper());
        ASSERT_NE(it, map.end());
        EXPECT_EQ(it->second->GetInt64(), i);
    }
    std::uint64_t const compared = var_hash_map_t_::ComparisonsOnThisThread() - before;
    EXPECT_LT(compared, static_cast<std::uint64_t>(kKeys) * 40) << "a walk along the chain per lookup";
    EXPECT_EQ(map.IndexedChains(), 1u);

    std::vector<icu::UnicodeString> order, expected;
    for (auto const& entry : map) order.push_back(entry.first);
    for (auto const& chain : model)
        for (auto const& k : chain) expected.push_back(k);
    EXPECT_EQ(order, expected);

    // Erasing through the index: what is left is still found, what went is not.
    for (int i = 0; i < kKeys; i += 2) EXPECT_EQ(map.erase(keys[i]), 1u);
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(map.find(keys[i]) != map.end(), i % 2 == 1) << i;
    EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys / 2));
}

TEST_F(VarHashMapTest, TwoSpellingsOfOneKeyInAFloodedChainKeepLookupsAndErasesShort) {
    // "ß" folds to "ss" but hashes apart from it, so the two spellings are two entries that growth can
    // bring into one long chain. Such a chain must stay as fast as any other indexed one.
    constexpr int kBlocks = 12;
    constexpr int kKeys = 1 << kBlocks;
    auto flood = [](icu::UnicodeString const& prefix, int i) {
        icu::UnicodeString key(prefix);
        for (int b = 0; b < kBlocks; ++b) key += (i >> b) & 1 ? u"bf" : u"ak";
        return key;
    };
    // A prefix for which the "ß" spelling shares the flood's chain once the map has grown to hold
    // them all, but not while the map is new (then the second spelling would find the first).
    std::size_t const final = VarHashNextPrime(kKeys + 1);
    std::size_t const first = VarHashNextPrime(100);
    icu::UnicodeString prefix;
    for (int n = 0; n < 26 * 26 * 26 * 26 && prefix.isEmpty(); ++n) {
        icu::UnicodeString candidate;
        for (int k = n, l = 0; l < 4; ++l, k /= 26) candidate += static_cast<UChar>(u'a' + k % 26);
        std::uint32_t const plain = hashUString(flood(candidate, 0) + u"ss");
        std::uint32_t const sharp = hashUString(flood(candidate, 0) + u"\u00df");
        if (plain % final == sharp % final && plain % first != sharp % first) prefix = candidate;
    }
    ASSERT_FALSE(prefix.isEmpty());

    var_hash_map_t_ map;
    Put(map, (flood(prefix, 0) + u"\u00df").getTerminatedBuffer(), -1);
    for (int i = 0; i < kKeys; ++i) Put(map, (flood(prefix, i) + u"ss").getTerminatedBuffer(), i);
    ASSERT_EQ(map.size(), static_cast<std::size_t>(kKeys) + 1);
    ASSERT_EQ(map.bucket_count(), final);
    EXPECT_EQ(map.IndexedChains(), 1u);

    std::uint64_t before = var_hash_map_t_::ComparisonsOnThisThread();
    for (int i = 0; i < kKeys; ++i) {
        auto it = map.find(flood(prefix, i) + u"SS");
        ASSERT_NE(it, map.end());
        if (i > 0) {
            EXPECT_EQ(it->second->GetInt64(), i);
        }
    }
    EXPECT_LT(var_hash_map_t_::ComparisonsOnThisThread() - before, static_cast<std::uint64_t>(kKeys) * 40)
        << "a walk along the chain per lookup";

    before = var_hash_map_t_::ComparisonsOnThisThread();
    for (int i = 1; i < kKeys; ++i) EXPECT_EQ(map.erase(flood(prefix, i) + u"ss"), 1u);
    EXPECT_LT(var_hash_map_t_::ComparisonsOnThisThread() - before, static_cast<std::uint64_t>(kKeys) * 40)
        << "a walk along the chain per erase";
    // The two spellings of the first key are left; each erase takes the one found first.
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.erase(flood(prefix, 0) + u"ss"), 1u);
    auto it = map.find(flood(prefix, 0) + u"ss");
    ASSERT_NE(it, map.end());
    EXPECT_EQ(map.erase(flood(prefix, 0) + u"ss"), 1u);
    EXPECT_TRUE(map.empty());
}

TEST_F(VarHashMapTest, RepeatedLookupsFollowRemovalsGrowthAndNewMapsInTheSamePlace) {
    // Lookups are remembered per thread: each step below looks again after a change that must be
    // seen, in the small and the grown form.
    for (int keys : {3, 300}) {
        auto key = [](int i) { return U(u"k") + icu::UnicodeString::fromUTF8(std::to_string(i)); };
        alignas(var_hash_map_t_) unsigned char room[sizeof(var_hash_map_t_)];
        auto* map = new (room) var_hash_map_t_();
        for (int i = 0; i < keys; ++i) (*map)[key(i)].AssureVar(Root())->SetInt64(i);
        for (int i = 0; i < keys; ++i) ASSERT_EQ(map->find(key(i))->second->GetInt64(), i) << keys;
        EXPECT_EQ(map->find(U(u"K1"))->first, U(u"k1"));
        EXPECT_EQ(map->erase(key(1), Root()), 1u);
        EXPECT_EQ(map->find(key(1)), map->end());
        (*map)[U(u"K1")].AssureVar(Root())->SetInt64(-1);
        EXPECT_EQ(map->find(key(1))->second->GetInt64(), -1);
        // Growth past the first bucket count.
        for (int i = keys; i < keys + 400; ++i) (*map)[key(i)].AssureVar(Root())->SetInt64(i);
        EXPECT_EQ(map->find(key(0))->second->GetInt64(), 0);
        EXPECT_EQ(map->find(key(keys + 399))->second->GetInt64(), keys + 399);
        map->clear(Root());
        EXPECT_EQ(map->find(key(0)), map->end());
        (*map)[key(0)].AssureVar(Root())->SetInt64(7);
        EXPECT_EQ(map->find(key(0))->second->GetInt64(), 7);
        // A new map where the old one was knows none of its entries.
        map->~var_hash_map_t_();
        map = new (room) var_hash_map_t_();
        EXPECT_EQ(map->find(key(0)), map->end());
        (*map)[key(0)];
        EXPECT_TRUE(map->find(key(0))->second.IsEmpty());
        map->~var_hash_map_t_();
    }
}

TEST_F(VarHashMapTest, TwoLookupsMadeInTurnStayRememberedWhateverTheirSlots) {
    // A request looks up the same few names in a few maps every time: one name of one map against
    // each of many in another finds, among them, names whose remembered slots meet its own.
    var_hash_map_t_ one;
    var_hash_map_t_ other;
    var_hash_key_t_ const fixed(u"__result_code__");
    one[fixed];
    std::vector<std::optional<var_hash_key_t_>> names(1000);
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i].emplace(U(u"name") + icu::UnicodeString::fromUTF8(std::to_string(i)));
        other[*names[i]];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        var_hash_key_t_ const& name = *names[i];
        ASSERT_NE(one.find(fixed), one.end());
        ASSERT_NE(other.find(name), other.end());
        std::uint64_t const before = var_hash_map_t_::ComparisonsOnThisThread();
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(one.find(fixed)->first, fixed.Text());
            EXPECT_EQ(other.find(name)->first, name.Text());
        }
        EXPECT_EQ(var_hash_map_t_::ComparisonsOnThisThread(), before) << i;
    }
}

TEST_F(VarHashMapTest, ALastingNameFoundMissingIsFoundOnceTheMapGainsIt) {
    // Each way a map can come to hold the name after a lookup found it missing; the lookup is made
    // twice first, so that the second answers from what the first remembered.
    struct Step {
        char const* what;
        void (*gain)(var_hash_map_t_& map, OPExecState* root);
    };
    auto name = [](char16_t const* text) { return icu::UnicodeString(text); };
    Step const steps[] = {
        {"inserted as spelt",
         [](var_hash_map_t_& map, OPExecState*) { map[icu::UnicodeString(u"__lasting_name__")]; }},
        {"inserted in other capitals",
         [](var_hash_map_t_& map, OPExecState*) { map[icu::UnicodeString(u"__LASTING_Name__")]; }},
        {"inserted by its key", [](var_hash_map_t_& map, OPExecState*) { map[kLastingName]; }},
        {"inserted by another thread",
         [](var_hash_map_t_& map, OPExecState*) {
             std::thread([&map] { map[icu::UnicodeString(u"__lasting_name__")]; }).join();
         }},
        {"another key removed, then the name inserted",
         [](var_hash_map_t_& map, OPExecState* root) {
             map.erase(icu::UnicodeString(u"present"), root);
             map[icu::UnicodeString(u"__lasting_name__")];
         }},
        {"cleared, then the name inserted",
         [](var_hash_map_t_& map, OPExecState* root) {
             map.clear(root);
             map[icu::UnicodeString(u"__lasting_name__")];
         }},
        {"grown past its list and buckets, the name among the new keys",
         [](var_hash_map_t_& map, OPExecState*) {
             for (int i = 0; i < 500; ++i) map[icu::UnicodeString::fromUTF8("k" + std::to_string(i))];
             map[icu::UnicodeString(u"__lasting_name__")];
         }},
        {"copied from a map that holds it",
         [](var_hash_map_t_& map, OPExecState*) {
             var_hash_map_t_ other;
             other[icu::UnicodeString(u"__lasting_name__")];
             other[icu::UnicodeString(u"present")];
             map = other;
         }},
    };
    for (Step const& step : steps) {
        var_hash_map_t_ map;
        map[name(u"present")];
        ASSERT_NE(map.find(name(u"present")), map.end());
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(map.find(kLastingName), map.end()) << step.what;
            ASSERT_EQ(map.find(kOtherLastingName), map.end()) << step.what;
        }
        step.gain(map, Root());
        auto it = map.find(kLastingName);
        ASSERT_NE(it, map.end()) << step.what;
        EXPECT_EQ(it->first.caseCompare(kLastingName.Text(), U_FOLD_CASE_DEFAULT), 0) << step.what;
        EXPECT_EQ(map.find(kOtherLastingName), map.end()) << step.what;
    }
    // A map made where one that lacked the name was.
    alignas(var_hash_map_t_) unsigned char room[sizeof(var_hash_map_t_)];
    auto* map = new (room) var_hash_map_t_();
    (*map)[name(u"present")];
    EXPECT_EQ(map->find(kLastingName), map->end());
    map->~var_hash_map_t_();
    map = new (room) var_hash_map_t_();
    (*map)[name(u"present")];
    (*map)[kLastingName];
    EXPECT_NE(map->find(kLastingName), map->end());
    map->~var_hash_map_t_();
}

TEST_F(VarHashMapTest, ALastingNameFoundMissingIsNotSoughtAgainWhileTheMapOnlyKeepsItsEntries) {
    // An entry in the name's own bucket is compared by every search for it.
    std::uint32_t const bucket = kLastingName.Text().isEmpty() ? 0 : hashUString(kLastingName.Text()) % 193;
    icu::UnicodeString neighbour;
    for (int i = 0; neighbour.isEmpty(); ++i) {
        icu::UnicodeString const candidate = icu::UnicodeString::fromUTF8("n" + std::to_string(i));
        if (hashUString(candidate) % 193 == bucket) neighbour = candidate;
    }
    var_hash_map_t_ map;
    ASSERT_EQ(map.bucket_count(), 193u);
    Variant* const value = map[neighbour].AssureVar(Root());
    EXPECT_EQ(map.find(kLastingName), map.end());
    std::uint64_t before = var_hash_map_t_::ComparisonsOnThisThread();
    EXPECT_EQ(map.find(kLastingName), map.end());
    value->SetInt64(2);  // a value changed in place changes no key
    EXPECT_EQ(map.find(kLastingName), map.end());
    EXPECT_EQ(var_hash_map_t_::ComparisonsOnThisThread(), before) << "remembered";
    // A key made on the stack over the same units is not lasting: it searches each time.
    var_hash_key_t_ const passing(kLastingName.Text().getBuffer(), kLastingName.Text().length());
    before = var_hash_map_t_::ComparisonsOnThisThread();
    EXPECT_EQ(map.find(passing), map.end());
    EXPECT_EQ(map.find(passing), map.end());
    EXPECT_EQ(var_hash_map_t_::ComparisonsOnThisThread(), before + 2);
    // Another entry: the name is sought again, and found missing again.
    map[icu::UnicodeString(u"unrelated")];
    before = var_hash_map_t_::ComparisonsOnThisThread();
    EXPECT_EQ(map.find(kLastingName), map.end());
    EXPECT_GT(var_hash_map_t_::ComparisonsOnThisThread(), before);
}

TEST_F(VarHashMapTest, SpellingsThatDifferInOneUnitAreOtherKeysAtEveryLength) {
    // Remembered lookups tell spellings apart by comparing them: every length around the sizes the
    // comparison takes in one or two loads, each unit changed in turn.
    for (int length = 1; length <= 12; ++length) {
        icu::UnicodeString const base(u"abcdefghijkl", length);
        var_hash_map_t_ map;
        map[base].AssureVar(Root())->SetInt64(-1);
        for (int i = 0; i < length; ++i) {
            icu::UnicodeString other(base);
            other.setCharAt(i, u'0' + static_cast<UChar>(i % 10));
            map[other].AssureVar(Root())->SetInt64(i);
        }
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(map.find(base)->second->GetInt64(), -1) << length;
            for (int i = 0; i < length; ++i) {
                icu::UnicodeString other(base);
                other.setCharAt(i, u'0' + static_cast<UChar>(i % 10));
                EXPECT_EQ(map.find(other)->second->GetInt64(), i) << length << " " << i;
            }
        }
        EXPECT_EQ(map.size(), static_cast<std::size_t>(length) + 1);
    }
}

TEST_F(VarHashMapTest, PrehashedKeysFindAndInsertAsTheirTextDoes) {
    struct Row {
        UChar const* stored;
        UChar const* prehashed;
    } const rows[] = {
        {u"__html_reply__", u"__html_reply__"},
        {u"name", u"NAME"},
        {u"NAME", u"name"},
        {u"abcdeF", u"abcdef"},
        {u"abcdef", u"abcdeF"},
        {u"", u""},
        {u"N\u00e4me", u"n\u00c4ME"},
        {u"na\u00efve", u"na\u00efve"},
        {u"\u0391\u0392", u"\u03b1\u03b2"},
    };
    // In the small and the grown form; each step after a change that the remembered lookups must see.
    // A key that copies its text and one over the caller's units, which an insertion copies.
    for (bool aliased : {false, true}) {
        for (int others : {2, 300}) {
            for (Row const& r : rows) {
                std::u16string units(r.prehashed);
                std::optional<var_hash_key_t_> key;
                if (aliased)
                    key.emplace(units.data(), static_cast<std::int32_t>(units.size()));
                else
                    key.emplace(units.c_str());
                var_hash_map_t_ map;
                for (int i = 0; i < others; ++i)
                    Put(map,
                        (U(u"k") + icu::UnicodeString::fromUTF8(std::to_string(i))).getTerminatedBuffer(), i);
                EXPECT_EQ(map.find(*key), map.end());
                Put(map, r.stored, -1);
                for (int pass = 0; pass < 2; ++pass) {
                    auto found = map.find(*key);
                    ASSERT_NE(found, map.end()) << others << " " << aliased;
                    EXPECT_EQ(found->first, U(r.stored));
                    EXPECT_EQ(found->second->GetInt64(), -1);
                }
                EXPECT_FALSE(map.insert(*key).second);
                EXPECT_EQ(&map[*key], &map[U(r.stored)]);
                EXPECT_EQ(map.erase(U(r.stored), Root()), 1u);
                EXPECT_EQ(map.find(*key), map.end());
                auto [made, inserted] = map.insert(*key);
                EXPECT_TRUE(inserted);
                key.reset();
                units.assign(units.size(), u'#');
                EXPECT_EQ(made->first, U(r.prehashed));
                EXPECT_EQ(map.find(U(r.stored)), made);
                EXPECT_EQ(map.size(), static_cast<std::size_t>(others) + 1);
            }
        }
    }
}

TEST_F(VarHashMapTest, OrderedMapSortsWithoutCaseAndCopiesValues) {
    var_map_t_ map, copy;
    map[U(u"b")].Set(Variant::_NewInt(2), Root());
    map[U(u"A")].Set(Variant::_NewInt(1), Root());
    map[U(u"B")].AssureVar(Root());
    EXPECT_EQ(map.size(), 2u);
    copy = map;
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.begin()->first, U(u"A"));
    EXPECT_EQ(copy.begin()->second->GetInt64(), 1);
    EXPECT_NE(copy.begin()->second.Get(), map.begin()->second.Get());
    EXPECT_EQ(copy[U(u"b")]->GetInt64(), 2);
}

}  // namespace

TEST_F(VarHashMapTest, HandlesInInsertionOrderAnswerOnlyForTheKeysAndOrderANewMapWouldHave) {
    std::size_t const buckets = VarHashNextPrime(100);
    // Two keys of one bucket and one of another.
    icu::UnicodeString first = U(u"k0"), second, other;
    for (int i = 1; second.isEmpty() || other.isEmpty(); ++i) {
        icu::UnicodeString key = icu::UnicodeString::fromUTF8("k" + std::to_string(i));
        bool const same = hashUString(key) % buckets == hashUString(first) % buckets;
        if (same && second.isEmpty()) second = key;
        if (!same && other.isEmpty()) other = key;
    }
    var_hash_map_t_ map;
    Put(map, first.getTerminatedBuffer(), 1);
    Put(map, second.getTerminatedBuffer(), 2);
    Put(map, other.getTerminatedBuffer(), 3);
    icu::UnicodeString upper(other);
    upper.toUpper();
    var_ref_t_* handles[3];
    struct Case {
        std::vector<icu::UnicodeString const*> keys;
        bool answers;
    } const cases[] = {
        {{&first, &second, &other}, true},   // as inserted
        {{&other, &first, &second}, true},   // a key of another bucket anywhere
        {{&second, &first, &other}, false},  // one bucket's keys the other way round: listed otherwise
        {{&first, &second, &upper}, false},  // another spelling
        {{&first, &second}, false},          // not every key
        {{&first, &first, &other}, false},   // a key twice
    };
    for (Case const& c : cases) {
        bool const answered =
            map.HandlesInInsertionOrder(c.keys.data(), static_cast<unsigned int>(c.keys.size()), handles);
        EXPECT_EQ(answered, c.answers) << c.keys.size() << " keys from " << c.keys[0]->length();
        if (!answered) continue;
        for (std::size_t i = 0; i < c.keys.size(); ++i)
            EXPECT_EQ(handles[i], &map.find(*c.keys[i])->second) << i;
    }
    // A new map made by inserting in the answered order lists the keys as this one does.
    var_hash_map_t_ fresh;
    for (icu::UnicodeString* key : {&other, &first, &second}) Put(fresh, key->getTerminatedBuffer(), 0);
    std::vector<icu::UnicodeString> a, b;
    for (auto const& entry : map) a.push_back(entry.first);
    for (auto const& entry : fresh) b.push_back(entry.first);
    EXPECT_EQ(a, b);
    // A map in bucket form answers false.
    for (int i = 0; i < 12; ++i)
        Put(fresh, (U(u"more") + icu::UnicodeString::fromUTF8(std::to_string(i))).getTerminatedBuffer(), i);
    EXPECT_FALSE(fresh.IsCompact());
    EXPECT_FALSE(fresh.HandlesInInsertionOrder(nullptr, 15, handles));
}

TEST_F(VarHashMapTest, HandlesInInsertionOrderOfOneKeyAnswerForThatKeyAlone) {
    var_hash_map_t_ one;
    Put(one, u"k", 1);
    icu::UnicodeString const same = U(u"k"), upper = U(u"K"), other = U(u"j"), longer = U(u"kk");
    struct Case {
        icu::UnicodeString const* key;
        bool answers;
    } const cases[] = {{&same, true}, {&upper, false}, {&other, false}, {&longer, false}};
    for (Case const& c : cases) {
        var_ref_t_* handle = nullptr;
        icu::UnicodeString const* keys[] = {c.key};
        EXPECT_EQ(one.HandlesInInsertionOrder(keys, 1, &handle), c.answers) << c.key->length();
        if (c.answers) {
            EXPECT_EQ(handle, &one.find(same)->second);
        }
    }
    // One key asked of a map of two, and of an empty map.
    var_hash_map_t_ two, none;
    Put(two, u"k", 1);
    Put(two, u"j", 2);
    var_ref_t_* handle = nullptr;
    icu::UnicodeString const* keys[] = {&same};
    EXPECT_FALSE(two.HandlesInInsertionOrder(keys, 1, &handle));
    EXPECT_FALSE(none.HandlesInInsertionOrder(keys, 1, &handle));
}

TEST_F(VarHashMapTest, AVersionAndSizeThatStayMeanTheSameKeysInTheSameNodes) {
    // What a caller holding handles of a map relies on: while the version and the size are what
    // they were, the keys are too and the handles found then are still the map's. Each change
    // below leaves the size as it was.
    alignas(var_hash_map_t_) unsigned char room[sizeof(var_hash_map_t_)];
    auto* map = new (room) var_hash_map_t_();
    Put(*map, u"k", 1);
    Put(*map, u"j", 2);
    var_hash_map_t_ other;
    Put(other, u"x", 3);
    Put(other, u"y", 4);
    std::uint64_t const first = map->Versioned();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(map->Versioned(), first);
    EXPECT_NE(other.Versioned(), first);
    struct Change {
        char const* what;
        std::function<void(var_hash_map_t_&)> run;
        bool moves;  // the version must move
    } const changes[] = {
        {"a value written", [](var_hash_map_t_& m) { m[U(u"k")]->SetInt64(5); }, false},
        {"a value replaced", [&](var_hash_map_t_& m) { m[U(u"j")].Set(Variant::_NewInt(6), Root()); }, false},
        {"a key looked up and inserted again in another spelling",
         [](var_hash_map_t_& m) {
             m.find(U(u"K"));
             m.insert(U(u"J"));
         },
         false},
        {"a key removed and another inserted",
         [&](var_hash_map_t_& m) {
             m.erase(U(u"k"), Root());
             Put(m, u"k2", 7);
         },
         true},
        {"cleared and filled again",
         [&](var_hash_map_t_& m) {
             m.clear(Root());
             Put(m, u"k", 8);
             Put(m, u"j", 9);
         },
         true},
        {"assigned another map", [&](var_hash_map_t_& m) { m = other; }, true},
    };
    for (Change const& c : changes) {
        std::uint64_t const before = map->Versioned();
        auto const* const handle = &map->begin()->second;
        auto const key = map->begin()->first;
        c.run(*map);
        ASSERT_EQ(map->size(), 2u) << c.what;
        EXPECT_EQ(map->Version() != before, c.moves) << c.what;
        if (!c.moves) {
            EXPECT_EQ(&map->find(key)->second, handle) << c.what;
        }
    }
    // Growth into buckets moves it too, and a new map where the old one was has a version of its own.
    std::uint64_t const small = map->Versioned();
    for (int i = 0; i < 20; ++i)
        Put(*map, (U(u"g") + icu::UnicodeString::fromUTF8(std::to_string(i))).getTerminatedBuffer(), i);
    EXPECT_NE(map->Version(), small);
    std::uint64_t const grown = map->Versioned();
    map->~var_hash_map_t_();
    map = new (room) var_hash_map_t_();
    EXPECT_EQ(map->Version(), 0u);
    EXPECT_NE(map->Versioned(), grown);
    map->~var_hash_map_t_();
}
