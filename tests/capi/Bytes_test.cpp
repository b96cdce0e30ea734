// Byte strings in the value model: bytes values of the type "bytes" hold their bytes in a buffer
// that only they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_bytes.h"
#include "capi/support/ModuleSite.h"
#include "foundation/CharBuffer.h"
#include "tags/io/BytesType.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// Two tests check byte strings from both sides: through the Variant methods that set and read
// bytes, and through the C interface that allocates values and looks up their buffers. The first
// fills a value, tries to reach its buffer from another value through the stored id, then copies
// the value properly. The second builds the same three bytes by two routes and compares the
// results property by property. Each test opens its own ModuleRequest, whose execution state goes
// to the calls and also serves as the token of the C functions.
TEST(Bytes, SetBytesMakesAByteStringAndOnlyItNamesItsBuffer) {
    ModuleRequest request;
    OPExecState* state = &request.State();
    var_ref_t_ text(NewVariant(state));
    text->SetString(u"abc", 3);
    EXPECT_EQ(text->GetBytes(state), nullptr) << "no byte string";
    EXPECT_EQ(text->GetBytesLength(state), 0);

    // The length is passed because a zero byte stands in the middle: read as a C string, the text
    // would end after `x`, and a truncated buffer would go unnoticed.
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
    // The other value now holds the same number under the same member name, so a null answer below
    // shows that the number alone does not open the buffer.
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

// The date values' private record is made without the type's tag: it must come out as the type makes it.
TEST(Bytes, AValueMadeDirectlyMatchesOneMadeThroughTheType) {
    ModuleRequest request;
    OPExecState* state = &request.State();
    void* token = state;
    Variant* typed = nullptr;
    Variant* direct = nullptr;
    ASSERT_EQ(orvik_typeAllocStringConv(token, &typed, "a\0b", 3, "BINARY"), 0);
    ASSERT_EQ(bytes_newValue(token, "a\0b", 3, &direct), 0);
    ASSERT_TRUE(direct->IsA(kBytesTypeName));
    EXPECT_EQ(*direct->typeName, *typed->typeName);
    EXPECT_EQ(direct->tagMembers, typed->tagMembers) << "the shared table";
    EXPECT_EQ(direct->flags.load(), typed->flags.load());
    EXPECT_EQ(direct->parent, typed->parent);
    auto names = [](Variant* v) {
        std::vector<std::string> out;
        var_hash_map_t_ const* map = static_cast<Variant const*>(v->dataMembers)->GetMap();
        for (auto it = map->begin(); it != map->end(); ++it) {
            std::string text;
            it->first.toUTF8String(text);
            out.push_back(text);
        }
        // Sorting keeps the comparison independent of the order in which each map yields its
        // members.
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(direct), names(typed));
    CharBuffer const* a = bytes_getCharBuffer(state, direct);
    CharBuffer const* b = bytes_getCharBuffer(state, typed);
    ASSERT_TRUE(a && b);
    // The first buffer is checked against the literal and the second against the first, so both
    // are shown to hold the three bytes and not merely to agree with each other.
    EXPECT_EQ(std::string(a->Data(), a->Length()), std::string("a\0b", 3));
    EXPECT_EQ(std::string(a->Data(), a->Length()), std::string(b->Data(), b->Length()));
    EXPECT_EQ(a->Step(), b->Step());
    EXPECT_EQ(a->Capacity(), b->Capacity());
}

}  // namespace
}  // namespace orvik::test
