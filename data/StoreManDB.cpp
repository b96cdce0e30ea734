// The database store: the storage manager's connections, and preference rows.
#include <errmsg.h>
#include <mysql.h>
#include <strings.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/DiskSpace.h"
#include "data/EmbeddedDatabase.h"
#include "data/StorageManImp.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"

namespace orvik {

namespace {

// Runs SQL for the storage manager over a pool of MySQL connections, to the embedded engine or to
// a server, and keeps preference values in two tables on top of it. A statement leases a
// connection: Acquire takes an idle one or connects through Reach, and Release keeps or closes it
// afterwards. Plain statements go through Statement, prepared ones through RunPrepared, which
// caches statements and their buffers with the connection. The login and the idle list share the
// pool lock, and a login number marks connections made before a logout. Slow work such as
// connecting runs outside that lock.
constexpr std::size_t kMaxKeyLength = 255;       // the width of store_key
constexpr unsigned int kMaxValueLength = 65535;  // the width of the BLOB column data
// Goes into the site_id of each site_prefs statement below; global_prefs is addressed by the key
// alone.
constexpr int kSiteID = 1;

constexpr char kGlobalPrefix[] = "global^";

// Errors after which a connection to a server is of no more use.
bool LostServer(unsigned error) {
    return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST;
}

// Prepared statements kept per connection; a connection that would keep more lets all go first.
constexpr std::size_t kMaxPreparedStatements = 16;
// The first room for a column of a prepared statement's row; a longer value is fetched again whole.
constexpr unsigned long kColumnRoom = 256;

// Idle connections kept for the next statements: about as many as run at once on a busy server.
// More than that are closed when given back.
constexpr std::size_t kMaxIdleConnections = 32;

// While the login's server cannot be reached, one connection is tried this often.
constexpr auto kOutageRetry = std::chrono::milliseconds(500);

// Chooses the table for a key. The comparison covers the 7 characters of the prefix without its
// terminator and ignores case, so "Global^x" is global while "global" without the caret is not.
bool IsGlobalKey(char const* key) {
    return strncasecmp(key, kGlobalPrefix, sizeof kGlobalPrefix - 1) == 0;
}

// A key of 255 bytes passes and one of 256 is refused, before any SQL is built from it. An empty
// key passes.
bool ValidKey(char const* key) {
    return key && std::strlen(key) <= kMaxKeyLength;
}

// Appends to rows without clearing them. Lengths come from the library because a value may hold
// zero bytes, and they apply only to the row fetched last, so they are asked for again in each
// round. An SQL NULL becomes a default CharBuffer.
void CopyRows(MYSQL_RES* result, StorageRows& rows) {
    unsigned int const columns = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        StorageRow copy;
        copy.reserve(columns);
        for (unsigned int i = 0; i < columns; ++i)
            copy.push_back(row[i] ? new CharBuffer(row[i], static_cast<int>(lengths[i])) : new CharBuffer());
        rows.push_back(std::move(copy));
    }
}

}  // namespace

// Formats in two passes: the first only measures, the second writes into a string of that size.
// Nothing is escaped here, so text that goes between quotes in SQL must have been through Escape.
// An empty result or a formatting error gives an empty string.
std::string StorageFormat(char const* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs a copy taken before it.
    va_copy(again, args);
    int const n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

// Parameter buffers of one connection, reused from statement to statement. The entries of `in`
// point into the two other vectors, so those must not be resized between binding and executing.
struct StoreManDB::Pooled::Binds {
    std::vector<MYSQL_BIND> in;
    std::vector<unsigned long> inLengths;
    std::vector<long long> inNumbers;
};

// Defined here because Binds is a complete type only in this file; deleting it through an
// incomplete type would not run its destructor.
void StoreManDB::Pooled::BindsFree::operator()(Binds* binds) const {
    delete binds;
}

// The columns of a statement's row as bound: whole numbers into `numbers`, the rest into `room`.
struct StoreManDB::Pooled::RowRoom {
    std::vector<MYSQL_BIND> out;
    std::vector<enum_field_types> types;  // the columns' types when bound
    // The library writes the full length of each value here, even when the value did not fit its
    // room. That is how RunPrepared finds values it must fetch again.
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;
    std::vector<long long> numbers;
    // One block shared by the text columns: column c starts at c * kColumnRoom, so column 2 starts
    // at byte 512. The binds hold addresses inside it, so it must keep its size once bound.
    std::string room;
};

void StoreManDB::Pooled::RowRoomFree::operator()(RowRoom* room) const {
    delete room;
}

StoreManDB::StoreManDB() = default;

// Blocks handed out by GetDataPtr and not yet released are freed here, so callers must not use
// them after the store is gone.
StoreManDB::~StoreManDB() {
    Logout();
    osCriticalSectionGuard guard(fHandOutLock);
    for (auto& entry : fHandOut) delete[] entry.second;
    fHandOut.clear();
}

// Idle connections are closed at once. Those in use are left to finish: Release sees that their
// login number is no longer the current one and closes them. The pool lock is let go before
// CloseIdle, which takes it itself.
void StoreManDB::Logout() {
    osCriticalSectionGuard login(fLoginLock);
    {
        osCriticalSectionGuard pool(fPoolLock);
        fLoggedIn = false;
        ++fLoginNumber;  // connections in use are closed when given back
    }
    CloseIdle();
}

// Takes ownership: the connection must already be out of the idle list and must not be used
// afterwards. Statements are closed first, while the connection they belong to is still open.
void StoreManDB::Close(Pooled* connection) {
    for (auto& entry : connection->prepared) mysql_stmt_close(entry.second.statement);
    if (connection->mysql) mysql_close(connection->mysql);
    delete connection;
}

void StoreManDB::CloseIdle() {
    std::vector<Pooled*> idle;
    {
        osCriticalSectionGuard pool(fPoolLock);
        // Taking the whole list in one swap keeps the lock short; the closing, which may talk to a
        // server, then holds up no other thread.
        idle.swap(fIdle);
    }
    for (Pooled* connection : idle) Close(connection);
}

// Returns an open connection that the caller must close, or null. With `failure` given, the reason
// goes there and the caller does the logging; without it, a refused connect is logged here.
MYSQL* StoreManDB::Connect(Login const& login, std::string* failure) {
    MYSQL* conn = nullptr;
    // Stands for the case where mysql_init yields no handle and there is no error to read; later
    // failures overwrite it.
    if (failure) *failure = "errno=0 \"no connection could be made\"";
    if (login.server) {
        conn = mysql_init(nullptr);
        if (!conn) return nullptr;
        // A client library that contains the embedded engine could otherwise open the connection
        // inside this process.
        mysql_options(conn, MYSQL_OPT_USE_REMOTE_CONNECTION, nullptr);
        mysql_options(conn, MYSQL_SET_CHARSET_NAME, "latin1");
        mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &kStorageServerConnectSeconds);
        // The statements are written for the rules the engine in this process runs under.
        mysql_options(conn, MYSQL_INIT_COMMAND, kStorageServerSessionRules);
    } else {
        conn = EmbeddedDatabase::NewConnection();
        if (!conn) {
            if (failure) *failure = "errno=0 \"the embedded database is not running\"";
            return nullptr;
        }
    }
    // Empty host and socket are passed as null so that the library uses its defaults.
    // CLIENT_FOUND_ROWS makes an UPDATE count matched rows instead of changed ones; StoreData
    // relies on it, as it takes a count of 0 for a failure.
    if (!mysql_real_connect(conn, login.host.empty() ? nullptr : login.host.c_str(), login.user.c_str(),
                            login.password.c_str(), nullptr, login.port,
                            login.socket.empty() ? nullptr : login.socket.c_str(), CLIENT_FOUND_ROWS)) {
        if (failure)
            *failure = StorageFormat("errno=%d \"%s\"", mysql_errno(conn), mysql_error(conn));
        else
            osLogMessage(1, "StorageManager could not open another connection. errno=%d \"%s\"\n",
                         mysql_errno(conn), mysql_error(conn));
        // Closed only after the error number and text were read, since both belong to the handle.
        mysql_close(conn);
        return nullptr;
    }
    // The internal tables have no stored statistics: without this, every statement would look for
    // them in the engine's statistics tables. A server that does not know the setting runs without.
    mysql_query(conn, "SET SESSION use_stat_tables=NEVER");
    return conn;
}

// Gives a connection to one user at a time, who returns it through Release. The answer is null
// when nobody is logged in or no connection can be made.
StoreManDB::Pooled* StoreManDB::Acquire() {
    Login login;
    unsigned number = 0;
    {
        osCriticalSectionGuard pool(fPoolLock);
        if (!fLoggedIn) return nullptr;
        if (!fIdle.empty()) {
            // Taken from the back, where Release puts them, so the connection used last is used
            // again first, with its prepared statements.
            Pooled* connection = fIdle.back();
            fIdle.pop_back();
            return connection;
        }
        // Login and number are copied under the same lock. If a logout happens while the
        // connection is being made, the number no longer matches and Release closes it instead of
        // pooling it.
        login = fLogin;
        number = fLoginNumber;
    }
    // Connecting can take a while (a server over the network): without the pool's lock.
    MYSQL* mysql = Reach(login, nullptr);
    if (!mysql) return nullptr;
    return new Pooled(mysql, number);
}

// Puts an outage check in front of Connect for server logins; the embedded engine is reached
// directly. During an outage most callers get the stored reason at once instead of each waiting
// for a connect timeout.
MYSQL* StoreManDB::Reach(Login const& login, std::string* failure) {
    if (!login.server) return Connect(login, failure);
    std::string const where = StorageFormat("%s:%u", login.host.c_str(), login.port);
    {
        osCriticalSectionGuard outage(fOutageLock);
        auto const now = std::chrono::steady_clock::now();
        // With a failed try begun at 0 ms, a call at 300 ms is refused at once, and a call at 500
        // ms tries again. Outside an outage this never refuses, so several threads may connect
        // side by side.
        if (fOutage && now - fLastTry < kOutageRetry) {
            if (failure) *failure = fOutageReason;
            return nullptr;
        }
        // Set before connecting, so that other callers are already held back while this try is
        // under way.
        fLastTry = now;
    }
    std::string why;
    MYSQL* connection = Connect(login, &why);
    // Logged after the outage is marked and outside its lock: the log may write into a table of this
    // very server, which then fails at once instead of logging the outage again.
    bool began = false;
    bool ended = false;
    {
        osCriticalSectionGuard outage(fOutageLock);
        if (!connection) {
            // Only the thread that turns the flag on logs the outage, however many fail together;
            // the end of it is logged once in the same way.
            began = !fOutage;
            fOutage = true;
            fOutageReason = "The database server " + where + " cannot be reached: " + why;
            if (failure) *failure = fOutageReason;
        } else {
            ended = fOutage;
            fOutage = false;
        }
    }
    if (began)
        osLogMessage(0,
                     "StorageManager cannot reach its database server %s: %s. Its statements fail until it "
                     "answers again.\n",
                     where.c_str(), why.c_str());
    if (ended) osLogMessage(0, "StorageManager reached its database server %s again.\n", where.c_str());
    return connection;
}

// Tells whether statements go to a database server and, if asked, copies its login out. On false,
// `server` is left untouched.
bool StoreManDB::ServerLogin(StatementServer* server) {
    osCriticalSectionGuard pool(fPoolLock);
    if (!fLoggedIn || !fLogin.server) return false;
    if (server) {
        server->embedded = false;
        server->host = fLogin.host;
        server->port = fLogin.port;
        server->user = fLogin.user;
        server->password = fLogin.password;
    }
    return true;
}

// Makes a connection outside the pool: it is not passed to Release, and the caller must close it.
// It still goes through Reach, so it takes part in the same outage handling.
MYSQL* StoreManDB::OpenServerConnection(std::string* failure) {
    Login login;
    {
        osCriticalSectionGuard pool(fPoolLock);
        if (!fLoggedIn || !fLogin.server) {
            if (failure) *failure = "The storage has no database server of its own.";
            return nullptr;
        }
        login = fLogin;
    }
    return Reach(login, failure);
}

// Ends a lease. A connection is pooled only if it is not lost, someone is logged in, it was made
// under the current login and fewer than 32 are idle; otherwise it is closed. Errors of prepared
// statements sit on the statement's own handle, which is why Prepared and Failed note a loss in
// `lost` for this test.
void StoreManDB::Release(Pooled* connection) {
    // A connection whose server went away stays broken, as do the idle ones made before: the next
    // uses make new ones.
    bool const lost = connection->lost || LostServer(mysql_errno(connection->mysql));
    {
        osCriticalSectionGuard pool(fPoolLock);
        if (!lost && fLoggedIn && connection->login == fLoginNumber && fIdle.size() < kMaxIdleConnections) {
            fIdle.push_back(connection);
            return;
        }
    }
    Close(connection);
    if (lost) CloseIdle();
}

// Returns the bytes ready to stand between quotes in a statement. Zero bytes are escaped too, so
// the result can be passed on as a C string without being cut short.
std::string StoreManDB::Escape(MYSQL* connection, char const* bytes, unsigned long length) {
    // At worst each byte becomes two, plus a terminator: the 3 bytes a'b get 7 bytes of room, use
    // 4, and the string is then cut to 4.
    std::string out(2 * length + 1, '\0');
    unsigned long n = connection ? mysql_real_escape_string(connection, out.data(), bytes, length)
                                 : mysql_escape_string(out.data(), bytes, length);
    out.resize(n);
    return out;
}

// Escapes into the caller's buffer, which must have room for 2 * *length + 1 bytes. On return
// *length holds the escaped length; a negative length counts as 0. Without a connection the
// escaping that knows no character set is used.
int StoreManDB::EncodeData(char const* source, char* target, int* length) {
    Lease lease(*this);
    unsigned long const n = static_cast<unsigned long>(*length > 0 ? *length : 0);
    unsigned long const out = lease.Get() ? mysql_real_escape_string(lease.Get(), target, source, n)
                                          : mysql_escape_string(target, source, n);
    *length = static_cast<int>(out);
    return 0;
}

// The format must take the error number as %d and then the text as %s. Call it before anything
// else runs on the connection, since the next call may replace the error.
void StoreManDB::LogError(MYSQL* connection, int level, char const* format) {
    osLogMessage(level, format, mysql_errno(connection), mysql_error(connection));
}

bool StoreManDB::Run(MYSQL* connection, std::string const& sql) {
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) return false;
    // A statement that answers rows must have them fetched before the next one may run.
    if (mysql_field_count(connection) > 0)
        if (MYSQL_RES* result = mysql_store_result(connection)) mysql_free_result(result);
    return true;
}

int StoreManDB::Execute(char const* sql, StorageRows* rows, int* insertId) {
    return Statement(sql, rows, insertId, nullptr);
}

// A non-null errorNumber is what keeps Statement from logging. It is 0 at first and stays 0 when
// the statement is refused or no connection is available, so the return code must be checked too.
int StoreManDB::ExecuteUnlogged(char const* sql, StorageRows* rows, unsigned* errorNumber) {
    if (errorNumber) *errorNumber = 0;
    return Statement(sql, rows, nullptr, errorNumber);
}

// A null sql stands for a write, which is how StoreData and RemoveData ask. The disk is looked at
// last, and only for writes that do not go to a server; reads still run on a full disk.
bool StoreManDB::NoRoomFor(char const* sql) const {
    return !fOnServer.load(std::memory_order_relaxed) && (!sql || StatementWrites(sql, std::strlen(sql))) &&
           !DatabaseDiskHasRoom();
}

// Runs before a connection is leased. The null test must come first, because NoRoomFor would take
// null for a write.
int StoreManDB::Refusal(char const* sql) const {
    if (!sql) return kErrInvalidParam;
    if (NoRoomFor(sql)) return kErrDiskFull;
    return 0;
}

// Runs one text statement and appends its rows, if wanted. The text is sent up to its first zero
// byte, so binary values must be escaped.
int StoreManDB::Statement(char const* sql, StorageRows* rows, int* insertId, unsigned* errorNumber) {
    if (int const refused = Refusal(sql)) return refused;
    Lease lease(*this);
    MYSQL* const connection = lease.Get();
    if (!connection) return kErrInvalidParam;
    auto failed = [&] {
        if (errorNumber)
            *errorNumber = mysql_errno(connection);
        else
            LogError(connection, 1, "StoreManDB::Execute failed. errno=%d \"%s\"\n");
        return kStoreError;
    };
    int const rc = mysql_real_query(connection, sql, std::strlen(sql));
    // Read straight after the query, before other calls on the connection can change it.
    if (insertId) *insertId = static_cast<int>(mysql_insert_id(connection));
    if (rc != 0) return failed();
    // Separates a statement that has no result set from one whose result could not be stored:
    // mysql_store_result returns null for both.
    if (mysql_field_count(connection) == 0) return 0;
    MYSQL_RES* result = mysql_store_result(connection);
    if (!result) return failed();
    if (rows) CopyRows(result, *rows);
    mysql_free_result(result);
    return 0;
}

// Finds or prepares the statement for this exact text. Values belong in parameters, not in the
// text, or each value would take a place in the cache. The pointer holds only until the next call
// for the same connection, which may empty the cache.
StoreManDB::Pooled::Statement* StoreManDB::Prepared(Pooled* connection, char const* sql) {
    auto found = connection->prepared.find(std::string_view(sql));
    if (found != connection->prepared.end()) return &found->second;
    // With 16 statements kept, a 17th text closes them all and starts afresh; no order of use has
    // to be tracked.
    if (connection->prepared.size() >= kMaxPreparedStatements) {
        for (auto& entry : connection->prepared) mysql_stmt_close(entry.second.statement);
        connection->prepared.clear();
    }
    MYSQL_STMT* statement = mysql_stmt_init(connection->mysql);
    if (!statement) {
        LogError(connection->mysql, 1, "StoreManDB::Execute failed. errno=%d \"%s\"\n");
        return nullptr;
    }
    if (mysql_stmt_prepare(statement, sql, std::strlen(sql)) != 0) {
        connection->lost = LostServer(mysql_stmt_errno(statement));
        osLogMessage(1, "StoreManDB::Execute failed. errno=%d \"%s\"\n", mysql_stmt_errno(statement),
                     mysql_stmt_error(statement));
        mysql_stmt_close(statement);
        return nullptr;
    }
    // Entered only once preparing has succeeded, so the cache never holds a statement that cannot
    // run.
    Pooled::Statement& entry = connection->prepared[sql];
    entry.statement = statement;
    return &entry;
}

// Common end for a prepared statement that failed: notes whether the server is lost, logs, and
// frees any pending result so that the connection can take its next statement. The statement
// itself stays cached.
int StoreManDB::Failed(Pooled* connection, MYSQL_STMT* statement) {
    connection->lost = LostServer(mysql_stmt_errno(statement));
    osLogMessage(1, "StoreManDB::Execute failed. errno=%d \"%s\"\n", mysql_stmt_errno(statement),
                 mysql_stmt_error(statement));
    mysql_stmt_free_result(statement);
    return kStoreError;
}

// Prepares, binds and executes. A null return leaves the reason in *rc, which is set ahead of each
// step to the code that step fails with. On success the result is still pending, and the caller
// must read it to the end or free it before the connection is used again.
MYSQL_STMT* StoreManDB::Bound(Pooled* connection, char const* sql, std::initializer_list<StorageParam> params,
                              Pooled::Statement** entry, int* rc) {
    *rc = kErrInvalidParam;
    if (!connection) return nullptr;
    *rc = kStoreError;
    Pooled::Statement* const prepared = Prepared(connection, sql);
    if (!prepared) return nullptr;
    MYSQL_STMT* const statement = prepared->statement;
    // The library takes the number of parameters from the statement, so with too few values it
    // would read past the end of the array.
    if (mysql_stmt_param_count(statement) != params.size()) {
        *rc = kErrInvalidParam;
        return nullptr;
    }
    // Texts in the connection's character set, as string literals are.
    if (!connection->binds) connection->binds.reset(new Pooled::Binds);
    Pooled::Binds& binds = *connection->binds;
    std::vector<MYSQL_BIND>& in = binds.in;
    std::vector<unsigned long>& inLengths = binds.inLengths;
    std::vector<long long>& inNumbers = binds.inNumbers;
    // All three are sized before the loop, since the loop stores addresses of their elements and a
    // later resize could move them.
    in.resize(params.size());
    inLengths.resize(params.size());
    inNumbers.resize(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        StorageParam const& param = params.begin()[i];
        // The buffers are reused, and a field left from an earlier statement, such as a length
        // pointer, would be taken as meant.
        std::memset(&in[i], 0, sizeof in[i]);
        if (param.isNumber) {
            inNumbers[i] = param.number;
            in[i].buffer_type = MYSQL_TYPE_LONGLONG;
            in[i].buffer = &inNumbers[i];
            continue;
        }
        inLengths[i] = param.text.size();
        in[i].buffer_type = MYSQL_TYPE_STRING;
        // The library only reads input buffers, so the cast is not used to write. The text is not
        // copied here and must live until the statement has executed.
        in[i].buffer = const_cast<char*>(param.text.data());
        in[i].buffer_length = inLengths[i];
        in[i].length = &inLengths[i];
    }
    if ((!in.empty() && mysql_stmt_bind_param(statement, in.data())) || mysql_stmt_execute(statement)) {
        *rc = Failed(connection, statement);
        return nullptr;
    }
    *entry = prepared;
    *rc = 0;
    return statement;
}

namespace {

// Columns of these types are fetched as 64-bit integers. Others, decimals and dates among them,
// are fetched as text.
bool IsWholeNumber(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            return true;
        default:
            return false;
    }
}

}  // namespace

int StoreManDB::ExecutePrepared(char const* sql, std::initializer_list<StorageParam> params,
                                unsigned long long* affected) {
    return RunPrepared(sql, params, nullptr, affected);
}

// Gives the first row only. An empty `row` with a return of 0 means the statement found none,
// which differs from a row whose cells are null.
int StoreManDB::ExecutePreparedRow(char const* sql, std::initializer_list<StorageParam> params,
                                   std::vector<StorageCell>* row) {
    return RunPrepared(sql, params, row, nullptr);
}

// Shared path of the two calls above. The outputs are cleared before anything can fail, and `row`
// is filled only after the whole result was read, so a failure leaves no partial row.
int StoreManDB::RunPrepared(char const* sql, std::initializer_list<StorageParam> params,
                            std::vector<StorageCell>* row, unsigned long long* affected) {
    if (affected) *affected = 0;
    if (row) row->clear();
    if (int const refused = Refusal(sql)) return refused;
    Lease lease(*this);
    Pooled* const connection = lease.Connection();
    Pooled::Statement* entry = nullptr;
    int rc = 0;
    MYSQL_STMT* const statement = Bound(connection, sql, params, &entry, &rc);
    if (!statement) return rc;
    unsigned const columns = mysql_stmt_field_count(statement);
    if (columns == 0) {
        if (affected) *affected = mysql_stmt_affected_rows(statement);
        return 0;
    }

    // Bound once; again when the statement's columns changed (a table altered since).
    MYSQL_FIELD const* const fields = statement->fields;
    Pooled::RowRoom* room = entry->row.get();
    bool same = room && room->types.size() == columns && fields;
    for (unsigned c = 0; same && c < columns; ++c) same = room->types[c] == fields[c].type;
    if (!same) {
        // The statement's binds still point into the old room, which is freed here, so the new one
        // must be bound before the next fetch.
        entry->row.reset(room = new Pooled::RowRoom);
        room->out.resize(columns);
        room->types.resize(columns);
        room->lengths.resize(columns);
        room->nulls.resize(columns);
        room->numbers.resize(columns);
        room->room.resize(columns * kColumnRoom);
        for (unsigned c = 0; c < columns; ++c) {
            MYSQL_BIND& bind = room->out[c];
            std::memset(&bind, 0, sizeof bind);
            // Without column descriptions each column is fetched as text, and the next run binds
            // again because there is nothing to compare.
            room->types[c] = fields ? fields[c].type : MYSQL_TYPE_STRING;
            if (IsWholeNumber(room->types[c])) {
                bind.buffer_type = MYSQL_TYPE_LONGLONG;
                bind.buffer = &room->numbers[c];
                bind.is_unsigned = fields && (fields[c].flags & UNSIGNED_FLAG) != 0;
            } else {
                bind.buffer_type = MYSQL_TYPE_STRING;
                bind.buffer = room->room.data() + c * kColumnRoom;
                bind.buffer_length = kColumnRoom;
            }
            bind.length = &room->lengths[c];
            bind.is_null = &room->nulls[c];
        }
        if (mysql_stmt_bind_result(statement, room->out.data()) != 0) {
            // If the room stayed, the next run would find matching types, skip the binding and
            // fetch into columns that were never bound.
            entry->row.reset();
            return Failed(connection, statement);
        }
    }
    std::vector<StorageCell> cells;
    int fetched = 0;
    bool first = true;
    // Truncation is not an error here: it marks a row with a value longer than its room, which is
    // completed below.
    while ((fetched = mysql_stmt_fetch(statement)) == 0 || fetched == MYSQL_DATA_TRUNCATED) {
        // Later rows are fetched and dropped, since an unread result would block the connection's
        // next statement.
        if (!first) continue;
        first = false;
        cells.resize(columns);
        for (unsigned c = 0; c < columns; ++c) {
            StorageCell& cell = cells[c];
            cell.null = room->nulls[c];
            if (cell.null) continue;
            if (room->out[c].buffer_type == MYSQL_TYPE_LONGLONG) {
                cell.number = room->numbers[c];
            } else if (room->lengths[c] <= kColumnRoom) {
                cell.bytes.assign(room->room.data() + c * kColumnRoom, room->lengths[c]);
            } else {
                // For a value of 300 bytes the room holds the first 256 and the length says 300,
                // so the cell is sized to 300 and the column is read again from offset 0. This
                // must happen before the next fetch, as it reads the current row.
                cell.bytes.resize(room->lengths[c]);
                MYSQL_BIND again;
                std::memset(&again, 0, sizeof again);
                again.buffer_type = MYSQL_TYPE_STRING;
                again.buffer = cell.bytes.data();
                again.buffer_length = room->lengths[c];
                if (mysql_stmt_fetch_column(statement, &again, c, 0) != 0)
                    return Failed(connection, statement);
            }
        }
    }
    // The loop also ends on an error, even in a row that would have been dropped, and then the
    // whole call fails.
    if (fetched != MYSQL_NO_DATA) return Failed(connection, statement);
    mysql_stmt_free_result(statement);
    if (row) *row = std::move(cells);
    return 0;
}

// ---- Preferences.

bool StoreManDB::Has(MYSQL* connection, char const* key, unsigned int* size) {
    std::string const k = Escape(connection, key, std::strlen(key));
    std::string const sql =
        IsGlobalKey(key)
            ? StorageFormat("SELECT size FROM orvik_internal.global_prefs WHERE store_key='%s'", k.c_str())
            : StorageFormat(
                  "SELECT size FROM orvik_internal.site_prefs WHERE site_id='%d' AND store_key='%s'", kSiteID,
                  k.c_str());
    // A failed query is logged and answers false, just like an absent key; `size` is written only
    // when a row was found.
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) {
        LogError(connection, 0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return false;
    }
    MYSQL_RES* result = mysql_store_result(connection);
    if (!result) {
        LogError(connection, 0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return false;
    }
    bool found = false;
    if (MYSQL_ROW row = mysql_fetch_row(result)) {
        found = true;
        if (size) *size = row[0] ? static_cast<unsigned int>(std::strtoul(row[0], nullptr, 10)) : 0;
    }
    mysql_free_result(result);
    return found;
}

bool StoreManDB::HasData(char const* key, unsigned int* size) {
    if (!ValidKey(key)) return false;
    Lease lease(*this);
    return lease.Get() && Has(lease.Get(), key, size);
}

// Inserts or updates one value. A value of exactly 65535 bytes is accepted and an empty one is
// allowed, but data must not be null. Has decides between the two statements.
int StoreManDB::StoreData(char const* key, void const* data, unsigned int size) {
    if (!ValidKey(key) || !data) return kErrInvalidParam;
    if (size > kMaxValueLength) return kErrOverflow;
    if (NoRoomFor(nullptr)) return kErrDiskFull;
    // The test and the write happen under one hold of the store lock, so two threads storing the
    // same new key cannot both insert.
    osCriticalSectionGuard store(fStoreLock);
    Lease lease(*this);
    MYSQL* const connection = lease.Get();
    if (!connection) return kErrInvalidParam;
    std::string const k = Escape(connection, key, std::strlen(key));
    // The size column gets the raw length, not the escaped one: for the 3 bytes a'b, 3 is stored
    // though the escaped text has 4.
    std::string const v = Escape(connection, static_cast<char const*>(data), size);
    bool const exists = Has(connection, key, nullptr);
    std::string sql;
    if (IsGlobalKey(key)) {
        sql = exists ? StorageFormat(
                           "UPDATE orvik_internal.global_prefs SET data='%s', size='%u', modified=NOW() "
                           "WHERE store_key='%s'",
                           v.c_str(), size, k.c_str())
                     : StorageFormat(
                           "INSERT INTO orvik_internal.global_prefs (store_key, data, size, modified) "
                           "VALUES('%s', '%s', '%u', NOW())",
                           k.c_str(), v.c_str(), size);
    } else {
        sql = exists ? StorageFormat(
                           "UPDATE orvik_internal.site_prefs SET data='%s', size='%u', modified=NOW() "
                           "WHERE site_id='%d' AND store_key='%s'",
                           v.c_str(), size, kSiteID, k.c_str())
                     : StorageFormat(
                           "INSERT INTO orvik_internal.site_prefs (site_id, store_key, data, size, "
                           "modified) VALUES ('%d', '%s', '%s', '%u', NOW())",
                           kSiteID, k.c_str(), v.c_str(), size);
    }
    // The connection counts matched rows, so storing the same bytes again reports its row too.
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0 || mysql_affected_rows(connection) == 0 ||
        mysql_affected_rows(connection) == static_cast<my_ulonglong>(-1)) {
        // An UPDATE that matched no row, say because another client deleted it after the test,
        // also ends here, although the query itself succeeded.
        LogError(connection, 0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return kStoreError;
    }
    return 0;
}

// Returns kErrInvalidParam when the key has no row and kStoreError when the query fails; `out` is
// written only on success. A NULL in the column reads as an empty value.
int StoreManDB::ReadValue(MYSQL* connection, char const* key, std::string& out) {
    std::string const k = Escape(connection, key, std::strlen(key));
    std::string const sql =
        IsGlobalKey(key)
            ? StorageFormat("SELECT data FROM orvik_internal.global_prefs WHERE store_key='%s'", k.c_str())
            : StorageFormat(
                  "SELECT data FROM orvik_internal.site_prefs WHERE site_id='%d' AND store_key='%s'", kSiteID,
                  k.c_str());
    MYSQL_RES* result = nullptr;
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0 ||
        !(result = mysql_store_result(connection))) {
        LogError(connection, 0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return kStoreError;
    }
    int rc = kErrInvalidParam;
    if (MYSQL_ROW row = mysql_fetch_row(result)) {
        unsigned long* lengths = mysql_fetch_lengths(result);
        out.assign(row[0] ? row[0] : "", row[0] ? lengths[0] : 0);
        rc = 0;
    }
    mysql_free_result(result);
    return rc;
}

int StoreManDB::GetData(char const* key, void* buffer, unsigned int* size, unsigned int offset) {
    if (!size) return kErrInvalidParam;
    // The caller's room is saved before *size is set to 0, so each later failure reports no bytes.
    unsigned int const room = *size;
    *size = 0;
    if (!ValidKey(key) || !buffer) return kErrInvalidParam;
    std::string value;
    {
        Lease lease(*this);
        if (!lease.Get()) return kErrInvalidParam;
        if (int rc = ReadValue(lease.Get(), key, value)) return rc;
    }
    // The offset counts from the start of the value, as in the disk store.
    if (offset >= value.size()) return 0;
    // With a value of 10 bytes, offset 8 and room for 5, 2 bytes are copied. An offset at or past
    // the end has returned already, so the subtraction cannot wrap.
    std::size_t const n = std::min<std::size_t>(value.size() - offset, room);
    std::memcpy(buffer, value.data() + offset, n);
    *size = static_cast<unsigned int>(n);
    return 0;
}

// Hands out a copy that the store owns: the caller gives it back by key through ReleaseDataPtr and
// must not delete it. Later writes to the key do not change the copy.
int StoreManDB::GetDataPtr(char const* key, void** block, unsigned int* size) {
    if (!ValidKey(key) || !block || !size) return kErrInvalidParam;
    std::string value;
    {
        Lease lease(*this);
        if (!lease.Get()) return kErrInvalidParam;
        if (int rc = ReadValue(lease.Get(), key, value)) return rc;
    }
    CharBuffer name(key, -1);
    osCriticalSectionGuard guard(fHandOutLock);
    // The list has one place per key, so a second request before the release is refused; a
    // replaced entry would leave the first block unfreed.
    if (fHandOut.count(name)) return kErrUnknown;
    // One byte more for a terminator, so text can be used as a C string; *size does not count it.
    char* copy = new char[value.size() + 1];
    std::memcpy(copy, value.data(), value.size());
    copy[value.size()] = 0;
    fHandOut[name] = copy;
    *block = copy;
    *size = static_cast<unsigned int>(value.size());
    return 0;
}

// Frees the block by its key, after which the pointer from GetDataPtr is invalid. A second release
// of the same key returns kErrInvalidParam.
int StoreManDB::ReleaseDataPtr(char const* key) {
    if (!key) return kErrInvalidParam;
    osCriticalSectionGuard guard(fHandOutLock);
    auto it = fHandOut.find(CharBuffer(key, -1));
    if (it == fHandOut.end()) return kErrInvalidParam;
    delete[] it->second;
    fHandOut.erase(it);
    return 0;
}

// Removing a key that has no row succeeds, since the number of deleted rows is not looked at. A
// delete counts as a write for the disk check.
int StoreManDB::RemoveData(char const* key) {
    if (!ValidKey(key)) return kErrInvalidParam;
    if (NoRoomFor(nullptr)) return kErrDiskFull;
    // Keeps the delete from falling between the test and the write of a StoreData call in another
    // thread.
    osCriticalSectionGuard store(fStoreLock);
    Lease lease(*this);
    MYSQL* const connection = lease.Get();
    if (!connection) return kErrInvalidParam;
    std::string const k = Escape(connection, key, std::strlen(key));
    std::string const sql =
        IsGlobalKey(key)
            ? StorageFormat("DELETE FROM orvik_internal.global_prefs WHERE store_key='%s'", k.c_str())
            : StorageFormat("DELETE FROM orvik_internal.site_prefs WHERE site_id='%d' AND store_key='%s'",
                            kSiteID, k.c_str());
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) {
        LogError(connection, 0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return kErrInvalidParam;
    }
    return 0;
}

}  // namespace orvik
