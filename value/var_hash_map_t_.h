// The map payload and member table: text keys without regard to case, each holding a counted handle.
#pragma once

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/osMemoryAccount.h"
#include "value/var_ref_t_.h"

namespace orvik {

// Key equality: ICU's case-insensitive comparison with default folding.
struct compare_string_equal {
    bool operator()(icu::UnicodeString const& a, icu::UnicodeString const& b) const {
        return a.caseCompare(b, U_FOLD_CASE_DEFAULT) == 0;
    }
};

// Key order of the ordered map: the same comparison.
struct compare_string_less {
    bool operator()(icu::UnicodeString const& a, icu::UnicodeString const& b) const {
        return a.caseCompare(b, U_FOLD_CASE_DEFAULT) < 0;
    }
};

// Bucket hash: the case-insensitive text hash.
struct variant_hash_compare {
    std::size_t operator()(icu::UnicodeString const& key) const;
};

// A key whose hashes and folded form are worked out once, for the names the system looks up again
// and again (a request's standard variables). It never changes once made: any thread may use it.
class var_hash_key_t_ {
public:
    explicit var_hash_key_t_(char16_t const* text);
    explicit var_hash_key_t_(icu::UnicodeString const& text);
    // A key over the caller's units, not copied: for lookups made while they stay alive and unchanged
    // (one search up a chain of maps hashes the name once). A length below 0 means NUL-terminated.
    var_hash_key_t_(char16_t const* units, std::int32_t length);
    // A key the process keeps until it ends (a constant at namespace scope, or a function's static):
    // a lookup of it that finds nothing is remembered too, by the key's address. Never for a key on
    // the stack or on the heap: another key made later at its address would be taken for it.
    struct Lasting {};
    var_hash_key_t_(char16_t const* text, Lasting);
    var_hash_key_t_(var_hash_key_t_ const&) = delete;
    var_hash_key_t_& operator=(var_hash_key_t_ const&) = delete;

    icu::UnicodeString const& Text() const { return fText; }
    bool IsLasting() const { return fLasting; }
    operator icu::UnicodeString const&() const { return fText; }

private:
    friend class var_hash_map_t_;
    void Prepare();
    icu::UnicodeString fText;
    icu::UnicodeString fFolded;  // used only when the text is not plain
    std::uint32_t fHash;
    std::uint32_t fFoldHash;
    bool fPlain;
    bool fSame;  // folding leaves the text as it is
    bool fLasting = false;
};

// Entries removed from any map of this thread (an erase, a clear, a map let go of with entries) whose
// value something beside the map still held, and variables replaced in their map (NoteVariableRemoved).
// Compiled code keeps a variable's place in a slot; a slot filled before the count moved is checked against
// its map before it is used again.
extern constinit thread_local std::uint64_t tMapRemovals;
inline std::uint64_t MapRemovals() {
    return tMapRemovals;
}
inline void NoteVariableRemoved() {
    ++tMapRemovals;
}
// Before the value of a map's entry is replaced by `with`: counted as a removal when something
// beside the map held the value.
void NoteVariableReplaced(var_ref_t_ const& entry, Variant const* with);
// For a removal from a map whose variables no slot can hold (an ended call's scope), when no other
// removal was counted since `count`.
inline void ForgetRemovalsSince(std::uint64_t count) {
    if (tMapRemovals == count + 1) tMapRemovals = count;
}

// A chained hash table. A key keeps the spelling it was first inserted with; keys that differ only
// in case are the same key. It starts with 193 buckets (the first listed prime not below the hint
// 100); when an insertion would make the entries outnumber the buckets, the bucket count becomes the
// next listed prime not below the new number of entries. Iteration goes bucket by bucket and along
// each chain; it changes when the table grows. Not locked: one thread at a time (const lookups
// change nothing, so a frozen map may be read by several threads).
//
// Most maps hold a few entries (a call's variables, a small literal map), so a map of at most
// kCompact entries keeps no bucket vector: its entries form one list in the order the buckets would
// give them (by bucket, each bucket's chain newest first), and lookups walk that list comparing
// bucket numbers, as a chain walk would. The bucket vector is made when the entries outgrow the list;
// iteration order, bucket count and what a lookup finds are the same either way. clear() returns a
// map to the list form.
//
// Each entry keeps its key's hash and, when folding changes the key, its folded form, so a lookup
// compares one folded text per entry (after trying the exact spelling) and growth hashes nothing
// again. The bucket hash is fixed and easy to collide on purpose; so that maps filled from outside
// stay fast, a chain longer than kChainIndexed entries gets an ordered index of its folded keys (made
// by the insertion or growth that lengthens it), and lookups in it take logarithmic time. The chain
// itself, and so the iteration order, is the same with or without the index.
//
// Lookups go through a small per-thread cache first: it remembers, per map and key spelling, the
// node a lookup or insertion found (or made) under exactly that spelling, valid while the map's
// version is the one it saw. Removals, clearing and growth move the version (a new key changes no
// earlier answer: one folding like a key of its chain would have found it); versions are unique over
// all maps of the process, so a map made where another one was never meets its entries. A lasting
// key's lookup that found nothing is remembered with the map's version and entry count: between two
// moves of the version only insertions change the map, and each adds to the count.
class var_hash_map_t_ {
    struct Node;
    class Probe;  // a key being looked up: its hashes and, on demand, its folded form

public:
    using key_type = icu::UnicodeString;
    using mapped_type = var_ref_t_;
    using value_type = std::pair<icu::UnicodeString const, var_ref_t_>;

    template <bool Const>
    class Iterator {
    public:
        using Table = std::conditional_t<Const, var_hash_map_t_ const, var_hash_map_t_>;
        using Entry = std::conditional_t<Const, value_type const, value_type>;

        Iterator() = default;
        Iterator(Table* table, Node* node, std::size_t bucket)
            : fTable(table), fNode(node), fBucket(bucket) {}
        template <bool C = Const, class = std::enable_if_t<C>>
        Iterator(Iterator<false> const& other)
            : fTable(other.fTable), fNode(other.fNode), fBucket(other.fBucket) {}

        Entry& operator*() const { return fNode->entry; }
        Entry* operator->() const { return &fNode->entry; }
        Iterator& operator++() {
            fNode = fTable->NextNode(fNode, fBucket);
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(Iterator const& a, Iterator const& b) { return a.fNode == b.fNode; }

    private:
        friend class var_hash_map_t_;
        friend class Iterator<true>;
        Table* fTable = nullptr;
        Node* fNode = nullptr;
        std::size_t fBucket = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    // The bucket count is the first listed prime not below the hint.
    explicit var_hash_map_t_(std::size_t bucketHint = 100);
    var_hash_map_t_(var_hash_map_t_ const&) = delete;
    // Clears this map, then copies every entry of `other` in iteration order: a new value from the
    // innermost state, assigned the entry's value by value, stored under a copy of the key.
    var_hash_map_t_& operator=(var_hash_map_t_ const& other);
    // Releases every value with the thread's state.
    ~var_hash_map_t_();

    std::size_t size() const { return fCount; }
    bool empty() const { return fCount == 0; }
    std::size_t bucket_count() const { return fBucketCount; }

    iterator begin();
    iterator end() { return iterator(this, nullptr, fBucketCount); }
    const_iterator begin() const;
    const_iterator end() const { return const_iterator(this, nullptr, fBucketCount); }

    iterator find(icu::UnicodeString const& key);
    const_iterator find(icu::UnicodeString const& key) const;
    iterator find(var_hash_key_t_ const& key);
    const_iterator find(var_hash_key_t_ const& key) const;
    // Find-or-insert: a new entry holds an empty handle. The bool tells whether the key was new.
    std::pair<iterator, bool> insert(icu::UnicodeString const& key);
    std::pair<iterator, bool> insert(var_hash_key_t_ const& key);
    // The handle stored under the key, inserted empty when missing.
    var_ref_t_& operator[](icu::UnicodeString const& key) { return insert(key).first->second; }
    var_ref_t_& operator[](var_hash_key_t_ const& key) { return insert(key).first->second; }
    // 0 until a lookup is first remembered; afterwards unique to this map and changed by every step
    // that may free or move a node (a removal, a clear, new chains): while it stays, a handle found
    // in the map stays valid.
    std::uint64_t Version() const { return fVersion.load(std::memory_order_relaxed); }
    // The version, the map given its base first when it had none: for a caller that keeps handles
    // of the map and checks them against it later.
    std::uint64_t Versioned() const;
    // Removes the entry (releasing its value into `state`); answers the number removed, 0 or 1.
    std::size_t erase(icu::UnicodeString const& key, OPExecState* state = nullptr);
    void erase(iterator position, OPExecState* state = nullptr);
    // Removes every entry, releasing the values; the buckets stay.
    void clear(OPExecState* state = nullptr);
    // Grows the bucket vector when the hint exceeds the bucket count.
    void resize(std::size_t hint);

    // A map that every request thread of a site reaches (the site session's variables and tag map)
    // names the lock its entries are used under (value/SharedMap.h); other maps name none. Set by its
    // owner before other threads see the map; copies of the map do not carry it.
    void SetSharedGuard(std::shared_mutex* guard) { fSharedGuard = guard; }
    std::shared_mutex* SharedGuard() const { return fSharedGuard; }

    // For a map in the list form with the bucket count of a new map, holding exactly the `count` keys
    // (spelled exactly so, none twice) in the order that inserting them in the order given into a new
    // map would list them: fills `values` with their handles, in the order of `keys`, and answers
    // true. False otherwise (`values` then means nothing).
    bool HandlesInInsertionOrder(icu::UnicodeString const* const* keys, unsigned int count,
                                 var_ref_t_** values);

    // Whether the entries are kept in one list: the map never held more than kCompact entries, so
    // emptied it keeps little room.
    bool IsCompact() const { return Compact(); }

    // Chains longer than this are indexed.
    static constexpr std::size_t kChainIndexed = 16;
    // Maps of at most this many entries keep them in one list instead of buckets.
    static constexpr std::size_t kCompact = 8;
    // Entries compared (folded forms and index steps) by this thread's lookups so far; lets tests see
    // that a lookup among colliding keys stays short without timing it.
    static std::uint64_t ComparisonsOnThisThread();
    // Buckets whose chain is indexed now.
    std::size_t IndexedChains() const;

private:
    struct Node {
        // A lookup walking a chain reads only the first three fields: they share a cache line.
        Node* next;
        std::uint32_t hash;      // the bucket hash
        std::uint32_t foldHash;  // a second hash, of the folded form
        Node** link;             // the pointer that points at this node: its bucket or the previous next
        std::uint32_t bucket;    // in the list form: hash modulo the bucket count
        value_type entry;
        icu::UnicodeString* folded;  // owned; null when the key folds to itself
        Node(icu::UnicodeString const& key, var_hash_map_t_::Probe& probe);
        ~Node();
        std::u16string_view Folded() const;
    };
    // The folded keys of one long chain. A key met twice (two spellings that fold alike but hash
    // apart, brought into one chain by growth) maps to its first node in chain order, and is listed in
    // `repeated` so that erasing that node looks for the next.
    struct ChainIndex {
        std::map<std::u16string_view, Node*> nodes;
        std::set<std::u16string, std::less<>> repeated;
    };

    // Nodes come from blocks the map owns (each twice the last, up to kLargestBlock nodes); a
    // removed node's room goes to a free list for the next insertion. Blocks are freed with the map.
    struct NodeBlock {
        NodeBlock* next;
        std::size_t capacity;
        std::size_t used;
    };
    static constexpr std::size_t kFirstBlock = 4;
    static constexpr std::size_t kLargestBlock = 1024;
    Node* NewNode(icu::UnicodeString const& key, Probe& probe);
    void FreeNode(Node* node);

    Node* FindNode(Probe& probe, std::size_t* bucket) const;
    // FindNode through the per-thread cache.
    Node* FindCached(icu::UnicodeString const& key, std::size_t* bucket) const;
    Node* FindCached(var_hash_key_t_ const& key, std::size_t* bucket) const;
    // Its search when the pair of `slot` remembers no answer: out of line, so that a remembered
    // answer costs no more than the look into the pair.
    [[gnu::noinline]] Node* FindNotRemembered(var_hash_key_t_ const& key, std::size_t slot,
                                              std::uint64_t version, std::size_t* bucket) const;
    template <class Key>
    std::pair<iterator, bool> InsertKey(Key const& key);
    // Marks a removal or a change of the chains: remembered lookups of this map no longer hold (of a
    // shared map: no look-up remembered by the shared maps' count).
    void Changed();
    void NextVersion();
    Node* NextNode(Node* node, std::size_t& bucket) const;
    Node* FirstNode(std::size_t* bucket) const;
    void DeleteNode(Node* node, OPExecState* state);
    void Unlink(Node* node, std::size_t bucket);
    void IndexChain(std::size_t bucket);
    void DropIndexes();
    bool Compact() const { return fBuckets.empty(); }
    // The bucket form marks its non-empty buckets, so that a walk costs the entries, not the buckets.
    void Occupy(std::size_t bucket) { fOccupied[bucket >> 6] |= std::uint64_t{1} << (bucket & 63); }
    void MarkOccupied();
    // The first non-empty bucket not below `from`, or the bucket count.
    std::size_t NextOccupied(std::size_t from) const;
    // Moves the list form's entries into a bucket vector of fBucketCount buckets, keeping their order.
    void MakeBuckets();

    // Buckets and node blocks are counted in the memory account of the thread that makes them.
    using Buckets = std::vector<Node*, osCountedAllocator<Node*>>;
    static std::size_t BlockBytes(std::size_t capacity);

    std::size_t fBucketCount;
    Buckets fBuckets;                                                         // empty in the list form
    std::vector<std::uint64_t, osCountedAllocator<std::uint64_t>> fOccupied;  // a bit per bucket
    Node* fList = nullptr;              // the list form's entries in iteration order
    std::vector<ChainIndex*> fIndexes;  // by bucket; empty until a chain is indexed
    std::size_t fCount = 0;
    NodeBlock* fBlocks = nullptr;  // the newest first
    void* fFreeNodes = nullptr;    // rooms of removed nodes, linked through their first word
    // 0 until a lookup is first remembered; then a process-unique base in the high half and the
    // changes since in the low half. Atomic: a frozen map's first cached lookups may run on several
    // threads at once.
    mutable std::atomic<std::uint64_t> fVersion{0};
    std::shared_mutex* fSharedGuard = nullptr;  // not owned
};

// An ordered map under the same case-insensitive order. Assignment copies every entry, in key order,
// into a new value from the innermost state.
class var_map_t_ : public std::map<icu::UnicodeString, var_ref_t_, compare_string_less> {
public:
    var_map_t_() = default;
    var_map_t_(var_map_t_ const&) = delete;
    var_map_t_& operator=(var_map_t_ const& other);
};

// The smallest listed bucket prime (53, 97, 193, 389, ...) not below n.
std::size_t VarHashNextPrime(std::size_t n);

}  // namespace orvik
