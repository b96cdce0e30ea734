// The access gate: the database and table a database action names, resolved into the registry's
// records, with what an administrator switched off refused.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/OXSecurity.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/SessionInfo.h"

namespace orvik {

namespace {

// Turns the database and table names of a request into copies of the registry's records, or
// refuses the request. GetDatabaseInfo converts both names to ISO-8859-1, then walks from database
// to host to data source and on to the table, testing the enabled flag at each step. It reads the
// maps under short shared holds of fMapsLock and loads missing tables or fields between them, the
// fields under fLoadLock. Refusals with a text go through Refuse, which puts text and code in the
// session.
constexpr char kNameEncoding[] = "ISO-8859-1";

constexpr char16_t kDatabaseDisabled[] = u"The specified database was disabled by the administrator.";
constexpr char16_t kHostDisabled[] = u"The specified datasource host was disabled by the administrator.";
constexpr char16_t kDataSourceDisabled[] =
    u"The specified datasource module was disabled by the administrator.";
constexpr char16_t kTableDisabled[] = u"The specified table was disabled by the administrator.";

// Returns false so that a caller can report and leave in one statement. A null message sets the
// code alone and leaves the session's text as it was.
bool Refuse(SessionInfo* session, int code, icu::UnicodeString* message) {
    if (message) session->SetResultMessage(message->getTerminatedBuffer());
    session->SetResultCode(code);
    return false;
}

bool Refuse(SessionInfo* session, int code, char16_t const* message) {
    icu::UnicodeString text(message);
    return Refuse(session, code, &text);
}

// Expects bytes that NameToLatin1 has already converted, so the single byte 0xE9 becomes U+00E9
// here. UTF-8 input would come out as two wrong characters.
icu::UnicodeString Latin1Text(CharBuffer const& bytes) {
    return icu::UnicodeString(bytes.Data() ? bytes.Data() : "", bytes.Length(), kNameEncoding);
}

}  // namespace

// All five pointers are required. On true the records are filled, the table's only when the
// request names a table. On false, records that passed their check may already be filled, and
// several exits set no result code, so callers must go by the return value.
bool DataSourceRegistry::GetDatabaseInfo(SessionInfo* session, DataSourceRec* source, DatabaseRec* database,
                                         TableRec* table, HostRec* host) {
    if (!session || !source || !database || !table || !host) return false;
    WebInputParams const* input = SessionInput(session);
    if (!input) return false;
    CharBuffer const* databaseName = input->GetDBName();
    if (!databaseName || databaseName->Length() == 0) return false;
    CharBuffer const* tableName = input->GetTableName();
    bool const namesTable = tableName && tableName->Length() > 0;

    // Names that do not map to ISO-8859-1 are refused, never folded onto another name.
    CharBuffer d;
    CharBuffer t;
    bool const databaseMapped = NameToLatin1(databaseName->Data(), databaseName->Length(), &d);
    // A request without a table is not a failed mapping; the table block below is then skipped
    // altogether.
    bool const tableMapped = !namesTable || NameToLatin1(tableName->Data(), tableName->Length(), &t);

    // Each record is copied once, straight into the request's own (whose blocks a renewed record
    // keeps), and only when it is enabled: a disabled record is never copied.
    std::uint32_t const site = OXGetSiteID(session);
    bool tablesLoaded = false;
    bool enabled = false;
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto keys = fSiteDatabaseNames.find(site);
        if (keys == fSiteDatabaseNames.end()) return false;
        // An unmappable name takes the same path as an unknown one and ends in
        // kErrDatabaseNotFound.
        auto id = databaseMapped ? keys->second.find(d) : keys->second.end();
        if (id == keys->second.end()) {
            session->SetResultCode(kErrDatabaseNotFound);
            return false;
        }
        auto found = fDatabases.find(id->second);
        if (found == fDatabases.end()) return false;
        // The flag is carried out of the block so that the refusal is written to the session after
        // the lock is released.
        enabled = found->second.fEnabled;
        if (enabled) *database = found->second;
    }
    if (!enabled) return Refuse(session, kErrNoPermission, kDatabaseDisabled);
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        // The copied database record supplies the host ID. The maps were unlocked in between, so
        // the host may be gone by now; the request then fails instead of using half a set of
        // records.
        auto found = fHosts.find(database->fHostID);
        if (found == fHosts.end()) return false;
        enabled = found->second.fEnabled;
        if (enabled) *host = found->second;
    }
    if (!enabled) return Refuse(session, kErrNoPermission, kHostDisabled);
    {
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        auto sources = fSiteDataSources.find(database->fSiteID);
        if (sources == fSiteDataSources.end()) return false;
        auto found = sources->second.find(database->fDataSourceID);
        if (found == sources->second.end()) return false;
        enabled = found->second.fEnabled;
        if (enabled) *source = found->second;
        // The presence of an entry is what counts: a database with an empty table list is loaded
        // too.
        tablesLoaded = fDatabaseTableNames.count(database->fID) != 0;
    }
    if (!enabled) return Refuse(session, kErrNoPermission, kDataSourceDisabled);
    orvik_datasource_func_t function = nullptr;
    if (AsModuleProxy(source->fModule, &function)) session->SetDatasourceFunc(function);

    if (!tablesLoaded) {
        // Runs with no shared hold open, because a std::shared_mutex hold cannot be raised to an
        // exclusive one. Success is judged by the entry that must exist afterwards.
        LoadTables(source, host, database);
        std::shared_lock<std::shared_mutex> read(fMapsLock);
        if (fDatabaseTableNames.count(database->fID) == 0) return false;
    }

    WebOutputParams* output = SessionOutput(session);
    if (namesTable) {
        // False covers three cases: the database's table list is gone, the name did not map, or
        // the list lacks it. mapGone singles out the first, which is logged instead of reported to
        // the user.
        auto findTable = [&](std::uint32_t* id, bool* mapGone) {
            std::shared_lock<std::shared_mutex> read(fMapsLock);
            auto names = fDatabaseTableNames.find(database->fID);
            *mapGone = names == fDatabaseTableNames.end();
            if (*mapGone || !tableMapped) return false;
            auto found = names->second.find(t);
            if (found == names->second.end()) return false;
            *id = found->second;
            return true;
        };
        std::uint32_t tableID = 0;
        bool mapGone = false;
        if (!findTable(&tableID, &mapGone)) {
            // A miss causes one reload and one more try, so a table created after the list was
            // read is still found.
            LoadTables(source, host, database);
            if (!findTable(&tableID, &mapGone)) {
                if (mapGone) {
                    osLogMessage(1, "NO TABLE DATA FOR '%s' COULD BE FOUND\n",
                                 database->fName.Data() ? database->fName.Data() : "");
                    return false;
                }
                icu::UnicodeString message(u"The table '");
                message += Latin1Text(t);
                message += u"' was not found for database '";
                message += Latin1Text(d);
                message += u"'\n";
                return Refuse(session, kErrDataSource, &message);
            }
        }

        bool loaded = false;
        {
            std::shared_lock<std::shared_mutex> read(fMapsLock);
            auto registered = fTables.find(tableID);
            if (registered == fTables.end()) return false;
            enabled = registered->second.fEnabled;
            // An empty field list means the fields have not been read yet, so the record is not
            // copied until they are.
            loaded = !registered->second.fFields.empty();
            if (enabled && loaded) *table = registered->second;
        }
        if (!enabled) return Refuse(session, kErrNoPermission, kTableDisabled);
        if (!loaded) {
            // A failed load refuses the action: passing it would drop every field restriction.
            osCriticalSectionGuard hold(fLoadLock);
            // Read without fMapsLock: writers of the maps hold fLoadLock, which this thread now
            // has. The ID is looked up again because the table may have been dropped during the
            // wait.
            auto registered = fTables.find(tableID);
            if (registered == fTables.end()) return false;
            // Another request may have loaded them while this one waited for the lock.
            if (registered->second.fFields.empty()) {
                icu::UnicodeString message;
                int const code = LoadFields(source, host, database, &registered->second, &message);
                if (code != 0) return Refuse(session, code, &message);
            }
            *table = registered->second;
        }
        // A table's own encoding goes before the ISO-8859-1 default that applies when no table is
        // named or its encoding is empty.
        if (table->fEncoding.Length() > 0) {
            if (output) output->fDefaultCharset = table->fEncoding;
            return true;
        }
    }
    if (output) output->fDefaultCharset = kNameEncoding;
    return true;
}

}  // namespace orvik
