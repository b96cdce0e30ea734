// Pointer members name native records by id: only the member the id was handed to answers it, and
// the entry goes when that member does.
#include "capi/NativeRecords.h"

#include <gtest/gtest.h>

#include "capi/orvik.h"
#include "capi/support/ModuleSite.h"
#include "foundation/CharBuffer.h"
#include "value/VariantXML.h"

namespace orvik::test {
namespace {

// One entry is registered, then each lookup changes a single thing, the kind, the owner or the id,
// and must answer null. The two Variants get no value, since only their identity as owners
// matters.
TEST(NativeRecords, AnIdAnswersOnlyItsKindAndOwnerAndNeverAfterItWasTaken) {
    int record = 0;
    Variant owner, other;
    std::int64_t const id = NativeRecordAdd(NativeKind::kModulePointer, &record, &owner);
    EXPECT_NE(id, 0);
    EXPECT_EQ(NativeRecordFind(id, NativeKind::kModulePointer, &owner), &record);
    EXPECT_EQ(NativeRecordFind(id, NativeKind::kBytesBuffer, &owner), nullptr) << "another kind";
    EXPECT_EQ(NativeRecordFind(id, NativeKind::kModulePointer, &other), nullptr) << "another owner";
    EXPECT_EQ(NativeRecordFind(id + 1, NativeKind::kModulePointer, &owner), nullptr) << "a forged id";
    EXPECT_EQ(NativeRecordFind(0, NativeKind::kModulePointer, &owner), nullptr);
    EXPECT_EQ(NativeRecordFind(-1, NativeKind::kModulePointer, &owner), nullptr);
    // A refused take must leave the entry in place: the next line still gets the record back with
    // the same id.
    EXPECT_EQ(NativeRecordTake(id, NativeKind::kModulePointer, &other), nullptr) << "only the owner takes it";
    EXPECT_EQ(NativeRecordTake(id, NativeKind::kModulePointer, &owner), &record);
    EXPECT_EQ(NativeRecordFind(id, NativeKind::kModulePointer, &owner), nullptr) << "taken";
    // Record, kind and owner are the same as before, so only the id itself can tell the old entry
    // from the new one. Without that difference the stale lookup below would succeed.
    std::int64_t const reused = NativeRecordAdd(NativeKind::kModulePointer, &record, &owner);
    EXPECT_NE(reused, id) << "the slot comes back with a new generation";
    EXPECT_EQ(NativeRecordFind(id, NativeKind::kModulePointer, &owner), nullptr) << "a stale id";
    // The record and its owner are locals of this test, so the entry is taken out before they go
    // out of scope.
    NativeRecordTake(reused, NativeKind::kModulePointer, &owner);
}

TEST(NativeRecords, PointerMembersLeaveWithTheirValueAndDoNotSurviveTheXMLForm) {
    ModuleRequest request;
    void* token = &request.State();
    // Counts are compared with this starting value, so entries that exist already do not disturb
    // the test.
    std::size_t const before = NativeRecordCount();
    int record = 0;
    Variant* holder = nullptr;
    ASSERT_EQ(orvik_typeAllocCustom(token, &holder, "Holder"), 0);
    ASSERT_EQ(orvik_setPtrMember(token, holder, "native", &record), 0);
    EXPECT_EQ(NativeRecordCount(), before + 1);

    CharBuffer xml;
    holder->Serialize(&request.State(), xml, true);
    Variant* read = nullptr;
    ASSERT_EQ(ReadValueXML(&request.State(), xml.Data(), xml.Length(), &read), 0) << xml.Data();
    // Starts out non-null, so the null checked below must have been written by the call. The call
    // still returns 0 when the id names no record.
    void* got = &record;
    EXPECT_EQ(orvik_getPtrMember(token, read, "native", &got), 0);
    EXPECT_EQ(got, nullptr) << "a read-back id is no pointer: " << xml.Data();
    read->Release(&request.State());

    Variant* member = nullptr;
    ASSERT_EQ(orvik_typeGetMember(token, holder, "native", &member), 0);
    // Adding under the same name puts the integer 7 where the pointer member was. The holder
    // itself lives on, so the count falling back to its starting value shows that the entry
    // follows the member and not the holder.
    Variant* replacement = nullptr;
    ASSERT_EQ(orvik_typeAllocInteger(token, &replacement, 7), 0);
    ASSERT_EQ(orvik_typeAddMember(token, holder, "native", replacement), 0);
    EXPECT_EQ(NativeRecordCount(), before) << "the replaced member took its entry with it";
    orvik_getPtrMember(token, holder, "native", &got);
    EXPECT_EQ(got, nullptr);
}

}  // namespace
}  // namespace orvik::test
