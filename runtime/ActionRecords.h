// The parts of a session's current action that the security checks and the registry work on: its
// parameter and result sets and the four records the action resolved to, each record created empty
// in the session's current sets when missing (the sets own it). A disposed record is kept, made
// like new, for the thread's next action (one of each kind), so a request does not make and free them.
#pragma once

namespace orvik {

class SessionInfo;
class WebInputParams;
class WebOutputParams;
struct DataSourceRec;
struct DatabaseRec;
struct TableRec;
struct HostRec;

// The current sets of the session (of its parent for a session that shares them); null when none
// can be made (no parameter-set factory).
WebInputParams* SessionInput(SessionInfo* session);
WebOutputParams* SessionOutput(SessionInfo* session);

DataSourceRec* SessionDataSourceRec(SessionInfo* session);
DatabaseRec* SessionDatabaseRec(SessionInfo* session);
TableRec* SessionTableRec(SessionInfo* session);
HostRec* SessionHostRec(SessionInfo* session);

// Takes the record out of use: kept for the next action on this thread, or deleted. Null is ignored.
void DisposeRecord(DataSourceRec* record);
void DisposeRecord(DatabaseRec* record);
void DisposeRecord(TableRec* record);
void DisposeRecord(HostRec* record);

}  // namespace orvik
