// The process-wide gateway to the internal database and the preference store.
//
// Keys pick their store by prefix, in any mix of letter case:
//   "local^..."  one file per key in the preference folder (the file name is the whole key);
//   "global^..." a row of orvik_internal.global_prefs (store_key is the whole key);
//   anything else a row of orvik_internal.site_prefs of site 1.
// Values are bytes of any content. Keys are at most 255 bytes; a key of the disk store must not
// contain "/", "\" or "..", so it cannot leave the preference folder. Such keys are refused with
// -9956.
//
// Threads: any thread may call. Each statement (with its insert id and result set) runs on a
// connection of the database store's pool that no other statement uses meanwhile, so statements of
// different threads run at once; a store of the database store tests and writes under its store
// lock. The blocks handed out by GetDataPtr are tracked under their store's hand-out lock.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/CharBuffer.h"
#include "foundation/osDataStream.h"
#include "foundation/osStream.h"

struct st_mysql;

namespace orvik {

class StorageManImp;
struct StatementServer;

// printf into a text as long as it needs, so a statement is never cut short.
std::string StorageFormat(char const* format, ...) __attribute__((format(printf, 1, 2)));

// Rows of a statement: one vector per row, one heap buffer per column in column order (SQL NULL is
// an empty buffer). The caller owns the buffers and frees them with StorageManager::KillRows.
using StorageRow = std::vector<CharBuffer*>;
using StorageRows = std::vector<StorageRow>;
// A parameter of a prepared statement: the bytes of a string literal, or a whole number. A number is
// bound as one, so a comparison with a whole-number column compares numbers (bound as text, the
// engine would compare the two as decimals) and a key of such a column is searched without a
// conversion.
struct StorageParam {
    StorageParam(std::string_view bytes) : text(bytes) {}
    StorageParam(std::string const& bytes) : text(bytes) {}
    StorageParam(char const* bytes) : text(bytes) {}
    StorageParam(long long whole) : number(whole), isNumber(true) {}
    StorageParam(int whole) : number(whole), isNumber(true) {}
    std::string_view text;
    long long number = 0;
    bool isNumber = false;
};

// A cell of the one row ExecutePreparedRow reads: a column of a whole-number type gives its number
// (no text made of it), any other its bytes.
struct StorageCell {
    bool null = false;
    long long number = 0;
    std::string bytes;
};

class StorageManager {
public:
    // The single instance, made on first call; never destroyed while the server runs.
    static StorageManager* Instance();

    // Settings, read when used: the preference folder of "local^" keys (default "/etc/orvik/prefs"),
    // and where the administrator's first password comes from (SetStorageLogin): a configured
    // password, else a file that only the service user may read (first line), else one is generated
    // and printed once to the console.
    static void SetPreferenceFolder(char const* folder);
    static void SetAdministratorPasswordSource(char const* password, char const* file);

    // Key/value store. StoreData: 0, -9956 (bad key, null data, not connected), -9955 (value too
    // large for its store), -3000 (the statement failed), -9990 (file error).
    int StoreData(char const* key, void const* data, unsigned int size);
    // True when stored; `size` (may be null) receives the stored byte count.
    bool HasData(char const* key, unsigned int* size);
    // `size` in: room in `buffer`; out: bytes copied (0 on every failure). 0, -9956 (bad argument or
    // key not stored), -3000 (the read failed), -9990 (the file cannot be read).
    int GetData(char const* key, void* buffer, unsigned int* size, unsigned int offset);
    // A block holding the whole value, until ReleaseDataPtr of the same key. A block of the disk
    // store is the file mapped shared (writes through it reach the file); one of the database store is
    // a copy. A key handed out and not released: -9953.
    int GetDataPtr(char const* key, void** block, unsigned int* size);
    int ReleaseDataPtr(char const* key);
    // 0 also when nothing was stored under the key.
    int RemoveData(char const* key);

    // Connects to the internal database and creates or updates its schema and default rows. Ends the
    // process when no connection can be made. `host` may end in ":port"; "localhost" (or nothing) is the
    // engine in this process, any other host a MariaDB server reached over TCP with the login given.
    int SetStorageLogin(char const* host, char const* user, char const* password);
    // Closes the connections (at the end of the process, before the engine stops); one in use is
    // closed when its statement ends.
    void Logout();

    // Where the storage login went: false for the engine in this process; true for a MariaDB server,
    // with `server` (may be null) set to its address and login. Servers that share it keep their
    // sites' databases there too.
    bool StorageServer(StatementServer* server);
    // Whether statements run in the engine of this process (no lock taken: for a statement's road).
    bool StatementsInProcess() const;
    // A new connection to that server, made as the store's own (its login and SQL rules), which the
    // caller keeps and closes; null when the storage is the embedded engine's or the server cannot be
    // reached (`failure` says why). An outage of the server is logged once, and its end once;
    // meanwhile a connection is tried twice a second and the others fail at once.
    st_mysql* OpenStorageServerConnection(std::string* failure);

    int GetSiteID(char const* /*siteName*/) { return 1; }
    // The site's own database, "orvik_site_" and the number, with its tables (the visitor sessions,
    // the mail and schedule queues), made when missing. 0, or -3000 when a statement failed (logged).
    int CreateSiteDatabase(int siteId);

    // Runs one statement on a storage connection. `rows` (may be null) gets the result rows
    // appended; `insertId` (may be null) the statement's insert id, also after a failure. Two
    // statements may run on different connections, so nothing a statement leaves on its connection
    // (variables, LAST_INSERT_ID()) is seen by the next one.
    // 0; -3000 when the statement failed (logged); -9956 when not connected; -9980 for a write while
    // the embedded engine's disk is full (refused before it began; DiskSpace.h logs the outage once).
    // A failed statement leaves `rows` as it was.
    int Execute(char const* sql, StorageRows* rows, int* insertId);
    // The same, but a failure is not logged: `errorNumber` (may be null) gets the database's error
    // number (0 after success), so a caller whose statements carry private values logs what it may.
    int ExecuteUnlogged(char const* sql, StorageRows* rows, unsigned* errorNumber);
    // The same for a statement whose "?" marks take `params` in order, each as the bytes of a string
    // literal (no escaping needed) or as a whole number. The statement is kept prepared on its
    // connection for the next run of the same text, so it is not parsed again. 0; -3000 when it failed
    // (logged); -9956 when not connected or when the count of `params` is not the statement's.
    // `affected` (may be null) gets the count of rows a statement without result columns changed (or
    // found, for an update); the rows of one with result columns are read and dropped.
    int ExecutePrepared(char const* sql, std::initializer_list<StorageParam> params,
                        unsigned long long* affected = nullptr);
    // The same for a statement that answers at most one row: `row` gets its cells, or is left empty
    // when no row came back (rows after the first are read and dropped). The columns are bound to the
    // connection's room once per prepared statement, and again only when their types change.
    int ExecutePreparedRow(char const* sql, std::initializer_list<StorageParam> params,
                           std::vector<StorageCell>* row);
    static void KillRows(StorageRows& rows);

    // Escapes `*length` bytes of `source` for the inside of an SQL string literal into `target`
    // (room for 2 * length + 1 bytes); `*length` becomes the escaped length. 0.
    int EncodeData(char const* source, char* target, int* length);
    // The buffer's text replaced by its escaped form. 0.
    int EncodeData(CharBuffer& text);

private:
    StorageManager();
    ~StorageManager();

    StorageManImp* StoreFor(char const* key) const;
};

// Reads one stored value (the block of GetDataPtr, released by the destructor).
class StorageManagerIStream : public osIStream {
public:
    explicit StorageManagerIStream(char const* key);
    ~StorageManagerIStream() override;
    StorageManagerIStream(StorageManagerIStream const&) = delete;
    StorageManagerIStream& operator=(StorageManagerIStream const&) = delete;

    // Reading past the end copies what is there, sets the last error and answers -9999.
    int GetBytes(void* destination, int& count) override;

private:
    CharBuffer fKey;
    char* fBlock = nullptr;  // handed out by the key's store; null when the key held nothing
};

// Writes one value: bytes collect in memory and replace the stored value when the stream is
// destroyed (the bytes up to the position). A key not stored yet gets one zero byte at once.
class StorageManagerOStream : public osOStream {
public:
    explicit StorageManagerOStream(char const* key);
    ~StorageManagerOStream() override;
    StorageManagerOStream(StorageManagerOStream const&) = delete;
    StorageManagerOStream& operator=(StorageManagerOStream const&) = delete;

    int PutBytes(void const* source, int& count) override;
    void SetMarker(int offset, osEStreamFrom from) override;

private:
    CharBuffer fKey;
    osDataStream fMemory;
};

}  // namespace orvik
