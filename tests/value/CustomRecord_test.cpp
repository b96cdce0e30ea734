// Custom values whose state is a record of their own: the data members are made from the record only
// when a look-up needs them, copies get copies of the record, and every record is freed.
#include "value/CustomRecord.h"

#include <gtest/gtest.h>

#include "support/ValueTest.h"
#include "value/Variant.h"

using namespace orvik;
using icu::UnicodeString;

namespace {

int gLive = 0;  // records alive
int gMade = 0;  // member tables filled

// A record standing for one integer member "n".
class NumberRecord final : public CustomRecord {
public:
    explicit NumberRecord(long long n) : n(n) { ++gLive; }
    ~NumberRecord() override { --gLive; }
    CustomRecord* Clone() const override { return new NumberRecord(n); }
    void MakeMembers(var_hash_map_t_& members, OPExecState* state) const override {
        ++gMade;
        Variant* member = NewVariant(state);
        members[UnicodeString(u"n")].Set(member, state);
        member->SetInt64(n);
    }
    bool Holds(UnicodeString const& name) const override {
        return name.caseCompare(UnicodeString(u"n"), U_FOLD_CASE_DEFAULT) == 0;
    }
    long long n;
};

long long RecordNumber(Variant const& v) {
    auto const* record = static_cast<NumberRecord const*>(CustomRecordOf(v));
    return record ? record->n : -1;
}

class CustomRecordTest : public orvik::test::ValueTest {
protected:
    void SetUp() override {
        ValueTest::SetUp();
        gLive = 0;
        gMade = 0;
    }
    void TearDown() override {
        ValueTest::TearDown();
        EXPECT_EQ(gLive, 0) << "records leaked";
    }
    // A new custom value holding a record of `n`.
    static Variant* NewNumber(long long n) {
        Variant* v = Variant::_New();
        v->SetType(kCustomType, nullptr);
        v->SetTypeName(u"number");
        SetCustomRecord(*v, new NumberRecord(n));
        return v;
    }
};

TEST_F(CustomRecordTest, MembersAreMadeOnceWhenALookUpNeedsThem) {
    Held v(NewNumber(7));
    // Names the record does not hold are answered without a table.
    EXPECT_EQ(v->FindDataMemberShallow(UnicodeString(u"other")), nullptr);
    EXPECT_EQ(v->FindDataMemberDeep(UnicodeString(u"m")), nullptr);
    EXPECT_EQ(v->dataMembers, nullptr);
    EXPECT_EQ(RecordNumber(*v), 7);
    EXPECT_EQ(gMade, 0);

    // A look-up through a reference, in another case, makes the members; the record is gone then.
    Held ref(Variant::_NewRef(v.v));
    Variant* n = ref->FindDataMemberDeep(UnicodeString(u"N"));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->GetInt64(), 7);
    EXPECT_EQ(gMade, 1);
    EXPECT_EQ(gLive, 0);
    EXPECT_EQ(CustomRecordOf(*v), nullptr);
    EXPECT_EQ(v->FindDataMemberShallow(UnicodeString(u"n")), n);
    EXPECT_EQ(v->FindDataMemberShallow(UnicodeString(u"other")), nullptr);
    EXPECT_EQ(gMade, 1);
}

TEST_F(CustomRecordTest, EveryWayToTheTableMakesTheMembers) {
    // A member added by name joins the record's members instead of replacing them.
    Held added(NewNumber(1));
    Held extra(Variant::_NewInt(2));
    added->AddDataMember(UnicodeString(u"extra"), extra.v);
    ASSERT_NE(added->FindDataMemberShallow(UnicodeString(u"n")), nullptr);
    EXPECT_EQ(added->FindDataMemberShallow(UnicodeString(u"n"))->GetInt64(), 1);
    EXPECT_EQ(added->FindDataMemberShallow(UnicodeString(u"extra")), extra.v);

    Held listed(NewNumber(3));
    var_hash_map_t_ const* map = listed->GetDataMembers()->GetMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), 1u);
    EXPECT_EQ(gMade, 2);
}

TEST_F(CustomRecordTest, CopiesHoldCopiesOfTheRecord) {
    Held a(NewNumber(5));
    Held b(Variant::_New());
    b->OpAssign(Root(), *a);
    ASSERT_NE(CustomRecordOf(*b), nullptr);
    EXPECT_NE(CustomRecordOf(*b), CustomRecordOf(*a));
    static_cast<NumberRecord*>(CustomRecordOf(*b))->n = 6;
    EXPECT_EQ(RecordNumber(*a), 5);
    EXPECT_EQ(Str(*b), Str(*a)) << "the copy keeps the type name";
    EXPECT_EQ(gMade, 0);

    // Once the members are made, a copy copies them and holds no record.
    ASSERT_NE(a->FindDataMemberShallow(UnicodeString(u"n")), nullptr);
    Held c(Variant::_New());
    c->OpAssign(Root(), *a);
    EXPECT_EQ(CustomRecordOf(*c), nullptr);
    ASSERT_NE(c->FindDataMemberShallow(UnicodeString(u"n")), nullptr);
    EXPECT_EQ(c->FindDataMemberShallow(UnicodeString(u"n"))->GetInt64(), 5);
    EXPECT_NE(c->FindDataMemberShallow(UnicodeString(u"n")), a->FindDataMemberShallow(UnicodeString(u"n")));
    EXPECT_EQ(gMade, 1);
}

TEST_F(CustomRecordTest, MovedClearedAndReplacedRecordsAreFreed) {
    Held a(NewNumber(1));
    Held b(Variant::_New());
    b->Steal(*a, true);
    EXPECT_EQ(RecordNumber(*b), 1);
    EXPECT_EQ(CustomRecordOf(*a), nullptr);
    EXPECT_EQ(gLive, 1);
    SetCustomRecord(*b, new NumberRecord(2));
    EXPECT_EQ(RecordNumber(*b), 2);
    EXPECT_EQ(gLive, 1);
    b->Init();
    EXPECT_EQ(gLive, 0);
    { Held gone(NewNumber(3)); }
    EXPECT_EQ(gLive, 0);
}

}  // namespace
