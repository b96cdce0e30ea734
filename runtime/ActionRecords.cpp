/*
 * Gives access to the parameter and result sets of a session's current action and to its four
 * records, recycling those records per thread. A request for a record fills an empty slot in the
 * current sets from the thread's spare or from the heap, and DisposeRecord turns a record back
 * into the spare. The spares are thread-local, so they need no lock.
 */
#include "runtime/ActionRecords.h"

#include <memory>

#include "records/DataSourceRec.h"
#include "records/WebInputParams.h"
#include "records/WebOutputParams.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// One renewed record of each kind per thread, freed with the thread.
struct SpareRecords {
    std::unique_ptr<DataSourceRec> source;
    std::unique_ptr<DatabaseRec> database;
    std::unique_ptr<TableRec> table;
    std::unique_ptr<HostRec> host;
};
thread_local SpareRecords tSpare;

// The argument only selects the overload by its type and is not read, so Ensure can pass a null
// slot.
std::unique_ptr<DataSourceRec>& SpareOf(DataSourceRec*) {
    return tSpare.source;
}
std::unique_ptr<DatabaseRec>& SpareOf(DatabaseRec*) {
    return tSpare.database;
}
std::unique_ptr<TableRec>& SpareOf(TableRec*) {
    return tSpare.table;
}
std::unique_ptr<HostRec>& SpareOf(HostRec*) {
    return tSpare.host;
}

template <typename Record>
Record* Ensure(Record*& slot) {
    if (slot) return slot;
    std::unique_ptr<Record>& spare = SpareOf(slot);
    // Releasing empties the spare, so one record cannot end up in two slots. The slot is a
    // reference, which stores the record in the session's sets.
    slot = spare ? spare.release() : new Record;
    return slot;
}

template <typename Record>
void Dispose(Record* record) {
    if (!record) return;
    std::unique_ptr<Record>& spare = SpareOf(record);
    if (spare) {
        delete record;
        return;
    }
    // Renewed before it is stored, because Ensure hands out a spare without resetting it.
    record->Renew();
    spare.reset(record);
}

}  // namespace

WebInputParams* SessionInput(SessionInfo* session) {
    Variant* value = session ? session->GetInputParams(nullptr) : nullptr;
    // The cast itself checks nothing, so the type must match first; a value of another type gives
    // null.
    return value && value->type == kDBInputType ? static_cast<WebInputParams*>(value->value.payload)
                                                : nullptr;
}

WebOutputParams* SessionOutput(SessionInfo* session) {
    Variant* value = session ? session->GetOutputParams(nullptr) : nullptr;
    return value && value->type == kDBOutputType ? static_cast<WebOutputParams*>(value->value.payload)
                                                 : nullptr;
}

DataSourceRec* SessionDataSourceRec(SessionInfo* session) {
    // The session must not be null here, unlike in SessionInput and SessionOutput.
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

void DisposeRecord(DataSourceRec* record) {
    Dispose(record);
}

void DisposeRecord(DatabaseRec* record) {
    Dispose(record);
}

void DisposeRecord(TableRec* record) {
    Dispose(record);
}

void DisposeRecord(HostRec* record) {
    Dispose(record);
}

}  // namespace orvik
