#include "runtime/ActionRecords.h"

#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

namespace {

template <typename Record>
Record* Ensure(Record*& slot) {
    if (!slot) slot = new Record;
    return slot;
}

}  // namespace

WebInputParams* SessionInput(SessionInfo* session) {
    Variant* value = session ? session->GetInputParams(nullptr) : nullptr;
    return value && value->type == kDBInputType ? static_cast<WebInputParams*>(value->value.payload)
                                                : nullptr;
}

WebOutputParams* SessionOutput(SessionInfo* session) {
    Variant* value = session ? session->GetOutputParams(nullptr) : nullptr;
    return value && value->type == kDBOutputType ? static_cast<WebOutputParams*>(value->value.payload)
                                                 : nullptr;
}

DataSourceRec* SessionDataSourceRec(SessionInfo* session) {
    return Ensure(session->GetCurrentSets().fDataSource);
}

DatabaseRec* SessionDatabaseRec(SessionInfo* session) {
    return Ensure(session->GetCurrentSets().fDatabase);
}

TableRec* SessionTableRec(SessionInfo* session) {
    return Ensure(session->GetCurrentSets().fTable);
}

HostRec* SessionHostRec(SessionInfo* session) {
    return Ensure(session->GetCurrentSets().fHost);
}

}  // namespace orvik
