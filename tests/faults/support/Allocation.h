// The fault tests replace the program's global allocation functions (support/Allocation.cpp): an
// allocation can be made to fail, and the largest one a thread asked for and their number are recorded.
#pragma once

#include <cstddef>

namespace orvik::faults {

// Fails the n-th allocation of the calling thread from here on while it lives.
struct FailAt {
    explicit FailAt(long n);
    ~FailAt();
};

// Records the largest single allocation of the calling thread while it lives.
struct LargestAllocation {
    LargestAllocation();
    ~LargestAllocation();
    std::size_t Bytes() const;
};

// Counts the allocations of the calling thread while it lives.
struct CountAllocations {
    CountAllocations();
    ~CountAllocations();
    long Count() const;
};

}  // namespace orvik::faults
