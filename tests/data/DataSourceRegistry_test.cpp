/*
 * Checks how the registry joins data source objects to a site's stored rows: names are matched in
 * any letter case, missing rows are inserted, clashing database names get aliases, and deleted
 * hosts disappear on reload. Most tests write rows first, add a GateDataSource and then read the
 * records back by row id. An object passed to AddDataSource belongs to the registry from then on
 * and is deleted by RemoveAllDataSources. The last fixture works with real shared libraries,
 * copied into a folder that RegisterDataSources scans.
 */
#include "data/DataSourceRegistry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "data/DataSource.h"
#include "data/TagRegistry.h"
#include "data/support/GateTest.h"
#include "foundation/osError.h"
#include "foundation/osPermFileRef.h"
#include "runtime/ActionRecords.h"

namespace orvik::test {
namespace {

using DataSourceRegistryTest = GateTest;

// `where` is the rest of the statement after the schema name, beginning with the table:
// "security_datasources WHERE ...". The count comes back as text, so it is compared with strings
// such as "1".
std::string Count(std::string const& where) {
    return QueryOne("SELECT COUNT(*) FROM orvik_internal." + where);
}

TEST_F(DataSourceRegistryTest, ANameInOtherLetterCaseReusesTheSitesRowAndItsFlag) {
    unsigned const id = DataSourceRow("Alpha", "N");
    // An empty folder lets RegisterDataSources load the site's rows without finding a module. Some
    // folder has to be set, since the call throws without one.
    std::string const folder = DatabaseState().root + "/no-modules-" + S();
    std::filesystem::create_directories(folder);
    TagRegistry::SetModuleFolder(folder.c_str());
    Registry()->RegisterDataSources(Site());
    TagRegistry::SetModuleFolder(nullptr);
    // Differs from the row "Alpha" in letter case only, so it must be attached to that row and
    // leave the row's disabled flag as it is.
    auto* source = new GateDataSource("ALPHA");
    ASSERT_TRUE(Registry()->AddDataSource(Site(), source));
    EXPECT_EQ(Count("security_datasources WHERE id_site=" + S()), "1") << "no second row";
    DataSourceRec record;
    ASSERT_TRUE(Registry()->GetDataSourceRec(id, &record));
    EXPECT_EQ(record.fModule, source);
    EXPECT_FALSE(record.fEnabled) << "the row's flag";
    EXPECT_STREQ(record.fName.Data(), "Alpha") << "the entry keeps the row's name";

    // A data source the site has no row for gets one, enabled.
    auto* other = new GateDataSource("beta");
    ASSERT_TRUE(Registry()->AddDataSource(Site(), other));
    std::string const betaID = QueryOne(
        "SELECT id FROM orvik_internal.security_datasources WHERE id_site=" + S() + " AND name='beta'");
    ASSERT_TRUE(Registry()->GetDataSourceRec(static_cast<unsigned>(std::stoul(betaID)), &record));
    EXPECT_TRUE(record.fEnabled);
    EXPECT_EQ(record.fSiteID, Site());
    // A null object is refused with false.
    EXPECT_FALSE(Registry()->AddDataSource(Site(), nullptr));
}

TEST_F(DataSourceRegistryTest, ARowTheRegistryHasNotLoadedIsFoundBeforeOneIsInserted) {
    unsigned const id = DataSourceRow("gamma", "N");
    // RegisterDataSources has not run here, so the registry does not know the row yet and has to
    // look in the table before it inserts. A second row, or an enabled record, would mean that it
    // did not.
    auto* source = new GateDataSource("Gamma");
    ASSERT_TRUE(Registry()->AddDataSource(Site(), source));
    EXPECT_EQ(Count("security_datasources WHERE id_site=" + S()), "1");
    DataSourceRec record;
    ASSERT_TRUE(Registry()->GetDataSourceRec(id, &record));
    EXPECT_FALSE(record.fEnabled);
}

TEST_F(DataSourceRegistryTest, ANameThatNeedsEscapingGetsItsRowAndFindsItAgain) {
    // The name itself is o'brien\ds. Unescaped, the quote would end the SQL string early and the
    // backslash would be lost.
    auto* source = new GateDataSource("o'brien\\ds");
    ASSERT_TRUE(Registry()->AddDataSource(Site(), source));
    // The same object is added twice on purpose: the second call has to find the row made by the
    // first, which leaves the count at 1.
    ASSERT_TRUE(Registry()->AddDataSource(Site(), source));
    EXPECT_EQ(Count("security_datasources WHERE id_site=" + S() + " AND name='o\\'brien\\\\ds'"), "1");
}

TEST_F(DataSourceRegistryTest, ClashingDatabaseNamesOfOtherHostsGetAsteriskAliasesWithAWarning) {
    LogCapture log;
    std::vector<GateDataSource*> sources;
    for (char const* name : {"one", "two", "three"}) {
        unsigned const id = DataSourceRow(name);
        // Each source gets a host of its own, which makes the three "shop" databases different
        // ones that share a name.
        HostRow(id, std::string("host-") + name);
        auto* source = new GateDataSource(name);
        source->fDatabases = {"shop"};
        sources.push_back(source);
        ASSERT_TRUE(Registry()->AddDataSource(Site(), source));
    }
    std::vector<std::string> aliases;
    // IFNULL turns a missing alias into "". The first "shop" keeps its plain name, the second
    // becomes "shop*", and the third gets another asterisk because "shop*" is taken by then.
    for (auto const& row :
         Query("SELECT IFNULL(d.alias,'') FROM orvik_internal.security_datasource_databases d "
               "JOIN orvik_internal.security_datasources s ON d.id_datasource=s.id WHERE "
               "s.id_site=" +
               S() + " ORDER BY d.id"))
        aliases.push_back(row[0]);
    EXPECT_EQ(aliases, (std::vector<std::string>{"", "shop*", "shop**"}));

    // Only level 1 lines are kept. There are two for three databases, as the first one clashes
    // with nothing.
    std::vector<std::string> warnings;
    for (auto const& [level, text] : log.Take())
        if (level == 1) warnings.push_back(text);
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "WARNING database 'shop' from datasource 'two' has a conflicting name and has been renamed to "
            "'shop*'\n",
            "WARNING database 'shop' from datasource 'three' has a conflicting name and has been renamed to "
            "'shop**'\n"}));

    // The stored alias is the key from then on: reloading renames nothing and warns no more.
    for (char const* name : {"one", "two", "three"}) EnableDatabases(name);
    // The earlier lines were taken above, so these come from the reloads alone.
    auto const later = log.Take();
    EXPECT_TRUE(std::none_of(later.begin(), later.end(), [](auto const& l) { return l.first == 1; }));
    User({2});
    osVector<CharBuffer> names;
    Registry()->GetDatabaseNames(Request(), names);
    std::vector<std::string> listed = Names(names);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"shop", "shop*", "shop**"}));
}

TEST_F(DataSourceRegistryTest, DatabasesLoadOnceFromTheDataSourceAndFromTheirRows) {
    unsigned const id = DataSourceRow("alpha");
    unsigned const host = HostRow(id, "h1");
    // "shop" is reported and listed for the host, "archive" only listed (no longer reported).
    for (char const* name : {"shop", "archive"})
        Exec(
            "INSERT INTO orvik_internal.security_datasource_databases (id_datasource,id_host,name,enabled) "
            "VALUES (" +
            std::to_string(id) + "," + std::to_string(host) + ",'" + name + "','Y')");
    // The source reports "shop" only, while the rows also hold "archive". The reported name has to
    // match its row: the count stays at 2, and no alias is given, since a database does not clash
    // with its own row. "archive" is still listed although the source no longer names it.
    auto* source = new GateDataSource("alpha");
    source->fDatabases = {"shop"};
    ASSERT_TRUE(Registry()->AddDataSource(Site(), source));
    Registry()->ReloadDataSource(Site(), id);
    EnableDatabases("Alpha");
    EXPECT_EQ(Count("security_datasource_databases WHERE id_datasource=" + std::to_string(id)), "2");
    EXPECT_EQ(Count("security_datasource_databases WHERE id_datasource=" + std::to_string(id) +
                    " AND alias IS NOT NULL"),
              "0");

    User({2});
    osVector<CharBuffer> names;
    Registry()->GetDatabaseNames(Request(), names);
    std::vector<std::string> listed = Names(names);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"archive", "shop"}));
}

TEST_F(DataSourceRegistryTest, AReloadForgetsADeletedHostAndItsDatabases) {
    unsigned const id = DataSourceRow("alpha");
    unsigned const kept = HostRow(id, "h1");
    unsigned const gone = HostRow(id, "h2");
    unsigned const off = HostRow(id, "h3", "N");
    auto* source = new GateDataSource("alpha");
    // Each host reports a database of its own, so a lookup by database name tells whether that
    // host is still in use.
    source->fHostDatabases = {{"h1", {"shop"}}, {"h2", {"blog"}}, {"h3", {"hidden"}}};
    ASSERT_TRUE(Registry()->AddDataSource(Site(), source));
    EnableDatabases("alpha");
    DataSourceRec record;
    ASSERT_TRUE(Registry()->GetDataSourceRec(id, &record));
    // The disabled host h3 is among the ids too: being disabled affects its databases, not its
    // record.
    EXPECT_EQ(std::vector<std::uint32_t>(record.fHostIDs.begin(), record.fHostIDs.end()),
              (std::vector<std::uint32_t>{kept, gone, off}));
    HostRec host;
    ASSERT_TRUE(Registry()->GetHostRec(off, &host)) << "a disabled host keeps its record";
    EXPECT_FALSE(host.fEnabled);
    EXPECT_STREQ(host.fPassword.Data(), "p");

    User({2});
    Action(kActionSearch, "blog");
    EXPECT_TRUE(Registry()->GetDatabaseInfo(Request(), SessionDataSourceRec(Request()),
                                            SessionDatabaseRec(Request()), SessionTableRec(Request()),
                                            SessionHostRec(Request())));
    Action(kActionSearch, "hidden");
    EXPECT_FALSE(Registry()->GetDatabaseInfo(Request(), SessionDataSourceRec(Request()),
                                             SessionDatabaseRec(Request()), SessionTableRec(Request()),
                                             SessionHostRec(Request())))
        << "a disabled host contributes no databases";
    EXPECT_EQ(Request()->GetResultCode(), -609);
    // Cleared so that the -609 expected further down cannot be left over from this lookup.
    Request()->SetResultCode(0);

    // The row is deleted behind the registry's back; the record and its database have to go with
    // the reload below, which also finds the source by a name in other letter case.
    Exec("DELETE FROM orvik_internal.security_datasource_hosts WHERE id=" + std::to_string(gone));
    Registry()->ReloadDataSource(Site(), "ALPHA");
    ASSERT_TRUE(Registry()->GetDataSourceRec(id, &record));
    EXPECT_EQ(std::vector<std::uint32_t>(record.fHostIDs.begin(), record.fHostIDs.end()),
              (std::vector<std::uint32_t>{kept, off}));
    EXPECT_FALSE(Registry()->GetHostRec(gone, &host));
    Action(kActionSearch, "blog");
    EXPECT_FALSE(Registry()->GetDatabaseInfo(Request(), SessionDataSourceRec(Request()),
                                             SessionDatabaseRec(Request()), SessionTableRec(Request()),
                                             SessionHostRec(Request())));
    EXPECT_EQ(Request()->GetResultCode(), -609) << "the deleted host's database is gone";
    Request()->SetResultCode(0);
    // The reload must drop the deleted host alone, so the database of h1 still resolves.
    Action(kActionSearch, "SHOP");
    EXPECT_TRUE(Registry()->GetDatabaseInfo(Request(), SessionDataSourceRec(Request()),
                                            SessionDatabaseRec(Request()), SessionTableRec(Request()),
                                            SessionHostRec(Request())));
}

TEST_F(DataSourceRegistryTest, FindModuleAsksEveryObjectOfTheCallingThreadsSite) {
    auto* source = Register("Mixed", {});
    // Found in other letter case as the very object that was registered; an unknown name gives
    // null.
    EXPECT_EQ(Registry()->FindModule(CharBuffer("mIXED", -1)), source);
    EXPECT_EQ(Registry()->FindModule(CharBuffer("other", -1)), nullptr);
}

TEST_F(DataSourceRegistryTest, ReplacedAndRegisteredObjectsAreDeletedOnceAtRemoval) {
    // Both objects count into this one variable, so 2 at the end means that each was deleted
    // exactly once.
    int deleted = 0;
    auto* first = Register("alpha", {"shop"});
    first->fDeleted = &deleted;
    auto* second = new GateDataSource("ALPHA");
    second->fDeleted = &deleted;
    // The same name in other letter case replaces the first object for lookups, but the first
    // stays allocated until RemoveAllDataSources.
    ASSERT_TRUE(Registry()->AddDataSource(Site(), second));
    EXPECT_EQ(Registry()->FindModule(CharBuffer("alpha", -1)), second);
    EXPECT_EQ(deleted, 0) << "a replaced object may still be running: it is kept";
    Registry()->RemoveAllDataSources();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(Registry()->FindModule(CharBuffer("alpha", -1)), nullptr);
}

TEST_F(DataSourceRegistryTest, NamesMapToLatin1OrAreRefused) {
    CharBuffer out;
    // The two bytes C3 A9 are one character in UTF-8 and become the single byte E9.
    EXPECT_TRUE(NameToLatin1("caf\xC3\xA9", -1, &out));
    EXPECT_STREQ(out.Data(), "caf\xE9");
    EXPECT_FALSE(NameToLatin1("\xE2\x82\xAC", -1, &out)) << "the euro sign has no ISO-8859-1 byte";
    // In UTF-8 the byte E9 opens a sequence of three bytes, and none follow it here.
    EXPECT_FALSE(NameToLatin1("caf\xE9", -1, &out)) << "not UTF-8";
    // An empty name is valid and gives an empty result, not a refusal.
    EXPECT_TRUE(NameToLatin1("", 0, &out));
    EXPECT_EQ(out.Length(), 0);
}

TEST_F(DataSourceRegistryTest, RegisterDataSourcesNeedsTheModuleFolder) {
    unsigned const id = DataSourceRow("preloaded", "N");
    TagRegistry::SetModuleFolder(nullptr);
    try {
        Registry()->RegisterDataSources(Site());
        // Reached only when nothing was thrown; FAIL leaves the test at once.
        FAIL() << "no exception";
    } catch (osException const& e) {
        EXPECT_EQ(e.Code(), -9954);
        EXPECT_STREQ(e.Message(), "Tried to use NULL auto pointer.");
    }
    // The rows are loaded before the missing folder stops the call, so the record exists but has
    // no module.
    DataSourceRec record;
    ASSERT_TRUE(Registry()->GetDataSourceRec(id, &record)) << "the rows stay loaded";
    EXPECT_STREQ(record.fName.Data(), "preloaded");
    EXPECT_EQ(record.fModule, nullptr);
}

}  // namespace
}  // namespace orvik::test

namespace orvik::test {
namespace {

// Gives each test a module folder of its own, named after the site so that tests on different
// sites do not share files. The folder path ends in a slash, which lets file names be appended
// directly.
class DataSourceModuleTest : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        ASSERT_TRUE(osSetCurrentPlatformSpecificPath((DatabaseState().root + "/").c_str()));
        fFolder = DatabaseState().root + "/ds-modules-" + S() + "/";
        std::filesystem::create_directories(fFolder);
    }
    void TearDown() override {
        // The module folder is a static setting, so it is taken back before another test runs.
        TagRegistry::SetModuleFolder(nullptr);
        GateTest::TearDown();
    }
    // Copies a built module under the file name `as`, so one library can be tried under several
    // names. copy_file throws when the target exists, so each name can be installed once per
    // folder.
    void Install(char const* built, std::string const& as) {
        std::filesystem::copy_file(std::string(ORVIK_TEST_DS_MODULE_DIR) + "/" + built + ".so", fFolder + as);
    }
    // RTLD_NOLOAD makes dlopen return a handle only if the library is already in the process. Such
    // a handle adds a reference, which dlclose gives back, so asking does not change what is
    // loaded.
    static bool Loaded(std::string const& path) {
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle) ::dlclose(handle);
        return handle != nullptr;
    }

    std::string fFolder;
};

TEST_F(DataSourceModuleTest, ModuleFilesRegisterTheirDataSourcesAndBrokenOnesAreRefusedSilently) {
    // The same working library is installed three times. Only the plain name may load: the copies
    // with a leading "-" and with another extension are passed over because of their names alone.
    Install("ds_good_module", "ds_good.so");
    Install("ds_good_module", "-ds_off.so");
    Install("ds_good_module", "ds_good.JAR");
    Install("ds_null_module", "ds_null.so");
    Install("ds_no_entry_module", "ds_none.so");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the folder is scanned.
    std::ofstream(fFolder + "broken.so") << "not a library\n";
    TagRegistry::SetModuleFolder(fFolder.c_str());

    LogCapture log;
    Registry()->RegisterDataSources(Site());
    std::vector<std::string> lines;
    for (auto const& [level, text] : log.Take()) lines.push_back(std::to_string(level) + " " + text);
    // The whole log is compared: the one good module leaves two lines, and the other files leave
    // none.
    EXPECT_EQ(lines, (std::vector<std::string>{"3 Loading datasource \"ds_good.so\"",
                                               "3 Done loading datasource \"ds_good.so\""}));

    std::vector<std::string> rows;
    for (auto const& row : Query("SELECT name FROM orvik_internal.security_datasources WHERE id_site=" + S()))
        rows.push_back(row[0]);
    // The row is named after the file, extension included, and refused files get no row.
    EXPECT_EQ(rows, (std::vector<std::string>{"ds_good.so"}));
    DataSource* module = Registry()->FindModule(CharBuffer("DS_GOOD.SO", -1));
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->GetModuleName(), "ds_good.so");

    EXPECT_TRUE(Loaded(fFolder + "ds_good.so")) << "a module that made a data source stays loaded";
    // A file that was opened but gave no data source has to be unloaded again, and one passed over
    // by name must not have been loaded.
    for (char const* name : {"-ds_off.so", "ds_good.JAR", "ds_null.so", "ds_none.so"})
        EXPECT_FALSE(Loaded(fFolder + name)) << name;
}

}  // namespace
}  // namespace orvik::test
