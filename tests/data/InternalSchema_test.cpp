/*
 * Starts the storage login against a test database server and checks what it leaves in
 * orvik_internal: the tables, their columns, the default rows and the administrator's password.
 * Each test first puts the server in a known state, by dropping the database or building an older
 * one by hand, then logs in through the fixture and reads the result back with plain SQL. The
 * password source is static state of StorageManager, so it has to be set before the login that
 * creates the administrator. What the login prints or logs is captured and checked as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "data/support/TestDatabase.h"
#include "foundation/MD5.h"

namespace orvik::test {
namespace {

// Gives the form in which the password column is compared: 16 digest bytes as 32 lowercase hex
// digits. MD5Final leaves the digest in the context itself, so it is read from there.
std::string Md5Hex(std::string const& text) {
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<unsigned char const*>(text.data()), static_cast<unsigned>(text.size()));
    MD5Final(&c);
    // 32 digits and the closing zero.
    char hex[33];
    // Each call writes two digits and a zero, and the next call overwrites that zero. Byte 0 fills
    // hex[0] and hex[1]; byte 15 fills hex[30] and hex[31] and leaves the final zero in hex[32].
    // The padding in %02x keeps a byte such as 0x0a at two digits.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", c.digest[i]);
    return hex;
}

// Shares the server between tests but not its contents: a test that needs an empty start must drop
// orvik_internal itself.
class InternalSchemaTest : public ::testing::Test {
protected:
    // The fixed password is set before any login, so a database created by a test has a known
    // administrator password unless the test chooses another source.
    void SetUp() override {
        StartTestDatabase();
        StorageManager::SetAdministratorPasswordSource(kTestAdminPassword, nullptr);
    }
    // Puts the fixed password back, because the source is static and the last one a test chose
    // would otherwise reach later tests.
    void TearDown() override { StorageManager::SetAdministratorPasswordSource(kTestAdminPassword, nullptr); }

    // A start on a folder that has no internal database yet.
    void FreshStart() {
        // IF EXISTS lets this work whether or not an earlier test left the database behind.
        Exec("DROP DATABASE IF EXISTS orvik_internal");
        Login();
    }
    // Logs in and returns everything printed meanwhile, so that the password tests can search it.
    // Each call runs the schema setup again on whatever orvik_internal holds at that moment.
    std::string Login() {
        ::testing::internal::CaptureStdout();
        // EXPECT rather than ASSERT: ASSERT cannot be used in a function that returns a value, and
        // the capture has to be ended below even when the login fails, since only one can be open
        // at a time.
        EXPECT_EQ(StorageManager::Instance()->SetStorageLogin("localhost", "orvik", ""), 0);
        return ::testing::internal::GetCapturedStdout();
    }

    // Everything a start could change: each table's definition (with its next auto-increment value)
    // and its rows.
    std::string Snapshot() {
        // One long text makes two states comparable with a single EXPECT_EQ, and a failure shows
        // where they differ.
        std::string all;
        for (auto const& t : Query("SHOW TABLES FROM orvik_internal")) {
            // SHOW CREATE TABLE answers one row of table name and statement, so [0][1] is the
            // statement.
            all += Query("SHOW CREATE TABLE orvik_internal." + t[0])[0][1] + "\n";
            // Without an order the server may return the same rows in another sequence, which
            // would look like a change. The first column is the id in nearly all of these tables.
            for (auto const& row : Query("SELECT * FROM orvik_internal." + t[0] + " ORDER BY 1")) {
                // The bar keeps neighbouring values apart: "ab","c" and "a","bc" would otherwise
                // give the same text.
                for (auto const& c : row) all += c + "|";
                all += "\n";
            }
        }
        return all;
    }
};

// Pins the complete result of a first start. A new table, column or default row in the schema has
// to be added here too, since the lists are compared whole.
TEST_F(InternalSchemaTest, FreshFolderGetsEveryTableColumnAndDefaultRow) {
    FreshStart();
    std::vector<std::string> tables;
    // SHOW TABLES lists names in sorted order, which is why the expected list is sorted and not in
    // order of creation.
    for (auto const& t : Query("SHOW TABLES FROM orvik_internal")) tables.push_back(t[0]);
    std::vector<std::string> const expected = {
        "_errors",
        "global_prefs",
        "security_database_tables",
        "security_datasource_databases",
        "security_datasource_hosts",
        "security_datasources",
        "security_group_db_map",
        "security_group_file_perms",
        "security_group_generic_perms",
        "security_group_table_map",
        "security_group_tag_map",
        "security_groups",
        "security_table_fields",
        "security_tags",
        "security_ug_map",
        "security_users",
        "site_prefs",
        "sites",
    };
    EXPECT_EQ(tables, expected);

    // Column lists of every table, in order.
    struct Columns {
        char const* table;
        char const* columns;
    };
    // The same 18 tables as above. Column order counts, because the names are joined by position
    // before the comparison.
    Columns const columns[] = {
        {"global_prefs", "store_key,data,size,modified"},
        {"sites", "id,name,root,created"},
        {"site_prefs", "id,site_id,store_key,data,size,modified"},
        {"security_users", "id,id_site,name,password,created,modified,enabled,comment"},
        {"security_groups", "id,id_site,name,created,modified,enabled,comment"},
        {"security_ug_map", "id,id_user,id_group,precedence,admin,modified"},
        {"security_group_generic_perms", "id,id_group,email_allowed,schedule_allowed,modified"},
        {"security_group_file_perms",
         "id,id_group,allow_root,allow_create,allow_read,allow_write,allow_move,allow_copy,allow_delete,"
         "allow_inspect,allow_out_of_root,modified"},
        {"security_group_tag_map", "id,id_group,id_tag,allow_exec,modified"},
        {"security_tags", "id,id_site,name,enabled,modified"},
        {"security_datasources", "id,id_site,name,enabled,modified"},
        {"security_datasource_hosts", "id,id_datasource,name,port,username,password,enabled,modified,schema"},
        {"security_datasource_databases",
         "id,id_datasource,id_host,name,alias,enabled,username,password,always_use_defaults,extra,filter_"
         "search,"
         "filter_add,filter_update,sql_stop,modified"},
        {"security_group_db_map", "id,id_database,id_group,allow,deny,modified"},
        {"security_database_tables", "id,id_database,name,alias,enabled,modified,encoding"},
        {"security_group_table_map", "id,id_table,id_group,allow,deny,modified"},
        {"security_table_fields",
         "id,id_table,name,enabled,allow_search,allow_modify,allow_response_field,exact_search,exact_delete,"
         "exact_update,filter_search,filter_add,filter_update,modified"},
        {"_errors", "id,code,message,date_time"},
    };
    // Joins the column names of one table into a single comma-separated string, so a missing,
    // extra or moved column fails with the table's name beside it.
    for (Columns const& c : columns) {
        EXPECT_EQ(QueryOne(std::string("SELECT GROUP_CONCAT(column_name ORDER BY ordinal_position) FROM "
                                       "information_schema.columns WHERE table_schema='orvik_internal' AND "
                                       "table_name='") +
                           c.table + "'"),
                  c.columns)
            << c.table;
    }

    // The columns are glued together without separators: id 1, id_site 1, name InternalMySQLDS,
    // enabled Y. CONCAT gives NULL as soon as one part is NULL, so this also shows that none of
    // them is.
    EXPECT_EQ(QueryOne("SELECT CONCAT(id,id_site,name,enabled) FROM orvik_internal.security_datasources"),
              "11InternalMySQLDSY");
    EXPECT_EQ(QueryOne("SELECT CONCAT(id,id_datasource,name,port,enabled) FROM "
                       "orvik_internal.security_datasource_hosts"),
              "11localhost14551Y");
    // IFNULL turns a missing enabled value into an empty string, which is what row 1 is expected
    // to give.
    auto dbs = Query(
        "SELECT id,id_datasource,id_host,name,IFNULL(enabled,'') FROM "
        "orvik_internal.security_datasource_databases ORDER BY id");
    // Row 1 stands for all databases and has -1 for both data source and host; the others belong
    // to data source 1 on host 1, the rows checked just above.
    std::vector<std::vector<std::string>> const expectedDbs = {
        {"1", "-1", "-1", "All Databases", ""}, {"2", "1", "1", "orvik_internal", "Y"},
        {"3", "1", "1", "site", "Y"},           {"4", "1", "1", "Contacts", "Y"},
        {"5", "1", "1", "orvik_admin", "Y"},    {"6", "1", "1", "ODML7_Reference", "Y"},
    };
    EXPECT_EQ(dbs, expectedDbs);
    auto groups = Query("SELECT id,id_site,name,enabled FROM orvik_internal.security_groups ORDER BY id");
    std::vector<std::vector<std::string>> const expectedGroups = {{"1", "1", "ANYUSER", "Y"},
                                                                  {"2", "1", "ADMINISTRATORS", "Y"}};
    EXPECT_EQ(groups, expectedGroups);
    auto users = Query("SELECT id,id_site,name,enabled FROM orvik_internal.security_users ORDER BY id");
    std::vector<std::vector<std::string>> const expectedUsers = {{"1", "1", "ANONYMOUS", "Y"},
                                                                 {"2", "1", "ADMINISTRATOR", "Y"}};
    EXPECT_EQ(users, expectedUsers);
    // User 1 belongs to group 1 without admin rights and user 2 to group 2 with them, which ties
    // the two users to the two groups by the ids checked above.
    auto map =
        Query("SELECT id,id_user,id_group,precedence,admin FROM orvik_internal.security_ug_map ORDER BY id");
    std::vector<std::vector<std::string>> const expectedMap = {{"1", "1", "1", "1", "N"},
                                                               {"2", "2", "2", "1", "Y"}};
    EXPECT_EQ(map, expectedMap);
    EXPECT_EQ(
        QueryOne("SELECT CONCAT(id,id_database,name,encoding) FROM orvik_internal.security_database_tables"),
        "11All Tablesiso8859-1");
    EXPECT_EQ(QueryOne("SELECT CONCAT(id,name,root) FROM orvik_internal.sites"), "1default/");
    // A timestamp column without a value takes the time of the write.
    EXPECT_EQ(QueryOne("SELECT modified > '2000-01-01' FROM orvik_internal.security_users WHERE id=1"), "1");
}

// The setup runs at every login, so it must be repeatable: the second run meets tables, columns
// and rows that already exist.
TEST_F(InternalSchemaTest, SecondStartAddsAndChangesNothing) {
    FreshStart();
    std::string const before = Snapshot();
    // Opened after the first login, so that only messages of the second one are counted.
    LogCapture log;
    Login();
    // The definitions include the next auto-increment value, so even an insert that was tried and
    // rejected would show if it used up an id.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(log.Take().empty());  // the failing ALTERs and the site row are not reported
}

// Two tables are built without their newest column, schema in one and encoding in the other, and
// the login has to add these while keeping the rows.
TEST_F(InternalSchemaTest, OlderSchemaGetsTheMissingColumns) {
    Exec("DROP DATABASE IF EXISTS orvik_internal");
    Exec("CREATE DATABASE orvik_internal");
    Exec(
        "CREATE TABLE orvik_internal.security_datasource_hosts (id INT AUTO_INCREMENT NOT NULL PRIMARY KEY, "
        "id_datasource INT NOT NULL, name VARCHAR(255), port VARCHAR(255), username VARCHAR(255), password "
        "VARCHAR(255), enabled ENUM('Y', 'N') DEFAULT 'Y', modified TIMESTAMP NOT NULL)");
    Exec(
        "CREATE TABLE orvik_internal.security_database_tables (id INT AUTO_INCREMENT NOT NULL PRIMARY KEY, "
        "id_database INT, name VARCHAR(255) NOT NULL, alias VARCHAR(255) DEFAULT NULL, enabled ENUM('Y', "
        "'N') "
        "DEFAULT 'N', modified TIMESTAMP NOT NULL )");
    // Id 7 lies away from the default row's id 1, so both can exist side by side afterwards.
    Exec(
        "INSERT INTO orvik_internal.security_database_tables (id, id_database, name) VALUES (7, 3, "
        "'people')");
    // This row takes id 1, which the default host row would have. Its name shows later whether the
    // login overwrote it.
    Exec(
        "INSERT INTO orvik_internal.security_datasource_hosts (id, id_datasource, name) VALUES (1, 1, "
        "'kept')");
    Login();
    // The added column has no default, so an existing row reads NULL. Schema is a reserved word in
    // MySQL and needs the backticks.
    EXPECT_EQ(
        QueryOne("SELECT IFNULL(`schema`, 'null') FROM orvik_internal.security_datasource_hosts WHERE id=1"),
        "null");
    EXPECT_EQ(QueryOne("SELECT name FROM orvik_internal.security_datasource_hosts WHERE id=1"), "kept");
    // Unlike schema, encoding must reach rows that were there before the column was.
    EXPECT_EQ(QueryOne("SELECT encoding FROM orvik_internal.security_database_tables WHERE id=7"),
              "iso8859-1");
    // The row with id 7 and the one added by the login.
    EXPECT_EQ(QueryOne("SELECT COUNT(*) FROM orvik_internal.security_database_tables"), "2");
}

// Covers a password given directly, which is stored as the hex digest and not as text.
TEST_F(InternalSchemaTest, AdministratorPasswordComesFromTheConfiguration) {
    FreshStart();
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE id=2"),
              Md5Hex(kTestAdminPassword));
    // Another configured password later changes nothing: the stored one is kept.
    StorageManager::SetAdministratorPasswordSource("other", nullptr);
    Login();
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE id=2"),
              Md5Hex(kTestAdminPassword));
}

// A generated password is never printed: it goes to a file only the service user may read, whose path
// is printed; without a file nobody learns it.
TEST_F(InternalSchemaTest, AGeneratedPasswordGoesToAPrivateFileAndIsNeverShown) {
    std::string const file = DatabaseState().root + "/admin.pass";
    ::unlink(file.c_str());
    // With no password and a path at which no file exists, the login generates a password and
    // writes the file.
    StorageManager::SetAdministratorPasswordSource(nullptr, file.c_str());
    Exec("DROP DATABASE IF EXISTS orvik_internal");
    std::string const out = Login();
    struct stat st {};
    // ASSERT, because the mode and content checks below mean nothing without the file; the printed
    // output is added to explain a failure.
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << out;
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string written;
    std::getline(in, written);
    EXPECT_EQ(written.size(), 20u);
    // Ties the file to the database: the text on its first line must hash to the stored value.
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE id=2"), Md5Hex(written));
    EXPECT_NE(out.find("it is in " + file), std::string::npos) << out;
    EXPECT_EQ(out.find(written), std::string::npos) << "the password is never shown";
    // The administrator now has a password, so a second login neither generates one nor announces
    // it.
    std::string const again = Login();
    EXPECT_EQ(again.find("generated password"), std::string::npos) << again;
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE id=2"), Md5Hex(written));

    // With neither password nor file, the login still stores a generated password and prints only
    // that there is no file for it.
    StorageManager::SetAdministratorPasswordSource(nullptr, nullptr);
    Exec("DROP DATABASE IF EXISTS orvik_internal");
    std::string const unseen = Login();
    EXPECT_NE(unseen.find("no password file is configured"), std::string::npos) << unseen;
    EXPECT_NE(QueryOne("SELECT password FROM orvik_internal.security_users WHERE id=2"), "");
    ::unlink(file.c_str());
}

TEST_F(InternalSchemaTest, AdministratorPasswordFileMustBePrivate) {
    std::string const file = DatabaseState().root + "/admin-password";
    {
        // The inner block closes the stream, so the content is on disk before the login reads it.
        // The second line shows that only the first one counts, without its line break.
        std::ofstream out(file);
        out << "from-the-file\nsecond line\n";
    }
    StorageManager::SetAdministratorPasswordSource(nullptr, file.c_str());

    ::chmod(file.c_str(), 0600);
    FreshStart();
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE id=2"),
              Md5Hex("from-the-file"));

    // Readable by others: not used, and the administrator keeps no password (so no way in) until the
    // file is fixed; nothing is generated over it.
    ::chmod(file.c_str(), 0644);
    // Opened before the login that has to refuse the file, so that its warning is caught.
    LogCapture log;
    Exec("DROP DATABASE IF EXISTS orvik_internal");
    std::string const out = Login();
    EXPECT_EQ(out.find("generated password"), std::string::npos) << out;
    // Empty rather than a digest: refusing the file must not fall back to a generated password as
    // a missing file does.
    EXPECT_EQ(QueryOne("SELECT password FROM orvik_internal.security_users WHERE id=2"), "");
    auto lines = log.Take();
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].second.find("ignored the administrator password file"), std::string::npos);
}

}  // namespace
}  // namespace orvik::test
