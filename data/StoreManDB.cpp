// The database store: the storage manager's one connection, and preference rows.
#include <mysql.h>
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "data/StorageManImp.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"

namespace orvik {

namespace {

constexpr std::size_t kMaxKeyLength = 255;       // the width of store_key
constexpr unsigned int kMaxValueLength = 65535;  // the width of the BLOB column data
constexpr int kSiteID = 1;

constexpr char kGlobalPrefix[] = "global^";

bool IsGlobalKey(char const* key) {
    return strncasecmp(key, kGlobalPrefix, sizeof kGlobalPrefix - 1) == 0;
}

bool ValidKey(char const* key) {
    return key && std::strlen(key) <= kMaxKeyLength;
}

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

std::string StorageFormat(char const* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int const n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

StoreManDB::StoreManDB() = default;

StoreManDB::~StoreManDB() {
    Logout();
    osCriticalSectionGuard guard(fHandOutLock);
    for (auto& entry : fHandOut) delete[] entry.second;
    fHandOut.clear();
}

void StoreManDB::Logout() {
    osCriticalSectionGuard guard(fConnectionLock);
    if (fConnection) mysql_close(fConnection);
    fConnection = nullptr;
}

std::string StoreManDB::Escape(char const* bytes, unsigned long length) {
    std::string out(2 * length + 1, '\0');
    unsigned long n = fConnection ? mysql_real_escape_string(fConnection, out.data(), bytes, length)
                                  : mysql_escape_string(out.data(), bytes, length);
    out.resize(n);
    return out;
}

int StoreManDB::EncodeData(char const* source, char* target, int* length) {
    osCriticalSectionGuard guard(fConnectionLock);
    unsigned long const n = static_cast<unsigned long>(*length > 0 ? *length : 0);
    unsigned long const out = fConnection ? mysql_real_escape_string(fConnection, target, source, n)
                                          : mysql_escape_string(target, source, n);
    *length = static_cast<int>(out);
    return 0;
}

void StoreManDB::LogError(int level, char const* format) {
    osLogMessage(level, format, mysql_errno(fConnection), mysql_error(fConnection));
}

bool StoreManDB::Run(std::string const& sql) {
    if (mysql_real_query(fConnection, sql.data(), sql.size()) != 0) return false;
    // A statement that answers rows must have them fetched before the next one may run.
    if (mysql_field_count(fConnection) > 0)
        if (MYSQL_RES* result = mysql_store_result(fConnection)) mysql_free_result(result);
    return true;
}

int StoreManDB::Execute(char const* sql, StorageRows* rows, int* insertId) {
    return Statement(sql, rows, insertId, nullptr);
}

int StoreManDB::ExecuteUnlogged(char const* sql, StorageRows* rows, unsigned* errorNumber) {
    if (errorNumber) *errorNumber = 0;
    return Statement(sql, rows, nullptr, errorNumber);
}

int StoreManDB::Statement(char const* sql, StorageRows* rows, int* insertId, unsigned* errorNumber) {
    if (!sql) return kErrInvalidParam;
    osCriticalSectionGuard guard(fConnectionLock);
    if (!fConnection) return kErrInvalidParam;
    auto failed = [&] {
        if (errorNumber)
            *errorNumber = mysql_errno(fConnection);
        else
            LogError(1, "StoreManDB::Execute failed. errno=%d \"%s\"\n");
        return kStoreError;
    };
    int const rc = mysql_real_query(fConnection, sql, std::strlen(sql));
    if (insertId) *insertId = static_cast<int>(mysql_insert_id(fConnection));
    if (rc != 0) return failed();
    if (mysql_field_count(fConnection) == 0) return 0;
    MYSQL_RES* result = mysql_store_result(fConnection);
    if (!result) return failed();
    if (rows) CopyRows(result, *rows);
    mysql_free_result(result);
    return 0;
}

// ---- Preferences.

bool StoreManDB::HasData(char const* key, unsigned int* size) {
    if (!ValidKey(key)) return false;
    osCriticalSectionGuard guard(fConnectionLock);
    if (!fConnection) return false;
    std::string const k = Escape(key, std::strlen(key));
    std::string const sql =
        IsGlobalKey(key)
            ? StorageFormat("SELECT size FROM orvik_internal.global_prefs WHERE store_key='%s'", k.c_str())
            : StorageFormat(
                  "SELECT size FROM orvik_internal.site_prefs WHERE site_id='%d' AND store_key='%s'", kSiteID,
                  k.c_str());
    if (mysql_real_query(fConnection, sql.data(), sql.size()) != 0) {
        LogError(0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return false;
    }
    MYSQL_RES* result = mysql_store_result(fConnection);
    if (!result) {
        LogError(0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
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

int StoreManDB::StoreData(char const* key, void const* data, unsigned int size) {
    if (!ValidKey(key) || !data) return kErrInvalidParam;
    if (size > kMaxValueLength) return kErrOverflow;
    osCriticalSectionGuard guard(fConnectionLock);
    if (!fConnection) return kErrInvalidParam;
    std::string const k = Escape(key, std::strlen(key));
    std::string const v = Escape(static_cast<char const*>(data), size);
    // The test and the write happen under one hold of the lock, so two threads storing the same new
    // key cannot both insert.
    bool const exists = HasData(key, nullptr);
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
    if (mysql_real_query(fConnection, sql.data(), sql.size()) != 0 || mysql_affected_rows(fConnection) == 0 ||
        mysql_affected_rows(fConnection) == static_cast<my_ulonglong>(-1)) {
        LogError(0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return kStoreError;
    }
    return 0;
}

int StoreManDB::ReadValue(char const* key, std::string& out) {
    std::string const k = Escape(key, std::strlen(key));
    std::string const sql =
        IsGlobalKey(key)
            ? StorageFormat("SELECT data FROM orvik_internal.global_prefs WHERE store_key='%s'", k.c_str())
            : StorageFormat(
                  "SELECT data FROM orvik_internal.site_prefs WHERE site_id='%d' AND store_key='%s'", kSiteID,
                  k.c_str());
    MYSQL_RES* result = nullptr;
    if (mysql_real_query(fConnection, sql.data(), sql.size()) != 0 ||
        !(result = mysql_store_result(fConnection))) {
        LogError(0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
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
    unsigned int const room = *size;
    *size = 0;
    if (!ValidKey(key) || !buffer) return kErrInvalidParam;
    std::string value;
    {
        osCriticalSectionGuard guard(fConnectionLock);
        if (!fConnection) return kErrInvalidParam;
        if (int rc = ReadValue(key, value)) return rc;
    }
    // The offset counts from the start of the value, as in the disk store.
    if (offset >= value.size()) return 0;
    std::size_t const n = std::min<std::size_t>(value.size() - offset, room);
    std::memcpy(buffer, value.data() + offset, n);
    *size = static_cast<unsigned int>(n);
    return 0;
}

int StoreManDB::GetDataPtr(char const* key, void** block, unsigned int* size) {
    if (!ValidKey(key) || !block || !size) return kErrInvalidParam;
    std::string value;
    {
        osCriticalSectionGuard guard(fConnectionLock);
        if (!fConnection) return kErrInvalidParam;
        if (int rc = ReadValue(key, value)) return rc;
    }
    CharBuffer name(key, -1);
    osCriticalSectionGuard guard(fHandOutLock);
    if (fHandOut.count(name)) return kErrUnknown;
    char* copy = new char[value.size() + 1];
    std::memcpy(copy, value.data(), value.size());
    copy[value.size()] = 0;
    fHandOut[name] = copy;
    *block = copy;
    *size = static_cast<unsigned int>(value.size());
    return 0;
}

int StoreManDB::ReleaseDataPtr(char const* key) {
    if (!key) return kErrInvalidParam;
    osCriticalSectionGuard guard(fHandOutLock);
    auto it = fHandOut.find(CharBuffer(key, -1));
    if (it == fHandOut.end()) return kErrInvalidParam;
    delete[] it->second;
    fHandOut.erase(it);
    return 0;
}

int StoreManDB::RemoveData(char const* key) {
    if (!ValidKey(key)) return kErrInvalidParam;
    osCriticalSectionGuard guard(fConnectionLock);
    if (!fConnection) return kErrInvalidParam;
    std::string const k = Escape(key, std::strlen(key));
    std::string const sql =
        IsGlobalKey(key)
            ? StorageFormat("DELETE FROM orvik_internal.global_prefs WHERE store_key='%s'", k.c_str())
            : StorageFormat("DELETE FROM orvik_internal.site_prefs WHERE site_id='%d' AND store_key='%s'",
                            kSiteID, k.c_str());
    if (mysql_real_query(fConnection, sql.data(), sql.size()) != 0) {
        LogError(0, "StorageManager got an error from MySQL. errno=%d \"%s\"");
        return kErrInvalidParam;
    }
    return 0;
}

}  // namespace orvik
