#include "foundation/osCPU.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace orvik {

unsigned osUsableCPUs() {
    // The set is grown until it holds the kernel's mask: a fixed cpu_set_t fails past 1024 processors.
    for (int size = 1024; size <= 1 << 16; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) break;
        std::size_t const bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        if (sched_getaffinity(0, bytes, set) == 0) {
            int const count = CPU_COUNT_S(bytes, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<unsigned>(count) : 1u;
        }
        CPU_FREE(set);
        if (errno != EINVAL) break;
    }
    long const online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace orvik
