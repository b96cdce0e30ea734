// The two stores behind StorageManager. Internal to data/.
#pragma once

#include <map>
#include <string>

#include "data/StorageManager.h"
#include "foundation/osCriticalSection.h"

struct st_mysql;

namespace orvik {

// Orders 8-bit keys without regard to ASCII letter case (hand-out maps).
struct StorageKeyLess {
    bool operator()(CharBuffer const& a, CharBuffer const& b) const;
};

// The code of a failed statement of the store.
inline constexpr int kStoreError = -3000;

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

// The connection to the internal database, and the rows of global_prefs and site_prefs.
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

    int EncodeData(char const* source, char* target, int* length);
    void Logout();

    static void SetAdministratorPasswordSource(char const* password, char const* file);

private:
    // Reads the one column of a preference row into `out`. 0, -9956 without a row, -3000 when the
    // statement failed. Connection lock held by the caller.
    int ReadValue(char const* key, std::string& out);
    // Runs a statement under the connection lock (held by the caller); false when it failed.
    bool Run(std::string const& sql);
    // Execute's body: a failure is logged, or only its error number given when `errorNumber` is set.
    int Statement(char const* sql, StorageRows* rows, int* insertId, unsigned* errorNumber);
    void LogError(int level, char const* format);
    // An SQL string literal's content for `length` bytes (connection lock held by the caller).
    std::string Escape(char const* bytes, unsigned long length);
    // The schema, default rows and administrator password (InternalSchema.cpp). Connection lock held.
    void CreateSchema();
    void SetAdministratorPassword();
    // Checks the internal tables an unclean stop may have left marked as crashed and repairs them,
    // before anything else opens them (which would make the engine repair them with an error line
    // each). One line says what was repaired. Connection lock held.
    void RepairInternalTables();
    // The rows of a statement's result, each column as text (NULL as ""); false when it failed.
    // Connection lock held.
    bool Rows(std::string const& sql, std::vector<std::vector<std::string>>& rows);

    st_mysql* fConnection = nullptr;  // guarded by fConnectionLock
    osCriticalSection fConnectionLock;
    osCriticalSection fHandOutLock;
    std::map<CharBuffer, char*, StorageKeyLess> fHandOut;  // guarded by fHandOutLock; blocks new[]
};

}  // namespace orvik
