// Fixtures for the data-source registry and the security gate: a site of its own per test with a
// request root below its site session, an installed registry, rows in the internal database, and a
// data source that reports databases per host, shows scripted columns and records every action.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/DataSourceRegistry.h"
#include "data/support/DataTest.h"
#include "data/support/TestDatabase.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik::test {

// Databases by host name (a host missing from the map reports fDatabases); every action is recorded
// with the action's database and table names, a show describes fColumns, and each action answers
// its scripted result (0 when none). `fDuring` runs inside every action.
class GateDataSource : public RecordingDataSource {
public:
    explicit GateDataSource(std::string name) { fName = std::move(name); }
    ~GateDataSource() override;

    void GetDataSourceNames(HostRec const* host, DataSourceNames& names, int* error) const override;
    void GetSchemaNames(HostRec const* host, DatabaseRec const* database, DataSourceNames& names,
                        int* error) const override;
    int DoWebSearch(SessionInfo* session) override;
    int DoWebAdd(SessionInfo* session) override { return Action("add", session); }
    int DoWebUpdate(SessionInfo* session) override { return Action("update", session); }
    int DoWebDelete(SessionInfo* session) override { return Action("delete", session); }
    int DoWebShow(SessionInfo* session) override;
    int DoWebDuplicate(SessionInfo* session) override { return Action("duplicate", session); }
    int DoWebScripts(SessionInfo* session) override { return Action("scripts", session); }
    int DoWebSQL(SessionInfo* session) override { return Action("sql", session); }
    int DoGetImageCell(SessionInfo* session) override { return Action("image", session); }
    bool SupportsFeature(char const*, DataSourceFeature) override { return fSelectsByRecordID; }

    // The operations in call order, as "operation db.table".
    std::vector<std::string> Log() const;

    std::map<std::string, std::vector<std::string>> fHostDatabases;
    std::vector<std::string> fSchemas;
    std::map<std::string, int> fResults;  // by operation
    std::function<void(SessionInfo*)> fDuring;
    bool fSelectsByRecordID = false;
    int* fDeleted = nullptr;  // counts destructions when set

private:
    int Action(char const* operation, SessionInfo* session);
    mutable std::vector<std::string> fLog;
};

class GateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    SessionInfo* Request() const { return fRequest; }
    DataSourceRegistry* Registry() const { return fRegistry.get(); }
    unsigned Site() const { return fSite; }
    std::string S() const { return std::to_string(fSite); }

    // Rows: each returns the new row's id.
    unsigned DataSourceRow(std::string const& name, char const* enabled = "Y");
    unsigned HostRow(unsigned dataSource, std::string const& name, char const* enabled = "Y");
    unsigned UserRow(std::string const& name, std::string const& password, char const* enabled = "Y");
    unsigned GroupRow(std::string const& name);
    void Member(unsigned user, unsigned group, char const* admin = "N");
    void DBPerms(unsigned group, unsigned database, char const* allow, char const* deny);
    void TablePerms(unsigned group, unsigned table, char const* allow, char const* deny);
    // The id of a database or table row by name.
    unsigned DatabaseID(std::string const& name);
    unsigned TableID(unsigned database, std::string const& name);

    // Databases a data source reports start disabled: enables every database row of the data source
    // `name` of the test's site and reloads it.
    void EnableDatabases(std::string const& name);
    // A data source with one enabled host "h1" reporting `databases`, registered for the test's site,
    // its databases enabled.
    GateDataSource* Register(std::string const& name, std::vector<std::string> databases,
                             std::vector<std::string> tables = {});

    // The request's parameter set, and the action set up on it.
    WebInputParams* Input() const;
    WebOutputParams* Output() const;
    void Action(std::int32_t code, char const* database, char const* table = nullptr);
    // Appends a field value to the action (null text: an empty value).
    void Field(char16_t const* name, char16_t const* text, std::uint32_t op = 0);
    void Key(char16_t const* name, char16_t const* text);
    // The user of the request: the given groups (ANYUSER appended) under a fresh id.
    void User(std::vector<std::uint32_t> groups);

    std::string ResultMessage() const;

private:
    unsigned fSite = 0;
    SessionInfo* fSiteSession = nullptr;
    SessionInfo* fRequest = nullptr;
    std::unique_ptr<TExecState> fState;
    std::unique_ptr<StInputFactory> fFactory;
    std::unique_ptr<DataSourceRegistry> fRegistry;
    bool fAllUsersRows = false;
};

// The name list's texts.
std::vector<std::string> Names(osVector<CharBuffer> const& names);

}  // namespace orvik::test
