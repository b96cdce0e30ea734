#include "data/DataSource.h"

#include "foundation/osError.h"

namespace orvik {

char const* const kNullDSModule = "null data source module";

namespace {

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

}  // namespace orvik
