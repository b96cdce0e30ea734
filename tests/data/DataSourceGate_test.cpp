/*
 * Checks how the registry resolves a requested database and table into the request's session
 * records, and which databases, tables and schemas it lists for a user. The tests start from one
 * data source "alpha" with the database "shop" and the tables "items" and "orders". They change
 * the stored rows by SQL, or the user's groups and permissions, and compare what the registry then
 * answers. A lookup needs Action first to name its target and Info to run it; the outcome is read
 * from the session records, the result code and the message.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/support/GateTest.h"
#include "runtime/ActionRecords.h"

namespace orvik::test {
namespace {

class DataSourceGateTest : public GateTest {
protected:
    // The order matters: the source must be registered before the ids of its row and of "shop" can
    // be read back, and the tables must be listed once before a test can address their rows.
    void SetUp() override {
        GateTest::SetUp();
        fSource = Register("alpha", {"shop"}, {"items", "orders"});
        // Two columns, which is why the tests below expect two fields per table.
        fSource->fColumns = {u"title", u"price"};
        fSourceID = static_cast<unsigned>(
            std::stoul(QueryOne("SELECT id FROM orvik_internal.security_datasources WHERE id_site=" + S() +
                                " AND name='alpha'")));
        fShop = DatabaseID("shop");
        // The table rows exist once the tables were first loaded.
        User({2});
        EXPECT_EQ(Tables("shop"), (std::vector<std::string>{"items", "orders"}));
        // Drops the user needed for the listing above. The lookup tests run without one, and the
        // listing tests choose their own groups.
        Request()->GetOwnUser().Clear();
    }

    // Resolves what the last Action named and can be called again without a new Action. On false
    // the reason is in the result code, except when no database was named, which leaves the code
    // at 0.
    bool Info() {
        return Registry()->GetDatabaseInfo(Request(), SessionDataSourceRec(Request()),
                                           SessionDatabaseRec(Request()), SessionTableRec(Request()),
                                           SessionHostRec(Request()));
    }
    // Makes the registry read the rows again; the tests call it after changing rows that are
    // already loaded.
    void Reload() { Registry()->ReloadDataSource(Site(), "alpha"); }
    // An unset charset has null data, from which a std::string must not be built, so it is
    // answered as "".
    std::string Charset() const {
        CharBuffer const& name = Output()->fDefaultCharset;
        return name.Data() ? std::string(name.Data(), static_cast<std::size_t>(name.Length())) : "";
    }
    // Sorted, so the tests do not depend on the order in which the registry answers. Databases and
    // Schemas keep the given order, as their tests expect one name at most.
    std::vector<std::string> Tables(char const* database) {
        osVector<CharBuffer> names;
        Registry()->GetTableNames(Request(), database, names);
        std::vector<std::string> out = Names(names);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::vector<std::string> Databases() {
        osVector<CharBuffer> names;
        Registry()->GetDatabaseNames(Request(), names);
        return Names(names);
    }
    std::vector<std::string> Schemas(char const* database) {
        osVector<CharBuffer> names;
        Registry()->GetSchemaNames(Request(), database, names);
        return Names(names);
    }

    GateDataSource* fSource = nullptr;
    unsigned fSourceID = 0;
    unsigned fShop = 0;
};

TEST_F(DataSourceGateTest, ADatabaseWithoutTableResolvesInAnyLetterCase) {
    Action(kActionSearch, nullptr);
    EXPECT_FALSE(Info());
    EXPECT_EQ(Request()->GetResultCode(), 0) << "no database named: nothing set";

    // A marker value: when no table is named, the lookup has to leave the table record as it was.
    SessionTableRec(Request())->fName = "untouched";
    Action(kActionSearch, "SHOP");
    ASSERT_TRUE(Info());
    EXPECT_EQ(SessionDatabaseRec(Request())->fID, fShop);
    EXPECT_EQ(SessionDataSourceRec(Request())->fID, fSourceID);
    EXPECT_EQ(SessionDataSourceRec(Request())->fModule, fSource);
    EXPECT_STREQ(SessionHostRec(Request())->fName.Data(), "h1");
    EXPECT_STREQ(SessionTableRec(Request())->fName.Data(), "untouched");
    EXPECT_EQ(Charset(), "ISO-8859-1");
    EXPECT_EQ(Request()->GetResultCode(), 0);
}

TEST_F(DataSourceGateTest, RefusalsComeInTheOrderDatabaseHostDataSourceTable) {
    struct Case {
        char const* change;
        int code;
        char const* message;
    };
    // The cases build on each other and nothing is undone between them, so each shows which of two
    // refusals comes first. Case 1 has database and data source off, and the database is blamed.
    // Case 2 turns the database on, which leaves the data source. Case 3 also turns the host off,
    // and "not found" now comes before the data source, which is still disabled.
    std::string const ds = std::to_string(fSourceID);
    Case const cases[] = {
        {"UPDATE orvik_internal.security_datasources SET enabled='N' WHERE id=", -9961,
         "The specified database was disabled by the administrator."},
        {"UPDATE orvik_internal.security_datasource_databases SET enabled='Y' WHERE id_datasource=", -9961,
         "The specified datasource module was disabled by the administrator."},
        // A disabled host contributes no databases at all.
        {"UPDATE orvik_internal.security_datasource_hosts SET enabled='N' WHERE id_datasource=", -609,
         "The specified database was not found"},
    };
    Exec("UPDATE orvik_internal.security_datasource_databases SET enabled='N' WHERE id_datasource=" + ds);
    for (Case const& c : cases) {
        Exec(c.change + ds);
        Reload();
        // Code and message stay in the request from round to round, so they are cleared to make
        // sure that each check sees its own refusal.
        Request()->SetResultCode(0);
        Request()->SetResultMessage(u"");
        Action(kActionSearch, "shop", "items");
        EXPECT_FALSE(Info()) << c.change;
        EXPECT_EQ(Request()->GetResultCode(), c.code) << c.change;
        EXPECT_EQ(ResultMessage(), c.message) << c.change;
    }

    // The database has been enabled since the second case, so with host and data source back on
    // only the names asked for can cause a refusal.
    Exec("UPDATE orvik_internal.security_datasource_hosts SET enabled='Y' WHERE id_datasource=" + ds);
    Exec("UPDATE orvik_internal.security_datasources SET enabled='Y' WHERE id=" + ds);
    Reload();
    Request()->SetResultCode(0);
    Action(kActionSearch, "nowhere", "items");
    EXPECT_FALSE(Info());
    EXPECT_EQ(Request()->GetResultCode(), -609);

    Request()->SetResultCode(0);
    Action(kActionSearch, "shop", "nope");
    EXPECT_FALSE(Info());
    EXPECT_EQ(Request()->GetResultCode(), -3000);
    EXPECT_EQ(ResultMessage(), "The table 'nope' was not found for database 'shop'\n");

    Exec("UPDATE orvik_internal.security_database_tables SET enabled='N' WHERE id_database=" +
         std::to_string(fShop) + " AND name='orders'");
    Reload();
    Request()->SetResultCode(0);
    // The name is matched in another letter case first and then refused as disabled, with -9961
    // and not the -3000 of an unknown table.
    Action(kActionSearch, "shop", "ORDERS");
    EXPECT_FALSE(Info());
    EXPECT_EQ(Request()->GetResultCode(), -9961);
    EXPECT_EQ(ResultMessage(), "The specified table was disabled by the administrator.");
}

TEST_F(DataSourceGateTest, UnmappableNamesAreRefusedInsteadOfFoldedOntoAnother) {
    // With substitution, both would become "shop" followed by the same replacement byte.
    Exec(
        "INSERT INTO orvik_internal.security_datasource_databases (id_datasource,id_host,name,enabled) "
        "SELECT "
        "id_datasource,id_host,'shop\x1A','Y' FROM orvik_internal.security_datasource_databases WHERE id=" +
        std::to_string(fShop));
    Reload();
    // The last three bytes are the euro sign in UTF-8, which ISO-8859-1 lacks. Replaced by byte
    // 1A, the name would equal the row inserted above and Info would succeed; -609 shows that it
    // is refused instead.
    Action(kActionSearch, "shop\xE2\x82\xAC");
    EXPECT_FALSE(Info());
    EXPECT_EQ(Request()->GetResultCode(), -609);
    Request()->SetResultCode(0);
    // The same for a table name: "shop" is found, so the refusal is the one for tables, -3000.
    Action(kActionSearch, "shop", "items\xE2\x82\xAC");
    EXPECT_FALSE(Info());
    EXPECT_EQ(Request()->GetResultCode(), -3000);
}

TEST_F(DataSourceGateTest, ATableResolvesWithItsFieldsAndItsCharacterSet) {
    // An empty encoding makes "items" fall back to ISO-8859-1, while "orders" gets its own value
    // below.
    Exec(
        "UPDATE orvik_internal.security_database_tables SET encoding='' WHERE name='items' AND id_database=" +
        std::to_string(fShop));
    Exec(
        "UPDATE orvik_internal.security_database_tables SET encoding='UTF-8' WHERE name='orders' AND "
        "id_database=" +
        std::to_string(fShop));
    Reload();
    Action(kActionSearch, "shop", "items");
    ASSERT_TRUE(Info());
    TableRec const* table = SessionTableRec(Request());
    EXPECT_STREQ(table->fName.Data(), "items");
    EXPECT_EQ(table->fFields.size(), 2u);
    // The column was given as "title", so finding "TITLE" shows that the field names ignore letter
    // case.
    EXPECT_TRUE(table->fFields.count(CharBuffer("TITLE", -1)));
    EXPECT_EQ(Charset(), "ISO-8859-1");
    Action(kActionSearch, "shop", "orders");
    ASSERT_TRUE(Info());
    EXPECT_EQ(Charset(), "UTF-8");
    // Loading the fields also stores them, one row for each of the two columns.
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.security_table_fields WHERE id_table=" +
                       std::to_string(TableID(fShop, "items"))),
              "2");
    // The show ran as an administrator, in a context of its own, once per table.
    std::vector<std::string> const shows = {"show shop.items", "show shop.orders"};
    EXPECT_EQ(fSource->Log(), shows);
    Action(kActionSearch, "shop", "items");
    ASSERT_TRUE(Info());
    EXPECT_EQ(fSource->Log(), shows) << "loaded fields are not asked for again";
}

TEST_F(DataSourceGateTest, ATableAddedAfterTheLoadResolvesAfterOneReload) {
    Action(kActionSearch, "shop", "items");
    ASSERT_TRUE(Info());
    // The tables are already loaded by the lookup above and Reload is not called, so the next
    // lookup succeeds only if the registry reads the rows again by itself when it misses a name.
    Exec("INSERT INTO orvik_internal.security_database_tables (id_database,name,enabled,encoding) VALUES (" +
         std::to_string(fShop) + ",'late','Y','latin2')");
    Action(kActionSearch, "shop", "late");
    ASSERT_TRUE(Info());
    EXPECT_EQ(Charset(), "latin2");
}

TEST_F(DataSourceGateTest, FieldsLoadBesideAnEarlierFailureAndAFailedLoadRefuses) {
    Request()->SetResultCode(-1728);
    Request()->SetResultMessage(u"earlier");
    Action(kActionSearch, "shop", "items");
    ASSERT_TRUE(Info());
    EXPECT_EQ(SessionTableRec(Request())->fFields.size(), 2u) << "the earlier failure does not stop the load";
    EXPECT_EQ(Request()->GetResultCode(), -1728) << "nor does the load overwrite it";
    EXPECT_EQ(ResultMessage(), "earlier");

    Request()->SetResultCode(0);
    Request()->SetResultMessage(u"");
    // Makes the source answer "show" with -1712. "orders" is used because its fields are not
    // loaded yet; for "items" the source would not be asked again.
    fSource->fResults["show"] = -1712;
    Action(kActionSearch, "shop", "orders");
    EXPECT_FALSE(Info()) << "without its fields the table's restrictions would be lost";
    EXPECT_EQ(Request()->GetResultCode(), -1712);
    EXPECT_EQ(ResultMessage(), "Timeout");

    fSource->fResults.clear();
    Request()->SetResultCode(0);
    // No new Action: the request still names shop.orders. A failed load must not count as loaded,
    // or this would find a table without fields.
    EXPECT_TRUE(Info()) << "asked again on the next request";
    EXPECT_EQ(SessionTableRec(Request())->fFields.size(), 2u);
}

// Passes a GateDataSource off as a module proxy: the function it hands out does nothing and
// answers 0, and the returned pointer is the source's own address under another type, not a real
// proxy object. Other sources get null and leave `function` untouched.
CAPIDataSourceProxy* TestProxyQuery(DataSource* source, orvik_datasource_func_t* function) {
    auto* gate = dynamic_cast<GateDataSource*>(source);
    if (!gate) return nullptr;
    *function = [](void*, datasource_action_t, orvik_value_t const*) { return 0; };
    return reinterpret_cast<CAPIDataSourceProxy*>(source);
}

TEST_F(DataSourceGateTest, AModuleProxyGivesTheSessionItsFunction) {
    SetModuleProxyQuery(&TestProxyQuery);
    Action(kActionSearch, "shop");
    ASSERT_TRUE(Info());
    EXPECT_NE(Request()->GetDatasourceFunc(), nullptr);
    // Removes the query again, so that later tests do not get this function.
    SetModuleProxyQuery(nullptr);
}

// ---- The catalogue.

TEST_F(DataSourceGateTest, SearchOnTheDatabaseListsItButShowsNoTablesOrSchemas) {
    fSource->fSchemas = {"public"};
    unsigned const group = GroupRow("readers");
    User({group});
    DBPerms(group, fShop, "S", "");
    TablePerms(group, 1, "I", "");
    EXPECT_EQ(Databases(), (std::vector<std::string>{"shop"}));
    EXPECT_TRUE(Tables("shop").empty());
    EXPECT_TRUE(Schemas("shop").empty());

    unsigned const other = GroupRow("browsers");
    User({other});
    // Id 1 stands for all databases. The same S given there shows the tables and schemas as well.
    DBPerms(other, 1, "S", "");
    TablePerms(other, 1, "I", "");
    EXPECT_EQ(Databases(), (std::vector<std::string>{"shop"}));
    EXPECT_EQ(Tables("SHOP"), (std::vector<std::string>{"items", "orders"}));
    EXPECT_EQ(Schemas("shop"), (std::vector<std::string>{"public"}));
}

TEST_F(DataSourceGateTest, DenialsWinOnTheItemAndInEarlierGroups) {
    unsigned const denied = GroupRow("denied");
    unsigned const allowed = GroupRow("allowed");
    DBPerms(denied, fShop, "", "I");
    DBPerms(allowed, 1, "S", "");
    User({denied});
    EXPECT_TRUE(Databases().empty()) << "a deny on the database beats an allow on All Databases";
    // Now one group holds both S on all databases and the deny on "shop"; the deny on the item
    // still wins.
    DBPerms(denied, 1, "S", "");
    EXPECT_TRUE(Databases().empty());
    User({denied, allowed});
    EXPECT_TRUE(Databases().empty()) << "the earlier group decides";
    // With the order reversed, the allow on all databases is reached first and settles it before
    // the other group's deny is considered.
    User({allowed, denied});
    EXPECT_EQ(Databases(), (std::vector<std::string>{"shop"}));
    User({});
    EXPECT_TRUE(Databases().empty()) << "undecided is hidden";
}

TEST_F(DataSourceGateTest, TablesListUnderNameAndAliasAndDisabledOnesNeverShow) {
    Exec(
        "UPDATE orvik_internal.security_database_tables SET alias='goods' WHERE name='items' AND "
        "id_database=" +
        std::to_string(fShop));
    Exec(
        "UPDATE orvik_internal.security_database_tables SET enabled='N' WHERE name='orders' AND "
        "id_database=" +
        std::to_string(fShop));
    Reload();
    User({2});
    // "items" appears under its name and its alias, "goods"; "orders" is disabled and stays hidden
    // from group 2 as well.
    EXPECT_EQ(Tables("shop"), (std::vector<std::string>{"goods", "items"}));

    unsigned const group = GroupRow("partial");
    User({group});
    DBPerms(group, fShop, "I", "");
    TablePerms(group, TableID(fShop, "items"), "", "I");
    TablePerms(group, 1, "I", "");
    EXPECT_TRUE(Tables("shop").empty()) << "the table's own deny";
}

}  // namespace
}  // namespace orvik::test
