#include "data/DiskSpace.h"

// The server header set: EMBEDDED_LIBRARY comes from the build (the imported library target).
#include <fcntl.h>
#include <mysql.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "data/StatementGuard.h"
#include "foundation/osLogHook.h"

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

// Below this much free space no write begins.
constexpr unsigned long long kFloorBytes = 1ull << 20;
// The room that lets a write held for space go on: the engine's largest packet, so the largest row a
// statement writes.
constexpr unsigned long long kReleaseBytes = 16ull << 20;
// The reserve file, larger than that; made again once twice its size is free.
constexpr unsigned long long kReserveBytes = 24ull << 20;
// A write's check uses a look at the file system this recent.
constexpr auto kFresh = std::chrono::milliseconds(250);
constexpr long kQuietLookMillis = 1000;  // while there is room for any write
constexpr long kLowLookMillis = 500;     // while a write may be held for space
constexpr char kReserveName[] = "/orvik-space.reserve";

// Guarded by `lock`; never destroyed, as statements may check while the process exits.
struct Disk {
    std::mutex lock;
    std::string folder;  // empty: nothing is watched
    long waitSeconds = 0;
    bool reserved = false;
    bool full = false;  // the outage was logged
    unsigned long long free = ULLONG_MAX;
    Clock::time_point lookedAt;
    std::map<unsigned long, Clock::time_point> held;  // connection id: first seen waiting for space
    bool toldHeld = false;                            // a write held without a reserve was logged
};

Disk& TheDisk() {
    static Disk* const disk = new Disk();
    return *disk;
}

unsigned long long FreeBytes(std::string const& folder) {
    struct statvfs st;
    if (::statvfs(folder.c_str(), &st) != 0) return ULLONG_MAX;  // unknown: nothing is refused
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

enum class Change { kNone, kFull, kRoom };

// A look at the file system unless the last one is recent enough (or `again`). While the disk is
// full every write looks again, so the first one after space came back goes on. The lock is held.
void Refresh(Disk& d, bool again) {
    Clock::time_point const now = Clock::now();
    if (!again && !d.full && now - d.lookedAt < kFresh) return;
    d.free = FreeBytes(d.folder);
    d.lookedAt = now;
}

// Notes an outage beginning or ending: no room for a write, or one held waiting for space. The lock
// is held; the change is logged after it is let go, as the log may write into a table.
Change Note(Disk& d) {
    bool const full = d.free < kFloorBytes || !d.held.empty();
    if (full == d.full) return Change::kNone;
    d.full = full;
    if (!full) d.toldHeld = false;
    return full ? Change::kFull : Change::kRoom;
}

void Tell(Change change, std::string const& folder) {
    if (change == Change::kFull)
        osLogMessage(0,
                     "The database folder %s has no disk space left: writes fail until space comes back.\n",
                     folder.c_str());
    else if (change == Change::kRoom)
        osLogMessage(0, "The database folder %s has disk space again.\n", folder.c_str());
}

// The lock is held.
void MakeReserve(Disk& d) {
    std::string const path = d.folder + kReserveName;
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    d.reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes)) == 0;
    ::close(fd);
    if (!d.reserved) ::unlink(path.c_str());
    d.free = FreeBytes(d.folder);
}

// The ids of the connections whose statement the engine holds waiting for space.
std::vector<unsigned long> HeldForSpace(MYSQL* connection) {
    static char const kAsk[] =
        "SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'Waiting for someone to free space'";
    std::vector<unsigned long> ids;
    if (!connection || mysql_real_query(connection, kAsk, sizeof kAsk - 1) != 0) return ids;
    if (MYSQL_RES* result = mysql_store_result(connection)) {
        while (MYSQL_ROW row = mysql_fetch_row(result))
            if (row[0]) ids.push_back(std::strtoul(row[0], nullptr, 10));
        mysql_free_result(result);
    }
    return ids;
}

}  // namespace

void WatchDatabaseDisk(char const* dataFolder, long waitSeconds) {
    if (!dataFolder || !*dataFolder) return;
    Disk& d = TheDisk();
    {
        std::lock_guard<std::mutex> hold(d.lock);
        d.folder = dataFolder;
        d.waitSeconds = waitSeconds;
        Refresh(d, true);
        if (waitSeconds > 0) MakeReserve(d);
        if (waitSeconds > 0 && !d.reserved)
            osLogMessage(1, "The database folder %s has no room for its reserve of disk space.\n",
                         dataFolder);
    }
    StartStatementGuard();
}

bool DatabaseDiskHasRoom() {
    Disk& d = TheDisk();
    Change change;
    bool room;
    std::string folder;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.folder.empty()) return true;
        Refresh(d, false);
        change = Note(d);
        room = !d.full;
        if (change != Change::kNone) folder = d.folder;
    }
    Tell(change, folder);
    return room;
}

bool DatabaseDiskRoomToRelease() {
    // Asked by the statement guard's thread, which logs nothing here: a log line may be a write.
    Disk& d = TheDisk();
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.folder.empty()) return true;
    Refresh(d, false);
    return d.free >= kReleaseBytes;
}

char const* DatabaseDiskFullMessage() {
    return "The database folder's file system is full: the write was not made.";
}

long WatchDatabaseDiskOnce(std::function<st_mysql*()> const& connection,
                           std::function<void(unsigned long id)> const& release) {
    Disk& d = TheDisk();
    std::string folder;
    bool quiet;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        if (d.folder.empty()) return 60000;
        folder = d.folder;
        Refresh(d, true);
        if (d.waitSeconds > 0 && !d.reserved && d.free != ULLONG_MAX && d.free >= 2 * kReserveBytes)
            MakeReserve(d);
        quiet = d.free >= kReleaseBytes && d.held.empty();
    }
    // The engine's own list, asked outside the lock: it is a statement of the engine.
    std::vector<unsigned long> const ids = quiet ? std::vector<unsigned long>() : HeldForSpace(connection());
    std::vector<unsigned long> letGo;
    long waited = 0;
    bool released = false;
    bool tellHeld = false;
    bool low;
    Change change;
    {
        std::lock_guard<std::mutex> hold(d.lock);
        Clock::time_point const now = Clock::now();
        std::map<unsigned long, Clock::time_point> held;
        for (unsigned long id : ids) {
            auto const known = d.held.find(id);
            held[id] = known != d.held.end() ? known->second : now;
        }
        d.held.swap(held);
        for (auto const& [id, since] : d.held) {
            long const seconds =
                static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
            bool const due = d.waitSeconds > 0 && seconds >= d.waitSeconds;
            if (d.free < kReleaseBytes && due && d.reserved) {
                ::unlink((d.folder + kReserveName).c_str());
                d.reserved = false;
                d.free = FreeBytes(d.folder);
                released = true;
                waited = seconds;
            }
            if (d.free >= kReleaseBytes)
                letGo.push_back(id);
            else if (due && !d.toldHeld)
                tellHeld = d.toldHeld = true;
        }
        for (unsigned long id : letGo) d.held.erase(id);
        low = d.free < kReleaseBytes;
        change = Note(d);
    }
    // Let go first, then log: a log line may be a write, which waits behind a held one.
    for (unsigned long id : letGo) release(id);
    if (change == Change::kFull) Tell(change, folder);
    if (released)
        osLogMessage(0,
                     "A write waited %ld s for disk space in %s: the space kept in reserve lets it go on.\n",
                     waited, folder.c_str());
    if (tellHeld)
        osLogMessage(0, "A write waits for disk space in %s: it goes on when space comes back.\n",
                     folder.c_str());
    if (change == Change::kRoom) Tell(change, folder);
    return low || !letGo.empty() ? kLowLookMillis : kQuietLookMillis;
}

}  // namespace orvik
