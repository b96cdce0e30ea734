#include "data/EmbeddedDatabase.h"

// The server header set: EMBEDDED_LIBRARY comes from the build (the imported library target).
#include <fcntl.h>
#include <mysql.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "data/StatementGuard.h"
#include "foundation/osError.h"
#include "foundation/osLogHook.h"
#include "foundation/osThread.h"

namespace orvik {

namespace {

enum State : int { kNeverStarted = 0, kRunning = 1, kStopped = 2 };

std::atomic<int> gState{kNeverStarted};
std::atomic<void (*)()> gStopHook{nullptr};
std::string gDataFolder;  // written by Start and Stop only, before and after every other use
std::string gFileFolder;  // the only folder statements may read files from or write files to
int gLockFD = -1;

void ThreadInit() {
    mysql_thread_init();
}

void ThreadEnd() {
    mysql_thread_end();
}

// Connections keep bytes as they are: the server, the tables and the connection all use latin1,
// which maps every byte to itself, so names and values in UTF-8 or any other encoding round-trip.
// (The built-in data source switches a connection to utf8mb4 for the actions of a UTF-8 table with
// Unicode columns.)
constexpr char kCharset[] = "latin1";

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The engine orders its own internal locks in ways the thread sanitizer cannot see (its lock tables
// are taken in a fixed order, the order of a cycle that never closes); reports from inside it are not
// about this program. ImageMagick (the image module's) synchronises through OpenMP locks, which the
// sanitizer cannot see either.
extern "C" char const* __tsan_default_suppressions() {
    return "deadlock:libmariadbd.so\nrace:libmariadbd.so\nrace:libMagickCore-6.Q16.so\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// A query that fails after the engine sent its columns (a SELECT stopped by KILL QUERY) has its
// result's record freed by the engine but not the blocks of its rows: a leak inside the engine, of
// a few kilobytes per stopped statement.
extern "C" char const* __lsan_default_suppressions() {
    return "leak:Protocol::begin_dataset\n";
}
#endif

int EmbeddedDatabase::Start(char const* dataFolder) {
    if (!dataFolder || !*dataFolder) return kErrInvalidParam;
    int expected = kNeverStarted;
    if (!gState.compare_exchange_strong(expected, kRunning)) {
        osLogMessage(0, "The embedded database was already started in this process.\n");
        return kErrInvalidParam;
    }

    std::error_code ec;
    std::filesystem::path folder(dataFolder);
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (!ec) ::chmod(dataFolder, 0700);
    }
    char resolved[PATH_MAX];
    if (ec || !::realpath(dataFolder, resolved) || !std::filesystem::is_directory(resolved, ec)) {
        osLogMessage(0, "The database folder %s cannot be created or opened.\n", dataFolder);
        gState.store(kNeverStarted);
        return kErrFile;
    }

    std::string lockPath = std::string(resolved) + "/orvik.lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        osLogMessage(0, "The database folder %s cannot be locked (errno %d).\n", resolved, errno);
        gState.store(kNeverStarted);
        return kErrFile;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        osLogMessage(0, "The database folder %s is in use by another process.\n", resolved);
        gState.store(kNeverStarted);
        return kErrLocked;
    }

    // Statements that read or write files (LOAD DATA, INTO OUTFILE) reach only an empty private
    // folder of this process, outside the data folder.
    char const* tmp = std::getenv("TMPDIR");
    std::string files = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvik-sql-files-XXXXXX";
    if (!::mkdtemp(files.data())) {
        ::close(fd);
        osLogMessage(0, "No private folder for the embedded database's files (errno %d).\n", errno);
        gState.store(kNeverStarted);
        return kErrFile;
    }

    // "--no-defaults" must come first, or the library reads the system's option files.
    std::string dataArg = std::string("--datadir=") + resolved;
    std::vector<std::string> args = {
        "orvik",
        "--no-defaults",
        dataArg,
        "--skip-networking",
        "--skip-grant-tables",
        "--sql-mode=",
        "--explicit-defaults-for-timestamp=0",
        std::string("--character-set-server=") + kCharset,
        "--collation-server=latin1_swedish_ci",
        "--innodb=OFF",
        "--default-storage-engine=Aria",
        // The engine refuses statements when it thinks the calling thread's stack is nearly used up;
        // the threads of this program have the system's default stacks, far larger than its default.
        "--thread-stack=4M",
        "--secure-file-priv=" + files,
    };
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The library sets its own umask; the process keeps the one it had.
    mode_t const mask = ::umask(0);
    ::umask(mask);
    int const rc = mysql_library_init(static_cast<int>(args.size()), argv.data(), nullptr);
    ::umask(mask);
    if (rc != 0) {
        ::close(fd);
        ::rmdir(files.c_str());
        osLogMessage(0, "The embedded database did not start in %s.\n", resolved);
        // A failed start cannot be retried in the same process.
        gState.store(kStopped);
        return kErrFile;
    }
    gLockFD = fd;
    gDataFolder = resolved;
    gFileFolder = files;
    osSetThreadHooks(&ThreadInit, &ThreadEnd);
    return 0;
}

void EmbeddedDatabase::SetStopHook(void (*hook)()) {
    gStopHook.store(hook);
}

void EmbeddedDatabase::Stop() {
    if (!IsRunning()) return;
    if (void (*hook)() = gStopHook.load()) hook();
    // The guard's thread keeps a connection of the engine.
    StopStatementGuard();
    int expected = kRunning;
    if (!gState.compare_exchange_strong(expected, kStopped)) return;
    // A thread may still be on its way out after its request ended: it keeps its end hook while the
    // library waits for every thread it counted, or the wait runs out and that thread's record leaks.
    osSetThreadHooks(nullptr, &ThreadEnd);
    mysql_library_end();
    osSetThreadHooks(nullptr, nullptr);
    if (gLockFD >= 0) {
        ::close(gLockFD);  // releases the flock
        gLockFD = -1;
    }
    gDataFolder.clear();
    if (!gFileFolder.empty()) ::rmdir(gFileFolder.c_str());  // only when empty
    gFileFolder.clear();
}

bool EmbeddedDatabase::IsRunning() {
    return gState.load() == kRunning;
}

char const* EmbeddedDatabase::DataFolder() {
    return gDataFolder.c_str();
}

st_mysql* EmbeddedDatabase::NewConnection() {
    if (!IsRunning()) return nullptr;
    MYSQL* conn = mysql_init(nullptr);
    if (!conn) return nullptr;
    mysql_options(conn, MYSQL_OPT_USE_EMBEDDED_CONNECTION, nullptr);
    mysql_options(conn, MYSQL_SET_CHARSET_NAME, kCharset);
    return conn;
}

st_mysql* EmbeddedDatabase::Connect(unsigned long clientFlags) {
    MYSQL* conn = NewConnection();
    if (!conn) return nullptr;
    if (!mysql_real_connect(conn, nullptr, nullptr, nullptr, nullptr, 0, nullptr, clientFlags)) {
        osLogMessage(1, "The embedded database refused a connection. errno=%d \"%s\"\n", mysql_errno(conn),
                     mysql_error(conn));
        mysql_close(conn);
        return nullptr;
    }
    return conn;
}

}  // namespace orvik
