// Lends a value to code that may count and release it (a parameter list, a move) for the duration
// of a call. Internal to value/.
#pragma once

#include <atomic>

#include "value/Variant.h"

namespace orvik {

// A value that nobody counts (a temporary on the caller's stack) must not reach a pool when the
// borrower drops the last count it took: it is held here for the call, and that hold is given back
// without a release. A value that was counted before is released as usual, so that it is recycled
// when the call dropped its last other holder.
class LentValue {
public:
    LentValue(Variant* v, OPExecState* state)
        : fValue(v), fState(state), fCounted(v && v->GetRefCount() > 0) {
        if (fValue) fValue->Retain();
    }
    ~LentValue() {
        if (!fValue) return;
        if (fCounted)
            fValue->Release(fState);
        else
            fValue->refCount.fetch_sub(1, std::memory_order_relaxed);
    }
    LentValue(LentValue const&) = delete;
    LentValue& operator=(LentValue const&) = delete;

private:
    Variant* fValue;
    OPExecState* fState;
    bool fCounted;
};

}  // namespace orvik
