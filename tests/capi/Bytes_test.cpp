// Byte strings in the value model: bytes values of the type "bytes" hold their bytes in a buffer
// that only they name.
#include <gtest/gtest.h>

#include <string>

#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "capi/support/ModuleSite.h"
#include "foundation/CharBuffer.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

TEST(Bytes, SetBytesMakesAByteStringAndOnlyItNamesItsBuffer) {
    ModuleRequest request;
    OPExecState* state = &request.State();
    var_ref_t_ text(NewVariant(state));
    text->SetString(u"abc", 3);
    EXPECT_EQ(text->GetBytes(state), nullptr) << "no byte string";
    EXPECT_EQ(text->GetBytesLength(state), 0);

    text->SetBytes(state, "x\0y", 3);
    ASSERT_TRUE(text->IsA(kBytesTypeName));
    ASSERT_EQ(text->GetBytesLength(state), 3);
    EXPECT_EQ(std::string(text->GetBytes(state), 3), std::string("x\0y", 3));
    text->SetBytes(state, "z", 1);
    EXPECT_EQ(std::string(text->GetBytes(state), text->GetBytesLength(state)), "z")
        << "replaced, not appended";

    // The same id in the member of another bytes value, or a copy of the value, names no buffer of it.
    Variant* member = text->FindDataMemberShallow(icu::UnicodeString(u"__native_buffer__"));
    ASSERT_NE(member, nullptr);
    Variant* forger = nullptr;
    ASSERT_EQ(orvik_typeAllocCustom(state, &forger, "bytes"), 0);
    Variant* id = nullptr;
    ASSERT_EQ(orvik_typeAllocInteger(state, &id, member->value.integer), 0);
    ASSERT_EQ(orvik_typeAddMember(state, forger, "__native_buffer__", id), 0);
    EXPECT_EQ(bytes_getCharBuffer(state, forger), nullptr);
    EXPECT_EQ(forger->GetBytes(state), nullptr);

    var_ref_t_ copy(NewVariant(state));
    copy->OpAssign(state, *text.Get());
    ASSERT_NE(bytes_getCharBuffer(state, copy.Get()), nullptr);
    EXPECT_NE(bytes_getCharBuffer(state, copy.Get()), bytes_getCharBuffer(state, text.Get()))
        << "a buffer of its own";
    EXPECT_EQ(std::string(copy->GetBytes(state), copy->GetBytesLength(state)), "z");
    copy.Remove(state);
    text.Remove(state);
}

}  // namespace
}  // namespace orvik::test
