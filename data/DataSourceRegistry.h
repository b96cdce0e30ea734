// Which data sources exist per site, which object answers for each, the hosts and databases they
// offer and, loaded on first use, the tables and fields of those databases. The registry mirrors the
// data-source tables of the internal database and keeps them in step with what the data sources
// report: a data source, database, table or field that has no row yet gets one.
//
// Ownership: the registry owns every DataSource object it accepted (AddDataSource answered true),
// including objects a later registration under the same name replaced; they are deleted by
// RemoveAllDataSources and the destructor. Records are copied out; nothing hands out pointers into
// the maps.
//
// Threads and locks:
// - fLoadLock (recursive) serialises every change: AddDataSource, the site row load, removal and the
//   table and field loads. A load may run code (a data source, a show action) that enters it again
//   on the same thread.
// - fMapsLock (reader-writer) guards the six maps. Look-ups hold it shared while they copy records
//   out; a change holds it exclusive only while it writes, never while a statement or a data source
//   runs. A thread that holds fMapsLock never waits for fLoadLock, so the two cannot deadlock.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osVector.h"
#include "records/DataSourceRec.h"

namespace orvik {

class DataSource;
class SessionInfo;
class osFile;

using NameIDMap =
    std::unordered_map<CharBuffer, std::uint32_t, charbuffer_hash_compare, charbuffer_hash_compare>;

class DataSourceRegistry {
public:
    DataSourceRegistry();
    // Deletes the data-source objects (RemoveAllDataSources), then the records.
    ~DataSourceRegistry();
    DataSourceRegistry(DataSourceRegistry const&) = delete;
    DataSourceRegistry& operator=(DataSourceRegistry const&) = delete;

    // Start-up of a site: loads the site's data-source rows, tries every file of the module folder
    // (TagRegistry::SetModuleFolder) and registers the built-in data source. Throws osException -9954
    // when no module folder is set (the rows stay loaded).
    void RegisterDataSources(unsigned site);
    // One file of the module folder: a shared library whose NewDataSource() makes a data source. True
    // when the file yielded an object (registered or, when AddDataSource refused it, deleted); the
    // library then stays loaded. Files starting with "-" and ".class"/".jar" files are not opened.
    bool LoadDataSourceModule(unsigned site, osFile& file);
    // Registers `source` for `site` and loads its hosts and databases. False when `source` is null or
    // its row can be neither found nor created; the caller then keeps the object.
    bool AddDataSource(unsigned site, DataSource* source);
    void RemoveAllDataSources();
    // AddDataSource again for the object registered under the name (ASCII case ignored) or id.
    void ReloadDataSource(unsigned site, char const* name);
    void ReloadDataSource(unsigned site, unsigned id);

    // The registered object of the calling thread's site whose IsModuleName(name) is true, or null.
    DataSource* FindModule(CharBuffer const& name) const;
    bool GetDataSourceRec(unsigned id, DataSourceRec* out) const;
    bool GetHostRec(unsigned id, HostRec* out) const;

    // Catalogue (DataSourceCatalogue.cpp). The name lists are appended to, never cleared, and hold
    // only what the request's user may see.
    void GetDatabaseNames(SessionInfo* session, osVector<CharBuffer>& out) const;
    void GetTableNames(SessionInfo* session, char const* database, osVector<CharBuffer>& out);
    // The schemas of a database of the session's site, by name (or alias) or by id, asked of its data
    // source, for administrators and users whose groups have rights on it.
    void GetSchemaNames(SessionInfo* session, char const* database, osVector<CharBuffer>& out) const;
    void GetSchemaNames(SessionInfo* session, unsigned database, osVector<CharBuffer>& out) const;
    // Loads the table records of one database. Takes fLoadLock itself (callers may hold it).
    void LoadTables(DataSourceRec const* source, HostRec const* host, DatabaseRec const* database);
    // Loads the field records of `table` (the registry's record of that id, and `table` itself when
    // it is another record) through a show action run in a context of its own, so the request's
    // result code neither blocks the load nor is changed by it. 0 when the fields were loaded (or the
    // table is disabled); otherwise the show's result code, with its message in `message` (may be
    // null), and the field map keeps its contents. Takes fLoadLock itself.
    int LoadFields(DataSourceRec const* source, HostRec const* host, DatabaseRec const* database,
                   TableRec* table, icu::UnicodeString* message = nullptr);

    // The access gate (DataSourceGate.cpp): resolves the database and table the session's action
    // names into the four records and refuses what an administrator switched off. True when
    // everything resolved and is enabled; otherwise false with the session's result code and message
    // set where a refusal has them. Records before the failing step are filled, the others untouched.
    bool GetDatabaseInfo(SessionInfo* session, DataSourceRec* source, DatabaseRec* database, TableRec* table,
                         HostRec* host);

    // How the built-in data source registers for a site (at the end of RegisterDataSources); none
    // until its module installs one.
    using BuiltInRegistrar = void (*)(DataSourceRegistry* registry, unsigned site);
    static void SetBuiltInRegistrar(BuiltInRegistrar registrar);

private:
    using DataSourceMap = std::map<std::uint32_t, DataSourceRec>;  // by data-source id

    // Steps of AddDataSource, with fLoadLock held: drop the hosts the data source loaded before with
    // their databases and tables, read its host rows, and load one enabled host's databases.
    void ForgetHosts(unsigned site, DataSourceRec const& current);
    void LoadHosts(unsigned site, DataSourceRec& current);
    void LoadDatabases(unsigned site, DataSourceRec const& current, DataSource* source, HostRec const& host);
    void SchemaNamesOf(SessionInfo* session, DatabaseRec const& database, osVector<CharBuffer>& out) const;
    // Reads a table's field rows for the show's column names; the new field map.
    FieldRecMap ReadFieldRows(TableRec const& table, std::vector<CharBuffer> const& names);

    mutable osCriticalSection fLoadLock;
    mutable std::shared_mutex fMapsLock;
    // site id -> database key -> database id
    std::unordered_map<std::uint32_t, NameIDMap> fSiteDatabaseNames;    // fMapsLock
    std::unordered_map<std::uint32_t, HostRec> fHosts;                  // fMapsLock
    std::unordered_map<std::uint32_t, DatabaseRec> fDatabases;          // fMapsLock
    std::unordered_map<std::uint32_t, TableRec> fTables;                // fMapsLock
    std::unordered_map<std::uint32_t, NameIDMap> fDatabaseTableNames;   // fMapsLock
    std::unordered_map<std::uint32_t, DataSourceMap> fSiteDataSources;  // fMapsLock
    std::vector<DataSource*> fRetired;  // replaced objects kept until removal; fLoadLock
};

// The registry of the application object; null until it installs one. The installer keeps it alive
// while requests run.
DataSourceRegistry* GetDataSourceRegistry();
void SetDataSourceRegistry(DataSourceRegistry* registry);

// Refusing conversion of a UTF-8 name to the 8-bit ISO-8859-1 form the registry's keys use: false
// when the text is not UTF-8 or holds a character outside ISO-8859-1.
bool NameToLatin1(char const* utf8, int length, CharBuffer* out);

}  // namespace orvik
