// Base class of heap objects shared by several owners; the last owner to let go deletes it.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvik {

// Reference counts start at 1: the creator owns the first reference. Every further holder calls
// AddRef(); every holder, the creator included, calls RemoveRef() exactly once. Objects must be
// made with `new`. Both calls are atomic, so holders in different threads need no lock; a reference
// does not guard the subclass's own fields.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(RefCounted const&) = delete;
    RefCounted& operator=(RefCounted const&) = delete;
    virtual ~RefCounted() = default;

    void AddRef() { fRefCount.fetch_add(1, std::memory_order_seq_cst); }

    // Exactly one caller sees the count go from 1 to 0; it deletes the object through the
    // virtual destructor. No holder may touch the object after its final RemoveRef().
    void RemoveRef() {
        if (fRefCount.fetch_sub(1, std::memory_order_seq_cst) == 1) delete this;
    }

private:
    std::atomic<std::int32_t> fRefCount{1};
};

}  // namespace orvik
