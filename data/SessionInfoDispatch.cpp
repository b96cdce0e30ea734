// Where every database action reaches its data source: the swap of named sets around the call, the
// choice of operation by action code, and the request-level gate of result code and security check.
#include "data/DataSource.h"
#include "data/OXSecurityCheck.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik {

namespace {

int Dispatch(SessionInfo* session, DataSource* source, std::int32_t action) {
    switch (action) {
        case kActionNothing: {
            orvik_datasource_func_t function = nullptr;
            CAPIDataSourceProxy* proxy = AsModuleProxy(source, &function);
            if (!proxy || !function) return 0;
            TExecState state(nullptr);
            state.session = session;
            state.dataSourceProxy = proxy;
            return function(&state, kModuleActionNothing, nullptr);
        }
        case kActionSearch:
        case kActionFindAll:
            return source->DoWebSearch(session);
        case kActionAdd:
            return source->DoWebAdd(session);
        case kActionUpdate:
            return source->DoWebUpdate(session);
        case kActionDelete:
            return source->DoWebDelete(session);
        case kActionShow:
            return source->DoWebShow(session);
        case kActionDuplicate:
            return source->DoWebDuplicate(session);
        case kActionScripts:
            return source->DoWebScripts(session);
        case kActionImage:
            return source->DoGetImageCell(session);
        case kActionSQL:
            return source->DoWebSQL(session);
        default:
            return 0;  // module administration and codes without an operation
    }
}

char const* NameOf(CharBuffer const& text) {
    return text.Data() ? text.Data() : "";
}

}  // namespace

int SessionInfo::DoDBActivity(UChar const* name) {
    if (!SessionDataSourceRec(this)->fModule) return 0;
    StSwapParams swap(this, name);
    DataSource* source = SessionDataSourceRec(this)->fModule;
    if (!source) return 0;
    WebInputParams const* input = SessionInput(this);
    return Dispatch(this, source, input ? input->fAction : kActionNothing);
}

void SessionInfo::Execute(UChar const* name) {
    int const code = GetResultCode();
    if (code != 0) {
        WebInputParams const* input = SessionInput(this);
        bool const deleteDespiteMissingField =
            code == kErrRequiredField && input && input->fAction == kActionDelete;
        if (!deleteDespiteMissingField) return;
    }
    if (OXSecurityCheck(this) != 0) {
        TableRec const* table = SessionTableRec(this);
        DatabaseRec const* database = SessionDatabaseRec(this);
        osLogMessage(1, "SessionInfo::Execute: security check failed DB: %s TABLE: %s",
                     NameOf(database->fName), NameOf(table->fName));
        return;
    }
    int const result = DoDBActivity(name);
    if (GetResultCode() != 0) return;
    SetResultCode(result);
}

}  // namespace orvik
