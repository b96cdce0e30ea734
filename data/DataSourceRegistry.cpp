// Registration of data sources per site: their rows, hosts and databases, and the module files that
// make data sources.
#include "data/DataSourceRegistry.h"

#include <dlfcn.h>
#include <strings.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "data/DataSource.h"
#include "data/OXSecurity.h"
#include "data/RegistryRows.h"
#include "data/TagRegistry.h"
#include "foundation/osDirectoryIterator.h"
#include "foundation/osError.h"
#include "foundation/osFile.h"
#include "foundation/osLogHook.h"
#include "foundation/osServerLock.h"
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

// Fills and renews the registry's maps from the security tables and from the data source objects
// themselves. RegisterDataSources reads a site's rows, loads the module files and calls the
// built-in registrar; AddDataSource ties an object to its row, then forgets and reloads its hosts
// and databases. Changes are serialised by fLoadLock, with fMapsLock taken exclusively for the
// writes, while look-ups take it shared. Objects replaced by a new registration are kept in
// fRetired until RemoveAllDataSources deletes them.
constexpr char kSelectSiteDataSourcesSQL[] =
    "SELECT id,name,enabled FROM orvik_internal.security_datasources WHERE id_site=%d";
constexpr char kSelectDSByIDSQL[] = "SELECT enabled FROM orvik_internal.security_datasources WHERE id=%d";
constexpr char kInsertDSSQL[] =
    "INSERT INTO orvik_internal.security_datasources (id_site,name,enabled) VALUES (%d,'%s', 'Y')";
constexpr char kSelectDSBySiteIDNameSQL[] =
    "SELECT id FROM orvik_internal.security_datasources WHERE id_site=%d AND name='%s'";
// LoadHosts reads these columns by position, so a new column belongs at the end, or the indexes
// there must move with it.
constexpr char kSelectDSHostsSQL[] =
    "SELECT id,name,port,username,password,enabled,`schema` FROM orvik_internal.security_datasource_hosts "
    "WHERE id_datasource=%d";
constexpr char kSelectHostDatabaseNamesSQL[] =
    "SELECT name FROM orvik_internal.security_datasource_databases WHERE id_host=%d";
// LoadDatabases reads these columns by position, from id at 0 to alias at 10. The same text is run
// again after an insert to pick up the new row.
constexpr char kSelectDBByDSIDNameSQL[] =
    "SELECT id,enabled,username,password,always_use_defaults,extra,filter_search,filter_add,filter_update,"
    "sql_stop,alias FROM orvik_internal.security_datasource_databases WHERE id_datasource=%d AND id_host=%d "
    "AND name='%s'";
// Names no enabled column, so a new database starts with whatever the table defaults to.
// LoadDatabases reads the flag back instead of assuming it.
constexpr char kInsertDBSQL[] =
    "INSERT INTO orvik_internal.security_datasource_databases (id_datasource,id_host,name) VALUES "
    "(%d,%d,'%s')";
constexpr char kUpdateDBSetAlias[] =
    "UPDATE orvik_internal.security_datasource_databases SET alias='%s' WHERE id=%d";

// Starting bucket count for the maps, including the name map of each site; it is not a limit on
// their size.
constexpr std::size_t kBuckets = 100;

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// registry as it was when published.
std::atomic<DataSourceRegistry*> gRegistry{nullptr};
std::atomic<DataSourceRegistry::BuiltInRegistrar> gBuiltInRegistrar{nullptr};

using NewDataSourceEntry = DataSource* (*)();

// Ignores case and treats null as an empty name, so two null names are equal.
bool SameName(char const* a, char const* b) {
    return strcasecmp(a ? a : "", b ? b : "") == 0;
}

// The first spelling wins: with "Sales" already listed, "sales" is dropped. The scan is linear,
// and the order of names is kept.
void AppendNew(DataSourceNames& names, CharBuffer const& name) {
    for (CharBuffer const& known : names)
        if (SameName(known.Data(), name.Data())) return;
    names.push_back(name);
}

// Holds the load lock and counts as a server lock for the watchdog.
class LoadHold {
public:
    explicit LoadHold(osCriticalSection const& lock) : fGuard(lock) {}

private:
    // Declared before the guard, so it is constructed before the wait for the lock and destroyed
    // after the lock is released. Swapping the two members would leave the wait uncounted.
    osServerLockHold fServer;
    osCriticalSectionGuard fGuard;
};

}  // namespace

DataSourceRegistry* GetDataSourceRegistry() {
    return gRegistry.load(std::memory_order_acquire);
}

// Publishes the pointer without taking ownership. The registry's destructor clears it again if it
// still points to that registry.
void SetDataSourceRegistry(DataSourceRegistry* registry) {
    gRegistry.store(registry, std::memory_order_release);
}

// Must be set before RegisterDataSources runs for a site, which reads it once at its end and skips
// the call when it is null.
void DataSourceRegistry::SetBuiltInRegistrar(BuiltInRegistrar registrar) {
    gBuiltInRegistrar.store(registrar, std::memory_order_release);
}

// Converts all of the name or fails; there is no partial result. Null or empty input gives an
// empty name and true, and a negative length means the text ends at its NUL. On failure out has
// been reset, so its former content is lost.
bool NameToLatin1(char const* utf8, int length, CharBuffer* out) {
    if (!out) return false;
    out->Reset();
    if (!utf8) return true;
    if (length < 0) length = static_cast<int>(std::strlen(utf8));
    if (length == 0) return true;
    // ASCII is the same in both: no converter needed for the usual names.
    bool ascii = true;
    for (int i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(utf8[i]) < 0x80;
    if (ascii) {
        *out = CharBuffer(utf8, length);
        return true;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The first call has no room to write and only counts UTF-16 units. For U+00E9, two UTF-8
    // bytes give units = 1.
    int32_t units = 0;
    // U_SENTINEL as substitute: malformed UTF-8 is an error, not a replacement character.
    u_strFromUTF8WithSub(nullptr, 0, &units, utf8, length, U_SENTINEL, nullptr, &status);
    // Overflow is the expected outcome of the counting call, so it must not be taken for a
    // failure.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    status = U_ZERO_ERROR;
    // The buffer holds exactly the counted units, with no room for a terminator. ICU reports that
    // as a warning, which U_FAILURE lets pass.
    u_strFromUTF8WithSub(wide.data(), units, nullptr, utf8, length, U_SENTINEL, nullptr, &status);
    if (U_FAILURE(status)) return false;

    UConverter* converter = ucnv_open("ISO-8859-1", &status);
    if (U_FAILURE(status)) return false;
    // ICU's default is to write a substitute character for what ISO-8859-1 lacks. Two different
    // names could then become the same key; with the stop callback a name holding U+20AC fails
    // instead.
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    // ISO-8859-1 needs one byte per unit, plus one for the terminator. One unit for U+00E9 gives a
    // buffer of two, of which one byte is the name.
    CharBuffer bytes(units + 1);
    int32_t const written = ucnv_fromUChars(converter, bytes.Data(), units + 1, wide.data(), units, &status);
    ucnv_close(converter);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return false;
    bytes.SetLength(written);
    out->StealBuffer(bytes);
    return true;
}

DataSourceRegistry::DataSourceRegistry()
    : fSiteDatabaseNames(kBuckets),
      fHosts(kBuckets),
      fDatabases(kBuckets),
      fTables(kBuckets),
      fDatabaseTableNames(kBuckets),
      fSiteDataSources(kBuckets) {}

// The objects are deleted while the global pointer is still set, so a data source's destructor can
// still reach the registry. The pointer is cleared only if no other registry has been published
// since.
DataSourceRegistry::~DataSourceRegistry() {
    RemoveAllDataSources();
    if (GetDataSourceRegistry() == this) SetDataSourceRegistry(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Start-up

void DataSourceRegistry::RegisterDataSources(unsigned site) {
    {
        LoadHold hold(fLoadLock);
        // The query runs before fMapsLock is taken, so requests can go on reading the maps while
        // the database answers.
        Rows rows(StorageFormat(kSelectSiteDataSourcesSQL, static_cast<int>(site)));
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        // Creates the site's map even when it has no rows, so later look-ups find an empty site
        // instead of none.
        DataSourceMap& sources = fSiteDataSources[site];
        for (StorageRow const& row : rows.rows) {
            std::uint32_t const id = ID(row[0]);
            DataSourceRec& entry = sources[id];  // a known entry keeps its object and hosts
            entry.fID = id;
            entry.fName = Column(row, 1);
            entry.fEnabled = IsYes(row[2]);
            entry.fSiteID = site;
        }
    }

    std::string folder;
    // Without a module folder start-up ends here with an exception. The site's rows are already in
    // the map by then, but have been given no objects by this call.
    if (!TagRegistry::GetModuleFolder(&folder))
        throw osException("Tried to use NULL auto pointer.", kErrNilPointer);
    folder = TagRegistry::OpenModuleFolder(folder);
    osDirectoryIterator walk(folder.c_str(), false, true, true);
    osFile entry;
    while (walk.GetNextFile(entry)) {
        // A file that is no data source is passed over and the walk goes on; the result is not
        // needed.
        if (entry.IsValid()) LoadDataSourceModule(site, entry);
    }

    // Runs after the folder walk and outside the load lock, which AddDataSource takes itself. A
    // built-in source with the name of one from a file takes over its entry, since the later
    // registration wins.
    if (BuiltInRegistrar registrar = gBuiltInRegistrar.load(std::memory_order_acquire)) registrar(this, site);
}

bool DataSourceRegistry::LoadDataSourceModule(unsigned site, osFile& file) {
    char const* fileName = file.GetFilename();
    // A leading '-' keeps a file in the folder from being loaded.
    if (!fileName || fileName[0] == '-') return false;
    std::string const path = file.GetFullPath();
    CharBuffer pathText(path.c_str(), static_cast<int>(path.size()));
    if (pathText.EndsWith(".class") || pathText.EndsWith(".jar")) return false;

    // Local symbols, and the entry looked up in the module's own handle only.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    // A module must export NewDataSource with C linkage, or this look-up does not find it. The
    // object it returns is later released with delete.
    auto entry = reinterpret_cast<NewDataSourceEntry>(::dlsym(library, "NewDataSource"));
    DataSource* source = nullptr;
    if (entry) {
        // An exception from the module's entry counts as no object, so one bad module does not
        // stop the start-up of the others.
        try {
            source = entry();
        } catch (...) {
            source = nullptr;
        }
    }
    // No object was made, so nothing refers to the library's code and it can be unloaded again.
    if (!source) {
        ::dlclose(library);
        return false;
    }
    // The library stays loaded for the life of the process: the object's code is in it.
    if (!AddDataSource(site, source)) delete source;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Registration
//
// Every change below runs with fLoadLock held, so this thread is the only writer: it reads the maps
// without the shared hold and takes fMapsLock exclusive only to write.

bool DataSourceRegistry::AddDataSource(unsigned site, DataSource* source) {
    // Ownership passes to the registry only on true. The false returns come before the object is
    // stored in any map, so the caller still has to delete it.
    if (!source) return false;
    LoadHold hold(fLoadLock);

    CharBuffer const name(source->GetModuleName(), -1);
    osLogMessage(3, "Loading datasource \"%s\"", Text(name));
    // The escaped form is for SQL text only; comparisons and the stored record use the plain name.
    CharBuffer const escapedName = Escaped(name);

    // A working copy that the steps below pass along. It is separate from the entry in the map, so
    // a change that requests should see has to be written to both.
    DataSourceRec current;
    bool found = false;
    DataSource* replaced = nullptr;
    {
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        DataSourceMap& sources = fSiteDataSources[site];
        for (auto& [id, entry] : sources) {
            if (!SameName(entry.fName.Data(), name.Data())) continue;
            // Registering the same object again, as a reload does, replaces nothing and must not
            // put it among the retired.
            if (entry.fModule && entry.fModule != source) replaced = entry.fModule;
            entry.fModule = source;
            current = entry;
            found = true;
            break;
        }
    }
    // The old object is not deleted, because requests may hold record copies that still point to
    // it.
    if (replaced) fRetired.push_back(replaced);

    if (found) {
        Rows rows(StorageFormat(kSelectDSByIDSQL, static_cast<int>(current.fID)));
        // A row deleted meanwhile keeps the flag it had.
        if (!rows.empty()) {
            current.fEnabled = IsYes(rows[0][0]);
            std::unique_lock<std::shared_mutex> write(fMapsLock);
            fSiteDataSources[site][current.fID].fEnabled = current.fEnabled;
        }
    } else {
        // A row the site's start-up did not load (a registration before it, or a row added since) is
        // used as it is: inserting first would leave two rows of one name.
        std::string const select =
            StorageFormat(kSelectDSBySiteIDNameSQL, static_cast<int>(site), Text(escapedName));
        // Held by pointer so that the result can be swapped for that of a second query after the
        // insert.
        auto rows = std::make_unique<Rows>(select);
        bool const existed = !rows->empty();
        if (!existed) {
            // The ID is given by the database, so the row is read back by site and name to learn
            // it.
            Run(StorageFormat(kInsertDSSQL, static_cast<int>(site), Text(escapedName)));
            rows = std::make_unique<Rows>(select);
        }
        if (rows->empty()) return false;
        current.fID = ID((*rows)[0][0]);
        current.fSiteID = site;
        current.fName = name;
        current.fEnabled = true;
        // A row just inserted was written with 'Y'; one that was there before may have been
        // switched off, so its flag is read.
        if (existed) {
            Rows flag(StorageFormat(kSelectDSByIDSQL, static_cast<int>(current.fID)));
            if (!flag.empty()) current.fEnabled = IsYes(flag[0][0]);
        }
        current.fModule = source;
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        fSiteDataSources[site][current.fID] = current;
    }

    {
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        // Does nothing if the site already has a name map. LoadDatabases relies on the map being
        // there, since it looks it up without the exclusive lock.
        fSiteDatabaseNames.try_emplace(site, kBuckets);
    }
    // Must come before LoadHosts, which empties the host list in current that tells ForgetHosts
    // what to drop.
    ForgetHosts(site, current);
    LoadHosts(site, current);
    for (std::uint32_t hostID : current.fHostIDs) {
        auto host = fHosts.find(hostID);
        // A disabled host keeps its record, but its databases are not loaded, so their names are
        // not registered through it.
        if (host == fHosts.end() || !host->second.fEnabled) continue;
        // A copy, so that the module is handed a record of its own and not one inside the shared
        // map.
        HostRec const copy = host->second;
        LoadDatabases(site, current, source, copy);
    }

    osLogMessage(3, "Done loading datasource \"%s\"", Text(name));
    return true;
}

// Drops everything that hangs on the source's known hosts: tables, table lists, database names,
// databases and the hosts. One exclusive hold spans it all, so no reader sees a database whose
// host has gone.
void DataSourceRegistry::ForgetHosts(unsigned site, DataSourceRec const& current) {
    std::unique_lock<std::shared_mutex> write(fMapsLock);
    NameIDMap& keys = fSiteDatabaseNames[site];
    for (std::uint32_t hostID : current.fHostIDs) {
        for (auto db = fDatabases.begin(); db != fDatabases.end();) {
            if (db->second.fHostID != hostID) {
                ++db;
                continue;
            }
            std::uint32_t const databaseID = db->first;
            auto tables = fDatabaseTableNames.find(databaseID);
            if (tables != fDatabaseTableNames.end()) {
                // The table records go first, because the list about to be erased is what leads to
                // their IDs.
                for (auto const& [tableName, tableID] : tables->second) fTables.erase(tableID);
                fDatabaseTableNames.erase(tables);
            }
            // Must choose the key as LoadDatabases does: a database "sales" stored with alias
            // "sales*" is filed under "sales*".
            CharBuffer const& key = db->second.fAlias.Length() > 0 ? db->second.fAlias : db->second.fName;
            auto named = keys.find(key);
            // Only the key that still names this database: another database may have taken it.
            if (named != keys.end() && named->second == databaseID) keys.erase(named);
            // erase returns the next element; the old iterator is no longer valid, hence the loop
            // without a step of its own.
            db = fDatabases.erase(db);
        }
        fHosts.erase(hostID);
    }
    auto& sources = fSiteDataSources[site];
    auto entry = sources.find(current.fID);
    // LoadHosts appends to this list without clearing it, so old IDs left here would pile up with
    // every reload.
    if (entry != sources.end()) entry->second.fHostIDs = osVector<std::uint32_t>();
}

// Fills the host list in the caller's copy and in the map entry alike. A host whose row has been
// deleted is simply not loaded again.
void DataSourceRegistry::LoadHosts(unsigned site, DataSourceRec& current) {
    current.fHostIDs = osVector<std::uint32_t>();
    Rows rows(StorageFormat(kSelectDSHostsSQL, static_cast<int>(current.fID)));
    std::unique_lock<std::shared_mutex> write(fMapsLock);
    DataSourceRec& entry = fSiteDataSources[site][current.fID];
    for (StorageRow const& row : rows.rows) {
        std::uint32_t const id = ID(row[0]);
        // An ID that occurs twice is listed once; otherwise AddDataSource would load that host's
        // databases twice.
        bool listed = false;
        for (std::uint32_t known : current.fHostIDs) listed = listed || known == id;
        if (!listed) {
            current.fHostIDs.push_back(id);
            entry.fHostIDs.push_back(id);
        }
        HostRec& host = fHosts[id];
        host.fID = id;
        host.fDataSourceID = current.fID;
        host.fSiteID = site;
        host.fName = Column(row, 1);
        host.fPort = Column(row, 2);
        host.fUsername = Column(row, 3);
        host.fPassword = Column(row, 4);
        host.fEnabled = IsYes(row[5]);
        host.fSchema = Column(row, 6);
    }
}

// Merges what the source reports with what the security table lists, then registers each name,
// adding missing rows. For "Sales" from the source and "sales" and "hr" from the table, the names
// are "Sales" and "hr".
void DataSourceRegistry::LoadDatabases(unsigned site, DataSourceRec const& current, DataSource* source,
                                       HostRec const& host) {
    DataSourceNames names;
    // Asks the module without holding fMapsLock, so a slow server does not block requests that
    // read the maps.
    source->GetDataSourceNames(&host, names, nullptr);
    {
        Rows listed(StorageFormat(kSelectHostDatabaseNamesSQL, static_cast<int>(host.fID)));
        for (StorageRow const& row : listed.rows) AppendNew(names, Column(row, 0));
    }

    for (CharBuffer const& name : names) {
        CharBuffer const escaped = Escaped(name);
        std::string const select = StorageFormat(kSelectDBByDSIDNameSQL, static_cast<int>(current.fID),
                                                 static_cast<int>(host.fID), Text(escaped));
        Rows first(select);
        Rows* rows = &first;
        std::unique_ptr<Rows> again;
        if (first.empty()) {
            Run(StorageFormat(kInsertDBSQL, static_cast<int>(current.fID), static_cast<int>(host.fID),
                              Text(escaped)));
            again = std::make_unique<Rows>(select);
            rows = again.get();
        }
        // The insert did not lead to a row, so there is no ID to register under; this name is left
        // out and the others continue.
        if (rows->empty()) continue;
        StorageRow const& row = (*rows)[0];
        std::uint32_t const databaseID = ID(row[0]);

        CharBuffer key = name;
        bool hasAlias = false;
        CharBuffer const storedAlias = Column(row, 10);
        if (storedAlias.Length() > 0) {
            // A stored alias replaces the real name as the key that requests use; the real name
            // stays in fName.
            key = storedAlias;
            hasAlias = true;
        }
        // AddDataSource has already created this map, so the brackets insert nothing here, where
        // the exclusive lock is not held.
        NameIDMap& keys = fSiteDatabaseNames[site];
        auto clash = keys.find(key);
        if (clash != keys.end()) {
            auto other = fDatabases.find(clash->second);
            // Only a database of another host is a conflict. The same host meeting its own key
            // again takes it over without a new name.
            if (other != fDatabases.end() && other->second.fHostID != host.fID) {
                while (keys.find(key) != keys.end()) key += '*';
                hasAlias = true;
                osLogMessage(1,
                             "WARNING database '%s' from datasource '%s' has a conflicting name and has "
                             "been renamed to '%s'\n",
                             Text(name), Text(current.fName), Text(key));
                // Stored so that the next load starts from this key. With "sales" and "sales*"
                // both taken, the database becomes "sales**" and keeps that alias in its row.
                Run(StorageFormat(kUpdateDBSetAlias, Text(Escaped(key)), static_cast<int>(databaseID)));
            }
        }

        // Taken only now, after the queries, and for one database at a time. Key and record appear
        // together, so a reader that finds the name also finds the record.
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        keys[key] = databaseID;
        DatabaseRec& database = fDatabases[databaseID];
        database.fID = databaseID;
        database.fDataSourceID = current.fID;
        database.fSiteID = site;
        database.fHostID = host.fID;
        database.fName = name;
        if (hasAlias) database.fAlias = key;
        database.fEnabled = IsYes(row[1]);
        database.fUsername = Column(row, 2);
        database.fPassword = Column(row, 3);
        database.fAlwaysUseDefaults = IsYes(row[4]);
        database.fExtra = Column(row, 5);
        database.fFilterSearch = Column(row, 6);
        database.fFilterAdd = Column(row, 7);
        database.fFilterUpdate = Column(row, 8);
        database.fSQLStop = Column(row, 9);
    }
}

void DataSourceRegistry::RemoveAllDataSources() {
    LoadHold hold(fLoadLock);
    // A set, because one object may be registered for several sites, or be both retired and
    // registered; each must be deleted once.
    std::set<DataSource*> doomed(fRetired.begin(), fRetired.end());
    fRetired.clear();
    {
        std::unique_lock<std::shared_mutex> write(fMapsLock);
        for (auto& [site, sources] : fSiteDataSources)
            for (auto& [id, entry] : sources)
                if (entry.fModule) doomed.insert(entry.fModule);
        // The entries go before the objects are deleted, so a look-up made in the meantime cannot
        // return one of them.
        fSiteDataSources.clear();
    }
    // Deleted outside the maps lock: a destructor may ask the registry something.
    for (DataSource* source : doomed) delete source;
}

void DataSourceRegistry::ReloadDataSource(unsigned site, char const* name) {
    // Held across the look-up, so the object found is still the registered one when it reloads.
    LoadHold hold(fLoadLock);
    DataSource* module = nullptr;
    {
        // The shared hold must end before AddDataSource is called: that takes fMapsLock
        // exclusively, and a thread that still held it shared would block itself.
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto sources = fSiteDataSources.find(site);
        if (sources == fSiteDataSources.end()) return;
        for (auto const& [id, entry] : sources->second)
            if (SameName(entry.fName.Data(), name)) {
                module = entry.fModule;
                break;
            }
    }
    // AddDataSource takes fLoadLock again, so that lock has to allow re-entry by the thread
    // holding it. An entry with a row but no object has nothing to reload.
    if (module) AddDataSource(site, module);
}

void DataSourceRegistry::ReloadDataSource(unsigned site, unsigned id) {
    LoadHold hold(fLoadLock);
    DataSource* module = nullptr;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto sources = fSiteDataSources.find(site);
        if (sources == fSiteDataSources.end()) return;
        // The ID is looked up within the given site only; the ID of another site's source does
        // nothing.
        auto entry = sources->second.find(id);
        if (entry != sources->second.end()) module = entry->second.fModule;
    }
    if (module) AddDataSource(site, module);
}

// ---------------------------------------------------------------------------------------------
// Look-ups

DataSource* DataSourceRegistry::FindModule(CharBuffer const& name) const {
    // The site comes from the current session, so the same module name can give different objects
    // on different sites.
    std::uint32_t const site = OXGetSiteID(SessionInfo::GetSiteSession(-1));
    // Only the pointers are copied under the lock; the modules' own code runs after its release,
    // where it may use the registry without blocking itself.
    std::vector<DataSource*> modules;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto sources = fSiteDataSources.find(site);
        if (sources == fSiteDataSources.end()) return nullptr;
        for (auto const& [id, entry] : sources->second)
            if (entry.fModule) modules.push_back(entry.fModule);
    }
    // Objects live until shutdown, so they are asked outside the lock.
    for (DataSource* module : modules)
        if (module->IsModuleName(Text(name))) return module;
    return nullptr;
}

// Searches site by site, since the maps are keyed by site and the caller gives only the ID. With a
// null out it just tells whether the ID is known.
bool DataSourceRegistry::GetDataSourceRec(unsigned id, DataSourceRec* out) const {
    std::shared_lock<std::shared_mutex> read(fMapsLock);
    for (auto const& [site, sources] : fSiteDataSources) {
        auto entry = sources.find(id);
        if (entry == sources.end()) continue;
        if (out) *out = entry->second;
        return true;
    }
    return false;
}

bool DataSourceRegistry::GetHostRec(unsigned id, HostRec* out) const {
    std::shared_lock<std::shared_mutex> read(fMapsLock);
    auto host = fHosts.find(id);
    if (host == fHosts.end()) return false;
    // Copied while the lock is held, so the caller's record stays whole even if a reload erases
    // the host right after.
    if (out) *out = host->second;
    return true;
}

}  // namespace orvik
