// Raw storage and the range helpers the container templates are built from.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace orvik {

// Allocates raw storage for n elements with the global operator new; never constructs.
template <class T>
struct osAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = osAllocator<U>;
    };

    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned element type");

    static T* allocate(std::size_t n) {
        if (n == 0) return nullptr;
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    static void deallocate(T* p) {
        if (p) ::operator delete(p);
    }
};

// Copy-constructs [first, last) into raw storage at dest and returns the end of what was built.
// If a copy throws, the copies already made are destroyed and the exception passes on.
template <class In, class T>
T* osCopyToUninitialized(In first, In last, T* dest) {
    T* cur = dest;
    try {
        for (; first != last; ++first, ++cur) ::new (static_cast<void*>(cur)) T(*first);
    } catch (...) {
        for (T* p = dest; p != cur; ++p) p->~T();
        throw;
    }
    return cur;
}

// Assigns [first, last) onto the live elements at dest, front to back; returns the end of the assigned range.
template <class In, class Out>
Out osCopyObjects(In first, In last, Out dest) {
    for (; first != last; ++first, ++dest) *dest = *first;
    return dest;
}

template <class T>
void osDestruct(T* first, T* last) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
        for (; first != last; ++first) first->~T();
    }
}

// Moves the elements [first, last) into raw storage at dest and ends the lifetime of the sources.
// Elements are moved (or copied when their move may throw) one by one, never as bytes: ICU strings
// and our own texts point into themselves or are tracked by address. Returns dest after a move and
// last when there was nothing to move. If a copy throws, the sources are left as they were.
template <class T>
T* osVectCopy(T* first, T* last, T* dest) {
    if (!first || !last || !dest || !(first < last)) return last;
    T* cur = dest;
    try {
        for (T* p = first; p != last; ++p, ++cur)
            ::new (static_cast<void*>(cur)) T(std::move_if_noexcept(*p));
    } catch (...) {
        osDestruct(dest, cur);
        throw;
    }
    osDestruct(first, last);
    return dest;
}

}  // namespace orvik
