#include "foundation/osCPU.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

using namespace orvik;

// The mask read is the calling thread's, so a thread pinned as taskset pins the process sees one.
TEST(osUsableCPUs, FollowsTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(osUsableCPUs(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    unsigned pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = osUsableCPUs();
    }).join();
    EXPECT_EQ(pinned, 1u);
}
