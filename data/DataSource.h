// The abstract face of every database back end a database action can reach. The registry keeps one
// object per registered data source and site and asks it for its databases, tables and schemas; the
// request context calls its action operations when an action runs. Every operation defaults to "not
// available" (-609, nothing appended, false), so a subclass overrides only what its back end does.
//
// Ownership: once the registry has accepted an object it owns it and deletes it through the virtual
// destructor; an object registration refuses stays with the registering code.
//
// The order of the virtual operations is part of the module interface: the module interface's proxy
// derives from this class and appends one operation after GetSchemaNames.
#pragma once

#include "foundation/CharBuffer.h"
#include "foundation/osVector.h"
#include "records/ModuleTypes.h"
#include "runtime/OrvikModule.h"

namespace orvik {

class CAPIDataSourceProxy;
class SessionInfo;
struct HostRec;
struct DatabaseRec;

// "null data source module": the name of a data source that does not name itself.
extern char const* const kNullDSModule;

// Optional abilities a caller may ask a data source about.
enum class DataSourceFeature : int {
    kSelectsByRecordID = 0,  // the data source selects a record by the action's record id
};

using DataSourceNames = osVector<CharBuffer>;

class DataSource : public OrvikModule {
public:
    DataSource() = default;
    ~DataSource() override = default;

    char const* GetModuleName() const override;

    // Catalogue operations: `host` says where and how to connect. Name lists are appended to, never
    // cleared; `error` may be null.
    virtual bool GetDataSourceExists(HostRec const* host, char const* name, int* error) const;
    virtual int GetDataSourceCount(HostRec const* host, int* error) const;
    virtual void GetDataSourceNames(HostRec const* host, DataSourceNames& names, int* error) const;
    virtual void GetTableNames(HostRec const* host, DatabaseRec const* database, DataSourceNames& names,
                               int* error) const;
    // Writes a kept last error into both targets; the default keeps them as they are.
    virtual void GetLastError(long* code, CharBuffer* message);

    // Action operations: the session's parameter set describes the action, its records say where it
    // runs; the operation fills the session's result set and answers 0 or a negative code.
    virtual int DoWebSearch(SessionInfo* session);  // search, random and find all
    virtual int DoWebAdd(SessionInfo* session);
    virtual int DoWebDuplicate(SessionInfo* session);
    virtual int DoWebUpdate(SessionInfo* session);
    virtual int DoWebDelete(SessionInfo* session);
    virtual int DoWebShow(SessionInfo* session);  // the field list of a table
    virtual int DoWebScripts(SessionInfo* session);
    virtual int DoWebSQL(SessionInfo* session);
    virtual int DoGetImageCell(SessionInfo* session);

    // Whether the data source supports `feature` for the database `name`.
    virtual bool SupportsFeature(char const* name, DataSourceFeature feature);

    virtual void GetSchemaNames(HostRec const* host, DatabaseRec const* database, DataSourceNames& names,
                                int* error) const;
};

// How the layers below the module interface recognise its proxy (the data source that wraps a
// module's data-source function) without knowing the class: the module interface installs the query
// at start-up; until then no data source is a proxy.
using ModuleProxyQuery = CAPIDataSourceProxy* (*)(DataSource* source, orvik_datasource_func_t* function);
void SetModuleProxyQuery(ModuleProxyQuery query);
// The proxy that `source` is, with its function in `*function` (may be null); null when `source` is
// null or no proxy.
CAPIDataSourceProxy* AsModuleProxy(DataSource* source, orvik_datasource_func_t* function);

}  // namespace orvik
