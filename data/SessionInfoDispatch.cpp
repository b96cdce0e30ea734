// Where every database action reaches its data source: the swap of named sets around the call, the
// choice of operation by action code, and the request-level gate of result code and security check.
#include <string>

#include "data/DataSource.h"
#include "data/OXSecurityCheck.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "runtime/ActionRecords.h"
#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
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
    int result = DoDBActivity(name);
    // A module's call runs in a state of its own, which takes an abort landing meanwhile and ends with
    // it: the abort fails the action, or the response page would run on past the time limit or for
    // a peer that has gone.
    if (TakeRequestAbort() && result == 0) {
        result = kErrAborted;
        if (GetResultCode() == 0) {
            auto const* root = dynamic_cast<TExecState const*>(GetThreadState());
            std::string const message =
                root && StoppedByTimeLimit(root)
                    ? TimeLimitExceeded(root) + " during its database action."
                    : std::string("The request was stopped during its database action.");
            SetResultMessage(icu::UnicodeString::fromUTF8(message).getTerminatedBuffer());
        }
    }
    if (GetResultCode() != 0) return;
    SetResultCode(result);
}

}  // namespace orvik
