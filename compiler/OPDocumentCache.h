// The process-wide cache of compiled page files, keyed by the file's full platform path.
#pragma once

#include <unicode/unistr.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <unordered_map>

#include "compiler/OPDocumentRec.h"
#include "foundation/osCriticalSection.h"

namespace orvik {

// Any thread may call the cache. Every operation, and with it every change to the map and to a
// stored record's last use, holds gGlobalCacheLock. A record handed out by Find carries one
// reference for the caller, so it outlives its eviction, replacement or removal while held.
// A miss, for whatever reason (unknown name, expired record), is only a null result.
class OPDocumentCache {
public:
    virtual OPDocumentRec* Find(icu::UnicodeString const& name) = 0;
    virtual void Insert(OPDocumentRec* rec) = 0;
    virtual void Remove(icu::UnicodeString const& name) = 0;
    virtual ~OPDocumentCache() = default;

    // The single cache, made on first use and kept until the process ends.
    static OPDocumentCache* Get();
};

class OPDocumentCacheImp : public OPDocumentCache {
public:
    using Clock = std::time_t (*)(std::time_t*);

    // Records not looked up for longer than this many seconds are evicted by their next lookup.
    static constexpr std::int32_t kIdleLimit = 300;

    // The clock gives "now" for ages and last uses; the process's cache uses std::time.
    explicit OPDocumentCacheImp(Clock clock = &std::time);
    ~OPDocumentCacheImp() override;

    // The stored record with one reference added for the caller, who releases it with RemoveRef;
    // null on a miss. A hit restarts the record's idle time; an expired record is dropped.
    OPDocumentRec* Find(icu::UnicodeString const& name) override;
    // Stores the record under its own name with a reference of the cache's own; a record stored
    // before under that name loses the cache's reference. The caller keeps its reference. Null is
    // ignored.
    void Insert(OPDocumentRec* rec) override;
    // Drops the entry and the cache's reference; nothing when the name is not stored.
    void Remove(icu::UnicodeString const& name) override;

private:
    struct KeyHash {
        std::size_t operator()(icu::UnicodeString const& key) const;
    };
    // Exact and case-sensitive; a bogus string equals only another bogus string.
    struct KeyEqual {
        bool operator()(icu::UnicodeString const& a, icu::UnicodeString const& b) const { return a == b; }
    };

    std::unordered_map<icu::UnicodeString, OPDocumentRec*, KeyHash, KeyEqual> fEntries;  // gGlobalCacheLock
    std::int32_t fIdleLimit = kIdleLimit;
    Clock fClock;
};

// Guards creation of the process's cache and every operation on any cache.
extern osCriticalSection gGlobalCacheLock;
// The process's cache; null until the first Get(), never deleted. Published with release order
// because Get() reads it without the lock.
extern std::atomic<OPDocumentCacheImp*> gGlobalCache;

}  // namespace orvik
