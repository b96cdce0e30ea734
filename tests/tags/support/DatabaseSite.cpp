#include "tags/support/DatabaseSite.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capi/InternalMySQLDS.h"
#include "data/DataSourceRegistry.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "data/support/TestDatabase.h"
#include "foundation/osFile.h"
#include "foundation/osPermFileRef.h"
#include "runtime/SessionInfo.h"

namespace orvik::test {

namespace {

constexpr char kSiteDatabaseID[] = "3";  // the default row of "site"

std::string LastID() {
    return QueryOne("SELECT LAST_INSERT_ID()");
}

std::string TableRow(char const* database, char const* name, char const* alias = nullptr) {
    Exec(std::string("INSERT INTO orvik_internal.security_database_tables (id_database,name,alias,enabled) "
                     "VALUES (") +
         database + ",'" + name + "'," + (alias ? "'" + std::string(alias) + "'" : "NULL") + ",'Y')");
    return LastID();
}

void TablePerms(std::string const& group, std::string const& table, char const* allow, char const* deny) {
    Exec("INSERT INTO orvik_internal.security_group_table_map (id_table,id_group,allow,deny) VALUES (" +
         table + "," + group + ",'" + allow + "','" + deny + "')");
}

// The site database's own tables and rows (beside the tables its start-up makes).
void CreateSiteTables() {
    Exec(
        "CREATE TABLE orvik_site_1.people (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40) NOT NULL, "
        "town VARCHAR(40), born DATE, score DECIMAL(6,2), photo BLOB, notes TEXT, "
        "color ENUM('Red','Green','Blue') NOT NULL DEFAULT 'Red') ENGINE=Aria");
    Exec(
        "INSERT INTO orvik_site_1.people (name,town,born,score,photo,notes,color) VALUES "
        "('Ann','Oslo','1990-01-02',1.5,'PNG1','tea & \"cake\"','Green'),"
        "('Bob','Rome',NULL,2.25,NULL,NULL,'Blue'),"
        "('Cid','Oslo','1985-05-06',3,NULL,'<b>bold</b>','Red')");
    Exec(
        "CREATE TABLE orvik_site_1.things (id INT AUTO_INCREMENT PRIMARY KEY, label VARCHAR(40)) "
        "ENGINE=Aria");
    Exec("CREATE TABLE orvik_site_1.secrets (word VARCHAR(40)) ENGINE=Aria");
    Exec("INSERT INTO orvik_site_1.secrets VALUES ('hidden')");
}

// Answers the staff group's id.
std::string CreateFixture() {
    // The site's database as its start-up makes it. A test of the same process may have made it before
    // and left rows in it (the queue tests do), which the start-up's tables would keep.
    Exec("DROP DATABASE IF EXISTS orvik_site_1");
    EXPECT_EQ(StorageManager::Instance()->CreateSiteDatabase(1), 0);
    CreateSiteTables();

    std::string const people = TableRow(kSiteDatabaseID, "people");
    std::string const things = TableRow(kSiteDatabaseID, "things");
    std::string const secrets = TableRow(kSiteDatabaseID, "secrets");
    Exec("UPDATE orvik_internal.security_datasource_databases SET alias='addressbook' WHERE name='Contacts'");
    TableRow(
        QueryOne("SELECT id FROM orvik_internal.security_datasource_databases WHERE name='Contacts'").c_str(),
        "Addresses", "book");

    Exec(
        "INSERT INTO orvik_internal.security_groups (id_site,name,created,enabled) VALUES "
        "(1,'staff',NOW(),'Y')");
    std::string const staff = LastID();
    Exec(
        "INSERT INTO orvik_internal.security_users (id_site,name,password,created,enabled) VALUES "
        "(1,'staff',MD5('staff-pw'),NOW(),'Y')");
    std::string const user = LastID();
    Exec("INSERT INTO orvik_internal.security_ug_map (id_user,id_group,precedence,admin) VALUES (" + user +
         "," + staff + ",1,'N')");
    Exec("INSERT INTO orvik_internal.security_group_db_map (id_database,id_group,allow,deny) VALUES (" +
         std::string(kSiteDatabaseID) + "," + staff + ",'S,A,U,D,I,Q','')");
    TablePerms(staff, people, "S,A,U,D,I,Q", "");
    TablePerms(staff, things, "S,A,U,D,I,Q", "");
    TablePerms(staff, secrets, "", "S,A,U,D,I,Q");
    TablePerms(staff, "1", "S,A,U,D,I,Q", "");  // "All Tables": every other table, SQL statements
    return staff;
}

constexpr char kScriptedModule[] = ORVIK_TEST_CAPI_DS_MODULE_DIR "scripted_ds.so";

// The scripted module's databases: "shop" of the plain data source and "mshop" of the MySQL-named
// one, with the same table.
constexpr char kItemsTable[] = R"(table items
column id long
column name TEXT
column tags TEXT nulls list=red|green|blue
column sizes TEXT repeat=3
column Orders::item TEXT nulls
column Orders::qty long nulls
column pic blob nulls
column thumb blob nulls repeat=1
row 7 | 7 | Widget | red,green | S;M;L | bolt;nut;gear | 1;2;3 | GIF89 | PNG
row 8 | 8 | Gadget | purple | XL | cog | 5 | |
row 9 | 9 | Gizmo | a&"b | | | | |
)";

std::string ScriptedShops() {
    return std::string("database shop only=ScriptedDS\nschema public\nschema archive\n") + kItemsTable +
           "database mshop only=ScriptedMySQLDS\n" + kItemsTable;
}

// What a reset of the fixture needs: the registry, the scripted module's loader and the last catalogue
// row of the fixture's tables.
struct Fixture {
    DataSourceRegistry* registry = nullptr;
    void (*loadShops)(char const* script) = nullptr;
    std::string lastTable;
    testing::TestInfo const* preparedFor = nullptr;  // the test that has the fixture as it was made
};

Fixture& Made() {
    static Fixture fixture;
    return fixture;
}

// The module loaded through the real loader into the site; its two data sources registered with a
// host each, their databases enabled and open to the staff.
void LoadScriptedModule(SessionInfo* site, DataSourceRegistry* registry, std::string const& staff) {
    void* handle = ::dlopen(kScriptedModule, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    auto load = reinterpret_cast<void (*)(char const*)>(::dlsym(handle, "scripted_ds_load"));
    ASSERT_NE(load, nullptr);
    Made().loadShops = load;
    load(ScriptedShops().c_str());
    for (char const* name : {"ScriptedDS", "ScriptedMySQLDS"}) {
        Exec(std::string(
                 "INSERT INTO orvik_internal.security_datasources (id_site,name,enabled) VALUES (1,'") +
             name + "','Y')");
        Exec(
            "INSERT INTO orvik_internal.security_datasource_hosts (id_datasource,name,port,username,password,"
            "enabled) VALUES (" +
            LastID() + ",'scripted','1','u','p','Y')");
    }
    site->SetToRoot();
    registry->RegisterDataSources(1);
    TagRegistry tags(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
    osFile file(kScriptedModule, kFileTypeKeep, kOpenExisting);
    EXPECT_TRUE(tags.LoadTagModule(file));
    site->RemoveFromRoot();
    Exec(
        "UPDATE orvik_internal.security_datasource_databases d JOIN orvik_internal.security_datasources s ON "
        "d.id_datasource=s.id SET d.enabled='Y' WHERE s.id_site=1 AND s.name LIKE 'Scripted%'");
    for (char const* name : {"ScriptedDS", "ScriptedMySQLDS"}) registry->ReloadDataSource(1, name);
    for (char const* database : {"shop", "mshop"})
        Exec("INSERT INTO orvik_internal.security_group_db_map (id_database,id_group,allow,deny) SELECT id," +
             staff + ",'S,A,U,D,I,Q','' FROM orvik_internal.security_datasource_databases WHERE name='" +
             database + "'");
}

SessionInfo* MakeSite() {
    SessionInfo* site = TagSite();
    std::string const staff = CreateFixture();
    // Kept for the process, as the application object keeps its registry while requests run.
    auto* registry = new DataSourceRegistry;
    Made().registry = registry;
    SetDataSourceRegistry(registry);
    InstallDataSourceInterface();
    std::string const modules = DatabaseState().root + "/modules";
    std::filesystem::create_directories(modules);
    TagRegistry::SetModuleFolder(modules.c_str());
    // The loader's walk of a module folder needs the platform layer's current directory.
    osSetCurrentPlatformSpecificPath((DatabaseState().root + "/").c_str());
    LoadScriptedModule(site, registry, staff);
    Made().lastTable = QueryOne("SELECT MAX(id) FROM orvik_internal.security_database_tables");
    Made().preparedFor = testing::UnitTest::GetInstance()->current_test_info();
    return site;
}

// Puts back what a test may have changed: the site database's tables and rows, the catalogue's rows
// of tables made since (with their fields and rights), what the registry and the security caches
// learnt meanwhile, and the scripted databases' rows.
void ResetFixture(SessionInfo* site) {
    Fixture const& fixture = Made();
    Exec("DROP DATABASE IF EXISTS orvik_site_1");
    EXPECT_EQ(StorageManager::Instance()->CreateSiteDatabase(1), 0);
    CreateSiteTables();
    for (char const* table : {"security_table_fields", "security_group_table_map"})
        Exec(std::string("DELETE FROM orvik_internal.") + table + " WHERE id_table > " + fixture.lastTable);
    Exec("DELETE FROM orvik_internal.security_database_tables WHERE id > " + fixture.lastTable);
    for (auto const& row : Query("SELECT name FROM orvik_internal.security_datasources WHERE id_site=1"))
        fixture.registry->ReloadDataSource(1, row[0].c_str());
    fixture.loadShops(ScriptedShops().c_str());
    PageRequest admin(site);
    OXMakeAdminSession(admin.Session());
    OXFlushCaches(admin.Session());
}

// The site, as the fixture made it for each test that uses it.
SessionInfo* SiteForThisTest() {
    SessionInfo* site = DatabaseSite();
    testing::TestInfo const* test = testing::UnitTest::GetInstance()->current_test_info();
    if (Made().preparedFor != test) {
        ResetFixture(site);
        Made().preparedFor = test;
    }
    return site;
}

std::string Visible(std::string const& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

SessionInfo* DatabaseSite() {
    static SessionInfo* site = MakeSite();
    return site;
}

DatabaseRequest::DatabaseRequest(SiteUser user) : fRequest(SiteForThisTest()) {
    switch (user) {
        case SiteUser::kStaff:
            EXPECT_EQ(OXAuthenticateToUser(fRequest.Session(), "staff", "staff-pw"), 0);
            break;
        case SiteUser::kAdministrator:
            OXMakeAdminSession(fRequest.Session());
            break;
        case SiteUser::kAnonymous:
            break;
    }
}

std::string Transcript(EvalResult const& result, std::vector<std::pair<int, std::string>> const& log) {
    std::string out = result.output;
    if (result.rc != 0 || result.code != 0)
        out += "\n=== result " + std::to_string(result.code) + "\n" + Visible(result.message) + "\n";
    for (auto const& [level, text] : log)
        if (level <= 1) out += "=== log " + std::to_string(level) + " " + Visible(text) + "\n";
    return out;
}

std::string DatabaseRequest::Run(std::string const& text) {
    fRequest.ClearResult();
    LogCapture log;
    EvalResult const result = fRequest.EvaluateText(text);
    return Transcript(result, log.Take());
}

}  // namespace orvik::test
