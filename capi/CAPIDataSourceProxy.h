// The data source that wraps a module's data-source function: every operation of the data-source
// layer becomes one call of the function with its action number, in a fresh execution state that
// carries the proxy (and, for actions, the request context). Records handed out, values kept and
// names reported during a call belong to that state and die with it.
//
// Ownership: orvik_registerDSModule makes one proxy per registration and hands it to the registry,
// which owns it from then on; a refused proxy is deleted at once. Deleting a proxy with a function
// calls the function with action 1.
//
// Threads: the proxy holds no per-call data and takes no lock; the function is called concurrently
// from every request thread that runs actions of its data source and must allow that.
#pragma once

#include <string>

#include "capi/orvik.h"
#include "data/DataSource.h"

namespace orvik {

class CAPIDataSourceProxy : public DataSource {
public:
    CAPIDataSourceProxy() = default;
    // With a function: action 1 in a state of its own (what the function throws is dropped).
    ~CAPIDataSourceProxy() override;
    CAPIDataSourceProxy(CAPIDataSourceProxy const&) = delete;
    CAPIDataSourceProxy& operator=(CAPIDataSourceProxy const&) = delete;

    char const* GetModuleName() const override { return fModuleName.c_str(); }
    void SetModuleName(std::string name) { fModuleName = std::move(name); }

    // Stores the function; a function that is not null is called once with action 0.
    void SetCAPIFunc(orvik_datasource_func_t function);
    orvik_datasource_func_t GetCAPIFunc() const { return fFunction; }

    bool GetDataSourceExists(HostRec const* host, char const* name, int* error) const override;
    int GetDataSourceCount(HostRec const* host, int* error) const override;
    void GetDataSourceNames(HostRec const* host, DataSourceNames& names, int* error) const override;
    void GetTableNames(HostRec const* host, DatabaseRec const* database, DataSourceNames& names,
                       int* error) const override;
    void GetLastError(long* code, CharBuffer* message) override;
    int DoWebSearch(SessionInfo* session) override;
    int DoWebAdd(SessionInfo* session) override;
    int DoWebDuplicate(SessionInfo* session) override;
    int DoWebUpdate(SessionInfo* session) override;
    int DoWebDelete(SessionInfo* session) override;
    int DoWebShow(SessionInfo* session) override;
    // -802: modules run no scripts; the function is not called.
    int DoWebScripts(SessionInfo* session) override;
    int DoWebSQL(SessionInfo* session) override;
    int DoGetImageCell(SessionInfo* session) override;
    bool SupportsFeature(char const* name, DataSourceFeature feature) override;
    void GetSchemaNames(HostRec const* host, DatabaseRec const* database, DataSourceNames& names,
                        int* error) const override;
    virtual void DoModuleAdmin(SessionInfo* session, CharBuffer& in, CharBuffer& out);

    // One call of the function in a fresh state with `session` (may be null) as request context; the
    // names the function reported are appended to `names` when given. 0 without a function.
    int Call(SessionInfo* session, datasource_action_t action, orvik_value_t const* param,
             DataSourceNames* names = nullptr) const;

private:
    // Call for the catalogue: what the function throws gives -3000 and no names.
    int CallQuietly(SessionInfo* session, datasource_action_t action, orvik_value_t const* param,
                    DataSourceNames* names = nullptr) const;
    // Actions 3, 4 and 12 in a temporary request context holding the host (and database).
    int ListNames(HostRec const* host, DatabaseRec const* database, datasource_action_t action,
                  DataSourceNames& names) const;

    orvik_datasource_func_t fFunction = nullptr;
    std::string fModuleName;
};

// The query the server installs (SetModuleProxyQuery): `source` as a module's proxy, with its
// function.
CAPIDataSourceProxy* QueryModuleProxy(DataSource* source, orvik_datasource_func_t* function);

}  // namespace orvik
