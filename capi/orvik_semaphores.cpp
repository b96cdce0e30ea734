/*
 * The exported calls turn a name into a shared lock through one process-wide map, while a
 * thread-local table remembers which lock objects the current thread entered. Acquire finds or
 * makes the lock, waits with the map lock already let go, then records it; release works from that
 * record first, not from the map. That split lets a name be destroyed and made again while the
 * older lock is still held.
 */
#include "capi/orvik_semaphores.h"

#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "capi/orvik.h"
#include "capi/orvik_support.h"
#include "foundation/CharBuffer.h"
#include "foundation/osCriticalSection.h"

namespace orvik {

namespace {

struct NoCaseLess {
    bool operator()(std::string const& a, std::string const& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

using Lock = std::shared_ptr<osCriticalSection>;

struct SemaphoreMap {
    osCriticalSection lock;
    std::map<std::string, Lock, NoCaseLess> locks;  // guarded by lock; a name keeps its first spelling
};

SemaphoreMap& TheMap() {
    static SemaphoreMap* map = new SemaphoreMap;  // lives until the process ends: threads may still leave
    return *map;
}

Lock FindOrCreate(std::string const& name) {
    SemaphoreMap& m = TheMap();
    osCriticalSectionGuard hold(m.lock);
    // A new name gets an empty pointer here, which the next line fills. If that allocation throws,
    // the empty entry stays and the next call fills it.
    Lock& lock = m.locks[name];
    if (!lock) lock = std::make_shared<osCriticalSection>();
    return lock;
}

// The locks this thread entered, by name (without case), last entered last.
std::map<std::string, std::vector<Lock>, NoCaseLess>& Entered() {
    thread_local std::map<std::string, std::vector<Lock>, NoCaseLess> entered;
    return entered;
}

std::string NameOf(char const* name) {
    return name ? std::string(name) : std::string();
}

}  // namespace

std::shared_ptr<osCriticalSection> GetCAPICritical(CharBuffer const& name) {
    return FindOrCreate(std::string(name.Data() ? name.Data() : "", static_cast<std::size_t>(name.Length())));
}

std::size_t NamedLockCount() {
    SemaphoreMap& m = TheMap();
    osCriticalSectionGuard hold(m.lock);
    return m.locks.size();
}

extern "C" {

int orvik_createSem(void*, char const* name) {
    capi::Guard([&]() -> int {
        FindOrCreate(NameOf(name));
        return 0;
    });
    return 0;
}

int orvik_destroySem(void*, char const* name) {
    capi::Guard([&]() -> int {
        // Declared before hold and so destroyed after it: the map lock is released first, and
        // dropping a last reference never frees a lock object under it.
        Lock removed;  // let go of outside the map lock
        SemaphoreMap& m = TheMap();
        osCriticalSectionGuard hold(m.lock);
        auto it = m.locks.find(NameOf(name));
        if (it != m.locks.end()) {
            removed = std::move(it->second);
            m.locks.erase(it);
        }
        return 0;
    });
    return 0;
}

int orvik_acquireSem(void*, char const* name) {
    capi::Guard([&]() -> int {
        std::string const key = NameOf(name);
        Lock lock = FindOrCreate(key);
        lock->Enter(-1);
        // Recorded only once Enter has returned, so an Enter that throws leaves nothing for a
        // later release to pop.
        Entered()[key].push_back(std::move(lock));
        return 0;
    });
    return 0;
}

int orvik_releaseSem(void*, char const* name) {
    capi::Guard([&]() -> int {
        std::string const key = NameOf(name);
        auto& entered = Entered();
        auto it = entered.find(key);
        if (it == entered.end() || it->second.empty()) {
            // Never entered here: the lock is made when missing, and leaving it changes nothing.
            FindOrCreate(key)->Leave();
            return 0;
        }
        // Acquiring "a" (L1), destroying "a" and acquiring it again (L2) leaves the record at L1,
        // L2, so two releases leave L2 and then L1. The local handle keeps the lock alive through
        // Leave.
        Lock lock = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) entered.erase(it);
        lock->Leave();
        return 0;
    });
    return 0;
}

}  // extern "C"

}  // namespace orvik
