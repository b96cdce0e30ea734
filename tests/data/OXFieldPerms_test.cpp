/*
 * Tests the restrictions that single fields put on an action. Set-up resolves a table of three
 * columns and opens each field for searching and modifying; a test then adds a right, disables a
 * field or gives it a filter, fills the input with fields and keys, and runs the check. A refusal
 * returns -9960 with a message naming the field, except that a filter's own code and message stay
 * in the request. The exact update and delete rules compare with the stored value, which the check
 * fetches by a search in a child session, so the scripted data source plays a part in them. The
 * input and the result code outlive a check, so tests call Reset between cases.
 */
#include <gtest/gtest.h>

#include "data/OXAuthentication.h"
#include "data/OXSecurityCheck.h"
#include "data/support/GateTest.h"
#include "runtime/ActionRecords.h"
#include "value/Variant.h"

namespace orvik::test {
namespace {

// Operator codes are made from four characters, and shorter operators are padded with spaces.
constexpr std::uint32_t kEquals = ActionCode("=   ");

class OXFieldPermsTest : public GateTest {
protected:
    // The order matters: the source needs its columns and row before request set-up resolves the
    // table, because set-up fills the field records that the tests edit. A failed ASSERT here
    // keeps the test body from running on a half-made table.
    void SetUp() override {
        GateTest::SetUp();
        fSource = Register("alpha", {"shop"}, {"items"});
        fSource->fColumns = {u"title", u"code", u"note"};
        fSource->fRows = {{u"ABC", u"1", u"n"}};
        Action(kActionSearch, "shop", "items");
        OXRequestSetup(Request(), false, true);
        ASSERT_EQ(Request()->GetResultCode(), 0);
        ASSERT_EQ(Fields().size(), 3u);
        // The rights are overwritten so that both basic permissions are present, and a refusal
        // then comes from what the test itself adds.
        for (auto& [name, field] : Fields()) field.fRights = kFieldAllowSearch | kFieldAllowModify;
    }

    // This is the session's own map, not a copy, so a change made through it or through F is what
    // the next check sees.
    FieldRecMap& Fields() { return SessionTableRec(Request())->fFields; }
    FieldRec& F(char const* name) { return Fields().at(CharBuffer(name, -1)); }

    // The check of a fresh action of `code` on the resolved table.
    int Check(std::int32_t code) {
        // Only the action code changes here. Fields, keys, result code and message remain from the
        // step before, which some tests use on purpose and others remove with Reset.
        Input()->fAction = code;
        return CheckFieldPerms(Request());
    }
    // Clears what belongs to one action. Rights, filters, the enabled flags and the scripted
    // source keep their state, so a restriction set once holds for the cases after it.
    void Reset() {
        Input()->fSearchFields = FieldPairList();
        Input()->GetKeys() = FieldPairList();
        Request()->SetResultCode(0);
        Request()->SetResultMessage(u"");
    }
    std::string Value(int n) {
        name_value_pair const* field = Input()->GetSearchField(n);
        return field && !field->value.IsEmpty() ? Utf8(*field->value->GetStringT(nullptr)) : "<none>";
    }

    GateDataSource* fSource = nullptr;
};

std::string M(char const* name, char const* rest) {
    return std::string("The field \"") + name + "\"" + rest;
}

TEST_F(OXFieldPermsTest, ATableWithoutFieldRecordsPassesEverything) {
    // Without records there is nothing to hold a field against, so even a field with no value
    // passes for all five actions.
    Fields().clear();
    Field(u"anything", nullptr);
    for (std::int32_t code : {kActionSearch, kActionFindAll, kActionUpdate, kActionDelete, kActionAdd})
        EXPECT_EQ(Check(code), 0);
}

TEST_F(OXFieldPermsTest, ExactSearch) {
    // The bit is added to the search and modify rights, so neither of those can be the reason for
    // the refusals that follow.
    F("code").fRights |= kFieldExactSearch;
    EXPECT_EQ(Check(kActionFindAll), -9960);
    EXPECT_EQ(ResultMessage(),
              M("code", " has been marked as \"exact search\" so the -findall action can not be used."));
    EXPECT_EQ(Request()->GetResultCode(), -9960);

    Reset();
    // The exact field does get a value here; the key alone is enough for the refusal.
    Key(u"code", u"1");
    Field(u"code", u"1");
    EXPECT_EQ(Check(kActionSearch), -9960);
    EXPECT_EQ(ResultMessage(), M("code",
                                 " has been marked as \"exact search\". -keyField and -keyValue can not be "
                                 "used to search a table that contains an exact search field."));

    std::string const noValue =
        M("code", " has been marked as \"exact search\" but no search value was provided.");
    Reset();
    // The action names only title. The search is still refused, because an exact search field must
    // take part in each search of its table.
    Field(u"title", u"x");
    EXPECT_EQ(Check(kActionSearch), -9960);
    EXPECT_EQ(ResultMessage(), noValue);
    Reset();
    // One good value does not make up for another entry without one: both spellings name the same
    // field, and the second entry has no value.
    Field(u"CODE", u"1");
    Field(u"code", nullptr);
    EXPECT_EQ(Check(kActionSearch), -9960);
    EXPECT_EQ(ResultMessage(), noValue);

    Reset();
    // Both entries for the field, whatever their letter case, lose "bw" and get the equals
    // operator, while title between them keeps "cn".
    Field(u"CODE", u"1", ActionCode("bw  "));
    Field(u"title", u"x", ActionCode("cn  "));
    Field(u"code", u"2", ActionCode("bw  "));
    EXPECT_EQ(Check(kActionSearch), 0);
    EXPECT_EQ(Input()->GetSearchField(0)->op, kEquals);
    EXPECT_EQ(Input()->GetSearchField(1)->op, ActionCode("cn  ")) << "other fields keep their operator";
    EXPECT_EQ(Input()->GetSearchField(2)->op, kEquals);
    EXPECT_EQ(Check(kActionUpdate), 0) << "exact search does not concern an update";
}

TEST_F(OXFieldPermsTest, ExactUpdateAndDeleteCompareWithTheStoredValue) {
    // Both bits sit on one field, and the action code picks the rule: an update is held to the
    // first, a delete to the second. The stored value is "ABC".
    F("title").fRights |= kFieldExactUpdate | kFieldExactDelete;
    struct Case {
        std::int32_t code;
        char16_t const* given;  // null: the field is not given
        bool key;
        int result;
        char const* message;
    };
    // The comparison minds letter case, as "abc" fails against "ABC". A delete tells a field that
    // was not given from one given as blank, with a message for each, and neither can match.
    Case const cases[] = {
        {kActionUpdate, u"ABC", true, 0, nullptr},
        {kActionUpdate, u"abc", true, -9960,
         " has been marked as \"exact update\" and the restriction was not met."},
        {kActionDelete, nullptr, true, -9960,
         " has been marked as \"exact delete\" but no value was provided."},
        {kActionDelete, u"", true, -9960,
         " has been marked as \"exact delete\" but the provided value was blank."},
        {kActionDelete, u"ABC", true, 0, nullptr},
        // Nothing would select the record whose value is compared.
        {kActionUpdate, u"ABC", false, -9960,
         " has been marked as \"exact update\" and the restriction was not met."},
    };
    for (Case const& c : cases) {
        Reset();
        fSource->fCalls.clear();
        if (c.given) Field(u"title", c.given);
        if (c.key) Key(u"code", u"1");
        EXPECT_EQ(Check(c.code), c.result) << Utf8(icu::UnicodeString(c.given ? c.given : u"(none)"));
        if (c.message) {
            EXPECT_EQ(ResultMessage(), M("title", c.message));
        }
        if (c.result == 0) {
            EXPECT_EQ(Request()->GetResultCode(), 0) << "the look-up leaves no trace";
        }
    }

    // The look-up searched with the key and asked for the one field.
    Reset();
    Field(u"title", u"ABC");
    Key(u"code", u"1");
    std::vector<std::string> seen;
    // The hook runs inside the look-up and gets its child session. It notes the search field's
    // name and operator, the first return field and the action code, joined by spaces.
    fSource->fDuring = [&seen](SessionInfo* child) {
        WebInputParams* input = SessionInput(child);
        seen.push_back(Utf8(input->GetSearchField(0)->name) + " " +
                       std::to_string(input->GetSearchField(0)->op) + " " + Utf8(input->fReturnFields[0]) +
                       " " + std::to_string(input->fAction));
    };
    ASSERT_EQ(Check(kActionUpdate), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"code " + std::to_string(kEquals) + " title 1"}));

    // A data source that selects by record id gets the action's record id instead.
    fSource->fSelectsByRecordID = true;
    Input()->fRecordID = 7;
    // No Reset is made, so title still holds "ABC". With the keys emptied only the record id 7 can
    // select the record, and the update passes where the keyless case in the table above was
    // refused.
    Input()->GetKeys() = FieldPairList();
    std::vector<int> ids;
    fSource->fDuring = [&ids](SessionInfo* child) { ids.push_back(SessionInput(child)->fRecordID); };
    ASSERT_EQ(Check(kActionUpdate), 0);
    EXPECT_EQ(ids, (std::vector<int>{7}));
    // The hook holds a reference to ids, so it is taken out before that vector goes out of scope.
    fSource->fDuring = nullptr;
}

TEST_F(OXFieldPermsTest, AFailedLookUpReplacesItsReportWithTheRestrictionError) {
    F("title").fRights |= kFieldExactDelete;
    Field(u"title", u"ABC");
    Key(u"code", u"1");
    // The source fails, and the hook leaves the same code in the child session. The request must
    // end with -9960 and the restriction's message, with no sign of -1712.
    fSource->fResults["search"] = -1712;
    fSource->fDuring = [](SessionInfo* child) { child->SetResultCode(-1712); };
    EXPECT_EQ(Check(kActionDelete), -9960);
    EXPECT_EQ(Request()->GetResultCode(), -9960);
    EXPECT_EQ(
        ResultMessage(),
        M("title", " has been marked as \"exact delete\" but an error occurred checking the restriction."));
}

TEST_F(OXFieldPermsTest, DisabledSearchAndModifyRules) {
    struct Case {
        char const* field;
        std::uint8_t rights;
        bool enabled;
        std::int32_t code;
        int result;
        char const* message;
    };
    // A disabled field is refused even with both rights, and for a show as well as an add. A
    // search needs the search right and an update the modify right, but an add passes without the
    // modify right.
    Case const cases[] = {
        {"note", kFieldAllowSearch | kFieldAllowModify, false, kActionAdd, -9960,
         " has been disabled and can not be used in a database action."},
        {"note", kFieldAllowSearch | kFieldAllowModify, false, kActionShow, -9960,
         " has been disabled and can not be used in a database action."},
        {"note", kFieldAllowModify, true, kActionSearch, -9960, " can not be searched."},
        {"note", kFieldAllowModify, true, kActionUpdate, 0, nullptr},
        {"note", kFieldAllowSearch, true, kActionUpdate, -9960, " can not be modified."},
        {"note", kFieldAllowSearch, true, kActionAdd, 0, nullptr},
    };
    for (Case const& c : cases) {
        Reset();
        // The rights are assigned, not added, so each case starts from exactly the bits in its
        // row.
        F(c.field).fRights = c.rights;
        F(c.field).fEnabled = c.enabled;
        // This field has no record and comes first in the list: the check must pass over it and
        // still reach NOTE.
        Field(u"unknown", u"not examined");
        Field(u"NOTE", u"x");
        EXPECT_EQ(Check(c.code), c.result) << c.code;
        if (c.message) {
            EXPECT_EQ(ResultMessage(), M("NOTE", c.message)) << "the name as the action gave it";
        }
    }
}

TEST_F(OXFieldPermsTest, FiltersRewriteOrRefuseTheValue) {
    // A filter is script code that finds the field's value in $filter_field. Assigning to the
    // variable rewrites the value, and calling fail refuses the action. Search, add and update
    // each have a filter of their own.
    F("title").fFilterSearch = "[$filter_field = 'rewritten']";
    F("note").fFilterAdd = "[fail: -42, 'refused by the filter']";
    F("code").fFilterUpdate = "[if: $filter_field == '1'][fail: -43, 'no ones'][/if]";

    Field(u"title", u"original");
    EXPECT_EQ(Check(kActionSearch), 0);
    EXPECT_EQ(Value(0), "rewritten");
    EXPECT_EQ(Request()->GetVariables()->GetMap()->find(u"filter_field"),
              Request()->GetVariables()->GetMap()->end())
        << "the variable lives only while the filter runs";

    Reset();
    Field(u"note", u"x");
    // The check's return value and the request's code differ here: the caller gets -9960, while
    // -42 stays in the request.
    EXPECT_EQ(Check(kActionAdd), -9960);
    EXPECT_EQ(Request()->GetResultCode(), -42) << "the filter's own code and message stay";
    EXPECT_EQ(ResultMessage(), "refused by the filter");

    Reset();
    // With "2" the condition is false, no fail runs and the update passes. With "1" below the same
    // filter sets -43.
    Field(u"code", u"2");
    EXPECT_EQ(Check(kActionUpdate), 0);
    Reset();
    Field(u"code", u"1");
    EXPECT_EQ(Check(kActionUpdate), -9960);
    EXPECT_EQ(Request()->GetResultCode(), -43);
}

TEST_F(OXFieldPermsTest, ACodeSetBeforeTheFilterIsNotTheFiltersAnswer) {
    F("title").fFilterSearch = "[$filter_field = 'seen']";
    Field(u"title", u"x");
    // A standing code must not be read as a failure of the filter. The check passes and the filter
    // still rewrites the value, with -800 and its message in place again afterwards.
    Request()->SetResultCode(-800);
    Request()->SetResultMessage(u"earlier");
    Input()->fAction = kActionSearch;
    EXPECT_EQ(CheckFieldPerms(Request()), 0);
    EXPECT_EQ(Value(0), "seen");
    EXPECT_EQ(Request()->GetResultCode(), -800) << "put back after the filter";
    EXPECT_EQ(ResultMessage(), "earlier");
}

}  // namespace
}  // namespace orvik::test
