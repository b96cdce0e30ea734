#include "foundation/osPathCache.h"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

// How long an entry is trusted without a full resolution, and how many are kept.
constexpr auto kEntryLife = std::chrono::seconds(1);
constexpr std::size_t kMaxEntries = 4096;

bool StampOf(std::string const& path, osFileStamp& out) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    out = osFileStamp{st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec),
                      static_cast<long>(st.st_mtim.tv_nsec)};
    return true;
}

struct Entry {
    std::string canonical;
    osFileStamp stamp;
    Clock::time_point resolved;
};

std::mutex gLock;
// Keyed by the resolver and the path.
std::unordered_map<std::string, Entry>& Table() {
    static auto* table = new std::unordered_map<std::string, Entry>;  // used until the process ends
    return *table;
}

// Written into the thread's own text, which keeps its room from one lookup to the next.
std::string const& KeyOf(std::string const& path, osPathResolver resolve) {
    thread_local std::string key;
    key.assign(sizeof resolve, '\0');
    auto const address = reinterpret_cast<std::uintptr_t>(resolve);
    for (std::size_t i = 0; i < sizeof resolve; ++i) key[i] = static_cast<char>(address >> (8 * i));
    key += path;
    return key;
}

// The table's answer for `path`, confirmed by a stat of what it names when `confirm` is set; else
// resolved in full and kept.
void CachedCanonical(std::string const& path, osPathResolver resolve, std::string& out, osFileStamp& seen,
                     bool& stamped, bool confirm) {
    stamped = false;
    out.clear();
    if (!resolve) return;
    std::string const& key = KeyOf(path, resolve);
    Clock::time_point const now = Clock::now();
    {
        // The entry is copied out and its stat made after the lock: a holder preempted in the system
        // call would stall every request that looks up a path, and with hundreds of threads on a core
        // it may wait long to run again.
        osFileStamp known;
        {
            std::lock_guard<std::mutex> hold(gLock);
            auto it = Table().find(key);
            if (it != Table().end() && now - it->second.resolved < kEntryLife) {
                out = it->second.canonical;
                known = it->second.stamp;
            }
        }
        if (!out.empty() && !confirm) return;
        if (!out.empty() && StampOf(out, seen) && seen == known) {
            stamped = true;
            return;
        }
    }
    out = resolve(path);
    if (out.empty() || !StampOf(out, seen)) return;
    stamped = true;
    std::lock_guard<std::mutex> hold(gLock);
    if (Table().size() >= kMaxEntries) Table().clear();
    // Made again: the resolution ran in between.
    Table()[KeyOf(path, resolve)] = Entry{out, seen, now};
}

}  // namespace

void osCachedCanonicalPath(std::string const& path, osPathResolver resolve, std::string& out,
                           osFileStamp& seen, bool& stamped) {
    CachedCanonical(path, resolve, out, seen, stamped, true);
}

void osCachedCanonicalFolder(std::string const& path, osPathResolver resolve, std::string& out) {
    osFileStamp seen;
    bool stamped = false;
    CachedCanonical(path, resolve, out, seen, stamped, false);
}

std::string osCachedCanonicalPath(std::string const& path, osPathResolver resolve, osFileStamp& seen,
                                  bool& stamped) {
    std::string canonical;
    osCachedCanonicalPath(path, resolve, canonical, seen, stamped);
    return canonical;
}

std::string osCachedCanonicalPath(std::string const& path, osPathResolver resolve) {
    osFileStamp seen;
    bool stamped = false;
    return osCachedCanonicalPath(path, resolve, seen, stamped);
}

std::string osRealPath(std::string const& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

void osFlushCanonicalPaths() {
    std::lock_guard<std::mutex> hold(gLock);
    Table().clear();
}

}  // namespace orvik
