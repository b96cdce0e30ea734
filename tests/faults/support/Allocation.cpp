/*
 * Routes the replaced operator new forms through one malloc-backed function and the delete forms
 * through free, so that both sides match. Thread-local settings decide what happens to a request,
 * so one thread's scopes leave other threads alone. The scope objects switch a setting on when
 * built and off when destroyed; two of the same kind must not be nested, as the inner one ends the
 * outer.
 */
#include "faults/support/Allocation.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long tAllocationsLeft = -1;  // -1: never fail
thread_local bool tRecording = false;
thread_local std::size_t tLargest = 0;
thread_local long tCounted = -1;  // -1: not counting

void* Allocate(std::size_t size) {
    if (tAllocationsLeft == 0) throw std::bad_alloc();
    if (tAllocationsLeft > 0) --tAllocationsLeft;
    if (tRecording && size > tLargest) tLargest = size;
    if (tCounted >= 0) ++tCounted;
    // malloc(0) may return null, so an empty request asks for one byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (std::bad_alloc const&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
    return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
    return AllocateNoThrow(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace orvik::faults {

// Lets n allocations through and fails the ones after them: with n = 2 the third throws, and the
// count stays at 0 until the scope ends.
FailAt::FailAt(long n) {
    tAllocationsLeft = n;
}
FailAt::~FailAt() {
    tAllocationsLeft = -1;
}

LargestAllocation::LargestAllocation() {
    tLargest = 0;
    tRecording = true;
}
LargestAllocation::~LargestAllocation() {
    tRecording = false;
}
std::size_t LargestAllocation::Bytes() const {
    return tLargest;
}

CountAllocations::CountAllocations() {
    tCounted = 0;
}
CountAllocations::~CountAllocations() {
    tCounted = -1;
}
long CountAllocations::Count() const {
    return tCounted;
}

}  // namespace orvik::faults
