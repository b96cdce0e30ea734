#include "runtime/OPOperandStack.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "value/var_ref_t_.h"

using namespace orvik;

namespace {

// Growing past its room several times keeps every entry in order, and a full stack says it has no
// room (the inline pushes rely on that to never grow without the test).
TEST(OperandStack, GrowthKeepsEntriesInOrder) {
    std::array<var_ref_t_, 100> refs;
    OPOperandStack stack;
    EXPECT_TRUE(stack.empty());
    EXPECT_FALSE(stack.HasRoom());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        stack.push_back(&refs[i]);
        ASSERT_EQ(stack.size(), i + 1);
        ASSERT_EQ(stack.back(), &refs[i]);
        ASSERT_EQ(stack.HasRoom(), stack.size() < stack.capacity());
    }
    for (std::size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(stack[i], &refs[i]) << i;
    std::size_t n = 0;
    for (var_ref_t_* r : stack) EXPECT_EQ(r, &refs[n++]);
    EXPECT_EQ(n, refs.size());
    std::size_t const room = stack.capacity();
    while (!stack.empty()) {
        EXPECT_EQ(stack.back(), &refs[stack.size() - 1]);
        stack.pop_back();
    }
    EXPECT_EQ(stack.capacity(), room) << "popping keeps the room";
    EXPECT_TRUE(stack.HasRoom());
}

// The kept stacks of finished states move and swap: the stack given away is left empty with no
// room of its own, so that the state takes a kept one again later.
TEST(OperandStack, MoveAndSwapHandOverTheRoom) {
    var_ref_t_ a, b;
    OPOperandStack first;
    first.push_back(&a);
    first.push_back(&b);
    std::size_t const room = first.capacity();

    OPOperandStack moved(std::move(first));
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.capacity(), 0u);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0], &a);
    EXPECT_EQ(moved[1], &b);
    EXPECT_EQ(moved.capacity(), room);

    OPOperandStack other;
    other.push_back(&b);
    other.swap(moved);
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other.back(), &b);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved.back(), &b);

    moved = std::move(other);
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(other.capacity(), 0u);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0], &a);
    moved.push_back(&a);  // the moved-from and the moved-to both still work
    other.push_back(&a);
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_EQ(other.size(), 1u);
}

}  // namespace
