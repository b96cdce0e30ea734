// The process-wide settings record: nine signed 32-bit words, zero at process start, filled while
// the sites start and read by logging, the request road, failure reporting and several tags. Words
// are atomic because request threads read them while an administrator may rewrite some.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvik {

class OPExecState;

struct SiteSettings {
    enum Word : int {
        kReserved = 0,
        kLogCritical = 1,  // log destination bits of levels 0 to 2
        kLogWarning = 2,
        kLogDetail = 3,
        kPackagedApps = 4,    // 1 or 0
        kClassicMode = 5,     // 1, 0 or -1
        kErrorLevel = 6,      // 0 none, 1 minimal, 2 full
        kRecursionLimit = 7,  // of includes
        kTimeLimit = 8,       // default execution time limit, seconds
        kWordCount = 9,
    };

    std::int32_t Get(Word w) const { return words[w].load(std::memory_order_relaxed); }
    void Set(Word w, std::int32_t value) { words[w].store(value, std::memory_order_relaxed); }

    std::atomic<std::int32_t> words[kWordCount]{};
};

// The one record; the state is not used.
SiteSettings* GetSiteSettings(OPExecState* state);

}  // namespace orvik
