#include "value/var_hash_map_t_.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/SameBytes.h"
#include "text/hashUString.h"
#include "value/SharedMap.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The classic hash-table prime list.
constexpr unsigned long kPrimes[] = {
    53ul,        97ul,        193ul,       389ul,       769ul,        1543ul,       3079ul,
    6151ul,      12289ul,     24593ul,     49157ul,     98317ul,      196613ul,     393241ul,
    786433ul,    1572869ul,   3145739ul,   6291469ul,   12582917ul,   25165843ul,   50331653ul,
    100663319ul, 201326611ul, 402653189ul, 805306457ul, 1610612741ul, 3221225473ul, 4294967291ul};

constexpr std::size_t NextPrime(std::size_t n) {
    for (unsigned long p : kPrimes)
        if (p >= n) return p;
    return kPrimes[sizeof(kPrimes) / sizeof(kPrimes[0]) - 1];
}

// The buckets of a map made without a hint.
constexpr std::size_t kNewMapBuckets = NextPrime(100);

}  // namespace

std::size_t VarHashNextPrime(std::size_t n) {
    return NextPrime(n);
}

std::size_t variant_hash_compare::operator()(icu::UnicodeString const& key) const {
    return hashUString(key);
}

namespace {

thread_local std::uint64_t tComparisons = 0;

std::u16string_view View(icu::UnicodeString const& s) {
    return std::u16string_view(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

// Equality of unit sequences in one block compare (a char16_t view compares unit by unit). Keys are
// mostly short: up to eight units take at most two loads a side instead of a call.
bool Same(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size() * sizeof(char16_t));
}

// Whether two texts are equal as UnicodeString's == has it, the units compared without its call
// where both have their buffer at hand (a bogus text has none).
bool SameText(icu::UnicodeString const& a, icu::UnicodeString const& b) {
    std::int32_t const n = a.length();
    if (n != b.length()) return false;
    char16_t const* const x = a.getBuffer();
    char16_t const* const y = b.getBuffer();
    if (!x || !y) return a == b;
    return SameBytes(x, y, static_cast<std::size_t>(n) * sizeof(char16_t));
}

// A second hash of the folded form (FNV-1a), kept with every entry: a lookup passes over entries of
// the same bucket hash by it, since that hash puts many ordinary keys ("k0".."k99999") together.
constexpr std::uint32_t kFoldHashStart = 2166136261u;
constexpr std::uint32_t FoldHashStep(std::uint32_t h, char16_t c) {
    return (h ^ c) * 16777619u;
}
std::uint32_t FoldHash(std::u16string_view folded) {
    std::uint32_t h = kFoldHashStart;
    for (char16_t c : folded) h = FoldHashStep(h, c);
    return h;
}

// Puts the node at the head of the chain.
template <class Node>
void Push(Node*& head, Node* node) {
    node->next = head;
    node->link = &head;
    if (head) head->link = &node->next;
    head = node;
}

}  // namespace

var_hash_key_t_::var_hash_key_t_(char16_t const* text) : var_hash_key_t_(icu::UnicodeString(text)) {}

var_hash_key_t_::var_hash_key_t_(icu::UnicodeString const& text) : fText(text) {
    Prepare();
}

var_hash_key_t_::var_hash_key_t_(char16_t const* units, std::int32_t length)
    : fText(length < 0, units, length) {
    Prepare();
}

var_hash_key_t_::var_hash_key_t_(char16_t const* text, Lasting) : var_hash_key_t_(text) {
    fLasting = true;
}

void var_hash_key_t_::Prepare() {
    // Most names are ASCII without capitals: both hashes in one pass, each as its own function
    // would make it.
    char16_t const* units = fText.getBuffer();
    std::int32_t const n = fText.length();
    std::uint32_t h = 0, fold = kFoldHashStart;
    std::int32_t i = 0;
    for (; i < n; ++i) {
        char16_t const c = units[i];
        if (c >= 0x80 || (c >= u'A' && c <= u'Z')) break;
        h = h * 5u + c;  // hashUString's step for such a unit
        fold = FoldHashStep(fold, c);
    }
    if (i == n) {
        fHash = h;
        fPlain = fSame = true;
        fFoldHash = fold;
        return;
    }
    fHash = hashUString(fText, &fPlain);
    fSame = fPlain;
    if (!fPlain) {
        fFolded = fText;
        fFolded.foldCase(U_FOLD_CASE_DEFAULT);
        fSame = fFolded == fText;
    }
    fFoldHash = FoldHash(View(fPlain ? fText : fFolded));
}

// A key being looked up or inserted: its bucket hash and, on first need, its folded form and that
// form's hash (all of them at once for a prehashed key). Most keys are ASCII without capitals and are
// their own folded form.
class var_hash_map_t_::Probe {
public:
    explicit Probe(icu::UnicodeString const& key) : fKey(key), fHash(hashUString(key, &fPlain)) {}
    explicit Probe(var_hash_key_t_ const& key)
        : fKey(key.fText),
          fPlain(key.fPlain),
          fHash(key.fHash),
          fFoldMade(true),
          fSame(key.fSame),
          fFoldHash(key.fFoldHash),
          fFoldedText(&key.fFolded) {}
    Probe(Probe const&) = delete;
    Probe& operator=(Probe const&) = delete;

    std::uint32_t Hash() const { return fHash; }
    std::u16string_view Folded() {
        Fold();
        return fPlain ? View(fKey) : View(*fFoldedText);
    }
    bool FoldsToItself() {
        Fold();
        return fPlain || fSame;
    }
    std::uint32_t FoldHashOf() {
        Fold();
        return fFoldHash;
    }
    // The same test as the comparison with ICU's case folding, which is equality of the folded forms;
    // the exact spelling is tried first, since most lookups use the spelling that was stored.
    bool Matches(Node const* node) {
        ++tComparisons;
        icu::UnicodeString const& key = node->entry.first;
        if (!fPlain && Same(View(key), View(fKey))) return true;
        if (node->foldHash != FoldHashOf()) return false;
        return Same(node->Folded(), Folded());
    }

private:
    void Fold() {
        if (fFoldMade) return;
        fFoldMade = true;
        if (!fPlain) {
            fFolded.emplace(fKey);
            fFolded->foldCase(U_FOLD_CASE_DEFAULT);
            fFoldedText = &*fFolded;
            fSame = *fFolded == fKey;
        }
        fFoldHash = FoldHash(fPlain ? View(fKey) : View(*fFolded));
    }

    icu::UnicodeString const& fKey;
    bool fPlain = false;
    std::uint32_t const fHash;
    bool fFoldMade = false;
    bool fSame = false;
    std::uint32_t fFoldHash = 0;
    // Made only for keys that are not plain: most lookups never pay for a text object.
    std::optional<icu::UnicodeString> fFolded;
    icu::UnicodeString const* fFoldedText = nullptr;  // fFolded's or the prehashed key's
};

var_hash_map_t_::Node::Node(icu::UnicodeString const& key, Probe& probe)
    : next(nullptr),
      hash(probe.Hash()),
      foldHash(probe.FoldHashOf()),
      link(nullptr),
      bucket(0),
      entry(key, var_ref_t_()),
      folded(probe.FoldsToItself()
                 ? nullptr
                 : NewTextObject(probe.Folded().data(), static_cast<int32_t>(probe.Folded().size()))) {}

var_hash_map_t_::Node::~Node() {
    delete folded;
}

std::u16string_view var_hash_map_t_::Node::Folded() const {
    return View(folded ? *folded : entry.first);
}

std::uint64_t var_hash_map_t_::ComparisonsOnThisThread() {
    return tComparisons;
}

std::size_t var_hash_map_t_::IndexedChains() const {
    std::size_t n = 0;
    for (ChainIndex const* index : fIndexes)
        if (index) ++n;
    return n;
}

constinit thread_local std::uint64_t tMapRemovals = 0;

namespace {

// A slot that holds a variable counts it beside its map: a value the map alone holds is in no slot,
// and removing it leaves none behind (an ordinary map's entries, removed in a loop, move no count).
bool HeldBeyond(var_ref_t_ const& held) {
    Variant const* v = held.Get();
    return v && v->GetRefCount() > 1;
}

}  // namespace

void NoteVariableReplaced(var_ref_t_ const& entry, Variant const* with) {
    if (entry.Get() != with && HeldBeyond(entry)) NoteVariableRemoved();
}

var_hash_map_t_::var_hash_map_t_(std::size_t bucketHint) : fBucketCount(VarHashNextPrime(bucketHint)) {}

var_hash_map_t_::~var_hash_map_t_() {
    // A release may run code that adds entries again; they are released too.
    while (fCount != 0) clear(nullptr);
    DropIndexes();
    while (NodeBlock* block = fBlocks) {
        fBlocks = block->next;
        osCountedFree(block, BlockBytes(block->capacity));
    }
}

namespace {

// Node rooms follow the block header, aligned for a node.
template <class Node, class Block>
constexpr std::size_t RoomsOffset() {
    return (sizeof(Block) + alignof(Node) - 1) / alignof(Node) * alignof(Node);
}

}  // namespace

std::size_t var_hash_map_t_::BlockBytes(std::size_t capacity) {
    return RoomsOffset<Node, NodeBlock>() + capacity * sizeof(Node);
}

var_hash_map_t_::Node* var_hash_map_t_::NewNode(icu::UnicodeString const& key, Probe& probe) {
    void* room = fFreeNodes;
    if (room) {
        fFreeNodes = *static_cast<void**>(room);
    } else {
        NodeBlock* block = fBlocks;
        if (!block || block->used == block->capacity) {
            std::size_t const capacity = block ? std::min(block->capacity * 2, kLargestBlock) : kFirstBlock;
            auto* fresh = static_cast<NodeBlock*>(osCountedAlloc(BlockBytes(capacity), false));
            fresh->next = block;
            fresh->capacity = capacity;
            fresh->used = 0;
            fBlocks = block = fresh;
        }
        room = reinterpret_cast<unsigned char*>(block) + RoomsOffset<Node, NodeBlock>() +
               block->used * sizeof(Node);
        ++block->used;
    }
    try {
        return new (room) Node(key, probe);
    } catch (...) {
        *static_cast<void**>(room) = fFreeNodes;
        fFreeNodes = room;
        throw;
    }
}

void var_hash_map_t_::FreeNode(Node* node) {
    node->~Node();
    void* room = node;
    *static_cast<void**>(room) = fFreeNodes;
    fFreeNodes = room;
}

var_hash_map_t_& var_hash_map_t_::operator=(var_hash_map_t_ const& other) {
    if (this == &other) return *this;
    OPExecState* state = GetInnermostExecState();
    clear(state);
    ForEachMapEntry(other, [&](icu::UnicodeString const& key, var_ref_t_ const& value) {
        Variant* copy = NewVariant(state);
        var_ref_t_ held(copy);
        Variant* source = value.Get();
        if (source) {
            copy->OpAssign(state, *source);
        }
        insert(key).first->second.Assign(held, state);
        held.Remove(state);
    });
    return *this;
}

var_hash_map_t_::Node* var_hash_map_t_::FindNode(Probe& probe, std::size_t* bucket) const {
    std::size_t const b = probe.Hash() % fBucketCount;
    if (bucket) *bucket = b;
    if (Compact()) {
        // The list is ordered by bucket: the nodes of b are the chain a bucket walk would compare.
        for (Node* node = fList; node; node = node->next) {
            if (node->bucket < b) continue;
            if (node->bucket > b) break;
            if (probe.Matches(node)) return node;
        }
        return nullptr;
    }
    if (!fIndexes.empty() && fIndexes[b]) {
        ChainIndex const& index = *fIndexes[b];
        ++tComparisons;
        // The index holds the first node of each folded key in chain order, the one a walk would find.
        auto it = index.nodes.find(probe.Folded());
        return it == index.nodes.end() ? nullptr : it->second;
    }
    for (Node* node = fBuckets[b]; node; node = node->next)
        if (probe.Matches(node)) return node;
    return nullptr;
}

var_hash_map_t_::Node* var_hash_map_t_::FirstNode(std::size_t* bucket) const {
    if (Compact()) {
        *bucket = fList ? fList->bucket : fBucketCount;
        return fList;
    }
    std::size_t const b = NextOccupied(0);
    *bucket = b;
    return b < fBuckets.size() ? fBuckets[b] : nullptr;
}

var_hash_map_t_::Node* var_hash_map_t_::NextNode(Node* node, std::size_t& bucket) const {
    if (!node) return nullptr;
    if (Compact()) {
        if (node->next) bucket = node->next->bucket;
        return node->next;
    }
    if (node->next) return node->next;
    // The bucket is that of the node's key: the table may have changed form since the iterator was made.
    bucket = NextOccupied(node->hash % fBuckets.size() + 1);
    return bucket < fBuckets.size() ? fBuckets[bucket] : nullptr;
}

std::size_t var_hash_map_t_::NextOccupied(std::size_t from) const {
    std::size_t const n = fBuckets.size();
    if (from >= n) return n;
    std::size_t word = from >> 6;
    std::uint64_t bits = fOccupied[word] & (~std::uint64_t{0} << (from & 63));
    while (!bits) {
        if (++word == fOccupied.size()) return n;
        bits = fOccupied[word];
    }
    return (word << 6) + static_cast<std::size_t>(std::countr_zero(bits));
}

void var_hash_map_t_::MarkOccupied() {
    fOccupied.assign((fBuckets.size() + 63) >> 6, 0);
    for (std::size_t b = 0; b < fBuckets.size(); ++b)
        if (fBuckets[b]) Occupy(b);
}

var_hash_map_t_::iterator var_hash_map_t_::begin() {
    std::size_t b;
    Node* node = FirstNode(&b);
    return iterator(this, node, b);
}

var_hash_map_t_::const_iterator var_hash_map_t_::begin() const {
    std::size_t b;
    Node* node = FirstNode(&b);
    return const_iterator(this, node, b);
}

namespace {

// Bases of map versions, one per map that remembers lookups (and per 2^32 changes of one).
std::atomic<std::uint64_t> gVersionBases{1};

std::uint64_t NewVersionBase() {
    return gVersionBases.fetch_add(1, std::memory_order_relaxed) << 32;
}

// A map's version, the map given its base first when it had none (two threads may race to give it
// one: the first base stored stands).
std::uint64_t VersionGiven(std::atomic<std::uint64_t>& version) {
    std::uint64_t v = version.load(std::memory_order_relaxed);
    if (v != 0) return v;
    std::uint64_t const base = NewVersionBase();
    return version.compare_exchange_strong(v, base, std::memory_order_relaxed) ? base : v;
}

struct RememberedLookup {
    void const* map = nullptr;
    std::uint64_t version = 0;
    void* node = nullptr;
};
constexpr std::size_t kRemembered = 64;
// Two slots for each: see Remembered.
thread_local RememberedLookup tRemembered[2 * kRemembered];

std::size_t RememberedSlot(void const* map, icu::UnicodeString const& key) {
    std::size_t const n = static_cast<std::size_t>(key.length());
    char16_t const* units = key.getBuffer();
    std::size_t h = reinterpret_cast<std::uintptr_t>(map) >> 4;
    h ^= n * 0x9e3779b1u;
    if (n > 0)
        h ^= (static_cast<std::size_t>(units[0]) << 7) ^ (static_cast<std::size_t>(units[n - 1]) << 13);
    return (h ^ (h >> 11)) % kRemembered;
}

// A prehashed key has its whole hash at hand: names that share their length and ends (such as
// "__http_header__" and "__result_code__") do not share a slot.
std::size_t RememberedSlot(void const* map, std::uint32_t hash) {
    std::size_t h =
        (reinterpret_cast<std::uintptr_t>(map) >> 4) ^ (static_cast<std::size_t>(hash) * 0x9e3779b1u);
    return (h ^ (h >> 11)) % kRemembered;
}

// Each slot is a pair, the one used last first: a lookup is remembered in the pair's first and what
// that held moves to the second, so that two names looked up in turn whose slots meet do not push
// each other out on every round. Answers the node remembered for this map, version and
// spelling, or null.
template <class Node>
Node* RememberedIn(RememberedLookup const& slot, void const* map, std::uint64_t version,
                   icu::UnicodeString const& key) {
    if (slot.map != map || slot.version != version) return nullptr;
    Node* node = static_cast<Node*>(slot.node);
    return Same(View(node->entry.first), View(key)) ? node : nullptr;
}

// The pair's second, which becomes its first when it answers: out of line, so that the usual
// answer from the first costs what a single slot did.
template <class Node>
[[gnu::noinline]] Node* RememberedSecond(void const* map, std::uint64_t version,
                                         icu::UnicodeString const& key, RememberedLookup* pair) {
    Node* node = RememberedIn<Node>(pair[1], map, version, key);
    if (node) std::swap(pair[0], pair[1]);
    return node;
}

template <class Node>
Node* Remembered(void const* map, std::uint64_t version, icu::UnicodeString const& key, std::size_t at) {
    if (version == 0) return nullptr;
    RememberedLookup* const pair = &tRemembered[2 * at];
    if (Node* node = RememberedIn<Node>(pair[0], map, version, key)) return node;
    return pair[1].map == map ? RememberedSecond<Node>(map, version, key, pair) : nullptr;
}

// Remembers what a lookup found; only a node stored under exactly this spelling, since another
// spelling may find another node. A map's first remembered lookup gives it its version base.
template <class Node>
void Remember(void const* map, std::atomic<std::uint64_t>& version, icu::UnicodeString const& key, Node* node,
              std::size_t at) {
    if (!Same(View(node->entry.first), View(key))) return;
    std::uint64_t const v = VersionGiven(version);
    RememberedLookup& slot = tRemembered[2 * at];
    if (slot.node != node) tRemembered[2 * at + 1] = slot;
    slot.map = map;
    slot.version = v;
    slot.node = node;
}

// What a lasting key's lookup that found nothing saw: the same map, version and entry count still
// find nothing under that key.
struct RememberedMiss {
    void const* map = nullptr;
    void const* key = nullptr;
    std::uint64_t version = 0;  // never 0 once remembered
    std::size_t count = 0;
};
thread_local RememberedMiss tMissed[kRemembered];

void RememberMiss(void const* map, std::atomic<std::uint64_t>& version, void const* key, std::size_t count,
                  std::size_t at) {
    tMissed[at] = RememberedMiss{map, key, VersionGiven(version), count};
}

bool RememberedMissing(void const* map, std::uint64_t version, void const* key, std::size_t count,
                       std::size_t at) {
    RememberedMiss const& miss = tMissed[at];
    return miss.key == key && miss.map == map && miss.version == version && miss.count == count;
}

icu::UnicodeString const& TextOf(icu::UnicodeString const& key) {
    return key;
}

icu::UnicodeString const& TextOf(var_hash_key_t_ const& key) {
    return key.Text();
}

}  // namespace

std::uint64_t var_hash_map_t_::Versioned() const {
    return VersionGiven(fVersion);
}

void var_hash_map_t_::Changed() {
    if (fSharedGuard) SharedMapChanging();
    if (fVersion.load(std::memory_order_relaxed) != 0) NextVersion();
}

void var_hash_map_t_::NextVersion() {
    std::uint64_t const next = fVersion.load(std::memory_order_relaxed) + 1;
    // The low half wrapped: a new base, so that no earlier version comes back.
    fVersion.store((next & 0xffffffffu) != 0 ? next : NewVersionBase(), std::memory_order_relaxed);
}

var_hash_map_t_::Node* var_hash_map_t_::FindCached(icu::UnicodeString const& key, std::size_t* bucket) const {
    std::size_t const slot = RememberedSlot(this, key);
    if (Node* node = Remembered<Node>(this, fVersion.load(std::memory_order_relaxed), key, slot)) {
        *bucket = node->hash % fBucketCount;
        return node;
    }
    Probe probe(key);
    Node* node = FindNode(probe, bucket);
    if (node) Remember(this, fVersion, key, node, slot);
    return node;
}

var_hash_map_t_::Node* var_hash_map_t_::FindCached(var_hash_key_t_ const& key, std::size_t* bucket) const {
    std::size_t const slot = RememberedSlot(this, key.fHash);
    std::uint64_t const version = fVersion.load(std::memory_order_relaxed);
    if (Node* node = Remembered<Node>(this, version, key.fText, slot)) {
        *bucket = node->hash % fBucketCount;
        return node;
    }
    return FindNotRemembered(key, slot, version, bucket);
}

var_hash_map_t_::Node* var_hash_map_t_::FindNotRemembered(var_hash_key_t_ const& key, std::size_t slot,
                                                          std::uint64_t version, std::size_t* bucket) const {
    if (key.fLasting && RememberedMissing(this, version, &key, fCount, slot)) return nullptr;
    Probe probe(key);
    Node* node = FindNode(probe, bucket);
    if (node)
        Remember(this, fVersion, key.fText, node, slot);
    else if (key.fLasting)
        RememberMiss(this, fVersion, &key, fCount, slot);
    return node;
}

var_hash_map_t_::iterator var_hash_map_t_::find(icu::UnicodeString const& key) {
    if (fCount == 0) return end();
    std::size_t b;
    Node* node = FindCached(key, &b);
    return node ? iterator(this, node, b) : end();
}

var_hash_map_t_::const_iterator var_hash_map_t_::find(icu::UnicodeString const& key) const {
    if (fCount == 0) return end();
    std::size_t b;
    Node* node = FindCached(key, &b);
    return node ? const_iterator(this, node, b) : end();
}

var_hash_map_t_::iterator var_hash_map_t_::find(var_hash_key_t_ const& key) {
    if (fCount == 0) return end();
    std::size_t b;
    Node* node = FindCached(key, &b);
    return node ? iterator(this, node, b) : end();
}

var_hash_map_t_::const_iterator var_hash_map_t_::find(var_hash_key_t_ const& key) const {
    if (fCount == 0) return end();
    std::size_t b;
    Node* node = FindCached(key, &b);
    return node ? const_iterator(this, node, b) : end();
}

std::pair<var_hash_map_t_::iterator, bool> var_hash_map_t_::insert(icu::UnicodeString const& key) {
    return InsertKey(key);
}

std::pair<var_hash_map_t_::iterator, bool> var_hash_map_t_::insert(var_hash_key_t_ const& key) {
    return InsertKey(key);
}

template <class Key>
std::pair<var_hash_map_t_::iterator, bool> var_hash_map_t_::InsertKey(Key const& key) {
    icu::UnicodeString const& text = TextOf(key);
    std::size_t slot;
    if constexpr (std::is_same_v<Key, var_hash_key_t_>)
        slot = RememberedSlot(this, key.fHash);
    else
        slot = RememberedSlot(this, key);
    std::size_t b;
    if (Node* node = Remembered<Node>(this, fVersion.load(std::memory_order_relaxed), text, slot))
        return {iterator(this, node, node->hash % fBucketCount), false};
    Probe probe(key);
    if (Node* node = FindNode(probe, &b)) {
        Remember(this, fVersion, text, node, slot);
        return {iterator(this, node, b), false};
    }
    resize(fCount + 1);
    if (Compact() && fCount >= kCompact) MakeBuckets();
    b = probe.Hash() % fBucketCount;
    Node* node = NewNode(text, probe);
    // A shared map's new key may hide one of the same name further up a chain of tag maps.
    if (fSharedGuard) SharedMapChanging();
    // A new key changes no remembered answer (a key folding like one in its chain would have found
    // it); it is remembered for a map that remembers already.
    if (fVersion.load(std::memory_order_relaxed) != 0) Remember(this, fVersion, text, node, slot);
    if (Compact()) {
        // At the head of its bucket's nodes, as at the head of a chain.
        node->bucket = static_cast<std::uint32_t>(b);
        Node** at = &fList;
        while (*at && (*at)->bucket < b) at = &(*at)->next;
        Push(*at, node);
        ++fCount;
        return {iterator(this, node, b), true};
    }
    Push(fBuckets[b], node);
    Occupy(b);
    ++fCount;
    if (!fIndexes.empty() && fIndexes[b]) {
        // New keys never fold like one already in the chain (the lookup above would have found it).
        fIndexes[b]->nodes.emplace(node->Folded(), node);
    } else {
        std::size_t length = 0;
        for (Node* n = node; n && length <= kChainIndexed; n = n->next) ++length;
        if (length > kChainIndexed) IndexChain(b);
    }
    return {iterator(this, node, b), true};
}

bool var_hash_map_t_::HandlesInInsertionOrder(icu::UnicodeString const* const* keys, unsigned int count,
                                              var_ref_t_** values) {
    // The keys found are marked a bit each.
    static_assert(kCompact <= 32);
    if (!Compact() || fCount != count || count > kCompact || fBucketCount != kNewMapBuckets) return false;
    if (count == 1) {
        // The one entry, without the walk's bookkeeping: most map literals name one key.
        Node* const node = fList;
        if (!node || node->next || !SameText(*keys[0], node->entry.first)) return false;
        values[0] = &node->entry.second;
        return true;
    }
    std::uint32_t found = 0;
    // A new map lists its keys by bucket, each bucket's newest first.
    Node const* previous = nullptr;
    unsigned int previousIndex = 0;
    for (Node* node = fList; node; node = node->next) {
        unsigned int i = 0;
        while (i < count && ((found >> i & 1u) || !SameText(*keys[i], node->entry.first))) ++i;
        if (i == count) return false;
        if (previous && previous->bucket == node->bucket && previousIndex < i) return false;
        found |= 1u << i;
        values[i] = &node->entry.second;
        previous = node;
        previousIndex = i;
    }
    return true;
}

void var_hash_map_t_::MakeBuckets() {
    Changed();
    Buckets buckets(fBucketCount, nullptr);
    Node** tail = nullptr;
    std::size_t last = fBucketCount;
    for (Node* node = fList; node;) {
        Node* const next = node->next;
        std::size_t const b = node->hash % fBucketCount;
        if (b != last) {
            tail = &buckets[b];
            last = b;
        }
        node->next = nullptr;
        node->link = tail;
        *tail = node;
        tail = &node->next;
        node = next;
    }
    fList = nullptr;
    // Swapping keeps the elements where they are, so the heads' links stay valid.
    fBuckets.swap(buckets);
    MarkOccupied();
}

void var_hash_map_t_::IndexChain(std::size_t bucket) {
    if (fIndexes.empty()) fIndexes.assign(fBuckets.size(), nullptr);
    auto* index = new ChainIndex();
    for (Node* n = fBuckets[bucket]; n; n = n->next)
        if (!index->nodes.emplace(n->Folded(), n).second) index->repeated.emplace(n->Folded());
    delete fIndexes[bucket];
    fIndexes[bucket] = index;
}

void var_hash_map_t_::DropIndexes() {
    for (ChainIndex* index : fIndexes) delete index;
    fIndexes.clear();
}

void var_hash_map_t_::DeleteNode(Node* node, OPExecState* state) {
    // Release the value before the node goes, so that a release which looks at this map finds no
    // dangling entry.
    node->entry.second.Remove(state);
    FreeNode(node);
}

// Takes the node out of the bucket's chain and index.
void var_hash_map_t_::Unlink(Node* node, std::size_t bucket) {
    Changed();
    *node->link = node->next;
    if (node->next) node->next->link = node->link;
    --fCount;
    if (!Compact() && !fBuckets[bucket]) fOccupied[bucket >> 6] &= ~(std::uint64_t{1} << (bucket & 63));
    if (fIndexes.empty() || !fIndexes[bucket]) return;
    ChainIndex& index = *fIndexes[bucket];
    auto it = index.nodes.find(node->Folded());
    if (it == index.nodes.end() || it->second != node) return;
    index.nodes.erase(it);
    auto repeated = index.repeated.find(node->Folded());
    if (repeated == index.repeated.end()) return;
    // Another spelling of the same folded key may now come first.
    for (Node* n = fBuckets[bucket]; n; n = n->next) {
        if (++tComparisons, n->Folded() == node->Folded()) {
            index.nodes.emplace(n->Folded(), n);
            return;
        }
    }
    index.repeated.erase(repeated);
}

std::size_t var_hash_map_t_::erase(icu::UnicodeString const& key, OPExecState* state) {
    Probe probe(key);
    std::size_t b;
    Node* target = FindNode(probe, &b);
    if (!target) return 0;
    if (HeldBeyond(target->entry.second)) NoteVariableRemoved();
    Unlink(target, b);
    DeleteNode(target, state);
    return 1;
}

void var_hash_map_t_::erase(iterator position, OPExecState* state) {
    Node* target = position.fNode;
    if (!target || position.fTable != this) return;
    if (HeldBeyond(target->entry.second)) NoteVariableRemoved();
    Unlink(target, target->hash % fBucketCount);
    DeleteNode(target, state);
}

void var_hash_map_t_::clear(OPExecState* state) {
    // Every entry is detached before any value is released: a release may run code that looks up,
    // adds or removes entries of this map, or grows its bucket vector. The map goes back to the list
    // form with its bucket count.
    // The list and the chains as they are (a growth that failed half-way leaves no occupied marks).
    bool held = false;
    for (Node* node = fList; node && !held; node = node->next) held = HeldBeyond(node->entry.second);
    for (std::size_t b = 0; b < fBuckets.size() && !held; ++b)
        for (Node* node = fBuckets[b]; node && !held; node = node->next)
            held = HeldBeyond(node->entry.second);
    if (held) NoteVariableRemoved();
    Changed();
    Node* list = fList;
    fList = nullptr;
    Buckets detached;
    detached.swap(fBuckets);
    fOccupied.clear();
    DropIndexes();
    fCount = 0;
    while (list) {
        Node* node = list;
        list = node->next;
        DeleteNode(node, state);
    }
    for (Node* head : detached) {
        while (head) {
            Node* node = head;
            head = node->next;
            DeleteNode(node, state);
        }
    }
}

void var_hash_map_t_::resize(std::size_t hint) {
    std::size_t const old = fBucketCount;
    if (hint <= old) return;
    std::size_t const n = VarHashNextPrime(hint);
    if (n <= old) return;
    if (Compact()) {
        if (fCount == 0) {
            fBucketCount = n;
            return;
        }
        MakeBuckets();
    }
    Buckets buckets(n, nullptr);
    std::vector<std::uint32_t> lengths(n, 0);
    Changed();
    fBucketCount = n;
    for (Node*& head : fBuckets) {
        while (head) {
            Node* node = head;
            head = node->next;
            std::size_t const b = node->hash % n;
            Push(buckets[b], node);
            ++lengths[b];
        }
    }
    // Swapping keeps the elements where they are, so the heads' links stay valid.
    fBuckets.swap(buckets);
    MarkOccupied();
    DropIndexes();
    // Keys with one hash stay together whatever the bucket count: long chains are indexed again.
    for (std::size_t b = 0; b < n; ++b)
        if (lengths[b] > kChainIndexed) IndexChain(b);
}

var_map_t_& var_map_t_::operator=(var_map_t_ const& other) {
    if (this == &other) return *this;
    OPExecState* state = GetInnermostExecState();
    for (auto& entry : *this) entry.second.Remove(state);
    std::map<icu::UnicodeString, var_ref_t_, compare_string_less>::clear();
    for (auto const& entry : other) {
        Variant* copy = NewVariant(state);
        var_ref_t_& slot = (*this)[entry.first];
        slot.Set(copy, state);
        if (Variant* source = entry.second.Get()) copy->OpAssign(state, *source);
    }
    return *this;
}

}  // namespace orvik
