// Scoped memory blocks of the platform layer.
//
// Blocks come from malloc and go back with free. A failed allocation sets the last error to kErrOutOfMemory
// and, when asked, throws osException "osErrMemory" (kErrMemory). None of these lock; each belongs to one
// thread at a time.
#pragma once

#include <cstdlib>

namespace orvik {

// A movable memory block: `block` from malloc (owned, freed with the record), `locked` equals
// `block` while an osStackHandleLocker holds it, otherwise null. Free a record with delete.
struct osHandleData {
    void* block = nullptr;
    void* locked = nullptr;

    osHandleData() = default;
    osHandleData(osHandleData const&) = delete;
    osHandleData& operator=(osHandleData const&) = delete;
    ~osHandleData() { std::free(block); }
};

// Owns one malloc block (or none) and frees it when destroyed.
class osStackPtr {
public:
    osStackPtr() = default;
    osStackPtr(long size, bool throwOnFailure);
    osStackPtr(osStackPtr const&) = delete;
    osStackPtr& operator=(osStackPtr const&) = delete;
    ~osStackPtr();

    // Frees the block held; a size below 1 leaves no block, otherwise malloc(size). Success clears
    // the last error.
    void CreatePtr(long size, bool throwOnFailure);
    void* Get() const { return fBlock; }

private:
    void* fBlock = nullptr;
};

// Creates an osHandleData of `size` bytes and frees block and record when destroyed. A size below 1
// still gets a one-byte block so that the handle is lockable; a negative size fails like malloc.
class osStackHandle {
public:
    osStackHandle(long size, bool throwOnFailure);
    osStackHandle(osStackHandle const&) = delete;
    osStackHandle& operator=(osStackHandle const&) = delete;
    ~osStackHandle();

    osHandleData* Get() const { return fHandle; }

private:
    osHandleData* fHandle = nullptr;
};

// Keeps a handle locked for its lifetime. A null handle sets the last error to kErrInvalidMemory, a handle
// without a block to kErrLockMemory; unlocking clears the last error.
class osStackHandleLocker {
public:
    explicit osStackHandleLocker(osHandleData* handle);
    osStackHandleLocker(osStackHandleLocker const&) = delete;
    osStackHandleLocker& operator=(osStackHandleLocker const&) = delete;
    ~osStackHandleLocker();

    // The locked block; null for a null handle.
    void* Block() const { return fHandle ? fHandle->locked : nullptr; }

private:
    osHandleData* fHandle;
};

// malloc(size) with the failure rule above; sizes below 1 give null without failing.
void* osAllocBlock(long size, bool throwOnFailure);

}  // namespace orvik
