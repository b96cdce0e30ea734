#include "compiler/OPDocumentCache.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace orvik {

osCriticalSection gGlobalCacheLock;
std::atomic<OPDocumentCacheImp*> gGlobalCache{nullptr};

namespace {

// Moves with every entry any cache stores, replaces or drops (gGlobalCacheLock): while it stays, the
// record a thread found last is still stored under its name in the cache it was found in.
std::uint64_t gEntriesVersion = 0;

struct LastFound {
    OPDocumentCacheImp const* cache = nullptr;
    std::uint64_t version = 0;
    OPDocumentRec* rec = nullptr;  // only read while the version stays
};
thread_local LastFound tLastFound;

// Seconds since the last use. A last use ahead of the clock (the clock was set back) gives an age
// near the 32-bit maximum, so the record expires. Seconds, not local time: converting local time
// back looks at the zone's file on every lookup.
std::int64_t AgeInSeconds(std::time_t lastUse, std::time_t now) {
    std::int64_t last = static_cast<std::int64_t>(lastUse);
    std::int64_t current = static_cast<std::int64_t>(now);
    if (current >= last) return current - last;
    return INT32_MAX - last + current;
}

}  // namespace

OPDocumentCache* OPDocumentCache::Get() {
    OPDocumentCacheImp* cache = gGlobalCache.load(std::memory_order_acquire);
    if (!cache) {
        osCriticalSectionGuard guard(gGlobalCacheLock);
        cache = gGlobalCache.load(std::memory_order_relaxed);
        if (!cache) {
            cache = new OPDocumentCacheImp();
            gGlobalCache.store(cache, std::memory_order_release);
        }
    }
    return cache;
}

std::size_t OPDocumentCacheImp::KeyHash::operator()(icu::UnicodeString const& key) const {
    // Names compare exactly, so their units are hashed as they are, a word at a time rather than
    // folded unit by unit: every request hashes its page's full path here.
    return std::hash<std::u16string_view>{}(
        std::u16string_view(key.getBuffer(), static_cast<std::size_t>(key.length())));
}

OPDocumentCacheImp::OPDocumentCacheImp(Clock clock) : fEntries(100), fClock(clock ? clock : &std::time) {}

OPDocumentCacheImp::~OPDocumentCacheImp() {
    osCriticalSectionGuard guard(gGlobalCacheLock);
    ++gEntriesVersion;
    for (auto& entry : fEntries) entry.second->RemoveRef();
    fEntries.clear();
}

OPDocumentRec* OPDocumentCacheImp::Find(icu::UnicodeString const& name) {
    OPDocumentRec* expired = nullptr;
    {
        osCriticalSectionGuard guard(gGlobalCacheLock);
        // A thread asks for the same page again and again: the record it found last, still stored,
        // answers its own name without the name being hashed. A stored record's name is its key.
        LastFound& last = tLastFound;
        OPDocumentRec* rec = nullptr;
        if (last.cache == this && last.version == gEntriesVersion && last.rec->GetName() == name) {
            rec = last.rec;
        } else {
            auto const it = fEntries.find(name);
            if (it == fEntries.end()) return nullptr;
            rec = it->second;
        }
        std::time_t now = fClock(nullptr);
        if (!(rec->GetFlags() & OPDocumentRec::kNeverExpires) &&
            AgeInSeconds(rec->GetLastUseTime(), now) > fIdleLimit) {
            expired = rec;
            fEntries.erase(name);
            ++gEntriesVersion;
        } else {
            last = LastFound{this, gEntriesVersion, rec};
            rec->SetLastUseTime(now);
            rec->AddRef();
            return rec;
        }
    }
    // The count is atomic: the record (and its data) may be freed outside the lock.
    expired->RemoveRef();
    return nullptr;
}

void OPDocumentCacheImp::Insert(OPDocumentRec* rec) {
    if (!rec) return;
    OPDocumentRec* replaced = nullptr;
    {
        osCriticalSectionGuard guard(gGlobalCacheLock);
        auto it = fEntries.find(rec->GetName());
        if (it == fEntries.end()) {
            // The key gets a buffer of its own: a copy would share the record name's buffer, whose
            // count other threads change inside ICU, so erasing the key could free it beside them.
            icu::UnicodeString const& name = rec->GetName();
            icu::UnicodeString key;
            if (name.isBogus())
                key.setToBogus();
            else
                key.setTo(name.getBuffer(), name.length());
            fEntries.emplace(std::move(key), rec);  // may throw; nothing is counted yet
            ++gEntriesVersion;
            rec->AddRef();
            return;
        }
        rec->AddRef();
        replaced = it->second;
        it->second = rec;
        ++gEntriesVersion;
    }
    replaced->RemoveRef();
}

void OPDocumentCacheImp::Remove(icu::UnicodeString const& name) {
    OPDocumentRec* removed = nullptr;
    {
        osCriticalSectionGuard guard(gGlobalCacheLock);
        auto it = fEntries.find(name);
        if (it == fEntries.end()) return;
        removed = it->second;
        fEntries.erase(it);
        ++gEntriesVersion;
    }
    removed->RemoveRef();
}

}  // namespace orvik
