/*
 * Tests how the permission rows of a user's groups decide whether an action may run. Each check
 * installs a user with the given groups and an action code, calls the security check and reads
 * both the returned code and the message. The groups are asked in order, and the first that allows
 * or denies settles the matter; an undecided one passes it on. Field restrictions come last, after
 * the table level has allowed the action, and administrators skip them. A denial and a missing
 * permission share the code -9961, so only the message tells them apart.
 */
#include "data/OXSecurityCheck.h"

#include <gtest/gtest.h>

#include "data/OXAuthentication.h"
#include "data/support/GateTest.h"
#include "runtime/ActionRecords.h"

namespace orvik::test {
namespace {

constexpr char kDenied[] = "The action was explicitly denied at the database or table level.";

class OXSecurityCheckTest : public GateTest {
protected:
    // Request set-up runs without a password check and must resolve the shop database and its
    // items table first, since the security check works on those records.
    void SetUp() override {
        GateTest::SetUp();
        fSource = Register("alpha", {"shop"}, {"items"});
        fSource->fColumns = {u"title"};
        Action(kActionSearch, "shop", "items");
        OXRequestSetup(Request(), false, true);
        ASSERT_EQ(Request()->GetResultCode(), 0);
        fShop = DatabaseID("shop");
        fItems = TableID(fShop, "items");
    }

    // The check for a user of `groups` (ANYUSER appended) and an action of `code`.
    int Check(std::vector<std::uint32_t> groups, std::int32_t code, bool script = false) {
        User(std::move(groups));
        Input()->fAction = code;
        // The script list is emptied on each call, so a script added for one case does not make
        // the next one a scripted action.
        Input()->fPreScripts = ScriptList();
        if (script) Input()->AddPreScript("before.odml", false);
        Request()->SetResultCode(0);
        Request()->SetResultMessage(u"");
        int const result = OXSecurityCheck(Request());
        // Each outcome, a pass included, must be the same in the return value and in the request.
        EXPECT_EQ(Request()->GetResultCode(), result);
        return result;
    }
    // The message a refusal left: the explicit-denial text or none (the error table's text).
    std::string Message() const { return ResultMessage(); }

    GateDataSource* fSource = nullptr;
    unsigned fShop = 0;
    unsigned fItems = 0;
};

TEST_F(OXSecurityCheckTest, PermissionMatrix) {
    // The letters after the ids are the allowed and then the denied rights. A row for id 1 covers
    // databases or tables in general: reader has no row for items itself, yet may search it.
    unsigned const reader = GroupRow("reader");
    DBPerms(reader, fShop, "S", "");
    TablePerms(reader, 1, "S", "");
    unsigned const both = GroupRow("both");
    DBPerms(both, fShop, "S,U", "U");
    TablePerms(both, 1, "S,U", "");
    // X stands only in the database row, and the scripted search still passes, so scripts are a
    // matter of the database level alone.
    unsigned const scripted = GroupRow("scripted");
    DBPerms(scripted, fShop, "S,X", "");
    TablePerms(scripted, fItems, "S", "");
    unsigned const noX = GroupRow("no x");
    DBPerms(noX, fShop, "S", "X");
    unsigned const empty = GroupRow("rows without letters");
    DBPerms(empty, fShop, "", "");
    TablePerms(empty, fItems, "", "");
    unsigned const none = GroupRow("no rows");
    // The database level allows S through the general row. The items row both allows and denies S,
    // and the denial wins.
    unsigned const tableDenied = GroupRow("table denied");
    DBPerms(tableDenied, 1, "S", "");
    TablePerms(tableDenied, fItems, "S", "S");

    struct Case {
        char const* what;
        std::vector<std::uint32_t> groups;
        std::int32_t code;
        bool script;
        int result;
        bool denialMessage;
    };
    // For the update by {reader, both}, reader has no U and decides nothing, then both has U
    // allowed and denied, which denies. For the search by {none, scripted}, none has no rows, and
    // scripted then allows S at both levels.
    Case const cases[] = {
        {"search allowed at both levels", {reader}, kActionSearch, false, 0, false},
        {"findall needs S too", {reader}, kActionFindAll, false, 0, false},
        {"add undecided", {reader}, kActionAdd, false, -9961, false},
        {"allow and deny of U deny", {both}, kActionUpdate, false, -9961, true},
        {"S without X is undecided for a scripted search", {reader}, kActionSearch, true, -9961, false},
        {"S with X passes a scripted search", {scripted}, kActionSearch, true, 0, false},
        {"a denied X denies a scripted search", {noX}, kActionSearch, true, -9961, true},
        {"X is not asked for without scripts", {scripted}, kActionSearch, false, 0, false},
        {"nothing passes on any row", {empty}, kActionNothing, false, 0, false},
        {"module administration passes on any row", {empty}, kActionModuleAdmin, false, 0, false},
        {"a row without the letter decides nothing", {empty}, kActionSearch, false, -9961, false},
        {"without rows nothing passes", {none}, kActionNothing, false, -9961, false},
        {"an undecided group lets the next one decide", {reader, both}, kActionUpdate, false, -9961, true},
        {"a later group can allow", {none, scripted}, kActionSearch, false, 0, false},
        {"a table denial", {tableDenied}, kActionSearch, false, -9961, true},
        {"administrators pass", {2}, kActionSQL, false, 0, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Check(c.groups, c.code, c.script), c.result) << c.what;
        if (c.result != 0) {
            EXPECT_EQ(Message() == kDenied, c.denialMessage) << c.what << ": " << Message();
        }
    }
}

TEST_F(OXSecurityCheckTest, TheFirstGroupWithoutRowsTakesTheAllUsersDecision) {
    unsigned const a = GroupRow("a");
    unsigned const b = GroupRow("b");
    // Group 1 is ANYUSER, and its rows cover all databases and tables.
    DBPerms(1, 1, "S", "");
    TablePerms(1, 1, "S", "");
    DBPerms(b, fShop, "", "S");
    // Group a has no rows, so on its turn ANYUSER's permission to search applies, and b with its
    // denial is not reached. In the reverse order b comes first and denies.
    EXPECT_EQ(Check({a, b}, kActionSearch), 0);
    EXPECT_EQ(Check({b, a}, kActionSearch), -9961);
    EXPECT_EQ(Message(), kDenied);
    EXPECT_EQ(Check({}, kActionSearch), 0) << "ANYUSER alone";
    EXPECT_EQ(Check({}, kActionAdd), -9961);
    EXPECT_EQ(Message(), "No permission") << "undecided: no message";
}

TEST_F(OXSecurityCheckTest, ATableDenialStopsBeforeTheFieldRestrictions) {
    unsigned const group = GroupRow("g");
    DBPerms(group, fShop, "S", "");
    TablePerms(group, fItems, "", "S");
    // If the field check were reached, the disabled title would give -9960. The -9961 below shows
    // that the table's denial came first.
    SessionTableRec(Request())->fFields.begin()->second.fEnabled = false;
    Field(u"title", u"x");
    EXPECT_EQ(Check({group}, kActionSearch), -9961);
    EXPECT_EQ(Message(), kDenied);

    TablePerms(group, 1, "S", "");
    unsigned const allowed = GroupRow("allowed");
    DBPerms(allowed, fShop, "S", "");
    TablePerms(allowed, fItems, "S", "");
    // The disabled field and its value are still in place from above. Only the group changed, and
    // now the table level lets the action through to the field check.
    EXPECT_EQ(Check({allowed}, kActionSearch), -9960) << "the field restrictions run after the table allowed";
    EXPECT_EQ(Check({2}, kActionSearch), 0) << "administrators pass the field restrictions too";
}

TEST_F(OXSecurityCheckTest, AnActionWithoutDataSourcePasses) {
    StSessionInfo child(Request());
    // The user has an id and ANYUSER only, with no permission row made in this test, so the pass
    // comes from the missing data source. The child does not take over the one its parent
    // resolved.
    child->GetOwnUser().fID = 50;
    child->GetOwnUser().fGroups = {1};
    EXPECT_EQ(OXSecurityCheck(child.Get()), 0);
    EXPECT_EQ(SessionDataSourceRec(child.Get())->fID, 0u) << "an empty record was made";
}

}  // namespace
}  // namespace orvik::test
