#include "capi/InternalMySQLDS.h"

// The server header set: EMBEDDED_LIBRARY comes from the build (the imported library target).
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <strings.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capi/CAPIDataSourceProxy.h"
#include "capi/orvik_conversion.h"
#include "capi/orvik_internal.h"
#include "capi/orvik_log.h"
#include "data/DataSource.h"
#include "data/DataSourceRegistry.h"
#include "data/EmbeddedDatabase.h"
#include "data/MySQLDSText.h"
#include "data/SQLStatementCheck.h"
#include "data/StatementGuard.h"
#include "data/StorageManager.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "runtime/ActionKeywords.h"

namespace orvik {

namespace {

constexpr unsigned kTypeDecimal = 0x646F7562;     // 'doub'
constexpr unsigned kTypeInteger = 0x6C6F6E67;     // 'long'
constexpr unsigned kTypeDate = 0x44617465;        // 'Date'
constexpr unsigned kTypeBlob = 0x626C6F62;        // 'blob'
constexpr unsigned kTypeText = 0x54455854;        // 'TEXT'
constexpr unsigned kProtectionNone = 0x6E6F6E65;  // 'none'
constexpr char kInternalDatabase[] = "orvik_internal";
constexpr char kSiteDatabase[] = "site";
constexpr char kSitePrefix[] = "orvik_site_";
constexpr char kOwnDatabaseOnly[] = "SQL statements may only use the action's own database.";
constexpr unsigned kConnectTimeoutSeconds = 10;

std::atomic<MySQLDSStatementHook> gStatementHook{nullptr};

// The character set the engine keeps a text column in, as far as what it can hold.
enum class ColumnText { kNone, kUnicode, kUnicodeBMP, kLatin1, kASCII, kOther };

// The text columns of a table, for the actions of a table that speaks UTF-8.
struct TableText {
    // Every text column in a single-byte character set: such a table keeps the UTF-8 bytes of its
    // values as they are, over a latin1 connection, as it always has.
    bool bytesKept = false;
    std::vector<std::pair<std::string, ColumnText>> columns;  // names in UTF-8
};

// The text columns of tables as their servers described them, shared by every connection: a UTF-8
// table's actions would otherwise ask its server once a request. A description serves the actions
// that read for a few seconds; an add or update, whose stored text depends on it, asks afresh. A text
// given to run may change any table: what was asked before one ended is stale once it has. An action
// on the table that fails, or a search whose columns are not the ones described, drops it. Under its
// own lock, held only to look up or keep.
class TableDescriptions {
public:
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<TableText const> Find(std::string const& key) {
        std::lock_guard<std::mutex> hold(fLock);
        auto const found = fKept.find(key);
        if (found == fKept.end()) return nullptr;
        if (found->second.generation != fGeneration.load(std::memory_order_relaxed) ||
            Clock::now() - found->second.asked > kServesFor) {
            fKept.erase(found);
            return nullptr;
        }
        return found->second.text;
    }
    // The generation to keep a description under: read before the server is asked.
    std::uint64_t Generation() const { return fGeneration.load(std::memory_order_acquire); }
    void Keep(std::string const& key, std::uint64_t generation, std::shared_ptr<TableText const> text) {
        std::lock_guard<std::mutex> hold(fLock);
        if (fKept.size() >= kKept) fKept.clear();
        fKept[key] = {std::move(text), generation, Clock::now()};
    }
    void Forget(std::string const& key) {
        std::lock_guard<std::mutex> hold(fLock);
        fKept.erase(key);
    }
    // A text given to run has ended: whatever was asked before may have changed.
    void TextRan() { fGeneration.fetch_add(1, std::memory_order_acq_rel); }

private:
    struct Kept {
        std::shared_ptr<TableText const> text;
        std::uint64_t generation = 0;
        Clock::time_point asked;
    };
    static constexpr std::chrono::seconds kServesFor{2};
    static constexpr std::size_t kKept = 1024;
    std::mutex fLock;
    std::map<std::string, Kept> fKept;  // by server, login, database and table
    std::atomic<std::uint64_t> fGeneration{0};
};

// Never destroyed, as the idle connections.
TableDescriptions& Descriptions() {
    static auto* descriptions = new TableDescriptions;
    return *descriptions;
}

// The connection kept in a request, with the databases its server holds once a statement of a user
// who is no administrator needed them, the character set it speaks, the description of the action's
// table and what stops its statements at the request's time limit.
struct Connection {
    MYSQL* mysql = nullptr;
    bool databasesKnown = false;
    std::vector<std::string> databases;
    std::string charset = "latin1";
    std::shared_ptr<TableText const> described;  // the action's table, while the action runs
    StatementServer server;
    unsigned long id = 0;  // the engine's, once a statement needed it
    bool idKnown = false;
    long statementTime = 0;  // the server's max_statement_time set on it (0: none)
    bool statementTimeWorks = true;
    StatementStop stopped = StatementStop::kNone;  // the last statement's, until reported
    bool keptIdle = false;  // not the storage server's: kept for the next request after this one
    // A text given to run ran on it, which may have left what a later statement would meet: the
    // connection is made like new before it serves another request.
    bool leftState = false;
    // Taken again without being made like new: what composed statements of an earlier request leave
    // (the rows found, warnings) is still there for a text given to run until this request's own
    // statements replace it. An add leaves its insert id, which outlives them: it counts as left.
    bool owed = false;
    bool ranHere = false;  // a statement of this request ran on it
    // Taken again: the count of rows found (FOUND_ROWS()) may be an earlier request's, which even a
    // change of user keeps, until a statement of this request answers rows (a write answers none).
    bool othersFoundRows = false;
    std::chrono::steady_clock::time_point proven;  // when the server last accepted the login on it

    ~Connection() {
        if (mysql) mysql_close(mysql);
    }
};

// Makes a connection taken again like new by a change of user to its own login (what the last
// request left, a transaction, temporary tables, variables, the database in use, the character set it
// was switched to, is gone); false with the server's error when it answers the change with one (it
// went away, or refuses the login now).
bool Renew(Connection* connection) {
    if (!connection->owed) return true;
    StatementServer const& server = connection->server;
    if (mysql_change_user(connection->mysql, server.user.c_str(), server.password.c_str(), nullptr) != 0)
        return false;
    connection->owed = false;
    connection->charset = mysql_character_set_name(connection->mysql);
    connection->statementTime = 0;
    connection->proven = std::chrono::steady_clock::now();
    return true;
}

// Why the last connection of this thread failed, for the action's result message.
thread_local std::string tConnectError;

// A request's connection to another server, or to the embedded engine, given back when the request
// ends, waits for the next request of any thread to the same server with the same login: a
// connection costs that server several times what a statement does (the embedded engine makes and
// ends a session for each). It is taken again as a new connection record that keeps the engine's id
// of the connection. A change of user to the same login makes it like new first (what the last
// request left, a transaction, temporary tables, variables, the database in use, the character set it
// was switched to, is gone) whenever a text given to run could meet what was left, or could have left
// something; a connection that only ran statements composed here, which meet nothing of that, skips
// the change (a command of the server's per request) for a few seconds after the server last checked
// the login on it. Up to 64 wait (as many as ran at once), each for a few seconds (a server that has
// gone silent meanwhile could hold the change as long as the network waits); those left are closed
// before the engine's library ends. The list is under its own lock, held only to take or give back.
class IdleConnections {
public:
    void GiveBack(std::unique_ptr<Connection> connection) {
        std::unique_ptr<Connection> dropped;
        std::lock_guard<std::mutex> hold(fLock);
        if (fIdle.size() >= kIdleConnections) {
            dropped = std::move(fIdle.front().connection);
            fIdle.erase(fIdle.begin());
        }
        fIdle.push_back({std::move(connection), Clock::now()});
    }

    // The idle connection to the server under the login, as a new record; null when there is none. It
    // is made like new when the action runs a text, when an earlier text may have left something on
    // it, or when the server last accepted the login on it over a few seconds ago; otherwise it is
    // taken as it is, once it is seen that the server has not closed it.
    std::unique_ptr<Connection> Take(StatementServer const& server, bool forTexts) {
        std::unique_ptr<Connection> old;
        std::vector<std::unique_ptr<Connection>> expired;  // closed outside the lock
        {
            std::lock_guard<std::mutex> hold(fLock);
            auto const now = Clock::now();
            for (auto it = fIdle.begin(); it != fIdle.end();) {
                if (now - it->since <= kIdleFor) {
                    ++it;
                    continue;
                }
                expired.push_back(std::move(it->connection));
                it = fIdle.erase(it);
            }
            for (auto it = fIdle.end(); it != fIdle.begin();) {
                --it;
                StatementServer const& kept = it->connection->server;
                if (kept.embedded == server.embedded && kept.host == server.host &&
                    kept.port == server.port && kept.user == server.user &&
                    kept.password == server.password) {
                    old = std::move(it->connection);
                    fIdle.erase(it);
                    break;
                }
            }
        }
        if (!old) return nullptr;
        bool const renew = forTexts || old->leftState || Clock::now() - old->proven > kProvenFor;
        if (!renew && !old->server.embedded && Closed(old->mysql)) return nullptr;
        auto fresh = std::make_unique<Connection>();
        fresh->mysql = old->mysql;
        old->mysql = nullptr;
        fresh->server = old->server;
        fresh->id = old->id;
        fresh->idKnown = old->idKnown;
        fresh->keptIdle = true;
        fresh->charset = old->charset;
        fresh->statementTime = old->statementTime;
        fresh->statementTimeWorks = old->statementTimeWorks;
        fresh->proven = old->proven;
        fresh->owed = true;
        fresh->othersFoundRows = true;
        if (renew && !Renew(fresh.get())) return nullptr;
        return fresh;
    }

    void CloseAll() {
        std::vector<Idle> closing;
        {
            std::lock_guard<std::mutex> hold(fLock);
            closing.swap(fIdle);
        }
    }

private:
    using Clock = std::chrono::steady_clock;
    // Whether the server has closed the connection or told it why it will: an idle connection has
    // nothing to read.
    static bool Closed(MYSQL* mysql) {
        pollfd ready{static_cast<int>(mysql_get_socket(mysql)), POLLIN | POLLRDHUP, 0};
        return ready.fd < 0 || ::poll(&ready, 1, 0) != 0;
    }
    struct Idle {
        std::unique_ptr<Connection> connection;
        Clock::time_point since;
    };
    static constexpr std::size_t kIdleConnections = 64;
    static constexpr std::chrono::seconds kIdleFor{5};
    static constexpr std::chrono::seconds kProvenFor{5};
    std::mutex fLock;
    std::vector<Idle> fIdle;  // the last given back at the end
};

// Never destroyed: the engine's library may have ended before the process does.
IdleConnections& Idle() {
    static auto* idle = new IdleConnections;
    return *idle;
}

void CloseIdleConnections() {
    Idle().CloseAll();
}

// The connection of the action under way on this thread, whose statements Run guards.
thread_local Connection* tAction = nullptr;

struct ActionConnection {
    explicit ActionConnection(Connection* connection) : before(tAction) { tAction = connection; }
    ~ActionConnection() { tAction = before; }
    Connection* before;
};

bool Same(std::string const& a, char const* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

std::string Text(orvik_value_t const& record, bool data) {
    char const* bytes = data ? record.data : record.name;
    std::uint32_t const size = data ? record.dataSize : record.nameSize;
    return bytes ? std::string(bytes, size) : std::string();
}

bool HasRequest(void* token) {
    SessionInfo* session = nullptr;
    return orvik_getSessionInfo(token, &session) == 0 && session;
}

bool IsAdministrator(void* token) {
    return orvik_isAdministrator(token) == 0;
}

// Result messages are UTF-8; the engine's texts are bytes of the connection's ISO-8859-1.
void SetMessage(void* token, char const* latin1) {
    CharBuffer text(latin1, -1);
    text.EncodeUTF();
    orvik_setResultMessage(token, text.Data() ? text.Data() : "");
}

// The error of the last statement: logged (literals hidden), its text the result message; 0 when
// there was none.
int ReportErrors(void* token, MYSQL* mysql) {
    if (Connection* connection = tAction;
        connection && connection->mysql == mysql && connection->stopped != StatementStop::kNone) {
        StatementStop const stop = connection->stopped;
        connection->stopped = StatementStop::kNone;
        // A full disk is logged once for all the writes it refuses.
        if (stop != StatementStop::kDiskFull) orvik_log(1, "OrvikMySQLDS: %s", StatementStopMessage(stop));
        SetMessage(token, StatementStopMessage(stop));
        return StatementStopCode(stop);
    }
    unsigned int const code = mysql_errno(mysql);
    if (code == 0) return 0;
    char const* message = mysql_error(mysql);
    orvik_log(1, "OrvikMySQLDS: error from mysql: %d, %s", static_cast<int>(code),
              MaskSQLLiterals(message, std::strlen(message)).c_str());
    SetMessage(token, message);
    return static_cast<int>(code);
}

// Whether the rows of the query just answered can be read as they come: none of its columns is an
// enumeration or a set, whose value lists addColumnInfo asks of the connection before any row is read.
bool Streams(MYSQL* mysql) {
    if (!mysql->fields) return false;
    for (unsigned i = 0; i < mysql->field_count; ++i)
        if (mysql->fields[i].flags & (ENUM_FLAG | SET_FLAG)) return false;
    return true;
}

// With `streamed`, rows that can come as they are read (Streams) are left with the server for
// mysql_fetch_row instead of stored first (the library copies each stored row once more), and
// *streamed says whether they were.
bool Query(MYSQL* mysql, std::string const& sql, MYSQL_RES** result, bool* streamed = nullptr) {
    if (streamed) *streamed = false;
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) return false;
    if (result) {
        bool const stream = streamed && Streams(mysql);
        if (streamed) *streamed = stream;
        *result = stream ? mysql_use_result(mysql) : mysql_store_result(mysql);
        if (!*result && mysql_field_count(mysql) != 0) return false;
    }
    return true;
}

// A server stops the statement itself at the time the request has left (the guard's kill stays the
// way for the embedded engine, which has no statement timer). Set again only when the whole
// seconds left changed; a server that does not know the setting goes without.
void LimitStatementTime(Connection* connection, long secondsLeft) {
    if (!connection->statementTimeWorks || secondsLeft == connection->statementTime) return;
    std::string const sql = "SET SESSION max_statement_time=" + std::to_string(secondsLeft);
    if (mysql_real_query(connection->mysql, sql.data(), sql.size()) != 0) {
        connection->statementTimeWorks = false;
        return;
    }
    connection->statementTime = secondsLeft;
}

// A statement this data source composed itself carries the time the request has left to another
// server (SET STATEMENT ... FOR), where the connection's own setting would cost the server a command
// of its own per request, as a connection taken again starts without it. A server that knows no such
// form (it fails the statement unrun) gets the connection's setting instead.
bool TimedQuery(Connection* connection, std::string const& sql, MYSQL_RES** result, long secondsLeft,
                bool* streamed) {
    if (connection->statementTimeWorks && secondsLeft != connection->statementTime) {
        std::string const timed =
            "SET STATEMENT max_statement_time=" + std::to_string(secondsLeft) + " FOR " + sql;
        if (Query(connection->mysql, timed, result, streamed)) return true;
        unsigned const code = mysql_errno(connection->mysql);
        if (code != ER_PARSE_ERROR && code != ER_UNKNOWN_SYSTEM_VARIABLE) return false;
    }
    LimitStatementTime(connection, secondsLeft);
    return Query(connection->mysql, sql, result, streamed);
}

// Takes the rows of a result read as they come; false when reading them met an error.
using RowReader = std::function<bool(MYSQL_RES*)>;

// A statement of the action's connection, stopped through the engine at the request's time limit
// or when the request is stopped, and a write refused while the embedded engine's disk is full. A
// stopped statement fails (the engine's answer to a killed statement is an error or a made-up
// value), unless it changed rows and finished all the same.
// With `read`, the rows of a select that a server can send as they are read (Query's
// `streamed`) are given to it while the statement is still guarded, so that the time limit and a stop
// of the request end their transfer as well, and the result is freed (*result null): the caller reads
// a result left in *result itself.
bool Guarded(Connection* connection, std::string const& sql, std::string const& sent, MYSQL_RES** result,
             bool composed, RowReader const* read) {
    if (!connection->idKnown) {
        connection->id = ConnectionId(connection->mysql);
        connection->idKnown = true;
    }
    connection->ranHere = true;
    GuardedStatement guard(connection->id, connection->server, StatementWrites(sql.data(), sql.size()));
    if (guard.Refused() != StatementStop::kNone) {
        connection->stopped = guard.Refused();
        return false;
    }
    bool ran = false;
    bool streamed = false;
    if (connection->server.embedded) {
        ran = Query(connection->mysql, sent, result);
    } else if (composed) {
        ran = TimedQuery(connection, sent, result, guard.SecondsLeft(), read && result ? &streamed : nullptr);
    } else {
        LimitStatementTime(connection, guard.SecondsLeft());
        ran = Query(connection->mysql, sent, result, read && result ? &streamed : nullptr);
    }
    if (ran && streamed && *result) {
        ran = (*read)(*result);
        mysql_free_result(*result);
        *result = nullptr;
        if (ran) connection->othersFoundRows = false;
    }
    StatementStop stop = guard.Stopped();
    if (!ran && mysql_errno(connection->mysql) == ER_STATEMENT_TIMEOUT) stop = StatementStop::kTimeLimit;
    if (stop == StatementStop::kNone) {
        if (ran && result && *result) connection->othersFoundRows = false;
        return ran;
    }
    if (ran && mysql_field_count(connection->mysql) == 0) return true;
    if (result && *result) mysql_free_result(*result);
    if (result) *result = nullptr;
    connection->stopped = stop;
    return false;
}

// Runs one statement; with `result`, its rows are stored there (null for a statement without rows),
// unless `read` took them as they came (Guarded). `composed`: the statement is one this data source
// made of an action, not a text it was given.
// `rules`, when not empty, goes before the statement ("SET STATEMENT ... FOR "); what the statement
// does is judged without it.
bool Run(MYSQL* mysql, std::string const& sql, MYSQL_RES** result = nullptr, bool composed = false,
         std::string const& rules = std::string(), RowReader const* read = nullptr) {
    std::string const sent = rules.empty() ? std::string() : rules + sql;
    std::string const& text = rules.empty() ? sql : sent;
    if (MySQLDSStatementHook hook = gStatementHook.load(std::memory_order_acquire))
        hook(text.data(), text.size());
    if (result) *result = nullptr;
    if (Connection* connection = tAction; connection && connection->mysql == mysql)
        return Guarded(connection, sql, text, result, composed, read);
    return Query(mysql, text, result);
}

constexpr bool kComposed = true;

// A statement that finds no row sets the count of rows found to the 0 of a new connection.
bool ForgetOthersFoundRows(Connection* connection) {
    if (!connection->othersFoundRows) return true;
    MYSQL_RES* stored = nullptr;
    if (!Run(connection->mysql, "SELECT 1 FROM DUAL WHERE 0", &stored, kComposed)) return false;
    if (stored) mysql_free_result(stored);
    connection->othersFoundRows = false;
    return true;
}

// Makes `database` the connection's default. A statement rather than the library's call, which on
// the embedded engine fails without an error for a database that is not there.
bool UseDatabase(MYSQL* mysql, std::string const& database) {
    SQLText sql(mysql);
    sql << "USE ";
    sql.AppendName(database);
    return mysql_real_query(mysql, sql.sql.data(), sql.sql.size()) == 0;
}

void LogQuery(char const* format, std::string const& sql) {
    if (orvik_logStatementsWanted()) orvik_log(2, format, MaskSQLLiterals(sql.data(), sql.size()).c_str());
}

using Result = std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)>;

Result Hold(MYSQL_RES* result) {
    return Result(result, &mysql_free_result);
}

// The action's database: "site" is the site's own.
std::string DatabaseName(void* token) {
    orvik_value_t record{};
    if (orvik_getDataSourceName(token, &record, nullptr, nullptr) != 0) return {};
    std::string name = Text(record, false);
    if (Same(name, kSiteDatabase)) {
        std::int64_t site = 0;
        orvik_getSiteID(token, &site);
        name = kSitePrefix + std::to_string(site);
    }
    return name;
}

std::string ResolveName(void* token, std::string name) {
    if (!Same(name, kSiteDatabase)) return name;
    std::int64_t site = 0;
    orvik_getSiteID(token, &site);
    return kSitePrefix + std::to_string(site);
}

std::string TableName(void* token) {
    orvik_value_t record{};
    return orvik_getTableName(token, &record) == 0 ? Text(record, false) : std::string();
}

SQLField Field(orvik_value_t const& record) {
    SQLField field;
    field.name = Text(record, false);
    field.hasValue = record.data != nullptr;
    field.value = Text(record, true);
    field.code = record.type;
    return field;
}

// The action as the data source reads it; `refused` is -3000 when a name or value could not be
// given in the data source's character set (the action has failed then: nothing may run).
SQLAction ReadAction(void* token, int* refused) {
    SQLAction action;
    *refused = 0;
    auto take = [&](int rc) {
        if (rc == kErrDataSource) *refused = rc;
        return rc == 0;
    };
    int count = 0;
    orvik_getInputColumnCount(token, &count);
    for (int i = 0; i < count; ++i) {
        orvik_value_t record{};
        if (take(orvik_getInputColumn(token, i, &record))) action.search.push_back(Field(record));
    }
    count = 0;
    orvik_getSortColumnCount(token, &count);
    for (int i = 0; i < count; ++i) {
        orvik_value_t record{};
        if (take(orvik_getSortColumn(token, i, &record))) action.sort.push_back(Field(record));
    }
    count = 0;
    orvik_getReturnColumnCount(token, &count);
    for (int i = 0; i < count; ++i) {
        orvik_value_t record{};
        if (take(orvik_getReturnColumn(token, i, &record))) action.returns.push_back(Field(record));
    }
    orvik_value_t key{};
    if (take(orvik_getPrimaryKeyColumn(token, &key))) {
        action.hasKey = true;
        action.key = Field(key);
    }
    orvik_getLogicalOp(token, &action.logicalOp);
    orvik_getSkipRows(token, &action.skip);
    orvik_getMaxRows(token, &action.max);
    return action;
}

// The host "localhost" (or none) is where the storage is: the embedded engine, or the storage's
// MariaDB server.
bool IsStorageHost(std::string const& host) {
    return host.empty() || Same(host, "localhost");
}

Connection* KeptConnection(void* token) {
    void* kept = nullptr;
    return orvik_getDSConnection(token, &kept) == 0 ? static_cast<Connection*>(kept) : nullptr;
}

// `forTexts`: the action runs a text it was given, which must find the connection like new.
Connection* Connect(void* token, bool forTexts) {
    if (Connection* kept = KeptConnection(token)) return kept;
    orvik_value_t host{};
    orvik_value_t user{};
    if (orvik_getDataHost(token, &host, &user) != 0) return nullptr;
    std::string const hostName = Text(host, false);
    std::string const port = Text(host, true);
    std::string const userName = Text(user, false);
    std::string const password = Text(user, true);

    auto connection = std::make_unique<Connection>();
    MYSQL* mysql = nullptr;
    bool connected = false;
    StorageManager* storage = StorageManager::Instance();
    if (IsStorageHost(hostName) && storage->StorageServer(&connection->server)) {
        // The storage's own MariaDB server, where the servers sharing it keep their sites' databases:
        // reached with the storage's login. The storage manager logs an outage of it once.
        mysql = storage->OpenStorageServerConnection(&tConnectError);
        if (!mysql) return nullptr;
        connected = true;
    } else if (IsStorageHost(hostName)) {
        if (std::unique_ptr<Connection> idle = Idle().Take(connection->server, forTexts)) {
            Connection* kept = idle.release();
            orvik_setDSConnection(token, kept);
            return kept;
        }
        mysql = EmbeddedDatabase::NewConnection();
        if (mysql)
            connected = mysql_real_connect(mysql, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                           CLIENT_FOUND_ROWS) != nullptr;
        connection->keptIdle = true;
    } else {
        // Another server: reached over the network with the host record's login, bytes kept as they are.
        StatementServer remote;
        remote.embedded = false;
        remote.host = hostName;
        remote.port = static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
        remote.user = userName;
        remote.password = password;
        if (std::unique_ptr<Connection> idle = Idle().Take(remote, forTexts)) {
            Connection* kept = idle.release();
            orvik_setDSConnection(token, kept);
            return kept;
        }
        mysql = mysql_init(nullptr);
        if (mysql) {
            mysql_options(mysql, MYSQL_OPT_USE_REMOTE_CONNECTION, nullptr);
            mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "latin1");
            mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
            connected =
                mysql_real_connect(mysql, hostName.c_str(), userName.c_str(), password.c_str(), nullptr,
                                   static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10)), nullptr,
                                   CLIENT_FOUND_ROWS) != nullptr;
        }
        connection->server = std::move(remote);
        connection->keptIdle = true;
    }
    if (!connected) {
        unsigned int const code = mysql ? mysql_errno(mysql) : 0;
        tConnectError = mysql ? mysql_error(mysql) : "The database is not running.";
        orvik_log(0, "OrvikMySQLDS failed connecting to OrvikMySQL. errno=%d \"%s\"", static_cast<int>(code),
                  tConnectError.c_str());
        if (mysql) mysql_close(mysql);
        return nullptr;
    }
    connection->mysql = mysql;
    connection->proven = std::chrono::steady_clock::now();
    Connection* kept = connection.release();
    orvik_setDSConnection(token, kept);
    return kept;
}

// -3000 with the reason the connection failed as the result message.
int NoConnection(void* token) {
    SetMessage(token, tConnectError.empty() ? "No connection to the database." : tConnectError.c_str());
    return kErrDataSource;
}

// Makes the connection speak `charset` ("latin1" or "utf8mb4"); false with the engine's error.
bool Speak(Connection* connection, char const* charset) {
    if (connection->charset == charset) return true;
    if (mysql_set_character_set(connection->mysql, charset) != 0) return false;
    connection->charset = charset;
    return true;
}

ColumnText TextOfCollation(char const* collation) {
    if (!collation) return ColumnText::kNone;
    if (strncasecmp(collation, "utf8mb4", 7) == 0 || strncasecmp(collation, "utf16", 5) == 0 ||
        strncasecmp(collation, "utf32", 5) == 0)
        return ColumnText::kUnicode;
    if (strncasecmp(collation, "utf8", 4) == 0 || strncasecmp(collation, "ucs2", 4) == 0)
        return ColumnText::kUnicodeBMP;
    if (strncasecmp(collation, "latin1", 6) == 0) return ColumnText::kLatin1;
    if (strncasecmp(collation, "ascii", 5) == 0) return ColumnText::kASCII;
    if (strcasecmp(collation, "binary") == 0) return ColumnText::kNone;
    return ColumnText::kOther;
}

// Where a table's description is kept: the server, the login (which may see fewer columns), the
// database and the table.
std::string DescriptionKey(Connection const* connection, std::string const& database,
                           std::string const& table) {
    StatementServer const& server = connection->server;
    std::string key =
        server.embedded ? std::string("embedded") : server.host + ':' + std::to_string(server.port);
    for (std::string const* part : {&server.user, &database, &table}) {
        key += '\0';
        key += *part;
    }
    return key;
}

// The table's text columns as the engine describes them (over a utf8mb4 connection), asked afresh
// when `fresh`; null when it cannot (no such table yet), and then nothing is kept, so a table made
// later is seen.
TableText const* Describe(Connection* connection, std::string const& database, std::string const& table,
                          bool fresh) {
    std::string const key = DescriptionKey(connection, database, table);
    if (!fresh) {
        if (std::shared_ptr<TableText const> kept = Descriptions().Find(key)) {
            connection->described = std::move(kept);
            return connection->described.get();
        }
    }
    std::uint64_t const generation = Descriptions().Generation();
    SQLText sql(connection->mysql);
    sql << "SHOW FULL COLUMNS FROM ";
    sql.AppendName(table);
    sql << " FROM ";
    sql.AppendName(database);
    MYSQL_RES* stored = nullptr;
    if (!Run(connection->mysql, sql.sql, &stored, kComposed) || !stored) {
        Descriptions().Forget(key);
        return nullptr;
    }
    Result result = Hold(stored);
    auto text = std::make_shared<TableText>();
    bool anyText = false;
    bool anyWide = false;
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (mysql_num_fields(result.get()) < 3 || !row[0]) continue;
        ColumnText const kind = TextOfCollation(row[2]);
        anyText = anyText || kind != ColumnText::kNone;
        anyWide = anyWide || kind == ColumnText::kUnicode || kind == ColumnText::kUnicodeBMP;
        text->columns.emplace_back(row[0], kind);
    }
    text->bytesKept = anyText && !anyWide;
    Descriptions().Keep(key, generation, text);
    connection->described = std::move(text);
    return connection->described.get();
}

// The connection speaks the action's character set: utf8mb4 for a table that speaks UTF-8 (so the
// engine stores the text's own characters) and for SQL statements that name no table (the engine
// converts their text for the tables they touch), latin1 for every other action and for a table whose
// text columns all keep bytes as they are. Null, or the table's text columns when it speaks UTF-8.
TableText const* SpeakFor(void* token, Connection* connection, std::string const& database,
                          std::string const& table, bool statements, bool writes, bool* failed) {
    *failed = false;
    connection->described.reset();
    if ((table.empty() && !statements) || !ActionSpeaksUTF8(token)) {
        *failed = !Speak(connection, "latin1");
        return nullptr;
    }
    if (!Speak(connection, "utf8mb4")) {
        *failed = true;
        return nullptr;
    }
    if (table.empty()) return nullptr;
    TableText const* text = Describe(connection, database, table, writes);
    if (!text || !text->bytesKept) return text;
    *failed = !Speak(connection, "latin1");
    return nullptr;
}

bool Fits(std::string const& utf8, ColumnText kind) {
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto const c = static_cast<unsigned char>(utf8[i]);
        switch (kind) {
            case ColumnText::kUnicodeBMP:
                if (c >= 0xF0) return false;
                break;
            case ColumnText::kLatin1:
                // U+0000 to U+00FF: lead bytes C2 and C3 only.
                if (c >= 0xC4 || c == 0xC0 || c == 0xC1) return false;
                break;
            case ColumnText::kASCII:
                if (c >= 0x80) return false;
                break;
            default:
                return true;
        }
    }
    return true;
}

// -3000 when a value the action writes is text that its column's character set cannot hold: the
// engine would store "?" in its place.
int CheckColumns(void* token, TableText const* text, SQLAction const& action) {
    if (!text) return 0;
    for (SQLField const& field : ConsolidateInput(action)) {
        if (!field.hasValue) continue;
        icu::UnicodeString const name = icu::UnicodeString::fromUTF8(Latin1ToUTF8(field.name));
        for (auto const& [column, kind] : text->columns) {
            if (name.caseCompare(icu::UnicodeString::fromUTF8(column), U_FOLD_CASE_DEFAULT) != 0) continue;
            if (Fits(field.value, kind)) break;
            std::string const message = "The value of the field '" + Latin1ToUTF8(field.name) +
                                        "' cannot be held in the character set of its column.";
            orvik_log(1, "OrvikMySQLDS: %s", message.c_str());
            orvik_setResultMessage(token, message.c_str());
            return kErrDataSource;
        }
    }
    return 0;
}

// Adds the rows after the first `skip`, at most `max` of them (negative: all). Rows read as they
// come are all read, the ones not added too: the count of rows found is known at the last.
void ReturnRows(void* token, MYSQL_RES* result, long skip, long max, bool streamed = false) {
    unsigned int const columns = mysql_num_fields(result);
    std::vector<std::uint32_t> lengths(columns);
    ResultRowWriter rows(token);
    long returned = 0;
    long passed = 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        if (passed < skip) {
            ++passed;
            continue;
        }
        if (max >= 0 && returned >= max) {
            if (streamed) continue;
            break;
        }
        unsigned long const* sizes = mysql_fetch_lengths(result);
        for (unsigned int i = 0; i < columns; ++i) lengths[i] = static_cast<std::uint32_t>(sizes[i]);
        rows.Add(const_cast<char const**>(row), lengths.data(), static_cast<int>(columns));
        ++returned;
    }
}

// Runs a select whose first row is the action's answer: the new or changed record. A server's row is
// read as it comes; one that fails after the row came leaves none, and the result only the id of the
// record added (`added`), as a failure before it did.
void ReturnFirstRow(void* token, Connection* connection, std::string const& sql, std::string const& database,
                    std::string const& table, std::optional<int> added = std::nullopt) {
    LogQuery("OrvikMySQLDS made query: %s", sql);
    auto take = [&](MYSQL_RES* result, bool streamed) {
        addColumnInfo(token, result, connection->mysql, database.c_str(), table.c_str());
        ReturnRows(token, result, 0, 1, streamed);
        return !streamed || mysql_errno(connection->mysql) == 0;
    };
    bool took = false;
    RowReader const read = [&](MYSQL_RES* result) {
        took = true;
        return take(result, true);
    };
    MYSQL_RES* stored = nullptr;
    if (!Run(connection->mysql, sql, &stored, kComposed, std::string(), &read)) {
        if (took) {
            orvik_clearResult(token);
            if (added) orvik_setRowID(token, *added);
        }
        return;
    }
    if (stored) take(Hold(stored).get(), false);
}

// Whether the columns of all of the table, as a search found them, are the ones its description
// holds (or none is held); names are compared when both are UTF-8.
bool Described(Connection const* connection, MYSQL_RES* result) {
    TableText const* text = connection->described.get();
    if (!text) return true;
    unsigned const columns = mysql_num_fields(result);
    if (columns != text->columns.size()) return false;
    if (!SpeaksUTF8(connection->mysql)) return true;
    MYSQL_FIELD const* fields = mysql_fetch_fields(result);
    for (unsigned i = 0; i < columns; ++i)
        if (!fields[i].org_name || text->columns[i].first != fields[i].org_name) return false;
    return true;
}

int Search(void* token, Connection* connection, std::string const& database, std::string const& table,
           bool findAll) {
    int refused = 0;
    SQLAction const action = ReadAction(token, &refused);
    if (refused) return refused;
    SQLText sql(connection->mysql);
    int recordID = -1;
    orvik_getRowID(token, &recordID);
    bool const random = recordID == kRandomRecordID;
    sql << "SELECT ";
    if (!random && action.FindSearch("-distinct")) sql << "DISTINCT ";
    addReturnFields(action, sql);
    sql << " FROM ";
    sql.AppendTable(database, table);
    if (random)
        sql << " ORDER BY RAND() LIMIT 1";
    else
        addSearchCriteria(action, sql, kOpNone, findAll);
    LogQuery("OrvikMySQLDS made query: %s", sql.sql);
    bool took = false;
    auto take = [&](MYSQL_RES* result, bool streamed) {
        took = streamed;
        if (action.returns.empty() && !Described(connection, result))
            Descriptions().Forget(DescriptionKey(connection, database, table));
        addColumnInfo(token, result, connection->mysql, database.c_str(), table.c_str());
        if (random)
            ReturnRows(token, result, 0, 1, streamed);
        else if (action.FindSearch("-uselimit"))
            ReturnRows(token, result, 0, -1, streamed);
        else
            ReturnRows(token, result, action.skip > 0 ? action.skip : 0, action.max < 0 ? -1 : action.max,
                       streamed);
        // Rows as they come end at an error from the server (the statement stopped, the connection lost).
        if (streamed && mysql_errno(connection->mysql) != 0) return false;
        orvik_setNumRowsFound(token, static_cast<int>(mysql_num_rows(result)));
        return true;
    };
    RowReader const read = [&](MYSQL_RES* result) { return take(result, true); };
    MYSQL_RES* stored = nullptr;
    if (Run(connection->mysql, sql.sql, &stored, kComposed, std::string(), &read)) {
        if (stored) take(Hold(stored).get(), false);
    } else if (took) {
        // A search that fails leaves no rows, also when some came before the failure.
        orvik_clearResult(token);
    }
    return ReportErrors(token, connection->mysql);
}

int Add(void* token, Connection* connection, std::string const& database, std::string const& table,
        TableText const* text) {
    int refused = 0;
    SQLAction const action = ReadAction(token, &refused);
    if (refused) return refused;
    if (int const refused = CheckColumns(token, text, action)) return refused;
    SQLText sql(connection->mysql);
    sql << "INSERT INTO ";
    sql.AppendTable(database, table);
    addInsertCriteria(action, sql);
    LogQuery("OrvikMySQLDS made query: %s", sql.sql);
    connection->leftState = true;  // its insert id
    if (Run(connection->mysql, sql.sql, nullptr, kComposed) && mysql_affected_rows(connection->mysql) >= 1 &&
        mysql_affected_rows(connection->mysql) != static_cast<my_ulonglong>(-1)) {
        int const added = static_cast<int>(mysql_insert_id(connection->mysql));
        orvik_setRowID(token, added);
        if (action.max > 0 && action.hasKey && !action.key.name.empty()) {
            SQLText select(connection->mysql);
            select << "SELECT ";
            addReturnFields(action, select);
            select << " FROM ";
            select.AppendTable(database, table);
            select << " WHERE ";
            select.AppendName(action.key.name);
            select << " = LAST_INSERT_ID()";
            ReturnFirstRow(token, connection, select.sql, database, table, added);
        }
    }
    return ReportErrors(token, connection->mysql);
}

int Update(void* token, Connection* connection, std::string const& database, std::string const& table,
           TableText const* text) {
    int refused = 0;
    SQLAction const action = ReadAction(token, &refused);
    if (refused) return refused;
    if (int const refused = CheckColumns(token, text, action)) return refused;
    SQLText key(connection->mysql);
    if (!addPrimaryKeySearch(action, key)) return kErrUpdate;
    SQLText sql(connection->mysql);
    sql << "UPDATE ";
    sql.AppendTable(database, table);
    addUpdateCriteria(action, sql);
    sql << key.sql;
    LogQuery("OrvikMySQLDS made query: %s", sql.sql);
    if (Run(connection->mysql, sql.sql, nullptr, kComposed) && action.max > 0) {
        SQLText select(connection->mysql);
        select << "SELECT ";
        addReturnFields(action, select);
        select << " FROM ";
        select.AppendTable(database, table);
        select << key.sql;
        ReturnFirstRow(token, connection, select.sql, database, table);
    }
    return ReportErrors(token, connection->mysql);
}

int Delete(void* token, Connection* connection, std::string const& database, std::string const& table) {
    int refused = 0;
    SQLAction const action = ReadAction(token, &refused);
    if (refused) return refused;
    SQLText sql(connection->mysql);
    sql << "DELETE FROM ";
    sql.AppendTable(database, table);
    if (!addPrimaryKeySearch(action, sql)) return kErrDelete;
    LogQuery("OrvikMySQLDS made query: %s", sql.sql);
    if (Run(connection->mysql, sql.sql, nullptr, kComposed) && mysql_affected_rows(connection->mysql) == 0)
        return kErrDelete;
    return ReportErrors(token, connection->mysql);
}

int Show(void* token, Connection* connection, std::string const& database, std::string const& table) {
    if (table.empty()) return 0;
    SQLText sql(connection->mysql);
    sql << "SELECT * FROM ";
    sql.AppendTable(database, table);
    sql << " LIMIT 0";
    MYSQL_RES* stored = nullptr;
    if (Run(connection->mysql, sql.sql, &stored, kComposed) && stored) {
        Result result = Hold(stored);
        addColumnInfo(token, result.get(), connection->mysql, database.c_str(), table.c_str());
    }
    return ReportErrors(token, connection->mysql);
}

std::vector<std::string> const& Databases(Connection* connection) {
    if (connection->databasesKnown) return connection->databases;
    MYSQL_RES* stored = nullptr;
    if (Run(connection->mysql, "SHOW DATABASES", &stored) && stored) {
        Result result = Hold(stored);
        while (MYSQL_ROW row = mysql_fetch_row(result.get()))
            if (row[0]) connection->databases.emplace_back(row[0]);
        connection->databasesKnown = true;
    }
    return connection->databases;
}

// Over utf8mb4, a statement whose text holds characters beyond ISO-8859-1 runs with strict value
// checks, so that text a column's character set cannot hold fails it (the engine's "Incorrect string
// value") instead of being stored as "?"; `rules` is then the prefix that says so, on top of the
// connection's own rules. Other statements run as they always have. False with the engine's error.
bool StrictRules(Connection* connection, std::string const& statement, std::string* rules) {
    rules->clear();
    if (!SpeaksUTF8(connection->mysql) || Fits(statement, ColumnText::kLatin1)) return true;
    MYSQL_RES* stored = nullptr;
    if (!Query(connection->mysql, "SELECT @@SESSION.sql_mode", &stored) || !stored) return false;
    Result result = Hold(stored);
    MYSQL_ROW row = mysql_fetch_row(result.get());
    std::string mode = row && row[0] ? row[0] : "";
    if (mode.find("STRICT_ALL_TABLES") != std::string::npos) return true;
    mode += mode.empty() ? "STRICT_ALL_TABLES" : ",STRICT_ALL_TABLES";
    SQLText sql(connection->mysql);
    sql << "SET STATEMENT sql_mode='";
    sql.AppendEscaped(mode.data(), mode.size());
    sql << "' FOR ";
    *rules = std::move(sql.sql);
    return true;
}

int SQL(void* token, Connection* connection, std::string const& database, orvik_value_t const* param) {
    if (!param || !param->data) return 0;
    std::string const text(param->data, param->dataSize);
    LogQuery("OrvikMySQLDS: executing user query: %s", text);
    // The statements may change any table, and the connection's character set: the next action sets
    // its own. They may leave anything on the connection.
    struct Ended {
        ~Ended() { Descriptions().TextRan(); }
    } const ended;
    connection->charset.clear();
    connection->leftState = true;
    if (!UseDatabase(connection->mysql, database)) return ReportErrors(token, connection->mysql);

    int const length = static_cast<int>(text.size());
    if (!IsAdministrator(token)) {
        // Every statement is judged before the first one runs.
        std::vector<std::string> const& databases = Databases(connection);
        int start = -1;
        int end = -1;
        while (orvik_sqlFindStat(text.data(), &start, &end, length) == 1) {
            if (SQLStatementAllowed(text.data() + start, static_cast<std::size_t>(end - start), database,
                                    databases))
                continue;
            SetMessage(token, kOwnDatabaseOnly);
            return kErrNoPermission;
        }
    }

    // The last statement's rows are the action's: a server's are read as they come (all of them, for
    // the count found), and a statement that fails after rows came leaves none.
    bool took = false;
    auto take = [&](MYSQL_RES* result, bool streamed) {
        orvik_setRowID(token, static_cast<int>(mysql_insert_id(connection->mysql)));
        addColumnInfo(token, result, connection->mysql, "", "");
        int skip = 0;
        int max = -1;
        orvik_getSkipRows(token, &skip);
        orvik_getMaxRows(token, &max);
        ReturnRows(token, result, skip > 0 ? skip : 0, max < 0 ? -1 : max, streamed);
        if (streamed && mysql_errno(connection->mysql) != 0) return false;
        orvik_setNumRowsFound(token, static_cast<int>(mysql_num_rows(result)));
        return true;
    };
    RowReader const read = [&](MYSQL_RES* result) {
        took = true;
        return take(result, true);
    };
    Result last = Hold(nullptr);
    int start = -1;
    int end = -1;
    bool more = orvik_sqlFindStat(text.data(), &start, &end, length) == 1;
    while (more) {
        last.reset();
        MYSQL_RES* stored = nullptr;
        std::string const statement =
            text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        // The next statement is found now: the last one's rows are read as they come.
        more = orvik_sqlFindStat(text.data(), &start, &end, length) == 1;
        bool const final = !more;
        std::string rules;
        if (!StrictRules(connection, statement, &rules) ||
            !Run(connection->mysql, statement, &stored, false, rules, final ? &read : nullptr)) {
            if (took) orvik_clearResult(token);
            return ReportErrors(token, connection->mysql);
        }
        last.reset(stored);
    }
    if (last)
        take(last.get(), false);
    else if (!took)
        orvik_setRowID(token, static_cast<int>(mysql_insert_id(connection->mysql)));
    return ReportErrors(token, connection->mysql);
}

// Databases the list never shows: the internal one (given first, to administrators), every site's
// own (given as "site") and the engine's own.
bool Hidden(std::string const& name) {
    for (char const* own : {kInternalDatabase, "information_schema", "performance_schema", "mysql", "sys"})
        if (Same(name, own)) return true;
    return strncasecmp(name.c_str(), kSitePrefix, sizeof kSitePrefix - 1) == 0;
}

int DatabaseNames(void* token) {
    orvik_addDataSourceResult(token, kSiteDatabase);
    // Without a request (the count of a host) nobody is asking who could not see it.
    if (!HasRequest(token) || IsAdministrator(token)) orvik_addDataSourceResult(token, kInternalDatabase);
    Connection* connection = Connect(token, false);
    if (!connection) return 0;
    ActionConnection const acting(connection);
    if (!Speak(connection, "latin1")) return ReportErrors(token, connection->mysql);
    MYSQL_RES* stored = nullptr;
    if (Run(connection->mysql, "show databases", &stored) && stored) {
        Result result = Hold(stored);
        while (MYSQL_ROW row = mysql_fetch_row(result.get()))
            if (row[0] && !Hidden(row[0])) orvik_addDataSourceResult(token, row[0]);
    }
    return ReportErrors(token, connection->mysql);
}

int TableNames(void* token, Connection* connection, orvik_value_t const* param) {
    if (!param || !param->data) return 0;
    std::string const database = ResolveName(token, std::string(param->data, param->dataSize));
    if (!UseDatabase(connection->mysql, database)) return ReportErrors(token, connection->mysql);
    MYSQL_RES* stored = nullptr;
    if (Run(connection->mysql, "SHOW TABLES", &stored) && stored) {
        Result result = Hold(stored);
        while (MYSQL_ROW row = mysql_fetch_row(result.get()))
            if (row[0]) orvik_addDataSourceResult(token, row[0]);
    }
    return ReportErrors(token, connection->mysql);
}

int Close(void* token) {
    std::unique_ptr<Connection> connection(KeptConnection(token));
    if (!connection) return 0;
    orvik_setDSConnection(token, nullptr);
    // Once the engine has stopped, an embedded connection has nothing left to wait for.
    bool const keep = connection->keptIdle && connection->mysql &&
                      (!connection->server.embedded || EmbeddedDatabase::IsRunning());
    if (keep) Idle().GiveBack(std::move(connection));
    return 0;
}

unsigned ValueType(MYSQL_FIELD const& field) {
    switch (field.type) {
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            return kTypeDecimal;
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
            return kTypeInteger;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_YEAR:
            return kTypeDate;
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
            return (field.flags & BINARY_FLAG) ? kTypeBlob : kTypeText;
        default:
            return kTypeText;
    }
}

// UTF-8 text in ISO-8859-1; a character beyond it becomes "?", as a latin1 connection gives it.
std::string UTF8ToLatin1(char const* utf8) {
    icu::UnicodeString const text = icu::UnicodeString::fromUTF8(utf8);
    std::string out;
    for (int32_t i = 0; i < text.length();) {
        UChar32 const c = text.char32At(i);
        i += U16_LENGTH(c);
        out += c <= 0xFF ? static_cast<char>(c) : '?';
    }
    return out;
}

// The values of "enum('a','b')" or "set(...)": quoted texts separated by commas, a doubled quote
// standing for one.
std::vector<std::string> ParseValueList(std::string const& type) {
    std::vector<std::string> values;
    std::size_t i = 0;
    if (strncasecmp(type.c_str(), "enum(", 5) == 0)
        i = 5;
    else if (strncasecmp(type.c_str(), "set(", 4) == 0)
        i = 4;
    else
        return values;
    while (i < type.size() && type[i] == '\'') {
        std::string value;
        ++i;
        while (i < type.size()) {
            if (type[i] == '\'' && i + 1 < type.size() && type[i + 1] == '\'') {
                value += '\'';
                i += 2;
            } else if (type[i] == '\'') {
                ++i;
                break;
            } else {
                value += type[i++];
            }
        }
        values.push_back(std::move(value));
        if (i < type.size() && type[i] == ',') ++i;
    }
    return values;
}

// new[] copies of the values, in a new[] array, for the caller to free.
void HandOverValues(std::vector<std::string> const& parsed, char*** values, int* count) {
    *values = nullptr;
    *count = 0;
    if (parsed.empty()) return;
    *values = new char*[parsed.size()];
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        (*values)[i] = new char[parsed[i].size() + 1];
        std::memcpy((*values)[i], parsed[i].c_str(), parsed[i].size() + 1);
    }
    *count = static_cast<int>(parsed.size());
}

}  // namespace

st_mysql* doConnect(void* token) {
    Connection* connection = Connect(token, true);
    return connection ? connection->mysql : nullptr;
}

void grabValueList(st_mysql* mysql, char const* column, char const* database, char const* table,
                   char*** values, int* count) {
    *values = nullptr;
    *count = 0;
    SQLText sql(mysql);
    sql << "SHOW COLUMNS FROM ";
    sql.AppendName(table);
    sql << " FROM ";
    sql.AppendName(database);
    sql << " LIKE '";
    // The column's own name, not a pattern: "%" and "_" match only themselves.
    std::string pattern;
    for (char const* c = column; *c; ++c) {
        if (*c == '%' || *c == '_' || *c == '\\') pattern += '\\';
        pattern += *c;
    }
    sql.AppendEscaped(pattern.data(), pattern.size());
    sql << "'";
    MYSQL_RES* stored = nullptr;
    if (!Run(mysql, sql.sql, &stored, kComposed) || !stored) return;
    Result result = Hold(stored);
    MYSQL_ROW row = mysql_fetch_row(result.get());
    if (!row || mysql_num_fields(result.get()) < 2 || !row[1]) return;
    HandOverValues(ParseValueList(row[1]), values, count);
}

void addColumnInfo(void* token, st_mysql_res* result, st_mysql* mysql, char const* database,
                   char const* table) {
    unsigned int const columns = mysql_num_fields(result);
    MYSQL_FIELD const* fields = mysql_fetch_fields(result);
    bool const named = database && *database && table && *table;
    bool const utf8 = SpeaksUTF8(mysql);
    // The types of every enumeration and set column, asked in one statement: name and type.
    std::vector<std::pair<std::string, std::string>> listed;
    if (named) {
        SQLText sql(mysql);
        bool any = false;
        for (unsigned int i = 0; i < columns; ++i) {
            MYSQL_FIELD const& field = fields[i];
            if (!field.name || !*field.name || !(field.flags & (ENUM_FLAG | SET_FLAG))) continue;
            if (!any) {
                sql << "SHOW COLUMNS FROM ";
                sql.AppendName(table);
                sql << " FROM ";
                sql.AppendName(database);
                sql << " WHERE Field IN (";
            } else {
                sql << ",";
            }
            any = true;
            sql << "'";
            sql.AppendEscaped(field.name, std::strlen(field.name));
            sql << "'";
        }
        sql << ")";
        MYSQL_RES* stored = nullptr;
        if (any && Run(mysql, sql.sql, &stored, kComposed) && stored) {
            Result types = Hold(stored);
            if (mysql_num_fields(types.get()) >= 2)
                while (MYSQL_ROW row = mysql_fetch_row(types.get()))
                    if (row[0] && row[1]) listed.emplace_back(row[0], row[1]);
        }
    }
    for (unsigned int i = 0; i < columns; ++i) {
        MYSQL_FIELD const& field = fields[i];
        unsigned const type = ValueType(field);
        int const nulls = (field.flags & NOT_NULL_FLAG) ? 0 : 1;
        char const* name = field.name ? field.name : "";
        // Column names go on in ISO-8859-1, the character set of field names.
        std::string const given = utf8 ? UTF8ToLatin1(name) : std::string(name);
        if (named && *name && (field.flags & (ENUM_FLAG | SET_FLAG))) {
            char** values = nullptr;
            int count = 0;
            auto const found = std::find_if(listed.begin(), listed.end(),
                                            [&](auto const& entry) { return entry.first == name; });
            // A name the server spells otherwise than the result (another case) is asked alone.
            if (found != listed.end())
                HandOverValues(ParseValueList(found->second), &values, &count);
            else
                grabValueList(mysql, name, database, table, &values, &count);
            orvik_addColumnInfo2(token, given.c_str(), nulls, type, kProtectionNone,
                                 const_cast<char const**>(values), count);
            for (int v = 0; v < count; ++v) delete[] values[v];
            delete[] values;
            continue;
        }
        orvik_addColumnInfo(token, given.c_str(), nulls, type, kProtectionNone);
    }
}

int orvikmysqlds_func(void* token, datasource_action_t action, orvik_value_t const* param) {
    switch (action) {
        case kDSActionInit:
        case kDSActionEnd:
            return 0;
        case kDSActionExists: {
            std::string const name = param ? Text(*param, true) : std::string();
            return Same(name, kSiteDatabase) ? 0 : kErrNoRecords;
        }
        case kDSActionDatabaseNames:
            return DatabaseNames(token);
        case kDSActionCloseConnection:
            return Close(token);
        case kDSActionTableNames:
        case kDSActionSearch:
        case kDSActionFindAll:
        case kDSActionAdd:
        case kDSActionUpdate:
        case kDSActionDelete:
        case kDSActionShow:
        case kDSActionSQL:
        case kDSActionNothing:
            break;
        default:
            return 0;
    }

    std::string const database = DatabaseName(token);
    bool const listing = action == kDSActionTableNames;
    // The internal database is the administrators' alone, whatever the rows of a group say.
    if (!listing && Same(database, kInternalDatabase) && !IsAdministrator(token)) return kErrNoPermission;
    Connection* connection = Connect(token, action == kDSActionSQL);
    if (!connection) return NoConnection(token);
    ActionConnection const acting(connection);
    // A connection the request already ran statements on (an enclosing action's) keeps what they left
    // for the text, as it always has; the count of rows an earlier request found there is not left.
    if (action == kDSActionSQL &&
        ((!connection->ranHere && !Renew(connection)) || !ForgetOthersFoundRows(connection)))
        return ReportErrors(token, connection->mysql);
    std::string const table = listing ? std::string() : TableName(token);
    bool failed = false;
    bool const writes = action == kDSActionAdd || action == kDSActionUpdate;
    TableText const* text =
        SpeakFor(token, connection, database, table, action == kDSActionSQL, writes, &failed);
    if (failed) return ReportErrors(token, connection->mysql);
    int const rc = [&] {
        switch (action) {
            case kDSActionTableNames:
                return TableNames(token, connection, param);
            case kDSActionSearch:
                return Search(token, connection, database, table, false);
            case kDSActionFindAll:
                return Search(token, connection, database, table, true);
            case kDSActionAdd:
                return Add(token, connection, database, table, text);
            case kDSActionUpdate:
                return Update(token, connection, database, table, text);
            case kDSActionDelete:
                return Delete(token, connection, database, table);
            case kDSActionShow:
                return Show(token, connection, database, table);
            case kDSActionSQL:
                return SQL(token, connection, database, param);
            case kDSActionNothing:
                UseDatabase(connection->mysql, database);
                return 0;
            default:
                return 0;
        }
    }();
    // The table may not be what was described any more.
    if (rc != 0 && connection->described) Descriptions().Forget(DescriptionKey(connection, database, table));
    connection->described.reset();
    return rc;
}

int registerInternalMySQLDS() {
    EmbeddedDatabase::SetStopHook(&CloseIdleConnections);
    return orvik_registerDSModule(kInternalMySQLDSName, &orvikmysqlds_func);
}

void SetMySQLDSStatementHook(MySQLDSStatementHook hook) {
    gStatementHook.store(hook, std::memory_order_release);
}

void InstallDataSourceInterface() {
    SetModuleProxyQuery(&QueryModuleProxy);
    DataSourceRegistry::SetBuiltInRegistrar([](DataSourceRegistry*, unsigned) { registerInternalMySQLDS(); });
}

}  // namespace orvik
