/*
 * Checks the scoped memory owners: osStackPtr for plain blocks, osStackHandle for a handle with
 * its block, and osStackHandleLocker, which marks a handle locked for its own lifetime. The flag
 * after the size chooses whether a failed handle allocation throws or only sets the last error.
 */
#include "foundation/osStackPtr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/osError.h"

using namespace orvik;

namespace {

class StackPtrTest : public ::testing::Test {
protected:
    void SetUp() override { osInitOSError(); }
};

TEST_F(StackPtrTest, SizesBelowOneGiveNoBlock) {
    for (long size : {0L, -1L, -1000000L}) {
        osSetLastError(-1);
        osStackPtr p(size, true);
        EXPECT_EQ(p.Get(), nullptr) << size;
    }
    osStackPtr none;
    EXPECT_EQ(none.Get(), nullptr);
}

TEST_F(StackPtrTest, CreatePtrReplacesTheBlockAndClearsTheLastError) {
    osStackPtr p(16, true);
    ASSERT_NE(p.Get(), nullptr);
    std::memset(p.Get(), 'a', 16);
    osSetLastError(kErrUnknown);
    p.CreatePtr(32, false);
    ASSERT_NE(p.Get(), nullptr);
    std::memset(p.Get(), 'b', 32);
    EXPECT_EQ(osGetLastError(), 0);
    // A size of 0 leaves the owner without a block.
    p.CreatePtr(0, true);  // frees the old block (ASan reports a leak otherwise)
    EXPECT_EQ(p.Get(), nullptr);
}

TEST_F(StackPtrTest, HandlesAndLockers) {
    osStackHandle h(8, true);
    ASSERT_NE(h.Get(), nullptr);
    ASSERT_NE(h.Get()->block, nullptr);
    EXPECT_EQ(h.Get()->locked, nullptr);
    {
        osStackHandleLocker lock(h.Get());
        EXPECT_EQ(h.Get()->locked, h.Get()->block);
        EXPECT_EQ(lock.Block(), h.Get()->block);
        // Set while the lock is held, so the 0 expected afterwards shows that unlocking clears the
        // last error.
        osSetLastError(kErrUnknown);
    }
    EXPECT_EQ(h.Get()->locked, nullptr);
    EXPECT_EQ(osGetLastError(), 0);

    // Unlike osStackPtr, a handle of size 0 still has a block.
    osStackHandle empty(0, true);
    ASSERT_NE(empty.Get(), nullptr);
    EXPECT_NE(empty.Get()->block, nullptr);

    {
        osStackHandleLocker lock(nullptr);
        EXPECT_EQ(osGetLastError(), -9996);
        EXPECT_EQ(lock.Block(), nullptr);
    }
    // A handle without a block gives -9993, a null handle -9996.
    osHandleData bare;
    {
        osStackHandleLocker lock(&bare);
        EXPECT_EQ(osGetLastError(), -9993);
    }
}

TEST_F(StackPtrTest, NegativeHandleSizeIsAnAllocationFailure) {
    try {
        osStackHandle h(-5, true);
        ADD_FAILURE() << "no exception";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), kErrMemory);
        EXPECT_STREQ(e.Message(), "osErrMemory");
    }
    // The exception carries kErrMemory while the last error holds the more specific -9995.
    EXPECT_EQ(osGetLastError(), -9995);
    // Cleared so that the next -9995 must come from the quiet constructor.
    osClearLastError();
    osStackHandle quiet(-5, false);
    ASSERT_NE(quiet.Get(), nullptr);
    EXPECT_EQ(quiet.Get()->block, nullptr);
    EXPECT_EQ(osGetLastError(), -9995);
}

}  // namespace
