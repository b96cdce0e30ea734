/*
 * Checks per-thread storage in two steps. First one key is shared by two threads that store
 * different pointers, so each must read back only its own. Then keys are created until the system
 * refuses one, and a deleted key and a made-up one show which calls report an error.
 */
#include "foundation/osTLS.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/osError.h"

using namespace orvik;

TEST(osTLS, EachThreadSeesOnlyItsOwnValueAndNullBeforeItSetsOne) {
    unsigned int key = 0;
    ASSERT_EQ(osTLSInit(&key), 0);
    int mine = 1, theirs = 2;
    ASSERT_EQ(osTLSSet(&key, &mine), 0);
    // Starts non-null, so the null expected below can only have been written by osTLSGet.
    void* seenBefore = &mine;
    void* seenAfter = nullptr;
    std::thread([&] {
        EXPECT_EQ(osTLSGet(&key, &seenBefore), 0);
        EXPECT_EQ(osTLSSet(&key, &theirs), 0);
        osTLSGet(&key, &seenAfter);
    }).join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &theirs);
    void* value = nullptr;
    EXPECT_EQ(osTLSGet(&key, &value), 0);
    EXPECT_EQ(value, &mine);
    EXPECT_EQ(osTLSTerm(&key), 0);
}

TEST(osTLS, FailuresOfTheSystemCallsAreUnknownError) {
    // Keys run out after a fixed number; the first refusal must be reported, not hidden.
    std::vector<unsigned int> keys;
    int rc = 0;
    for (int i = 0; i < 100000 && rc == 0; ++i) {
        unsigned int key = 0;
        rc = osTLSInit(&key);
        if (rc == 0) keys.push_back(key);
    }
    EXPECT_EQ(rc, kErrUnknown);
    for (unsigned int& key : keys) EXPECT_EQ(osTLSTerm(&key), 0);

    unsigned int deleted = keys.front();
    int value = 0;
    EXPECT_EQ(osTLSSet(&deleted, &value), kErrUnknown);  // the key no longer exists
    unsigned int unknown = 0x00FFFFFF;
    EXPECT_EQ(osTLSSet(&unknown, &value), kErrUnknown);
    EXPECT_EQ(osTLSTerm(&unknown), kErrUnknown);
    // Reading differs from setting: an unknown key gives 0 and null, just like a slot that was not
    // set yet.
    void* got = &value;
    EXPECT_EQ(osTLSGet(&unknown, &got), 0);
    EXPECT_EQ(got, nullptr);
}
