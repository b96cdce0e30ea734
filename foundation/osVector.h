// A growable array whose indexes and iterators are range-checked and throw osOutOfRange.
//
// Growth is fixed: the first allocation holds N elements, every later one three times the current
// size. A vector belongs to one thread at a time; nothing here locks.
#pragma once

#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

#include "foundation/osAllocator.h"
#include "foundation/osError.h"

namespace orvik {

// Walks a vector like a plain pointer; only dereferencing checks that the position lies inside
// the elements the vector held when the iterator was made.
template <class T>
class osVectorIterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::remove_const_t<T>;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    osVectorIterator() = default;
    osVectorIterator(T* begin, T* end, T* current) : fBegin(begin), fEnd(end), fCurrent(current) {}
    // An iterator converts to its read-only form.
    template <class U, class = std::enable_if_t<std::is_same_v<T, U const>>>
    osVectorIterator(osVectorIterator<U> const& other)
        : fBegin(other.RangeBegin()), fEnd(other.RangeEnd()), fCurrent(other.Position()) {}

    T& operator*() const {
        if (!fCurrent || fCurrent < fBegin || fCurrent >= fEnd)
            throw osOutOfRange("osOutOfRange in osRAIterator");
        return *fCurrent;
    }
    T* operator->() const { return &**this; }
    T& operator[](difference_type n) const { return *(*this + n); }

    osVectorIterator& operator++() {
        ++fCurrent;
        return *this;
    }
    osVectorIterator operator++(int) {
        osVectorIterator old = *this;
        ++fCurrent;
        return old;
    }
    osVectorIterator& operator--() {
        --fCurrent;
        return *this;
    }
    osVectorIterator operator--(int) {
        osVectorIterator old = *this;
        --fCurrent;
        return old;
    }
    osVectorIterator& operator+=(difference_type n) {
        fCurrent += n;
        return *this;
    }
    osVectorIterator& operator-=(difference_type n) {
        fCurrent -= n;
        return *this;
    }
    friend osVectorIterator operator+(osVectorIterator it, difference_type n) { return it += n; }
    friend osVectorIterator operator+(difference_type n, osVectorIterator it) { return it += n; }
    friend osVectorIterator operator-(osVectorIterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(osVectorIterator const& a, osVectorIterator const& b) {
        return a.fCurrent - b.fCurrent;
    }
    friend bool operator==(osVectorIterator const& a, osVectorIterator const& b) {
        return a.fCurrent == b.fCurrent;
    }
    friend auto operator<=>(osVectorIterator const& a, osVectorIterator const& b) {
        return a.fCurrent <=> b.fCurrent;
    }

    T* Position() const { return fCurrent; }
    T* RangeBegin() const { return fBegin; }
    T* RangeEnd() const { return fEnd; }

private:
    T* fBegin = nullptr;
    T* fEnd = nullptr;
    T* fCurrent = nullptr;
};

template <class T, class Alloc = osAllocator<T>, std::size_t N = 500>
class osVector {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = osVectorIterator<T>;
    using const_iterator = osVectorIterator<T const>;

    osVector() = default;

    // The copy holds exactly the source's elements and no spare room.
    osVector(osVector const& other) {
        size_type n = other.size();
        if (n == 0) return;
        T* block = CopyOf(other);
        fBegin = block;
        fEnd = fLimit = block + n;
    }

    osVector& operator=(osVector const& other) {
        if (this == &other) return *this;
        size_type n = other.size();
        if (n > capacity()) {
            T* block = CopyOf(other);
            osDestruct(fBegin, fEnd);
            Alloc::deallocate(fBegin);
            fBegin = block;
            fEnd = fLimit = block + n;
        } else if (n > size()) {
            T* mid = other.fBegin + size();
            osCopyObjects(other.fBegin, mid, fBegin);
            fEnd = osCopyToUninitialized(mid, other.fEnd, fEnd);
        } else {
            T* newEnd = osCopyObjects(other.fBegin, other.fEnd, fBegin);
            osDestruct(newEnd, fEnd);
            fEnd = newEnd;
        }
        return *this;
    }

    ~osVector() {
        osDestruct(fBegin, fEnd);
        Alloc::deallocate(fBegin);
    }

    size_type size() const { return static_cast<size_type>(fEnd - fBegin); }
    size_type capacity() const { return static_cast<size_type>(fLimit - fBegin); }
    bool empty() const { return fBegin == fEnd; }

    // Indexes are compared unsigned, so a negative int index is out of range as well.
    T& operator[](size_type i) {
        if (i >= size()) throw osOutOfRange("osOutOfRange in osVector");
        return fBegin[i];
    }
    T const& operator[](size_type i) const {
        if (i >= size()) throw osOutOfRange("osOutOfRange in osVector");
        return fBegin[i];
    }

    T& front() {
        if (empty()) throw osOutOfRange("osOutOfRange");
        return *fBegin;
    }
    T const& front() const {
        if (empty()) throw osOutOfRange("osOutOfRange");
        return *fBegin;
    }

    iterator begin() { return iterator(fBegin, fEnd, fBegin); }
    iterator end() { return iterator(fBegin, fEnd, fEnd); }
    const_iterator begin() const { return const_iterator(fBegin, fEnd, fBegin); }
    const_iterator end() const { return const_iterator(fBegin, fEnd, fEnd); }

    void push_back(T const& value) {
        if (fEnd != fLimit) {
            ::new (static_cast<void*>(fEnd)) T(value);
            ++fEnd;
        } else {
            insert_aux(end(), value);
        }
    }

    // Constructs an element at the end from args, which must not refer into this vector, and
    // answers it. Growth is push_back's; should the construction throw, the vector holds what it
    // held (in a larger block when it was full).
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (fEnd == fLimit) reserve(GrownCapacity());
        ::new (static_cast<void*>(fEnd)) T(std::forward<Args>(args)...);
        return *fEnd++;
    }

    // Inserts one element before position; value may refer into this vector.
    void insert_aux(iterator position, T const& value) {
        T* pos = CheckedPosition(position.Position());
        if (fEnd != fLimit) {
            if (pos == fEnd) {
                ::new (static_cast<void*>(fEnd)) T(value);
                ++fEnd;
                return;
            }
            T copy(value);
            ::new (static_cast<void*>(fEnd)) T(std::move(fEnd[-1]));
            ++fEnd;
            for (T* p = fEnd - 2; p != pos; --p) *p = std::move(p[-1]);
            *pos = std::move(copy);
            return;
        }
        Grow(pos, value);
    }

    // Makes room for at least n elements; the capacity becomes exactly n when it was smaller.
    void reserve(size_type n) {
        if (capacity() >= n) return;
        T* block = Alloc::allocate(n);
        size_type count = size();
        try {
            osVectCopy(fBegin, fEnd, block);
        } catch (...) {
            Alloc::deallocate(block);
            throw;
        }
        Alloc::deallocate(fBegin);
        fBegin = block;
        fEnd = block + count;
        fLimit = block + n;
    }

    // Removes [first, last) and returns an iterator at first.
    iterator erase(iterator first, iterator last) {
        T* f = CheckedPosition(first.Position());
        T* l = CheckedPosition(last.Position());
        if (l < f) throw osOutOfRange("osOutOfRange in osVector");
        if (f != l) {
            T* newEnd = osCopyObjects(l, fEnd, f);
            osDestruct(newEnd, fEnd);
            fEnd = newEnd;
        }
        return iterator(fBegin, fEnd, f);
    }

    void swap(osVector& other) noexcept {
        std::swap(fBegin, other.fBegin);
        std::swap(fEnd, other.fEnd);
        std::swap(fLimit, other.fLimit);
    }

private:
    // New storage of exactly other's size holding copies of its elements; on an exception nothing
    // is left allocated.
    static T* CopyOf(osVector const& other) {
        T* block = Alloc::allocate(other.size());
        try {
            osCopyToUninitialized(other.fBegin, other.fEnd, block);
        } catch (...) {
            Alloc::deallocate(block);
            throw;
        }
        return block;
    }

    // A position handed in from outside must lie in [begin, end].
    T* CheckedPosition(T* p) const {
        if (p == fEnd) return p;
        if (!p || p < fBegin || p > fEnd) throw osOutOfRange("osOutOfRange in osVector");
        return p;
    }

    // The capacity a full vector grows to: N elements when empty, otherwise three times the size.
    size_type GrownCapacity() const {
        size_type const count = size();
        if (count == 0) return N;
        if (count > static_cast<size_type>(-1) / 3) throw std::bad_array_new_length();
        return 3 * count;
    }

    // Reallocation of a full vector. On an exception the vector is unchanged.
    void Grow(T* pos, T const& value) {
        size_type const newCap = GrownCapacity();
        T* block = Alloc::allocate(newCap);
        // built always marks the end of what has been constructed: a throwing copy leaves it alone.
        T* built = block;
        try {
            built = osCopyToUninitialized(fBegin, pos, block);
            ::new (static_cast<void*>(built)) T(value);
            ++built;
            built = osCopyToUninitialized(pos, fEnd, built);
        } catch (...) {
            osDestruct(block, built);
            Alloc::deallocate(block);
            throw;
        }
        osDestruct(fBegin, fEnd);
        Alloc::deallocate(fBegin);
        fBegin = block;
        fEnd = built;
        fLimit = block + newCap;
    }

    T* fBegin = nullptr;
    T* fEnd = nullptr;
    T* fLimit = nullptr;
};

}  // namespace orvik
