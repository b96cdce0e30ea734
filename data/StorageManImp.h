// The two stores behind StorageManager. Internal to data/.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/StatementGuard.h"
#include "data/StorageManager.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osServerLock.h"

struct st_mysql;
struct st_mysql_stmt;

namespace orvik {

// Orders 8-bit keys without regard to ASCII letter case (hand-out maps).
struct StorageKeyLess {
    bool operator()(CharBuffer const& a, CharBuffer const& b) const;
};

// Hashes statement texts, so a look-up by a text that is not a std::string makes no copy of it. By
// the length and the last bytes, where the texts of a connection's few statements differ most: the
// whole text is compared on a match anyway, and hashing all of it cost more than the compare.
struct TextHash {
    using is_transparent = void;
    static constexpr std::size_t kTailBytes = 32;
    std::size_t operator()(std::string_view text) const {
        std::size_t const tail = text.size() < kTailBytes ? text.size() : kTailBytes;
        return std::hash<std::string_view>{}(text.substr(text.size() - tail)) ^
               (text.size() * 0x9E3779B97F4A7C15u);
    }
};

// The code of a failed statement of the store.
inline constexpr int kStoreError = -3000;

// A MariaDB server's connections run under the rules of the engine in this process.
inline constexpr char kStorageServerSessionRules[] =
    "SET SESSION sql_mode='', explicit_defaults_for_timestamp=0";
inline constexpr unsigned int kStorageServerConnectSeconds = 10;

class StorageManImp {
public:
    virtual ~StorageManImp() = default;
    virtual int StoreData(char const* key, void const* data, unsigned int size) = 0;
    virtual bool HasData(char const* key, unsigned int* size) = 0;
    virtual int GetData(char const* key, void* buffer, unsigned int* size, unsigned int offset) = 0;
    virtual int GetDataPtr(char const* key, void** block, unsigned int* size) = 0;
    virtual int ReleaseDataPtr(char const* key) = 0;
    virtual int RemoveData(char const* key) = 0;
    virtual int SetStorageLogin(char const*, char const*, char const*) { return 0; }
    virtual int Execute(char const*, StorageRows*, int*) { return 0; }
    virtual int ExecuteUnlogged(char const*, StorageRows*, unsigned* errorNumber) {
        if (errorNumber) *errorNumber = 0;
        return 0;
    }
};

// One file per key in the preference folder. Writes, reads and removals of files hold sFileLock, so
// a reader never sees a half-written value of this process.
class StoreManDisk : public StorageManImp {
public:
    int StoreData(char const* key, void const* data, unsigned int size) override;
    bool HasData(char const* key, unsigned int* size) override;
    int GetData(char const* key, void* buffer, unsigned int* size, unsigned int offset) override;
    int GetDataPtr(char const* key, void** block, unsigned int* size) override;
    int ReleaseDataPtr(char const* key) override;
    int RemoveData(char const* key) override;
    // At start-up: removes the temporary files a preference write that was killed left behind (regular
    // files of this user named like the ones StoreData makes); one line says how many.
    int SetStorageLogin(char const* host, char const* user, char const* password) override;

    static void SetFolder(char const* folder);

private:
    // The key's file path; false for a key that would leave the folder.
    static bool PathOf(char const* key, std::string& path);
};

// The connections to the internal database, and the rows of global_prefs and site_prefs.
//
// Statements run on a pool of connections, all made with the login's settings: a use takes an idle
// one (the one given back last) or makes a new one, and gives it back when done, so statements of
// different threads run at once and a statement run while another is under way (a failure logged
// into a table) takes a second connection. A connection that lost its server is closed instead of
// kept. A preference store tests for its row and writes under the store lock, so concurrent first
// stores of a key leave one row.
class StoreManDB : public StorageManImp {
public:
    StoreManDB();
    ~StoreManDB() override;

    int StoreData(char const* key, void const* data, unsigned int size) override;
    bool HasData(char const* key, unsigned int* size) override;
    int GetData(char const* key, void* buffer, unsigned int* size, unsigned int offset) override;
    int GetDataPtr(char const* key, void** block, unsigned int* size) override;
    int ReleaseDataPtr(char const* key) override;
    int RemoveData(char const* key) override;
    int SetStorageLogin(char const* host, char const* user, char const* password) override;
    int Execute(char const* sql, StorageRows* rows, int* insertId) override;
    int ExecuteUnlogged(char const* sql, StorageRows* rows, unsigned* errorNumber) override;
    int ExecutePrepared(char const* sql, std::initializer_list<StorageParam> params,
                        unsigned long long* affected);
    int ExecutePreparedRow(char const* sql, std::initializer_list<StorageParam> params,
                           std::vector<StorageCell>* row);

    int EncodeData(char const* source, char* target, int* length);
    void Logout();

    // Where the login went: false for the embedded engine; true for a MariaDB server, with `server`
    // (may be null) set to its address and login.
    bool ServerLogin(StatementServer* server);
    bool OnServer() const { return fOnServer.load(std::memory_order_relaxed); }
    // A new connection to the login's MariaDB server, made as the pool's, for a caller that keeps and
    // closes it; null when the login is the embedded engine's or the server cannot be reached
    // (`failure` then says why).
    st_mysql* OpenServerConnection(std::string* failure);

    static void SetAdministratorPasswordSource(char const* password, char const* file);

private:
    // One connection of the pool for the life of the lease; null when not logged in or when no
    // connection could be made. The thread counts a server lock while it holds one.
    struct Pooled {
        Pooled(st_mysql* connection, unsigned number) : mysql(connection), login(number) {}
        st_mysql* mysql;
        unsigned login;     // the number of the login it was made for
        bool lost = false;  // its server went away
        // By text, each with the room its row is bound to (ExecutePreparedRow), made at its first use.
        struct RowRoom;
        struct RowRoomFree {
            void operator()(RowRoom* room) const;
        };
        struct Statement {
            st_mysql_stmt* statement = nullptr;
            std::unique_ptr<RowRoom, RowRoomFree> row;
        };
        std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> prepared;
        // Room for a prepared statement's texts in, kept from one statement to the next.
        struct Binds;
        struct BindsFree {
            void operator()(Binds* binds) const;
        };
        std::unique_ptr<Binds, BindsFree> binds;
    };
    class Lease {
    public:
        explicit Lease(StoreManDB& store) : fStore(store), fConnection(store.Acquire()) {}
        ~Lease() {
            if (fConnection) fStore.Release(fConnection);
        }
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;
        st_mysql* Get() const { return fConnection ? fConnection->mysql : nullptr; }
        Pooled* Connection() const { return fConnection; }

    private:
        osServerLockHold fHold;
        StoreManDB& fStore;
        Pooled* fConnection;
    };

    // How the login connected, so that the pool's later connections are made alike.
    struct Login {
        bool server = false;  // a MariaDB server over TCP, else the engine in this process
        std::string host;
        std::string user;
        std::string password;
        std::string socket;
        unsigned port = 0;
    };

    Pooled* Acquire();
    void Release(Pooled* connection);
    // A new connection made as the login's; null when it cannot be made, the reason given in
    // `failure`, or logged without it.
    static st_mysql* Connect(Login const& login, std::string* failure = nullptr);
    // Connect for the pool and its callers, the server's outage kept: the first failure to reach the
    // server is logged once, and its end once; meanwhile a connection is tried at most every
    // kOutageRetry and the others fail at once with the outage's reason.
    st_mysql* Reach(Login const& login, std::string* failure);
    static void Close(Pooled* connection);
    // The connection's prepared statement of that text, prepared now when it has none; null (the
    // reason logged) when the text cannot be prepared.
    static Pooled::Statement* Prepared(Pooled* connection, char const* sql);
    // The connection's prepared statement of that text run with `params` bound: null when it could not
    // be run (no connection, a failure logged), `rc` then the code to answer.
    static st_mysql_stmt* Bound(Pooled* connection, char const* sql,
                                std::initializer_list<StorageParam> params, Pooled::Statement** entry,
                                int* rc);
    static int Failed(Pooled* connection, st_mysql_stmt* statement);
    // ExecutePrepared's and ExecutePreparedRow's body: the rows of a statement with result columns are
    // read, the first into `row` when it is set.
    int RunPrepared(char const* sql, std::initializer_list<StorageParam> params,
                    std::vector<StorageCell>* row, unsigned long long* affected);
    void CloseIdle();

    // Reads the one column of a preference row into `out`. 0, -9956 without a row, -3000 when the
    // statement failed.
    int ReadValue(st_mysql* connection, char const* key, std::string& out);
    bool Has(st_mysql* connection, char const* key, unsigned int* size);
    // Runs a statement on the connection; false when it failed.
    static bool Run(st_mysql* connection, std::string const& sql);
    // Whether a write (the statement's text; null: a preference store or removal) must be refused
    // because the embedded engine's disk is full (DiskSpace.h; logged there once per outage).
    bool NoRoomFor(char const* sql) const;
    // The code a statement is refused with before a connection is taken (no text: -9956; a write without
    // room: -9980), or 0.
    int Refusal(char const* sql) const;
    // Execute's body: a failure is logged, or only its error number given when `errorNumber` is set.
    int Statement(char const* sql, StorageRows* rows, int* insertId, unsigned* errorNumber);
    static void LogError(st_mysql* connection, int level, char const* format);
    // An SQL string literal's content for `length` bytes.
    static std::string Escape(st_mysql* connection, char const* bytes, unsigned long length);
    // The schema, default rows and administrator password (InternalSchema.cpp), on the login's
    // connection (fLoginLock held).
    void CreateSchema();
    void SetAdministratorPassword();
    // Checks the internal tables an unclean stop may have left marked as crashed and repairs them,
    // before anything else opens them (which would make the engine repair them with an error line
    // each). One line says what was repaired. fLoginLock held.
    void RepairInternalTables();
    // The rows of a statement's result on the login's connection, each column as text (NULL as "");
    // false when it failed. fLoginLock held.
    bool Rows(std::string const& sql, std::vector<std::vector<std::string>>& rows);

    osCriticalSection fLoginLock;     // one login or logout at a time
    st_mysql* fConnection = nullptr;  // the login's own connection while it sets up; fLoginLock
    osCriticalSection fPoolLock;      // guards the four below
    bool fLoggedIn = false;
    std::atomic<bool> fOnServer{false};  // the login went to a MariaDB server (read without the lock)
    Login fLogin;
    unsigned fLoginNumber = 0;      // counts the logins; connections of an earlier one are closed
    std::vector<Pooled*> fIdle;     // the one given back last at the end
    osCriticalSection fOutageLock;  // guards the three below
    bool fOutage = false;           // the login's server cannot be reached
    std::string fOutageReason;
    std::chrono::steady_clock::time_point fLastTry;
    osCriticalSection fStoreLock;  // a preference store or removal
    osCriticalSection fHandOutLock;
    std::map<CharBuffer, char*, StorageKeyLess> fHandOut;  // guarded by fHandOutLock; blocks new[]
};

}  // namespace orvik
