// The catalogue of the data-source registry: which databases, tables and schemas a request's user
// may see, and the lazy loads of table and field records.
#include <strings.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/OXAuthentication.h"
#include "data/OXSecurity.h"
#include "data/RegistryRows.h"
#include "foundation/osLogHook.h"
#include "foundation/osServerLock.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"

namespace orvik {

using registry::Column;
using registry::Escaped;
using registry::ID;
using registry::IsYes;
using registry::Rows;
using registry::Run;
using registry::Text;

namespace {

// The templates take ids as %d and names as quoted text, so the callers pass names through Escaped
// before formatting.
constexpr char kSelectDataSourceDatabasesSQL[] =
    "SELECT id FROM orvik_internal.security_datasource_databases WHERE id_datasource=%d";
constexpr char kSelectDatabaseTableNamesSQL[] =
    "SELECT name FROM orvik_internal.security_database_tables WHERE id_database=%d";
// LoadTables reads this result by position: 0 id, 1 enabled, 2 alias, 3 encoding. Reordering the
// select list means changing those indexes too.
constexpr char kSelectTableByDBIDNameSQL[] =
    "SELECT id,enabled,alias,encoding FROM orvik_internal.security_database_tables WHERE id_database=%d AND "
    "name=\"%s\"";
constexpr char kInsertTableSQL[] =
    "INSERT INTO orvik_internal.security_database_tables (id_database,name,enabled) VALUES (%d,\"%s\",'%s')";
// With SELECT *, the column order of the stored table itself is what ReadFieldRows indexes, up to
// column 12. A column inserted before that would shift rights and filters.
constexpr char kSelectFieldsByTableIDNameSQL[] =
    "SELECT * FROM orvik_internal.security_table_fields WHERE id_table=%d AND name='%s'";
constexpr char kInsertFieldSQL[] =
    "INSERT INTO orvik_internal.security_table_fields (id_table,name,enabled) VALUES (%d,'%s','Y')";

// Ids of the catch-all rows. DatabaseVisible and TableVisible consult them only when a group's row
// for the specific object decides nothing.
constexpr std::uint32_t kAllDatabasesID = 1;
constexpr std::uint32_t kAllTablesID = 1;

// kNone means "no opinion": the search goes on to the catch-all row and then to the next group.
// The other two values end it.
enum class Decision { kNone, kShow, kHide };

// The user's groups in order; empty for an administrator, who sees everything.
std::vector<std::uint32_t> const& Groups(SessionInfo* session) {
    return session->GetUser().fGroups;
}

// Evaluates one permission row of one group. Deny is tested before allow, so a row that allows
// show but denies search gives kHide when searchCounts is true and kShow when it is false.
Decision DatabaseStep(std::uint32_t group, std::uint32_t database, bool searchCounts) {
    OXDBPerms perms;
    if (!OXGetGroupDBPerms(group, database, &perms)) return Decision::kNone;
    bool const deny = perms.fDeny[kPermShow] || (searchCounts && perms.fDeny[kPermSearch]);
    if (deny) return Decision::kHide;
    bool const allow = perms.fAllow[kPermShow] || (searchCounts && perms.fAllow[kPermSearch]);
    return allow ? Decision::kShow : Decision::kNone;
}

// Rule for the database name list (`forList`) and for a database's tables and schemas: on the
// database itself the list counts "S" as well as "I"; on "All Databases" both rules do.
bool DatabaseVisible(SessionInfo* session, std::uint32_t database, bool forList) {
    if (OXIsAdministratorSession(session)) return true;
    // The first group with an opinion settles the matter, so group order counts. If group 5 says
    // nothing, group 7 hides and group 9 shows, the database stays hidden. A user none of whose
    // groups decides sees nothing.
    for (std::uint32_t group : Groups(session)) {
        Decision d = DatabaseStep(group, database, forList);
        // The catch-all is asked within the same group, before the next group gets its turn. It
        // passes true whatever forList says, so search rights on all databases count here for
        // tables and schemas too.
        if (d == Decision::kNone) d = DatabaseStep(group, kAllDatabasesID, true);
        if (d != Decision::kNone) return d == Decision::kShow;
    }
    return false;
}

// Table-level counterpart of DatabaseStep. Search rights play no part here: a row that grants only
// search gives kNone and leaves the decision to the next step.
Decision TableStep(std::uint32_t group, std::uint32_t database, std::uint32_t table) {
    OXTablePerms perms;
    if (!OXGetGroupTablePerms(group, database, table, &perms)) return Decision::kNone;
    if (perms.fDeny[kPermShow]) return Decision::kHide;
    return perms.fAllow[kPermShow] ? Decision::kShow : Decision::kNone;
}

bool TableVisible(SessionInfo* session, std::uint32_t database, std::uint32_t table) {
    if (OXIsAdministratorSession(session)) return true;
    for (std::uint32_t group : Groups(session)) {
        Decision d = TableStep(group, database, table);
        // The fallback is the single pair of catch-all database and catch-all table; there is no
        // step for "all tables of this database".
        if (d == Decision::kNone) d = TableStep(group, kAllDatabasesID, kAllTablesID);
        if (d != Decision::kNone) return d == Decision::kShow;
    }
    return false;
}

// The internal database is the administrators' alone, whatever the rows of a group allow.
bool InternalForOthers(SessionInfo* session, DatabaseRec const& database) {
    return strcasecmp(Text(database.fName), "orvik_internal") == 0 && !OXIsAdministratorSession(session);
}

// Ignores case and treats a null pointer as an empty string, since strcasecmp itself must not be
// given null.
bool SameName(char const* a, char const* b) {
    return strcasecmp(a ? a : "", b ? b : "") == 0;
}

// Linear scan that keeps the first spelling seen. With "Orders" already listed, "ORDERS" is
// dropped.
void AppendNew(DataSourceNames& names, CharBuffer const& name) {
    for (CharBuffer const& known : names)
        if (SameName(known.Data(), name.Data())) return;
    names.push_back(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lists

void DataSourceRegistry::GetDatabaseNames(SessionInfo* session, osVector<CharBuffer>& out) const {
    // Works in three stages: copy the site's source ids under the lock, read their database ids
    // from storage without it, then look up each record. The storage queries therefore never hold
    // up a writer of the maps.
    std::uint32_t const site = OXGetSiteID(session);
    std::vector<std::uint32_t> sourceIDs;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto sources = fSiteDataSources.find(site);
        if (sources == fSiteDataSources.end()) return;
        for (auto const& [id, entry] : sources->second) sourceIDs.push_back(id);
    }
    std::vector<std::uint32_t> databaseIDs;
    for (std::uint32_t source : sourceIDs) {
        Rows rows(StorageFormat(kSelectDataSourceDatabasesSQL, static_cast<int>(source)));
        for (StorageRow const& row : rows.rows) databaseIDs.push_back(ID(row[0]));
    }
    for (std::uint32_t id : databaseIDs) {
        DatabaseRec database;
        {
            std::shared_lock<std::shared_mutex> read(fMapsLock);
            auto found = fDatabases.find(id);
            // The lock was released in between and the ids come from storage, so an id may have no
            // record in the map. Such an id is skipped.
            if (found == fDatabases.end()) continue;
            // Copied so that the permission checks below can run after the lock is gone.
            database = found->second;
        }
        if (!database.fEnabled || InternalForOthers(session, database)) continue;
        if (DatabaseVisible(session, id, true))
            out.push_back(database.fAlias.Length() > 0 ? database.fAlias : database.fName);
    }
}

namespace {

// The database a site knows under `key`, copied; false when none.
template <typename Sites, typename Databases>
bool FindDatabase(Sites const& sites, Databases const& databases, std::uint32_t site, char const* key,
                  DatabaseRec* out) {
    // The caller must hold fMapsLock, because the iterators point into the shared maps. Only the
    // copy in `out` may be used after unlocking. A null key is looked up as the empty name.
    auto names = sites.find(site);
    if (names == sites.end()) return false;
    auto id = names->second.find(CharBuffer(key ? key : "", -1));
    if (id == names->second.end()) return false;
    auto database = databases.find(id->second);
    if (database == databases.end()) return false;
    *out = database->second;
    return true;
}

}  // namespace

// Lists the tables of one database, loading them on first use. An unknown or disabled database, or
// one the user may not see, simply adds nothing to `out`; no error is reported.
void DataSourceRegistry::GetTableNames(SessionInfo* session, char const* name, osVector<CharBuffer>& out) {
    std::uint32_t const site = OXGetSiteID(session);
    DatabaseRec database;
    bool loaded = false;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        if (!FindDatabase(fSiteDatabaseNames, fDatabases, site, name, &database)) return;
        // Presence of the map entry is the "loaded" mark, not its size. LoadTables creates the
        // entry even for a database without tables, so an empty one is not loaded again on each
        // call.
        loaded = fDatabaseTableNames.count(database.fID) != 0;
    }
    if (!database.fEnabled || InternalForOthers(session, database)) return;
    if (!loaded) {
        DataSourceRec source;
        HostRec host;
        if (!GetDataSourceRec(database.fDataSourceID, &source) || !GetHostRec(database.fHostID, &host))
            return;
        // Must run with fMapsLock released: LoadTables takes it exclusively, and a shared_mutex
        // cannot be upgraded by a thread that already holds it shared.
        LoadTables(&source, &host, &database);
    }
    // Passing false makes this stricter than the database list. If a group's only right is search
    // on this database, GetDatabaseNames shows the database but this call returns no tables.
    if (!DatabaseVisible(session, database.fID, false)) return;

    std::vector<std::pair<CharBuffer, std::uint32_t>> tables;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto names = fDatabaseTableNames.find(database.fID);
        if (names == fDatabaseTableNames.end()) return;
        for (auto const& [tableName, id] : names->second) {
            auto table = fTables.find(id);
            // Only a record that exists and is disabled removes the name; a name whose id has no
            // record is still passed on to the permission check.
            if (table != fTables.end() && !table->second.fEnabled) continue;
            tables.emplace_back(tableName, id);
        }
    }
    // Permissions are checked on the collected copies, after the lock is released, so group
    // lookups do not run while the maps are locked.
    for (auto const& [tableName, id] : tables)
        if (TableVisible(session, database.fID, id)) out.push_back(tableName);
}

void DataSourceRegistry::GetSchemaNames(SessionInfo* session, char const* name,
                                        osVector<CharBuffer>& out) const {
    std::uint32_t const site = OXGetSiteID(session);
    DatabaseRec database;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        if (!FindDatabase(fSiteDatabaseNames, fDatabases, site, name, &database)) return;
    }
    SchemaNamesOf(session, database, out);
}

void DataSourceRegistry::GetSchemaNames(SessionInfo* session, unsigned databaseID,
                                        osVector<CharBuffer>& out) const {
    DatabaseRec database;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto found = fDatabases.find(databaseID);
        // Only the session's own site: ids are global, sites are not.
        if (found == fDatabases.end() || found->second.fSiteID != OXGetSiteID(session)) return;
        database = found->second;
    }
    SchemaNamesOf(session, database, out);
}

// Shared tail of both GetSchemaNames overloads, called with a copied record and no lock held.
// Unlike tables, schema names are not kept in the registry: each call asks the back end again.
void DataSourceRegistry::SchemaNamesOf(SessionInfo* session, DatabaseRec const& database,
                                       osVector<CharBuffer>& out) const {
    if (!database.fEnabled || InternalForOthers(session, database) ||
        !DatabaseVisible(session, database.fID, false))
        return;
    DataSourceRec source;
    HostRec host;
    if (!GetDataSourceRec(database.fDataSourceID, &source) || !GetHostRec(database.fHostID, &host)) return;
    // A source without a module yields no names. The null error pointer means a refusal by the
    // back end looks the same as an empty list.
    if (source.fModule) source.fModule->GetSchemaNames(&host, &database, out, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Loads

void DataSourceRegistry::LoadTables(DataSourceRec const* source, HostRec const* host,
                                    DatabaseRec const* database) {
    // Tested before any lock is taken, so a disabled database costs nothing and gets no entry in
    // fDatabaseTableNames.
    if (!database || !database->fEnabled) return;
    // Lock order is server lock, then fLoadLock, then fMapsLock, the same as in LoadFields. Taking
    // them in another order elsewhere could deadlock.
    osServerLockHold server;
    // Serialises loads. Without it, two threads could both find a name missing below and both
    // insert a row for it.
    osCriticalSectionGuard hold(fLoadLock);
    osLogMessage(2, "Loading table data for database %s", Text(database->fName));

    DataSourceNames names;
    // The back end's names go in first, so their spelling wins over the stored one when AppendNew
    // merges the rows below. Stored tables stay in the list even if the back end reports nothing.
    if (source && source->fModule) source->fModule->GetTableNames(host, database, names, nullptr);
    {
        Rows rows(StorageFormat(kSelectDatabaseTableNamesSQL, static_cast<int>(database->fID)));
        for (StorageRow const& row : rows.rows) AppendNew(names, Column(row, 0));
    }
    {
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        // Leaves an existing entry and its names alone, so a repeated load adds to the map instead
        // of emptying it.
        fDatabaseTableNames.try_emplace(database->fID, 100);
    }

    for (CharBuffer const& name : names) {
        CharBuffer const escaped = Escaped(name);
        std::string const select =
            StorageFormat(kSelectTableByDBIDNameSQL, static_cast<int>(database->fID), Text(escaped));
        // Select, insert if missing, select again: the second read fetches the id that storage
        // gave the new row. New tables start enabled.
        auto rows = std::make_unique<Rows>(select);
        if (rows->empty()) {
            Run(StorageFormat(kInsertTableSQL, static_cast<int>(database->fID), Text(escaped), "Y"));
            rows = std::make_unique<Rows>(select);
        }
        // Still empty after the insert means no row could be stored; without an id the table
        // cannot be registered, so only this name is skipped.
        if (rows->empty()) continue;
        StorageRow const& row = (*rows)[0];
        std::uint32_t const id = ID(row[0]);
        CharBuffer const alias = Column(row, 2);

        // Taken anew for each table, after its storage work is done, so readers wait only for the
        // map update.
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        TableRec& table = fTables[id];  // a known table keeps its fields
        table.fID = id;
        table.fDatabaseID = database->fID;
        table.fName = name;
        table.fEnabled = IsYes(row[1]);
        table.fEncoding = Column(row, 3);
        NameIDMap& tableNames = fDatabaseTableNames[database->fID];
        tableNames.try_emplace(name, id);
        // The alias becomes a second key for the same id. It is left out when it differs from the
        // name only by case, and try_emplace never redirects a key that is already taken.
        if (alias.Length() > 0 && !SameName(alias.Data(), name.Data())) tableNames.try_emplace(alias, id);
    }
}

// Builds the field map from storage, creating an enabled row for each name that has none. It
// touches no shared map, so it needs no fMapsLock; LoadFields calls it under fLoadLock, which
// keeps two loads from inserting the same field.
FieldRecMap DataSourceRegistry::ReadFieldRows(TableRec const& table, std::vector<CharBuffer> const& names) {
    FieldRecMap fields(TableRec::kFieldBuckets);
    for (CharBuffer const& name : names) {
        CharBuffer const escaped = Escaped(name);
        std::string const select =
            StorageFormat(kSelectFieldsByTableIDNameSQL, static_cast<int>(table.fID), Text(escaped));
        auto rows = std::make_unique<Rows>(select);
        if (rows->empty()) {
            Run(StorageFormat(kInsertFieldSQL, static_cast<int>(table.fID), Text(escaped)));
            rows = std::make_unique<Rows>(select);
        }
        if (rows->empty()) continue;
        StorageRow const& row = (*rows)[0];
        FieldRec field;
        field.fID = ID(row[0]);
        field.fTableID = table.fID;
        field.fName = Column(row, 2);
        // The size checks from here on let a row with fewer columns count as not enabled or not
        // granted instead of reading past its end.
        field.fEnabled = IsYes(row.size() > 3 ? row[3] : nullptr);
        // Columns 4 to 9 become bits 0 to 5. A row with yes in columns 4 and 6 only gives 1 | 4 =
        // 5.
        for (int bit = 0; bit < 6; ++bit)
            if (IsYes(row.size() > static_cast<std::size_t>(4 + bit) ? row[4 + bit] : nullptr))
                field.fRights |= static_cast<std::uint8_t>(1u << bit);
        field.fFilterSearch = Column(row, 10);
        field.fFilterAdd = Column(row, 11);
        field.fFilterUpdate = Column(row, 12);
        // Keyed by the name the back end reported, while fName holds the stored spelling. A name
        // reported twice keeps its first record.
        fields.try_emplace(name, std::move(field));
    }
    return fields;
}

// Learns the field names by running a show action in a child session, then turns them into records
// with ReadFieldRows. Returns 0 or the action's code. On failure the table keeps the fields it
// had, and `message`, if given, receives the text.
int DataSourceRegistry::LoadFields(DataSourceRec const* source, HostRec const* host,
                                   DatabaseRec const* database, TableRec* table,
                                   icu::UnicodeString* message) {
    if (!table || !table->fEnabled) return 0;
    osServerLockHold server;
    osCriticalSectionGuard hold(fLoadLock);
    osLogMessage(2, "Loading field data for table %s", Text(table->fName));

    // The show runs in a context below the site session, not below the request: its result code is
    // its own, so an earlier failure of the request neither stops it nor is overwritten by it.
    std::uint32_t const site = database ? database->fSiteID : (source ? source->fSiteID : 0);
    StSessionInfo child(SessionInfo::GetSiteSession(static_cast<int>(site)));
    if (source) {
        orvik_datasource_func_t function = nullptr;
        // Only a proxy has a module function to hand over; for other sources the child session
        // keeps what it has.
        if (AsModuleProxy(source->fModule, &function)) child->SetDatasourceFunc(function);
    }
    // The resulting records go into the registry that all users share, so the show runs as
    // administrator and not with the rights of whoever triggered the load.
    OXMakeAdminSession(child.Get());
    WebInputParams* input = SessionInput(child.Get());
    if (!input) {
        if (message) *message = icu::UnicodeString(osGetErrorMessage(kErrDataSource));
        return kErrDataSource;
    }
    input->fAction = kActionShow;
    CharBuffer const& databaseName = database && database->fAlias.Length() > 0
                                         ? database->fAlias
                                         : (database ? database->fName : CharBuffer());
    // The parameter set holds raw pointers, so the old buffer is freed before being replaced.
    // Deleting a null pointer is harmless.
    delete input->fDBName;
    input->fDBName = new CharBuffer(databaseName);
    delete input->fTableName;
    input->fTableName = new CharBuffer(table->fName);
    // The child receives copies of the records, so nothing the action does to them reaches the
    // caller's source, database, host or table.
    if (source) *SessionDataSourceRec(child.Get()) = *source;
    if (database) *SessionDatabaseRec(child.Get()) = *database;
    if (host) *SessionHostRec(child.Get()) = *host;
    *SessionTableRec(child.Get()) = *table;

    // All inputs must be in place by now. The child's own result code, read next, decides whether
    // its output is used.
    child->Execute(nullptr);
    int const code = child->GetResultCode();
    if (code != 0) {
        if (message) *message = icu::UnicodeString(child->GetResultMessage());
        return code;
    }

    std::vector<CharBuffer> names;
    // A successful show without a result set leaves `names` empty, and the table then ends up with
    // an empty field map.
    if (WebOutputParams* output = SessionOutput(child.Get())) {
        for (long n = 0; n < output->GetNumFields(); ++n) {
            icu::UnicodeString wide;
            output->GetFieldName(n, wide);
            CharBuffer name;
            std::string utf8;
            wide.toUTF8String(utf8);
            // A name outside ISO-8859-1 cannot name a field row; the action's names are converted the
            // same way, so such a field never matches a record.
            if (NameToLatin1(utf8.data(), static_cast<int>(utf8.size()), &name)) names.push_back(name);
        }
    }
    FieldRecMap fields = ReadFieldRows(*table, names);
    // Taken only now, after the action and the storage queries, so that readers are not blocked
    // while those run.
    std::unique_lock<std::shared_mutex> write(fMapsLock);
    auto registered = fTables.find(table->fID);
    // `table` may be the registered record itself or a caller's copy. For a copy, both are
    // updated. The copy assignment has to come before the move below, which leaves `fields`
    // without its contents.
    if (registered != fTables.end() && &registered->second != table) registered->second.fFields = fields;
    table->fFields = std::move(fields);
    return 0;
}

}  // namespace orvik
