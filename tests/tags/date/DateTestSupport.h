// Shared by the date tests: which zone the test process runs under (ctest fixes TZ per process) and
// a plain text of a record's fields that does not go through the formatter under test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tags/date/DateEngine.h"
#include "tags/date/DateRecord.h"
#include "tests/foundation/support/TestTimeZone.h"

namespace orvik::test {

enum class Zone { kUTC, kNewYork, kWest330, kOther };

inline Zone TestZone() {
    char const* tz = std::getenv("TZ");
    if (!tz) return Zone::kOther;
    if (std::strcmp(tz, "UTC") == 0 || std::strcmp(tz, "UTC0") == 0) return Zone::kUTC;
    if (std::strcmp(tz, "America/New_York") == 0) return Zone::kNewYork;
    if (std::strcmp(tz, "<-0330>3:30") == 0) return Zone::kWest330;
    return Zone::kOther;
}

// A test that changes TZ: the zone `zone` while it lives, and the process's own afterwards. The engine
// notes the zone per second and TZ text and calls tzset only when the text differs from its note, so
// a tzset made behind its back (the pinning's, at both ends) would leave the C library in a zone the
// note does not name, and a later setenv of the noted text, within the same second, would be taken
// as no change. The engine is asked at both ends, so its note names the zone the library has.
class EngineZone {
public:
    explicit EngineZone(char const* zone) {
        fPinned.emplace(zone);
        CurrentZone();
    }
    ~EngineZone() {
        fPinned.reset();
        CurrentZone();
    }
    EngineZone(EngineZone const&) = delete;
    EngineZone& operator=(EngineZone const&) = delete;

private:
    std::optional<ScopedTimeZone> fPinned;
};

// "2005-12-25 22:30:05" of the fields as stored.
inline std::string Fields(DateTM const& t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", t.year + 1900LL, t.mon + 1, t.mday,
                  t.hour, t.min, t.sec);
    return buf;
}

inline DateTM MakeTM(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     int isdst = -1) {
    DateTM t{};
    t.year = year - 1900;
    t.mon = month - 1;
    t.mday = day;
    t.hour = hour;
    t.min = minute;
    t.sec = second;
    t.isdst = isdst;
    return t;
}

}  // namespace orvik::test
