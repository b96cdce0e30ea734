#include "foundation/osPathCache.h"

#include <sys/stat.h>

#include <atomic>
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
// Moved under gLock by every write to the table (an entry made or replaced, a clear): while it
// stays, every entry is what it was when it was read.
std::atomic<std::uint64_t> gTableVersion{1};

// Entries this thread read or wrote last, with the table's version then: while the version stays,
// the table holds that very entry for the path, so it is answered (by the same rules) without the
// lock and the hashing of the key.
struct ThreadEntry {
    osPathResolver resolve = nullptr;
    std::uint64_t version = 0;  // 0: empty
    std::string path;
    Entry entry;
};
constexpr std::size_t kThreadEntries = 4;
struct ThreadEntries {
    ThreadEntry slots[kThreadEntries];
    std::size_t next = 0;  // the slot a new path takes
};
thread_local ThreadEntries tEntries;

ThreadEntry* ThreadEntryOf(std::string const& path, osPathResolver resolve) {
    for (ThreadEntry& slot : tEntries.slots)
        if (slot.version != 0 && slot.resolve == resolve && slot.path == path) return &slot;
    return nullptr;
}

// Under gLock: what the table now holds for the path, at the version now.
void RememberOnThread(std::string const& path, osPathResolver resolve, Entry const& entry) {
    ThreadEntry* slot = ThreadEntryOf(path, resolve);
    if (!slot) {
        slot = &tEntries.slots[tEntries.next];
        tEntries.next = (tEntries.next + 1) % kThreadEntries;
        slot->resolve = resolve;
        slot->path = path;
    }
    slot->entry = entry;
    slot->version = gTableVersion.load(std::memory_order_relaxed);
}

void TableChanged() {
    gTableVersion.store(gTableVersion.load(std::memory_order_relaxed) + 1, std::memory_order_release);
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

// Resolves the path in full and keeps the answer when it names an existing file or folder.
void Resolve(std::string const& path, osPathResolver resolve, std::string& out, osFileStamp& seen,
             bool& stamped, Clock::time_point now) {
    out = resolve(path);
    if (out.empty() || !StampOf(out, seen)) return;
    stamped = true;
    Entry entry{out, seen, now};
    std::lock_guard<std::mutex> hold(gLock);
    if (Table().size() >= kMaxEntries) Table().clear();
    // Made again: the resolution ran in between.
    Table()[KeyOf(path, resolve)] = entry;
    TableChanged();
    RememberOnThread(path, resolve, entry);
}

// The table's answer for `path`, confirmed by a stat of what it names when `confirm` is set; else
// resolved in full and kept.
void CachedCanonical(std::string const& path, osPathResolver resolve, std::string& out, osFileStamp& seen,
                     bool& stamped, bool confirm) {
    stamped = false;
    out.clear();
    if (!resolve) return;
    Clock::time_point const now = Clock::now();
    if (ThreadEntry const* mine = ThreadEntryOf(path, resolve);
        mine && mine->version == gTableVersion.load(std::memory_order_acquire)) {
        if (now - mine->entry.resolved < kEntryLife) {
            if (!confirm) {
                out = mine->entry.canonical;
                return;
            }
            if (StampOf(mine->entry.canonical, seen) && seen == mine->entry.stamp) {
                out = mine->entry.canonical;
                stamped = true;
                return;
            }
        }
        // The table holds the same entry: it would answer nothing else.
        Resolve(path, resolve, out, seen, stamped, now);
        return;
    }
    std::string const& key = KeyOf(path, resolve);
    {
        // The entry is copied out and its stat made after the lock: a holder preempted in the system
        // call would stall every request that looks up a path, and with hundreds of threads on a core
        // it may wait long to run again.
        osFileStamp known;
        {
            std::lock_guard<std::mutex> hold(gLock);
            auto it = Table().find(key);
            if (it != Table().end()) {
                RememberOnThread(path, resolve, it->second);
                if (now - it->second.resolved < kEntryLife) {
                    out = it->second.canonical;
                    known = it->second.stamp;
                }
            }
        }
        if (!out.empty() && !confirm) return;
        if (!out.empty() && StampOf(out, seen) && seen == known) {
            stamped = true;
            return;
        }
    }
    Resolve(path, resolve, out, seen, stamped, now);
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
    TableChanged();
}

}  // namespace orvik
