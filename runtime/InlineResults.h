// The action sets of one database action: its parameter and result sets, the records the action
// resolved to, and a connection a data-source module keeps open across actions.
#pragma once

#include "records/ModuleTypes.h"

namespace orvik {

class Variant;
struct DataSourceRec;
struct DatabaseRec;
struct TableRec;
struct HostRec;

// Copies share the pointers: a set is disposed once, by the session slot or named-set entry that
// owns it (SessionInfo::DisposeInline / DisposeInlineNoSave).
struct InlineResults {
    Variant* fOutput = nullptr;            // 'Otpt' value owning the result set
    Variant* fInput = nullptr;             // 'Inpt' value owning the parameter set
    DataSourceRec* fDataSource = nullptr;  // owned
    DatabaseRec* fDatabase = nullptr;      // owned
    TableRec* fTable = nullptr;            // owned
    HostRec* fHost = nullptr;              // owned
    void* fConnection = nullptr;           // kept by a data-source module; closed through fDSFunc
    orvik_datasource_func_t fDSFunc = nullptr;

    bool IsEmpty() const {
        return !fOutput && !fInput && !fDataSource && !fDatabase && !fTable && !fHost && !fConnection &&
               !fDSFunc;
    }
};

}  // namespace orvik
