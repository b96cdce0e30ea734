/*
 * Runs database actions against scripted data sources while the permission rows sit in a SQL
 * database. Each test in a process gets its own site number, and the helpers tie data sources,
 * users and groups to it, which keeps the tests' rows apart. A test can register a source, add
 * permissions by the IDs the helpers return, set the request's action and user, then read the
 * source's log or the result message. Rows for group 1 reach beyond one test, so TearDown removes
 * them.
 */
#include "GateTest.h"

#include <atomic>

#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "runtime/ActionRecords.h"
#include "value/Variant.h"

namespace orvik::test {

namespace {

std::atomic<unsigned> gNextSite{400};

std::string Text(CharBuffer const* text) {
    return text && text->Data() ? std::string(text->Data(), static_cast<std::size_t>(text->Length())) : "";
}

// LAST_INSERT_ID is kept per connection and holds the key of the latest insert, so this must
// follow the INSERT directly, on the same connection.
unsigned LastID() {
    return static_cast<unsigned>(std::stoul(QueryOne("SELECT LAST_INSERT_ID()")));
}

}  // namespace

GateDataSource::~GateDataSource() {
    if (fDeleted) ++*fDeleted;
}

// Names scripted for a host win over fDatabases; a null host is looked up under the empty name. A
// host with no entry falls back to the base method, which records the call itself, so either path
// records it once.
void GateDataSource::GetDataSourceNames(HostRec const* host, DataSourceNames& names, int* error) const {
    std::string const hostName = host ? Text(&host->fName) : "";
    auto it = fHostDatabases.find(hostName);
    if (it == fHostDatabases.end()) {
        RecordingDataSource::GetDataSourceNames(host, names, error);
        return;
    }
    fCalls.push_back({"databases"});
    for (std::string const& name : it->second) names.push_back(CharBuffer(name.c_str(), -1));
}

void GateDataSource::GetSchemaNames(HostRec const*, DatabaseRec const*, DataSourceNames& names, int*) const {
    for (std::string const& name : fSchemas) names.push_back(CharBuffer(name.c_str(), -1));
}

std::vector<std::string> GateDataSource::Log() const {
    return fLog;
}

// Logs and records first, then runs the hook, so fDuring already finds its own call in the log. A
// search on table people of database crm logs "search crm.people"; with no input set it logs
// "search .". An operation without a scripted result returns 0.
int GateDataSource::Action(char const* operation, SessionInfo* session) {
    WebInputParams const* input = SessionInput(session);
    fLog.push_back(std::string(operation) + " " + Text(input ? input->GetDBName() : nullptr) + "." +
                   Text(input ? input->GetTableName() : nullptr));
    fCalls.push_back({operation, session});
    if (fDuring) fDuring(session);
    auto result = fResults.find(operation);
    return result == fResults.end() ? 0 : result->second;
}

int GateDataSource::DoWebSearch(SessionInfo* session) {
    int const result = Action("search", session);
    // The base method records a search too, so the entry Action pushed is dropped to leave one per
    // search. This counts on that entry still being the last one.
    fCalls.pop_back();
    RecordingDataSource::DoWebSearch(session);  // fills the scripted rows
    // The scripted result is returned in place of the base method's, so a scripted failure can
    // still come with rows filled.
    return result;
}

int GateDataSource::DoWebShow(SessionInfo* session) {
    int const result = Action("show", session);
    if (result != 0) return result;
    WebOutputParams* out = SessionOutput(session);
    if (!out) return -609;
    for (std::u16string const& name : fColumns)
        out->AddFieldName(icu::UnicodeString(name.data(), static_cast<int32_t>(name.size())));
    return 0;
}

// The site session has to exist before the request session is made from it, and its variable map
// is changed under the write lock. The first test in a process gets site 400, the next 401.
void GateTest::SetUp() {
    StartTestDatabase();
    fSite = gNextSite++;
    fSiteSession = SessionInfo::GetSiteSession(static_cast<int>(fSite));
    {
        StSessionWriteLock hold(fSiteSession);
        (*fSiteSession->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(fSite);
    }
    fFactory = std::make_unique<StInputFactory>();
    fState = std::make_unique<TExecState>(nullptr);
    fRequest = new SessionInfo(fSiteSession);
    fRequest->SetToRoot();
    fState->session = fRequest;
    fRegistry = std::make_unique<DataSourceRegistry>();
    SetDataSourceRegistry(fRegistry.get());
}

void GateTest::TearDown() {
    if (fAllUsersRows) {
        // The all-users rows and their cached answers would reach the next test of this process.
        Exec("DELETE FROM orvik_internal.security_group_db_map WHERE id_group=1");
        Exec("DELETE FROM orvik_internal.security_group_table_map WHERE id_group=1");
        OXMakeAdminSession(fRequest);
        OXFlushCaches(fRequest);
    }
    delete fRequest;
    fRequest = nullptr;
    // The global pointer set in SetUp is cleared before the registry it points to is destroyed.
    SetDataSourceRegistry(nullptr);
    fRegistry.reset();
    fState.reset();
    fFactory.reset();
}

unsigned GateTest::DataSourceRow(std::string const& name, char const* enabled) {
    Exec("INSERT INTO orvik_internal.security_datasources (id_site,name,enabled) VALUES (" + S() + ",'" +
         name + "','" + enabled + "')");
    return LastID();
}

unsigned GateTest::HostRow(unsigned dataSource, std::string const& name, char const* enabled) {
    Exec(
        "INSERT INTO orvik_internal.security_datasource_hosts (id_datasource,name,port,username,password,"
        "enabled) VALUES (" +
        std::to_string(dataSource) + ",'" + name + "','1','u','p','" + enabled + "')");
    return LastID();
}

unsigned GateTest::UserRow(std::string const& name, std::string const& password, char const* enabled) {
    Exec("INSERT INTO orvik_internal.security_users (id_site,name,password,created,enabled) VALUES (" + S() +
         ",'" + name + "','" + password + "',NOW(),'" + enabled + "')");
    return LastID();
}

unsigned GateTest::GroupRow(std::string const& name) {
    Exec("INSERT INTO orvik_internal.security_groups (id_site,name,created,enabled) VALUES (" + S() + ",'" +
         name + "',NOW(),'Y')");
    return LastID();
}

void GateTest::Member(unsigned user, unsigned group, char const* admin) {
    Exec("INSERT INTO orvik_internal.security_ug_map (id_user,id_group,precedence,admin) VALUES (" +
         std::to_string(user) + "," + std::to_string(group) + ",1,'" + admin + "')");
}

// A row for group 1 sets a flag that stays on for the rest of the test, so TearDown knows to
// delete such rows; rows of other groups are left in the table.
void GateTest::DBPerms(unsigned group, unsigned database, char const* allow, char const* deny) {
    fAllUsersRows = fAllUsersRows || group == 1;
    Exec("INSERT INTO orvik_internal.security_group_db_map (id_database,id_group,allow,deny) VALUES (" +
         std::to_string(database) + "," + std::to_string(group) + ",'" + allow + "','" + deny + "')");
}

void GateTest::TablePerms(unsigned group, unsigned table, char const* allow, char const* deny) {
    fAllUsersRows = fAllUsersRows || group == 1;
    Exec("INSERT INTO orvik_internal.security_group_table_map (id_table,id_group,allow,deny) VALUES (" +
         std::to_string(table) + "," + std::to_string(group) + ",'" + allow + "','" + deny + "')");
}

// The site is matched on the data source row, so the join keeps out a database of the same name on
// another site.
unsigned GateTest::DatabaseID(std::string const& name) {
    return static_cast<unsigned>(
        std::stoul(QueryOne("SELECT d.id FROM orvik_internal.security_datasource_databases d JOIN "
                            "orvik_internal.security_datasources "
                            "s ON d.id_datasource=s.id WHERE s.id_site=" +
                            S() + " AND d.name='" + name + "'")));
}

unsigned GateTest::TableID(unsigned database, std::string const& name) {
    return static_cast<unsigned>(
        std::stoul(QueryOne("SELECT id FROM orvik_internal.security_database_tables "
                            "WHERE id_database=" +
                            std::to_string(database) + " AND name='" + name + "'")));
}

// The scripted names are in place before the source is added, and enabling comes last because it
// only updates database rows that already exist. The returned pointer lets the test script the
// source further.
GateDataSource* GateTest::Register(std::string const& name, std::vector<std::string> databases,
                                   std::vector<std::string> tables) {
    unsigned const id = DataSourceRow(name);
    HostRow(id, "h1");
    auto* source = new GateDataSource(name);
    source->fDatabases = std::move(databases);
    source->fTables = std::move(tables);
    EXPECT_TRUE(fRegistry->AddDataSource(fSite, source));
    EnableDatabases(name);
    return source;
}

void GateTest::EnableDatabases(std::string const& name) {
    Exec(
        "UPDATE orvik_internal.security_datasource_databases d JOIN orvik_internal.security_datasources s ON "
        "d.id_datasource=s.id SET d.enabled='Y' WHERE s.id_site=" +
        S() + " AND s.name='" + name + "'");
    fRegistry->ReloadDataSource(fSite, name.c_str());
}

WebInputParams* GateTest::Input() const {
    return SessionInput(fRequest);
}

WebOutputParams* GateTest::Output() const {
    return SessionOutput(fRequest);
}

// Deletes the old name buffers before replacing them; a null argument leaves the name null rather
// than empty.
void GateTest::Action(std::int32_t code, char const* database, char const* table) {
    WebInputParams* input = Input();
    input->fAction = code;
    delete input->fDBName;
    input->fDBName = database ? new CharBuffer(database, -1) : nullptr;
    delete input->fTableName;
    input->fTableName = table ? new CharBuffer(table, -1) : nullptr;
}

void GateTest::Field(char16_t const* name, char16_t const* text, std::uint32_t op) {
    Variant* value = text ? Variant::_NewUChars(text, -1) : nullptr;
    Input()->AddSearchField(name, value, op);  // the set holds the value's only count
}

// Appends, so two calls leave two keys, in call order.
void GateTest::Key(char16_t const* name, char16_t const* text) {
    name_value_pair key;
    key.name = name;
    Variant* value = Variant::_NewUChars(text, -1);
    key.value = var_ref_t_(value);
    Input()->GetKeys().push_back(key);
}

// Group 1 is appended to whatever is passed, so {5, 7} becomes {5, 7, 1} and an empty list becomes
// {1}. The admin flags are sized after that, one false per group, to stay parallel with fGroups.
// At site 400 the user ID is 9400; no user row is inserted.
void GateTest::User(std::vector<std::uint32_t> groups) {
    OXUser& user = fRequest->GetOwnUser();
    user.Clear();
    user.fID = 9000 + fSite;
    user.fSiteID = fSite;
    user.fEnabled = true;
    groups.push_back(1);
    user.fGroups = groups;
    user.fAdminFlags.assign(groups.size(), false);
}

std::string GateTest::ResultMessage() const {
    return Utf8(icu::UnicodeString(fRequest->GetResultMessage()));
}

std::vector<std::string> Names(osVector<CharBuffer> const& names) {
    std::vector<std::string> out;
    for (CharBuffer const& name : names) out.emplace_back(name.Data() ? name.Data() : "", name.Length());
    return out;
}

}  // namespace orvik::test
