#include "value/var_hash_map_t_.h"

#include "types/hashUString.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The classic hash-table prime list.
constexpr unsigned long kPrimes[] = {
    53ul,        97ul,        193ul,       389ul,       769ul,        1543ul,       3079ul,
    6151ul,      12289ul,     24593ul,     49157ul,     98317ul,      196613ul,     393241ul,
    786433ul,    1572869ul,   3145739ul,   6291469ul,   12582917ul,   25165843ul,   50331653ul,
    100663319ul, 201326611ul, 402653189ul, 805306457ul, 1610612741ul, 3221225473ul, 4294967291ul};

}  // namespace

std::size_t VarHashNextPrime(std::size_t n) {
    for (unsigned long p : kPrimes)
        if (p >= n) return p;
    return kPrimes[sizeof(kPrimes) / sizeof(kPrimes[0]) - 1];
}

std::size_t variant_hash_compare::operator()(icu::UnicodeString const& key) const {
    return hashUString(key);
}

var_hash_map_t_::var_hash_map_t_(std::size_t bucketHint) : fBuckets(VarHashNextPrime(bucketHint), nullptr) {}

var_hash_map_t_::~var_hash_map_t_() {
    // A release may run code that adds entries again; they are released too.
    while (fCount != 0) clear(nullptr);
}

var_hash_map_t_& var_hash_map_t_::operator=(var_hash_map_t_ const& other) {
    if (this == &other) return *this;
    OPExecState* state = GetInnermostExecState();
    clear(state);
    for (value_type const& entry : other) {
        Variant* copy = NewVariant(state);
        var_ref_t_ held(copy);
        Variant* source = entry.second.Get();
        if (source) {
            copy->OpAssign(state, *source);
        }
        insert(entry.first).first->second.Assign(held, state);
        held.Remove(state);
    }
    return *this;
}

std::size_t var_hash_map_t_::BucketOf(icu::UnicodeString const& key, std::size_t buckets) const {
    return variant_hash_compare()(key) % buckets;
}

var_hash_map_t_::Node* var_hash_map_t_::FindNode(icu::UnicodeString const& key, std::size_t* bucket) const {
    std::size_t const b = BucketOf(key, fBuckets.size());
    if (bucket) *bucket = b;
    compare_string_equal equal;
    for (Node* node = fBuckets[b]; node; node = node->next)
        if (equal(node->entry.first, key)) return node;
    return nullptr;
}

var_hash_map_t_::Node* var_hash_map_t_::FirstNode(std::size_t* bucket) const {
    for (std::size_t b = 0; b < fBuckets.size(); ++b) {
        if (fBuckets[b]) {
            *bucket = b;
            return fBuckets[b];
        }
    }
    *bucket = fBuckets.size();
    return nullptr;
}

var_hash_map_t_::Node* var_hash_map_t_::NextNode(Node* node, std::size_t& bucket) const {
    if (!node) return nullptr;
    if (node->next) return node->next;
    for (++bucket; bucket < fBuckets.size(); ++bucket)
        if (fBuckets[bucket]) return fBuckets[bucket];
    return nullptr;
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

var_hash_map_t_::iterator var_hash_map_t_::find(icu::UnicodeString const& key) {
    std::size_t b;
    Node* node = FindNode(key, &b);
    return node ? iterator(this, node, b) : end();
}

var_hash_map_t_::const_iterator var_hash_map_t_::find(icu::UnicodeString const& key) const {
    std::size_t b;
    Node* node = FindNode(key, &b);
    return node ? const_iterator(this, node, b) : end();
}

std::pair<var_hash_map_t_::iterator, bool> var_hash_map_t_::insert(icu::UnicodeString const& key) {
    std::size_t b;
    if (Node* node = FindNode(key, &b)) return {iterator(this, node, b), false};
    resize(fCount + 1);
    b = BucketOf(key, fBuckets.size());
    Node* node = new Node(key);
    node->next = fBuckets[b];
    fBuckets[b] = node;
    ++fCount;
    return {iterator(this, node, b), true};
}

void var_hash_map_t_::DeleteNode(Node* node, OPExecState* state) {
    // Release the value before the node goes, so that a release which looks at this map finds no
    // dangling entry.
    node->entry.second.Remove(state);
    delete node;
}

std::size_t var_hash_map_t_::erase(icu::UnicodeString const& key, OPExecState* state) {
    std::size_t const b = BucketOf(key, fBuckets.size());
    compare_string_equal equal;
    for (Node** link = &fBuckets[b]; *link; link = &(*link)->next) {
        if (equal((*link)->entry.first, key)) {
            Node* node = *link;
            *link = node->next;
            --fCount;
            DeleteNode(node, state);
            return 1;
        }
    }
    return 0;
}

void var_hash_map_t_::erase(iterator position, OPExecState* state) {
    Node* target = position.fNode;
    if (!target || position.fBucket >= fBuckets.size()) return;
    for (Node** link = &fBuckets[position.fBucket]; *link; link = &(*link)->next) {
        if (*link == target) {
            *link = target->next;
            --fCount;
            DeleteNode(target, state);
            return;
        }
    }
}

void var_hash_map_t_::clear(OPExecState* state) {
    // Every entry is detached before any value is released: a release may run code that looks up,
    // adds or removes entries of this map, or grows its bucket vector.
    std::vector<Node*> detached(fBuckets.size(), nullptr);
    detached.swap(fBuckets);
    fCount = 0;
    for (Node* head : detached) {
        while (head) {
            Node* node = head;
            head = node->next;
            DeleteNode(node, state);
        }
    }
}

void var_hash_map_t_::resize(std::size_t hint) {
    std::size_t const old = fBuckets.size();
    if (hint <= old) return;
    std::size_t const n = VarHashNextPrime(hint);
    if (n <= old) return;
    std::vector<Node*> buckets(n, nullptr);
    for (Node*& head : fBuckets) {
        while (head) {
            Node* node = head;
            head = node->next;
            std::size_t const b = BucketOf(node->entry.first, n);
            node->next = buckets[b];
            buckets[b] = node;
        }
    }
    fBuckets.swap(buckets);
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
