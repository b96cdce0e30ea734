/*
 * Allocates malloc blocks and ties them to scoped owners that free them. osAllocBlock does the
 * allocating and error reporting for both owners, while the locker publishes a handle's block in
 * its `locked` field for as long as it lives.
 */
#include "foundation/osStackPtr.h"

#include "foundation/osError.h"

namespace orvik {

namespace {

[[noreturn]] void ThrowMemory() {
    throw osException("osErrMemory", kErrMemory);
}

}  // namespace

void* osAllocBlock(long size, bool throwOnFailure) {
    if (size < 1) return nullptr;
    void* block = std::malloc(static_cast<std::size_t>(size));
    if (!block) {
        osSetLastError(kErrOutOfMemory);
        if (throwOnFailure) ThrowMemory();
        return nullptr;
    }
    osClearLastError();
    return block;
}

osStackPtr::osStackPtr(long size, bool throwOnFailure) {
    CreatePtr(size, throwOnFailure);
}

osStackPtr::~osStackPtr() {
    std::free(fBlock);
}

void osStackPtr::CreatePtr(long size, bool throwOnFailure) {
    std::free(fBlock);
    // Cleared before allocating, because a throw would otherwise leave the freed pointer for the
    // destructor to free again.
    fBlock = nullptr;
    fBlock = osAllocBlock(size, throwOnFailure);
}

osStackHandle::osStackHandle(long size, bool throwOnFailure) {
    fHandle = new osHandleData;
    if (size < 0) {
        // No block can hold a negative size; fail without asking malloc for an absurd amount.
        osSetLastError(kErrOutOfMemory);
        if (throwOnFailure) {
            // A constructor that throws gets no destructor call, so the record must be deleted
            // here.
            delete fHandle;
            fHandle = nullptr;
            ThrowMemory();
        }
        return;
    }
    try {
        fHandle->block = osAllocBlock(size < 1 ? 1 : size, throwOnFailure);
    } catch (...) {
        delete fHandle;
        fHandle = nullptr;
        throw;
    }
}

osStackHandle::~osStackHandle() {
    delete fHandle;
}

osStackHandleLocker::osStackHandleLocker(osHandleData* handle) : fHandle(handle) {
    if (!handle) {
        osSetLastError(kErrInvalidMemory);
        return;
    }
    if (!handle->block) osSetLastError(kErrLockMemory);
    handle->locked = handle->block;
}

osStackHandleLocker::~osStackHandleLocker() {
    if (fHandle) fHandle->locked = nullptr;
    // This also wipes an error set by the constructor, so a caller must check for it while the
    // locker is alive.
    osClearLastError();
}

}  // namespace orvik
