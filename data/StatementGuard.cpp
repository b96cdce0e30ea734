#include "data/StatementGuard.h"

// The server header set: EMBEDDED_LIBRARY comes from the build (the imported library target).
#include <mysql.h>
#include <mysqld_error.h>
#include <strings.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string_view>

#include "data/DiskSpace.h"
#include "data/EmbeddedDatabase.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "foundation/osThread.h"
#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"

namespace orvik {

using Clock = std::chrono::steady_clock;

// A statement on its way, registered by its GuardedStatement. Every field after `at` is guarded by
// the registry lock.
struct RunningStatement {
    unsigned long thread = 0;
    unsigned long connectionId = 0;
    StatementServer const* server = nullptr;
    bool writes = false;
    bool hasDeadline = false;
    Clock::time_point deadline;
    std::list<RunningStatement*>::iterator at;
    StatementStop stop = StatementStop::kNone;
    bool killing = false;  // the guard thread sends a kill for it now
    bool killed = false;   // the kill went out (or could not, or was not needed)
};

namespace {

// Never destroyed: statements may still end while the process exits.
struct Registry {
    std::mutex lock;
    std::condition_variable wake;  // the guard thread: a new deadline, a stop, the end
    std::condition_variable done;  // statements that wait for a kill on its way, StopStatementGuard
    std::list<RunningStatement*> running;
    Clock::time_point nextWake = Clock::time_point::max();  // when the guard thread looks next
    bool started = false;  // the guard thread was started once (or could not be)
    bool inLoop = false;
    bool stopping = false;
};

Registry& TheRegistry() {
    static Registry* const registry = new Registry();
    return *registry;
}

// Kills reach their server within this, or are given up (the server's own limit still holds).
constexpr unsigned kKillConnectSeconds = 5;
// A kill held back for want of disk space is tried again this often.
constexpr auto kHeldKillRetry = std::chrono::milliseconds(500);

// The guard thread's connection to the embedded engine, kept for the next kill; only that thread
// uses it.
MYSQL* gKillConnection = nullptr;

bool KillOn(MYSQL* connection, unsigned long id) {
    std::string const sql = "KILL QUERY " + std::to_string(id);
    if (mysql_real_query(connection, sql.data(), sql.size()) == 0) return true;
    // The statement ended and its connection closed meanwhile: nothing is left to stop.
    return mysql_errno(connection) == ER_NO_SUCH_THREAD;
}

bool Kill(StatementServer const& server, unsigned long id, std::string& failure) {
    if (server.embedded) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!gKillConnection) gKillConnection = EmbeddedDatabase::Connect(0);
            if (!gKillConnection) {
                failure = "the embedded database refused a connection";
                return false;
            }
            if (KillOn(gKillConnection, id)) return true;
            failure = mysql_error(gKillConnection);
            mysql_close(gKillConnection);
            gKillConnection = nullptr;
        }
        return false;
    }
    MYSQL* connection = mysql_init(nullptr);
    if (!connection) {
        failure = "out of memory";
        return false;
    }
    mysql_options(connection, MYSQL_OPT_USE_REMOTE_CONNECTION, nullptr);
    mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &kKillConnectSeconds);
    mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &kKillConnectSeconds);
    mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &kKillConnectSeconds);
    bool sent = false;
    if (mysql_real_connect(connection, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                           nullptr, server.port, nullptr, 0))
        sent = KillOn(connection, id);
    if (!sent) failure = mysql_error(connection);
    mysql_close(connection);
    return sent;
}

MYSQL* EngineConnection() {
    if (!gKillConnection) gKillConnection = EmbeddedDatabase::Connect(0);
    return gKillConnection;
}

// A write the engine holds waiting for space, let go on now that there is room for it: its
// statement fails as a full disk's should the kill reach it before it finishes.
void ReleaseHeldWrite(unsigned long id) {
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        for (RunningStatement* s : r.running) {
            if (!s->server->embedded || s->connectionId != id || s->stop != StatementStop::kNone) continue;
            s->stop = StatementStop::kDiskFull;
            s->killed = true;
        }
    }
    // The id is the engine's own and never given again, so a statement that ended meanwhile is
    // simply not found.
    if (MYSQL* connection = EngineConnection()) KillOn(connection, id);
}

void GuardLoop(void*) {
    Registry& r = TheRegistry();
    std::unique_lock<std::mutex> hold(r.lock);
    Clock::time_point nextLook = Clock::now();
    while (!r.stopping) {
        Clock::time_point const now = Clock::now();
        if (now >= nextLook) {
            hold.unlock();
            long const millis = WatchDatabaseDiskOnce(&EngineConnection, &ReleaseHeldWrite);
            hold.lock();
            nextLook = Clock::now() + std::chrono::milliseconds(millis);
            continue;
        }
        Clock::time_point next = nextLook;
        RunningStatement* target = nullptr;
        for (RunningStatement* s : r.running) {
            if (s->stop == StatementStop::kNone && s->hasDeadline) {
                if (s->deadline <= now)
                    s->stop = StatementStop::kTimeLimit;
                else if (s->deadline < next)
                    next = s->deadline;
            }
            if (target || s->stop == StatementStop::kNone || s->killed) continue;
            // A write of the engine that could meet a full disk is not killed: the engine would give
            // up its table log. The disk watch lets it go on first.
            if (s->server->embedded && s->writes && !DatabaseDiskRoomToRelease()) {
                if (now + kHeldKillRetry < next) next = now + kHeldKillRetry;
                continue;
            }
            target = s;
        }
        if (target) {
            // The statement's end waits while `killing` is set, so its connection stays open.
            target->killing = true;
            StatementServer const server = *target->server;
            unsigned long const id = target->connectionId;
            hold.unlock();
            std::string failure;
            bool const sent = id != 0 && Kill(server, id, failure);
            if (!sent)
                osLogMessage(1, "A statement could not be stopped on %s: %s\n",
                             server.embedded ? "the embedded database" : server.host.c_str(),
                             failure.c_str());
            hold.lock();
            target->killing = false;
            target->killed = true;
            r.done.notify_all();
            continue;
        }
        r.nextWake = next;
        r.wake.wait_until(hold, next);
        r.nextWake = Clock::time_point::max();
    }
    if (gKillConnection) mysql_close(gKillConnection);
    gKillConnection = nullptr;
    r.inLoop = false;
    r.done.notify_all();
}

void WatchdogStop(unsigned long thread, bool overTheLimit) {
    StopStatementsOf(thread, overTheLimit ? StatementStop::kTimeLimit : StatementStop::kStopped);
}

// Starts the guard thread unless it was started before, and puts it at the watchdog's disposal;
// the caller holds the registry lock.
void StartGuard(Registry& r) {
    if (r.started) return;
    r.started = true;
    SetStopStatementsHook(&WatchdogStop);
    r.inLoop = osThread::Run(&GuardLoop, nullptr) != 0;
    if (!r.inLoop) osLogMessage(0, "No thread could be made to stop statements at their time limit.\n");
}

// The time the calling thread's request has left, in whole seconds (0 or less: none left); false
// when it has no limit.
bool TimeLeft(long* seconds) {
    auto* root = dynamic_cast<TExecState*>(GetThreadState());
    if (!root) return false;
    long const limit = root->GetExecutionTimeLimit();
    if (limit <= 0) return false;
    std::time_t start = 0;
    {
        osCriticalSectionGuard guard(gDogCrit);
        start = root->startTime;
    }
    *seconds = static_cast<long>(start + limit - WatchDogNow());
    return true;
}

bool RequestStopped() {
    OPExecState const* inner = GetInnermostExecState();
    return inner && (inner->flags.load() & kExecAborted);
}

}  // namespace

GuardedStatement::GuardedStatement(unsigned long connectionId, StatementServer const& server, bool writes) {
    if (RequestStopped()) {
        fRefused = StatementStop::kStopped;
        return;
    }
    if (writes && server.embedded && !DatabaseDiskHasRoom()) {
        fRefused = StatementStop::kDiskFull;
        return;
    }
    long left = 0;
    bool const limited = TimeLeft(&left);
    if (limited && left <= 0) {
        fRefused = StatementStop::kTimeLimit;
        return;
    }
    if (limited) fSecondsLeft = left;
    auto entry = std::make_unique<RunningStatement>();
    entry->thread = static_cast<unsigned long>(pthread_self());
    entry->connectionId = connectionId;
    entry->server = &server;
    entry->writes = writes;
    entry->hasDeadline = limited && connectionId != 0;
    if (entry->hasDeadline) entry->deadline = Clock::now() + std::chrono::seconds(left);
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    entry->at = r.running.insert(r.running.end(), entry.get());
    StartGuard(r);
    if (entry->hasDeadline && entry->deadline < r.nextWake) r.wake.notify_one();
    fEntry = entry.release();
}

GuardedStatement::~GuardedStatement() {
    if (!fEntry) return;
    Registry& r = TheRegistry();
    {
        std::unique_lock<std::mutex> hold(r.lock);
        r.done.wait(hold, [this] { return !fEntry->killing; });
        r.running.erase(fEntry->at);
    }
    delete fEntry;
}

StatementStop GuardedStatement::Stopped() const {
    if (!fEntry) return fRefused;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    // A statement that ran to its deadline was stopped there even when the guard thread had not
    // looked yet: a server's own max_statement_time cuts it first, and a SLEEP cut that way answers
    // a made-up 1 without an error.
    if (fEntry->stop == StatementStop::kNone && fEntry->hasDeadline && Clock::now() >= fEntry->deadline) {
        fEntry->stop = StatementStop::kTimeLimit;
        fEntry->killed = true;  // it has ended: no kill may reach the connection's next statement
    }
    return fEntry->stop;
}

unsigned long ConnectionId(st_mysql* connection) {
    if (!connection) return 0;
    if (unsigned long const id = mysql_thread_id(connection)) return id;
    static char const kAsk[] = "SELECT CONNECTION_ID()";
    if (mysql_real_query(connection, kAsk, sizeof kAsk - 1) != 0) return 0;
    MYSQL_RES* result = mysql_store_result(connection);
    if (!result) return 0;
    unsigned long id = 0;
    if (MYSQL_ROW row = mysql_fetch_row(result))
        if (row[0]) id = std::strtoul(row[0], nullptr, 10);
    mysql_free_result(result);
    return id;
}

char const* StatementStopMessage(StatementStop stop) {
    switch (stop) {
        case StatementStop::kTimeLimit:
            return "The statement was stopped at the request's time limit.";
        case StatementStop::kStopped:
            return "The statement was stopped with its request.";
        case StatementStop::kDiskFull:
            return DatabaseDiskFullMessage();
        default:
            return "";
    }
}

int StatementStopCode(StatementStop stop) {
    switch (stop) {
        case StatementStop::kTimeLimit:
            return kErrTimeout;
        case StatementStop::kStopped:
            return kErrAborted;
        case StatementStop::kDiskFull:
            return kErrDiskFull;
        default:
            return 0;
    }
}

void StopStatementsOf(unsigned long thread, StatementStop why) {
    if (why == StatementStop::kNone) return;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    bool any = false;
    for (RunningStatement* s : r.running) {
        if (s->thread != thread || s->stop != StatementStop::kNone) continue;
        s->stop = why;
        any = true;
    }
    if (any) r.wake.notify_one();
}

void StartStatementGuard() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    StartGuard(r);
}

bool StatementWrites(char const* sql, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        unsigned char const c = static_cast<unsigned char>(sql[i]);
        if (std::isspace(c) || c == '(') {
            ++i;
        } else if (c == '/' && i + 1 < length && sql[i + 1] == '*') {
            std::size_t const end = std::string_view(sql, length).find("*/", i + 2);
            i = end == std::string_view::npos ? length : end + 2;
        } else if ((c == '-' && i + 1 < length && sql[i + 1] == '-') || c == '#') {
            while (i < length && sql[i] != '\n') ++i;
        } else {
            break;
        }
    }
    std::size_t end = i;
    while (end < length && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
    std::string_view const word(sql + i, end - i);
    // Known lengths: most words are told apart by theirs, without a compare.
    static constexpr std::string_view kReads[] = {
        "SELECT", "SHOW",  "DESCRIBE", "DESC",   "EXPLAIN",  "WITH", "DO",     "USE",
        "SET",    "BEGIN", "START",    "COMMIT", "ROLLBACK", "HELP", "VALUES", "TABLE"};
    for (std::string_view read : kReads)
        if (word.size() == read.size() && strncasecmp(word.data(), read.data(), word.size()) == 0)
            return false;
    return !word.empty();
}

void StopStatementGuard() {
    SetStopStatementsHook(nullptr);
    Registry& r = TheRegistry();
    std::unique_lock<std::mutex> hold(r.lock);
    r.started = true;  // never again after this
    if (!r.inLoop) return;
    r.stopping = true;
    r.wake.notify_one();
    r.done.wait(hold, [&] { return !r.inLoop; });
}

}  // namespace orvik
