#include "capi/orvik_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "data/StorageManager.h"
#include "foundation/osCriticalSection.h"
#include "foundation/osLogHook.h"
#include "runtime/SiteSettings.h"

namespace orvik {

namespace {

constexpr int kFormatBound = 2048;  // so a message holds at most 2047 characters
constexpr int kConsoleWhole = 512;  // longer console lines are cut to 509 characters and "..."
constexpr int kTableWhole = 250;    // longer table messages are cut to 250 characters and "..."
constexpr int kStatementBound = 2048;

osCriticalSection& FileLogLock() {
    static osCriticalSection* lock = new osCriticalSection;  // lives until the process ends
    return *lock;
}

// Set while this thread writes a table row: what the storage layer reports about that row must not
// become another row.
thread_local bool tWritingTable = false;

struct PrefKey {
    SiteSettings::Word word;
    char const* key;
    int byDefault;
};
constexpr PrefKey kLogKeys[] = {
    {SiteSettings::kLogCritical, "log_critical_dest", 7},
    {SiteSettings::kLogWarning, "log_warning_dest", 1},
    {SiteSettings::kLogDetail, "log_detail_pref", 1},
};

int DestinationsOf(int level) {
    SiteSettings const* settings = GetSiteSettings(nullptr);
    switch (level) {
        case 0:
            return settings->Get(SiteSettings::kLogCritical);
        case 1:
            return settings->Get(SiteSettings::kLogWarning);
        case 2:
            return settings->Get(SiteSettings::kLogDetail);
        case 3:
            return kLogConsole;
        default:
            return 0;
    }
}

std::atomic<ErrorFileQuery> gErrorFileQuery{nullptr};

std::string ErrorFileName() {
    if (ErrorFileQuery query = gErrorFileQuery.load()) {
        std::string name = query();
        if (!name.empty()) return name;
    }
    return "OrvikErrors.txt";
}

void WriteFile(char const* stamp, char const* text, int length) {
    std::string const name = ErrorFileName();
    osCriticalSectionGuard hold(FileLogLock());
    // A new error file is the service user's only: its lines may tell more than a visitor should know.
    int const fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!file) {
        if (fd >= 0) ::close(fd);
        return;  // the line is lost; logging about it would only fail the same way
    }
    std::fprintf(file, "[%s] %.*s\n", stamp, length, text);
    std::fflush(file);
    std::fclose(file);
}

void WriteTable(int level, char const* text, int length) {
    if (tWritingTable) return;
    CharBuffer message(text, length > kTableWhole ? kTableWhole : length);
    if (length > kTableWhole) message.Append("...", 3);
    StorageManager* storage = StorageManager::Instance();
    storage->EncodeData(message);
    char sql[kStatementBound];
    std::snprintf(sql, sizeof sql,
                  "INSERT INTO orvik_internal._errors (code,message,date_time) VALUES (%d,'%s', NOW())",
                  level, message.Data() ? message.Data() : "");
    tWritingTable = true;
    storage->Execute(sql, nullptr, nullptr);
    tWritingTable = false;
}

// The first column of the first row of a stored preference, or null when no row came back.
std::unique_ptr<std::string> ReadPreference(char const* key) {
    std::string const sql =
        StorageFormat("SELECT data FROM orvik_internal.global_prefs WHERE store_key = '%s'", key);
    StorageRows rows;
    if (StorageManager::Instance()->Execute(sql.c_str(), &rows, nullptr) != 0 || rows.empty()) {
        StorageManager::KillRows(rows);
        return nullptr;
    }
    auto value = std::make_unique<std::string>();
    if (!rows[0].empty() && rows[0][0] && rows[0][0]->Data()) *value = rows[0][0]->Data();
    StorageManager::KillRows(rows);
    return value;
}

void LogWriter(int level, char const* text) {
    // The Foundation's messages often end in a line feed; the log adds its own.
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') --n;
    orvik_log(level, "%.*s", static_cast<int>(n), text);
}

}  // namespace

bool orvik_logWanted(int level) {
    return DestinationsOf(level) != 0;
}

extern "C" int orvik_log(int level, char const* format, ...) {
    int const destinations = DestinationsOf(level);
    if (destinations == 0 || !format) return 0;

    char stamp[256];
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (std::strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local) == 0) stamp[0] = 0;

    char text[kFormatBound];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0) return 0;
    if (length > kFormatBound - 1) length = kFormatBound - 1;

    if (destinations & kLogConsole) {
        if (length <= kConsoleWhole)
            std::printf("[%s] %.*s\n", stamp, length, text);
        else
            std::printf("[%s] %.509s...\n", stamp, text);
        std::fflush(stdout);
    }
    if (destinations & kLogFile) WriteFile(stamp, text, length);
    if (destinations & kLogTable) WriteTable(level, text, length);
    return 0;
}

extern "C" int orvik_logSetDestination(int level, int destinations) {
    if (level < 0 || level > 2) return 0;
    PrefKey const& pref = kLogKeys[level];
    GetSiteSettings(nullptr)->Set(pref.word, destinations);
    StorageManager* storage = StorageManager::Instance();
    std::string sql;
    if (!ReadPreference(pref.key))
        sql = StorageFormat("INSERT INTO orvik_internal.global_prefs SET store_key = '%s', data = '%d'",
                            pref.key, destinations);
    else
        sql = StorageFormat("UPDATE orvik_internal.global_prefs SET data='%d' WHERE store_key='%s'",
                            destinations, pref.key);
    storage->Execute(sql.c_str(), nullptr, nullptr);
    return 0;
}

void orvik_CAPIStaticInitPerSite() {
    SiteSettings* settings = GetSiteSettings(nullptr);
    for (PrefKey const& pref : kLogKeys) settings->Set(pref.word, pref.byDefault);
    for (PrefKey const& pref : kLogKeys) {
        std::unique_ptr<std::string> stored = ReadPreference(pref.key);
        settings->Set(pref.word,
                      stored ? static_cast<int>(std::strtol(stored->c_str(), nullptr, 10)) : pref.byDefault);
    }
    std::unique_ptr<std::string> classic = ReadPreference("orvik_classic_enabled");
    int mode = 0;
    if (classic && !classic->empty()) mode = (*classic)[0] == 'X' ? -1 : (*classic)[0] == 'Y' ? 1 : 0;
    settings->Set(SiteSettings::kClassicMode, mode);
    std::unique_ptr<std::string> apps = ReadPreference("orvik_apps_enabled");
    settings->Set(SiteSettings::kPackagedApps, !apps ? 1 : (!apps->empty() && (*apps)[0] == 'Y') ? 1 : 0);
    settings->Set(SiteSettings::kRecursionLimit, -1);
    settings->Set(SiteSettings::kErrorLevel, 1);
}

void orvik_InstallLogWriter() {
    osSetLogWriter(LogWriter);
}

void orvik_SetErrorFileQuery(ErrorFileQuery query) {
    gErrorFileQuery.store(query);
}

}  // namespace orvik
