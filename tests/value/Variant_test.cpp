#include "value/Variant.h"

#include <gtest/gtest.h>

#include "support/ValueTest.h"

using namespace orvik;
using orvik::test::ValueTest;

namespace {

using VariantTest = ValueTest;

TEST_F(VariantTest, NewValueIsNullAndEmpty) {
    Variant v;
    EXPECT_EQ(v.type, kNullType);
    EXPECT_TRUE(v.IsEmpty());
    EXPECT_EQ(icu::UnicodeString(v.GetTypeName()), icu::UnicodeString(u"null"));
    EXPECT_TRUE(v.IsA(u"null"));
    EXPECT_TRUE(v.IsA(u""));
    EXPECT_TRUE(v.IsA(nullptr));
    EXPECT_FALSE(v.IsA(u"string"));
}

TEST_F(VariantTest, DestroyingSharedStringHandsContentToFirstReferrer) {
    Variant* target = Variant::_NewUString(u"abc");
    Variant first(target);
    Variant second(target);
    Variant::_Delete(target);
    ASSERT_EQ(first.type, kStringType);
    EXPECT_EQ(*first.text, icu::UnicodeString(u"abc"));
    ASSERT_EQ(second.type, kReferenceType);
    EXPECT_EQ(second.GetReference(), &first);
    EXPECT_EQ(first.firstReferrer, &second);
}

}  // namespace
