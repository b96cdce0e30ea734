/*
 * Supplies the fallback behaviour that a back end inherits for operations it does not override,
 * plus the hook that tells a module proxy from other data sources. Catalogue defaults report the
 * refusal through the optional error pointer and leave name lists untouched, while action defaults
 * return the same code directly. The proxy hook is one process-wide function pointer:
 * SetModuleProxyQuery stores it and AsModuleProxy calls it, so before installation AsModuleProxy
 * answers null.
 */
#include "data/DataSource.h"

#include <atomic>

#include "foundation/osError.h"

namespace orvik {

char const* const kNullDSModule = "null data source module";

namespace {

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees what
// the installing thread wrote before it.
std::atomic<ModuleProxyQuery> gModuleProxyQuery{nullptr};

void Refuse(int* error) {
    if (error) *error = kErrDatabaseNotFound;
}

}  // namespace

char const* DataSource::GetModuleName() const {
    return kNullDSModule;
}

bool DataSource::GetDataSourceExists(HostRec const*, char const*, int* error) const {
    Refuse(error);
    return false;
}

int DataSource::GetDataSourceCount(HostRec const*, int* error) const {
    Refuse(error);
    return 0;
}

void DataSource::GetDataSourceNames(HostRec const*, DataSourceNames&, int* error) const {
    Refuse(error);
}

void DataSource::GetTableNames(HostRec const*, DatabaseRec const*, DataSourceNames&, int* error) const {
    Refuse(error);
}

void DataSource::GetLastError(long*, CharBuffer*) {}

int DataSource::DoWebSearch(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoWebAdd(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoWebDuplicate(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoWebUpdate(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoWebDelete(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoWebShow(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoWebScripts(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoWebSQL(SessionInfo*) {
    return kErrDatabaseNotFound;
}
int DataSource::DoGetImageCell(SessionInfo*) {
    return kErrDatabaseNotFound;
}

bool DataSource::SupportsFeature(char const*, DataSourceFeature) {
    return false;
}

void DataSource::GetSchemaNames(HostRec const*, DatabaseRec const*, DataSourceNames&, int* error) const {
    Refuse(error);
}

void SetModuleProxyQuery(ModuleProxyQuery query) {
    gModuleProxyQuery.store(query, std::memory_order_release);
}

CAPIDataSourceProxy* AsModuleProxy(DataSource* source, orvik_datasource_func_t* function) {
    // Cleared before any early return, so the caller never reads a stale function after a null
    // answer.
    if (function) *function = nullptr;
    ModuleProxyQuery const query = gModuleProxyQuery.load(std::memory_order_acquire);
    if (!source || !query) return nullptr;
    orvik_datasource_func_t found = nullptr;
    CAPIDataSourceProxy* proxy = query(source, &found);
    // What the query wrote reaches the caller only when it also returned a proxy.
    if (proxy && function) *function = found;
    return proxy;
}

}  // namespace orvik
