// An owning pointer: deletes what it holds when destroyed or reset. Using it while it is null
// throws osException kErrNilPointer instead of touching a null pointer.
#pragma once

#include "foundation/osError.h"

namespace orvik {

template <class T>
class osAutoPtr {
public:
    explicit osAutoPtr(T* p = nullptr) : fPtr(p) {}
    ~osAutoPtr() { delete fPtr; }
    // Two owners of one object would delete it twice.
    osAutoPtr(osAutoPtr const&) = delete;
    osAutoPtr& operator=(osAutoPtr const&) = delete;

    T& operator*() const { return *Checked(); }
    T* operator->() const { return Checked(); }
    T* get() const { return fPtr; }

    // Resetting to the pointer already held keeps the object alive.
    void reset(T* p = nullptr) {
        if (p == fPtr) return;
        delete fPtr;
        fPtr = p;
    }
    // Hands the object to the caller without deleting it.
    T* release() {
        T* p = fPtr;
        fPtr = nullptr;
        return p;
    }

private:
    T* Checked() const {
        if (!fPtr) throw osException("Tried to use NULL auto pointer.", kErrNilPointer);
        return fPtr;
    }

    T* fPtr;
};

}  // namespace orvik
