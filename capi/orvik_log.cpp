#include "capi/orvik_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "data/StorageManager.h"
#include "foundation/osLogHook.h"
#include "runtime/SiteSettings.h"

namespace orvik {

namespace {

constexpr int kFormatBound = 2048;  // so a message holds at most 2047 characters
constexpr int kConsoleWhole = 512;  // longer console lines are cut to 509 characters and "..."
constexpr int kTableWhole = 250;    // longer table messages are cut to 250 characters and "..."
constexpr int kStatementBound = 2048;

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

// Writes all of `n` bytes, going on after interruptions; what cannot be written is lost (logging
// about it would fail the same way). Async-signal-safe.
void WriteAll(int fd, char const* data, std::size_t n) {
    while (n > 0) {
        ssize_t const written = ::write(fd, data, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        n -= static_cast<std::size_t>(written);
    }
}

// A new error file is the service user's only: its lines may tell more than a visitor should know.
int OpenErrorFile(char const* name) {
    return ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
}

// Lines waiting for a destination. Unbuffered (the start), every line is written at once; once the
// server program turns buffering on, lines wait here until the buffer fills, a request ends, the
// flusher's short timer runs out, the files are opened again, or the process exits or crashes. The
// console goes to standard output; the error file is opened, appended to and closed per flush (a
// rotated file is thus left at the next flush). A crash report reads the count and the bytes without
// the lock: it only writes, and the process ends afterwards.
class Sink {
public:
    explicit Sink(bool console) : fConsole(console) {}

    void Append(char const* line, std::size_t n) {
        std::lock_guard<std::mutex> hold(fLock);
        if (!gBuffered.load(std::memory_order_acquire)) {
            WriteLocked(line, n);
            return;
        }
        if (!fConsole && !fCrashPath[0]) NoteCrashPath(ErrorFileName());
        std::size_t const used = fUsed.load(std::memory_order_relaxed);
        if (used + n > sizeof fBytes) FlushLocked();
        if (n > sizeof fBytes) {
            WriteLocked(line, n);
            return;
        }
        std::size_t const at = fUsed.load(std::memory_order_relaxed);
        std::memcpy(fBytes + at, line, n);
        fUsed.store(at + n, std::memory_order_release);
    }
    void Flush() {
        if (fUsed.load(std::memory_order_acquire) == 0) return;
        std::lock_guard<std::mutex> hold(fLock);
        FlushLocked();
    }
    // Async-signal-safe: no lock, no allocation.
    void FlushForCrash() {
        std::size_t const n = fUsed.load(std::memory_order_acquire);
        if (n == 0 || n > sizeof fBytes) return;
        if (fConsole) {
            WriteAll(STDOUT_FILENO, fBytes, n);
            return;
        }
        int const fd = fCrashPath[0] ? OpenErrorFile(fCrashPath) : -1;
        if (fd < 0) return;
        WriteAll(fd, fBytes, n);
        ::close(fd);
    }

    static std::atomic<bool> gBuffered;

private:
    void FlushLocked() {
        std::size_t const n = fUsed.load(std::memory_order_relaxed);
        if (n == 0) return;
        WriteLocked(fBytes, n);
        fUsed.store(0, std::memory_order_release);
    }
    void WriteLocked(char const* data, std::size_t n) {
        if (fConsole) {
            // Lines printed through the C library's buffer before these come first.
            std::fflush(stdout);
            WriteAll(STDOUT_FILENO, data, n);
            return;
        }
        std::string const name = ErrorFileName();
        NoteCrashPath(name);
        int const fd = OpenErrorFile(name.c_str());
        if (fd < 0) return;
        WriteAll(fd, data, n);
        ::close(fd);
    }

    void NoteCrashPath(std::string const& name) {
        if (name.size() < sizeof fCrashPath) std::memcpy(fCrashPath, name.c_str(), name.size() + 1);
    }

    bool const fConsole;
    std::mutex fLock;
    std::atomic<std::size_t> fUsed{0};
    char fBytes[64 * 1024];
    char fCrashPath[4096] = {0};  // the error file's name at the last write, for a crash report
};

std::atomic<bool> Sink::gBuffered{false};

// Both live until the process ends: the flusher thread and a crash report may use them while static
// objects are destroyed.
Sink& ConsoleSink() {
    static Sink* sink = new Sink(true);
    return *sink;
}
Sink& FileSink() {
    static Sink* sink = new Sink(false);
    return *sink;
}

// The flusher: writes what waits a short while after the first line of a batch came. Its thread
// touches no database (it is not registered there) and never ends; what it waits on lives as long.
constexpr auto kFlushDelay = std::chrono::milliseconds(100);
struct Flusher {
    std::mutex lock;
    std::condition_variable wake;
    bool pending = false;  // guarded by lock
};
Flusher& TheFlusher() {
    static Flusher* flusher = new Flusher;
    return *flusher;
}

void FlusherLoop() {
    Flusher& f = TheFlusher();
    std::unique_lock<std::mutex> hold(f.lock);
    for (;;) {
        f.wake.wait(hold, [&f] { return f.pending; });
        hold.unlock();
        std::this_thread::sleep_for(kFlushDelay);
        hold.lock();
        f.pending = false;
        hold.unlock();
        ConsoleSink().Flush();
        FileSink().Flush();
        hold.lock();
    }
}

void WakeFlusher() {
    if (!Sink::gBuffered.load(std::memory_order_acquire)) return;
    Flusher& f = TheFlusher();
    {
        std::lock_guard<std::mutex> hold(f.lock);
        if (f.pending) return;
        f.pending = true;
    }
    f.wake.notify_one();
}

void FlushFromFoundation(bool crashing) {
    if (crashing) {
        ConsoleSink().FlushForCrash();
        FileSink().FlushForCrash();
        return;
    }
    orvik_logFlush();
}

void FlushAtExit() {
    orvik_logFlush();
}

// The console file the server opened (empty: standard output as the process got it), with its lock;
// both live until the process ends, as the signal thread may reopen the file meanwhile.
struct ConsoleFile {
    std::mutex lock;
    std::string path;  // guarded by lock
};
ConsoleFile& TheConsoleFile() {
    static ConsoleFile* file = new ConsoleFile;
    return *file;
}

// Makes the console file the process's standard output and error.
bool AttachConsoleFile(std::string const& path) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    bool const ok = ::dup2(fd, STDOUT_FILENO) >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return ok;
}

std::atomic<bool> gStatements{true};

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

    char line[kFormatBound + 300];
    if (destinations & kLogConsole) {
        int const n = length <= kConsoleWhole
                          ? std::snprintf(line, sizeof line, "[%s] %.*s\n", stamp, length, text)
                          : std::snprintf(line, sizeof line, "[%s] %.509s...\n", stamp, text);
        if (n > 0) ConsoleSink().Append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    }
    if (destinations & kLogFile) {
        int const n = std::snprintf(line, sizeof line, "[%s] %.*s\n", stamp, length, text);
        if (n > 0) FileSink().Append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
    }
    if (destinations & (kLogConsole | kLogFile)) WakeFlusher();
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
    osSetLogReopener(&orvik_logReopen);
}

void orvik_SetErrorFileQuery(ErrorFileQuery query) {
    gErrorFileQuery.store(query);
}

void orvik_logStartBuffering() {
    static std::once_flag started;
    std::call_once(started, [] {
        osSetLogFlusher(&FlushFromFoundation);
        std::atexit(&FlushAtExit);
        // Started from a thread that blocks the termination signals, so it blocks them too.
        try {
            std::thread(&FlusherLoop).detach();
        } catch (std::system_error const&) {
            return;  // no flusher: lines go on being written at once
        }
        Sink::gBuffered.store(true, std::memory_order_release);
    });
}

void orvik_logFlush() {
    ConsoleSink().Flush();
    FileSink().Flush();
}

bool orvik_logSetConsoleFile(std::string const& path) {
    ConsoleFile& console = TheConsoleFile();
    std::lock_guard<std::mutex> hold(console.lock);
    if (!AttachConsoleFile(path)) return false;
    console.path = path;
    return true;
}

void orvik_logReopen() {
    orvik_logFlush();
    int failure = 0;
    std::string file;
    {
        ConsoleFile& console = TheConsoleFile();
        std::lock_guard<std::mutex> hold(console.lock);
        file = console.path;
        if (!file.empty() && !AttachConsoleFile(file)) failure = errno;
    }
    // The error file is opened anew by every flush; the console file is the one to announce.
    if (failure != 0)
        orvik_log(0, "The console file \"%s\" could not be opened again: %s", file.c_str(),
                  std::strerror(failure));
    else
        orvik_log(3, "Opened the log files again");
}

void orvik_logSetStatements(bool on) {
    gStatements.store(on, std::memory_order_relaxed);
}

bool orvik_logStatementsWanted() {
    return gStatements.load(std::memory_order_relaxed) && orvik_logWanted(2);
}

}  // namespace orvik
