// Stops the statements that request threads run in a database engine through the engine itself:
// KILL QUERY on another connection of the same server. The embedded engine runs a statement on the
// calling thread, so that thread is never cancelled: its unwinding would run through the engine's
// half-done statement and close the connection under it.
//
// A statement is stopped when its request's time limit is reached (the deadline is the time the
// request had left when the statement began), and when the watchdog stops its request
// (StopStatementsOf). A statement of a request that is already stopped or past its limit does not
// begin, nor does a write of the embedded engine while its disk is full (DiskSpace.h, whose watch the
// guard thread runs and whose rule holds back a kill of a write that could meet a full disk). The engine
// answers a killed statement with an error or with a made-up result (SLEEP 1, BENCHMARK 0): the caller asks
// Stopped() and fails the statement either way.
//
// Threads: any thread may run guarded statements; one guard thread, started on the first deadline,
// sends the kills, so no request thread and not the watchdog wait for a connection to a server. The
// registry lock is held for no statement and no connection; a statement's end waits while a kill
// aimed at it is on its way, so a kill never reaches a connection that was closed or reused.
#pragma once

#include <cstddef>
#include <string>

struct st_mysql;

namespace orvik {

struct RunningStatement;

// Where a connection goes: the engine in this process, or a MariaDB server and the login that
// reached it (a kill logs in the same way, as a user may stop its own statements).
struct StatementServer {
    bool embedded = true;
    std::string host;
    unsigned port = 0;
    std::string user;
    std::string password;
};

enum class StatementStop : int {
    kNone = 0,
    kTimeLimit,  // the request reached its time limit
    kStopped,    // the request was stopped (its peer went away, or the watchdog stopped it)
    kDiskFull,   // a write of the embedded engine found its disk full
};

// Whether a statement may write: anything but a read (SELECT, SHOW, DESCRIBE, EXPLAIN, WITH, DO),
// a USE or SET, and the words that begin or end a transaction. Comments and parentheses before the
// first word are passed over.
bool StatementWrites(char const* sql, std::size_t length);

// One statement about to run, for its scope. Made on the thread that runs it.
class GuardedStatement {
public:
    // `connectionId` is the engine's id of the statement's connection (ConnectionId, asked once per
    // connection; 0 leaves the statement without a deadline); `server` must outlive the statement;
    // `writes`: StatementWrites of its text.
    GuardedStatement(unsigned long connectionId, StatementServer const& server, bool writes);
    ~GuardedStatement();
    GuardedStatement(GuardedStatement const&) = delete;
    GuardedStatement& operator=(GuardedStatement const&) = delete;

    // Why the statement must not begin (its request is stopped or out of time); kNone when it may.
    StatementStop Refused() const { return fRefused; }
    // Why the statement was stopped while it ran; kNone when it was not. Asked after the statement
    // returned: one that ran to its deadline counts as stopped at the time limit.
    StatementStop Stopped() const;
    // The whole seconds the request had left when the statement began, rounded up; 0 without a
    // limit.
    long SecondsLeft() const { return fSecondsLeft; }

private:
    RunningStatement* fEntry = nullptr;  // registered while it runs; null when refused
    StatementStop fRefused = StatementStop::kNone;
    long fSecondsLeft = 0;
};

// The engine's id of a connection, as KILL QUERY takes it (a statement on the embedded engine, which
// does not report it otherwise); 0 when it cannot be had.
unsigned long ConnectionId(st_mysql* connection);

// The text a stopped statement's action reports, and its code (-1712 at the time limit, -9946 for
// a stopped request, -9980 for a full disk).
char const* StatementStopMessage(StatementStop stop);
int StatementStopCode(StatementStop stop);

// Stops the statements the thread runs, for the reason given (the watchdog's hook, so it must not
// block: the kills are sent by the guard thread).
void StopStatementsOf(unsigned long thread, StatementStop why);

// Starts the guard thread unless it was started (the first statement starts it too).
void StartStatementGuard();

// Ends the guard thread and waits until it is gone; for the end of the process, before the engine
// stops (it holds a connection of the engine). Later statements run without a guard.
void StopStatementGuard();

}  // namespace orvik
