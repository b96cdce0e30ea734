#include "data/StorageManager.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "data/StorageManImp.h"
#include "foundation/osError.h"

namespace orvik {

namespace {

std::atomic<StorageManager*> sStorageManagerInstance{nullptr};
StorageManImp* gLocalImp = nullptr;  // the disk store; set once by the constructor
StoreManDB* gImp = nullptr;          // the database store; set once by the constructor
osCriticalSection gInitLock;         // guards the creation of the instance

constexpr char kLocalPrefix[] = "local^";

}  // namespace

bool StorageKeyLess::operator()(CharBuffer const& a, CharBuffer const& b) const {
    return strcasecmp(a.Data() ? a.Data() : "", b.Data() ? b.Data() : "") < 0;
}

StorageManager* StorageManager::Instance() {
    StorageManager* instance = sStorageManagerInstance.load(std::memory_order_acquire);
    if (instance) return instance;
    osCriticalSectionGuard guard(gInitLock);
    instance = sStorageManagerInstance.load(std::memory_order_relaxed);
    if (!instance) instance = new StorageManager();
    return instance;
}

StorageManager::StorageManager() {
    gLocalImp = new StoreManDisk();
    gImp = new StoreManDB();
    sStorageManagerInstance.store(this, std::memory_order_release);
}

StorageManager::~StorageManager() {
    sStorageManagerInstance.store(nullptr);
    if (gLocalImp != gImp) delete gLocalImp;
    delete gImp;
    gLocalImp = nullptr;
    gImp = nullptr;
}

void StorageManager::SetPreferenceFolder(char const* folder) {
    StoreManDisk::SetFolder(folder);
}

void StorageManager::SetAdministratorPasswordSource(char const* password, char const* file) {
    StoreManDB::SetAdministratorPasswordSource(password, file);
}

StorageManImp* StorageManager::StoreFor(char const* key) const {
    return key && strncasecmp(key, kLocalPrefix, sizeof kLocalPrefix - 1) == 0 ? gLocalImp : gImp;
}

int StorageManager::StoreData(char const* key, void const* data, unsigned int size) {
    return StoreFor(key)->StoreData(key, data, size);
}

bool StorageManager::HasData(char const* key, unsigned int* size) {
    return StoreFor(key)->HasData(key, size);
}

int StorageManager::GetData(char const* key, void* buffer, unsigned int* size, unsigned int offset) {
    return StoreFor(key)->GetData(key, buffer, size, offset);
}

int StorageManager::GetDataPtr(char const* key, void** block, unsigned int* size) {
    return StoreFor(key)->GetDataPtr(key, block, size);
}

int StorageManager::ReleaseDataPtr(char const* key) {
    return StoreFor(key)->ReleaseDataPtr(key);
}

int StorageManager::RemoveData(char const* key) {
    return StoreFor(key)->RemoveData(key);
}

int StorageManager::SetStorageLogin(char const* host, char const* user, char const* password) {
    gLocalImp->SetStorageLogin(host, user, password);
    return gImp->SetStorageLogin(host, user, password);
}

void StorageManager::Logout() {
    gImp->Logout();
}

bool StorageManager::StorageServer(StatementServer* server) {
    return gImp->ServerLogin(server);
}

bool StorageManager::StatementsInProcess() const {
    return !gImp->OnServer();
}

st_mysql* StorageManager::OpenStorageServerConnection(std::string* failure) {
    return gImp->OpenServerConnection(failure);
}

int StorageManager::Execute(char const* sql, StorageRows* rows, int* insertId) {
    return gImp->Execute(sql, rows, insertId);
}

int StorageManager::ExecuteUnlogged(char const* sql, StorageRows* rows, unsigned* errorNumber) {
    return gImp->ExecuteUnlogged(sql, rows, errorNumber);
}

int StorageManager::ExecutePrepared(char const* sql, std::initializer_list<StorageParam> params,
                                    unsigned long long* affected) {
    return gImp->ExecutePrepared(sql, params, affected);
}

int StorageManager::ExecutePreparedRow(char const* sql, std::initializer_list<StorageParam> params,
                                       std::vector<StorageCell>* row) {
    return gImp->ExecutePreparedRow(sql, params, row);
}

void StorageManager::KillRows(StorageRows& rows) {
    for (StorageRow& row : rows)
        for (CharBuffer* column : row) delete column;
    rows.clear();
}

int StorageManager::EncodeData(char const* source, char* target, int* length) {
    if (!gImp) {
        std::memcpy(target, source, static_cast<std::size_t>(*length));
        target[*length] = 0;
        return 0;
    }
    return gImp->EncodeData(source, target, length);
}

int StorageManager::EncodeData(CharBuffer& text) {
    int length = text.Length();
    CharBuffer escaped(2 * length + 1);
    EncodeData(text.Data() ? text.Data() : "", escaped.Data(), &length);
    escaped.SetLength(length);
    text.StealBuffer(escaped);
    return 0;
}

// ---- Streams.

StorageManagerIStream::StorageManagerIStream(char const* key) : fKey(key, -1) {
    void* block = nullptr;
    unsigned int size = 0;
    if (StorageManager::Instance()->GetDataPtr(key, &block, &size) == 0) {
        fBlock = static_cast<char*>(block);
        fLength = static_cast<int>(size);
    }
}

StorageManagerIStream::~StorageManagerIStream() {
    if (fBlock) StorageManager::Instance()->ReleaseDataPtr(fKey.Data());
}

int StorageManagerIStream::GetBytes(void* destination, int& count) {
    int result = 0;
    if (count < 0) count = 0;
    // Summed wide: a count meaning "the rest, however long" must not wrap round.
    if (static_cast<long long>(fPosition) + count > fLength) {
        count = fLength > fPosition ? fLength - fPosition : 0;
        osSetLastError(kErrStreamRead);
        result = kErrStreamRead;
    }
    if (fBlock && count > 0) {
        std::memcpy(destination, fBlock + fPosition, static_cast<std::size_t>(count));
        fPosition += count;
    }
    return result;
}

StorageManagerOStream::StorageManagerOStream(char const* key) : fKey(key, -1), fMemory(256) {
    StorageManager* storage = StorageManager::Instance();
    if (!storage->HasData(key, nullptr)) {
        char const zero = 0;
        storage->StoreData(key, &zero, 1);
    }
}

StorageManagerOStream::~StorageManagerOStream() {
    StorageManager::Instance()->StoreData(fKey.Data(), fMemory.GetDataPtr(),
                                          static_cast<unsigned int>(fPosition));
}

int StorageManagerOStream::PutBytes(void const* source, int& count) {
    fMemory.SetMarker(fPosition, kStreamFromStart);
    // The memory stream ends what it writes with a NUL; a write before the end keeps the byte there.
    int const end = fPosition + (count > 0 ? count : 0);
    bool const inside = end < fLength;
    char const after = inside ? fMemory.GetDataPtr()[end] : 0;
    int const result = fMemory.PutBytes(source, count);
    if (inside) fMemory.GetDataPtr()[end] = after;
    fPosition = fMemory.GetMarker();
    if (fPosition > fLength) fLength = fPosition;
    return result;
}

void StorageManagerOStream::SetMarker(int offset, osEStreamFrom from) {
    osStreamBase::SetMarker(offset, from);
    fMemory.SetMarker(fPosition, kStreamFromStart);
}

int StorageManager::CreateSiteDatabase(int siteId) {
    // One row per visitor session: its key (cookie name, "_", id), the stored variables, the last use
    // and the life in minutes after it (0 or less: for ever). Like file sessions, a write is not synced
    // to the disk each time (a transactional table would sync its log once per request): a crash may
    // lose the last writes, and the engine repairs the table when it next opens it. A key names one
    // row (new ids are random), so its index is unique and a statement finds the row by the key
    // before it plans anything; keys are kept unpacked, so a key page is searched by halves rather
    // than read through from its start. Its pages carry no checksum, as session files carry none: the
    // checksums of the data and key pages a write leaves cost some 6,000 instructions a resumed
    // session; a table left open by a crash is still checked and repaired when next opened.
    std::string const statements[] = {
        StorageFormat("CREATE DATABASE IF NOT EXISTS orvik_site_%d", siteId),
        StorageFormat(
            "CREATE TABLE IF NOT EXISTS orvik_site_%d.sessions (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
            "session_key CHAR(255) NOT NULL, data LONGBLOB, last_access TIMESTAMP NOT NULL DEFAULT "
            "CURRENT_TIMESTAMP, expire_minutes INT DEFAULT 15, UNIQUE INDEX(session_key)) ENGINE=Aria "
            "TRANSACTIONAL=0 PACK_KEYS=0 PAGE_CHECKSUM=0",
            siteId),
        // The queues the mail and schedule tags write for processes outside the server: one row per
        // call, every column the text a page gave (UTF-8, kept byte for byte), an id in the order of
        // the calls for the consumer.
        StorageFormat("CREATE TABLE IF NOT EXISTS orvik_site_%d._OutgoingEmail (id INT NOT NULL PRIMARY KEY "
                      "AUTO_INCREMENT, date_time_sub TEXT, SMTPServer TEXT, fromEmail TEXT, toEmail TEXT, "
                      "subject TEXT, "
                      "cc TEXT, bcc TEXT, ExtraMIME TEXT, body MEDIUMTEXT, attachments MEDIUMTEXT, "
                      "date_time_sent TEXT, "
                      "retries TEXT, SMTPErr TEXT)",
                      siteId),
        StorageFormat(
            "CREATE TABLE IF NOT EXISTS orvik_site_%d._Schedule (id INT NOT NULL PRIMARY KEY AUTO_INCREMENT, "
            "date_time_start TEXT, date_time_end TEXT, next_execute TEXT, executeURL TEXT, `repeat` TEXT, "
            "restart TEXT, `delay` TEXT, user TEXT, pass TEXT)",
            siteId),
    };
    int rc = 0;
    for (std::string const& sql : statements)
        if (Execute(sql.c_str(), nullptr, nullptr) != 0) rc = kErrDataSource;
    return rc;
}

}  // namespace orvik
