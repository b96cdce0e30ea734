// A hash table of singly linked chains with unique keys.
//
// Removed node records are kept on a free list and reused by later insertions; they are freed only
// by clear(true) and by the table's destruction. Nothing here locks: the owner guards the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>

#include "foundation/osAllocator.h"
#include "foundation/osVector.h"

namespace orvik {

// Hash and equality of keys; specialised for each key type (CharBuffer.h has the text keys).
template <class Key>
struct osHash;
template <class A, class B>
struct osCompareEqual;

// The key of a pair value is its first member.
template <class Value, class Key>
struct osSelectFirst {
    Key const& operator()(Value const& v) const { return v.first; }
};

// Smallest bucket count of the fixed prime list that is strictly greater than n (the largest one at the top).
unsigned long osHashNextPrime(unsigned long n);

template <class Key, class Value, class KeyOf = osSelectFirst<Value, Key>, class Hash = osHash<Key>,
          class Equal = osCompareEqual<Key, Key>, class Alloc = osAllocator<Value>>
class osHashTable {
    // A record is raw storage for one element plus the chain link; the element lives in it only
    // while the record is on a chain, never while it waits on the free list.
    struct Node {
        Node* next;
        alignas(Value) unsigned char storage[sizeof(Value)];
        Value& value() { return *std::launder(reinterpret_cast<Value*>(storage)); }
    };
    using NodeAlloc = typename Alloc::template rebind<Node>::other;
    using Buckets = osVector<Node*, osAllocator<Node*>, 500>;

public:
    using key_type = Key;
    using value_type = Value;
    using size_type = std::size_t;

    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Value;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        iterator() = default;
        iterator(osHashTable* table, Node* node) : fTable(table), fNode(node) {}

        Value& operator*() const { return fNode->value(); }
        Value* operator->() const { return &fNode->value(); }
        iterator& operator++() {
            fNode = fTable->NextNode(fNode);
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(iterator const& a, iterator const& b) { return a.fNode == b.fNode; }

    private:
        friend class osHashTable;
        osHashTable* fTable = nullptr;
        Node* fNode = nullptr;
    };

    explicit osHashTable(size_type hint = 0) { MakeBuckets(fBuckets, osHashNextPrime(hint)); }
    ~osHashTable() { clear(true); }
    osHashTable(osHashTable const&) = delete;
    osHashTable& operator=(osHashTable const&) = delete;

    size_type size() const { return fCount; }
    bool empty() const { return fCount == 0; }
    size_type bucket_count() const { return fBuckets.size(); }

    iterator begin() {
        for (size_type i = 0; i < fBuckets.size(); ++i)
            if (fBuckets[i]) return iterator(this, fBuckets[i]);
        return end();
    }
    iterator end() { return iterator(this, nullptr); }

    std::pair<iterator, bool> insert_unique(Value const& value) {
        resize(fCount + 1);
        return insert_unique_noresize(value);
    }

    std::pair<iterator, bool> insert_unique_noresize(Value const& value) {
        size_type b = BucketOf(fKeyOf(value), fBuckets.size());
        for (Node* n = fBuckets[b]; n; n = n->next)
            if (fEqual(fKeyOf(n->value()), fKeyOf(value))) return {iterator(this, n), false};
        Node* n = NewNode(value);
        n->next = fBuckets[b];
        fBuckets[b] = n;
        ++fCount;
        return {iterator(this, n), true};
    }

    // The element whose key is Equal to key, or end().
    iterator find(Key const& key) {
        for (Node* n = fBuckets[BucketOf(key, fBuckets.size())]; n; n = n->next)
            if (fEqual(fKeyOf(n->value()), key)) return iterator(this, n);
        return end();
    }

    // Removes every element whose key is Equal to key; answers how many went.
    size_type erase(Key const& key) {
        Node** link = &fBuckets[BucketOf(key, fBuckets.size())];
        size_type removed = 0;
        while (*link) {
            Node* n = *link;
            if (fEqual(fKeyOf(n->value()), key)) {
                *link = n->next;
                PutNode(n);
                --fCount;
                ++removed;
            } else {
                link = &n->next;
            }
        }
        return removed;
    }

    // Removes the elements from first up to, not including, last; a null node stands for the end.
    void erase(iterator first, iterator last) {
        Node* n = first.fNode;
        while (n && n != last.fNode) {
            Node* next = NextNode(n);
            Unlink(n);
            PutNode(n);
            --fCount;
            n = next;
        }
    }

    // Removes every element; the buckets stay. With freeNodes the node records (and the free list)
    // are freed, otherwise they all go to the free list.
    void clear(bool freeNodes) {
        for (size_type i = 0; i < fBuckets.size(); ++i) {
            Node* n = fBuckets[i];
            while (n) {
                Node* next = n->next;
                PutNode(n);
                n = next;
            }
            fBuckets[i] = nullptr;
        }
        fCount = 0;
        if (freeNodes) {
            while (fFree) {
                Node* next = fFree->next;
                NodeAlloc::deallocate(fFree);
                fFree = next;
            }
        }
    }

    // Grows the bucket vector to the next listed prime above hint when it has fewer buckets than hint.
    // Nodes move to their new chains (each chain comes out reversed); none is copied.
    void resize(size_type hint) {
        size_type old = fBuckets.size();
        if (old >= hint) return;
        size_type n = osHashNextPrime(hint);
        if (old >= n) return;
        Buckets fresh;
        MakeBuckets(fresh, n);
        for (size_type i = 0; i < old; ++i) {
            while (Node* node = fBuckets[i]) {
                fBuckets[i] = node->next;
                size_type b = BucketOf(fKeyOf(node->value()), n);
                node->next = fresh[b];
                fresh[b] = node;
            }
        }
        fBuckets.swap(fresh);
    }

private:
    static void MakeBuckets(Buckets& buckets, size_type n) {
        buckets.reserve(n);
        for (size_type i = 0; i < n; ++i) buckets.push_back(nullptr);
    }

    size_type BucketOf(Key const& key, size_type n) const { return static_cast<size_type>(fHash(key)) % n; }

    Node* NextNode(Node* n) {
        if (!n) return nullptr;
        if (n->next) return n->next;
        for (size_type b = BucketOf(fKeyOf(n->value()), fBuckets.size()) + 1; b < fBuckets.size(); ++b)
            if (fBuckets[b]) return fBuckets[b];
        return nullptr;
    }

    void Unlink(Node* target) {
        for (Node** link = &fBuckets[BucketOf(fKeyOf(target->value()), fBuckets.size())]; *link;
             link = &(*link)->next) {
            if (*link == target) {
                *link = target->next;
                return;
            }
        }
    }

    Node* NewNode(Value const& value) {
        Node* n = fFree;
        if (n) {
            fFree = n->next;
        } else {
            n = NodeAlloc::allocate(1);
        }
        try {
            ::new (static_cast<void*>(n->storage)) Value(value);
        } catch (...) {
            n->next = fFree;
            fFree = n;
            throw;
        }
        return n;
    }

    // Destroys the element and keeps its record for reuse.
    void PutNode(Node* n) {
        n->value().~Value();
        n->next = fFree;
        fFree = n;
    }

    Hash fHash;
    Equal fEqual;
    KeyOf fKeyOf;
    std::uint32_t fCount = 0;
    Node* fFree = nullptr;
    Buckets fBuckets;
};

}  // namespace orvik
