// Pins the process's time zone for one test, whatever the machine's own setting. The zones are POSIX
// TZ rules, so they need no zone database.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace orvik::test {

inline constexpr char const* kZoneUTC = "UTC0";
// Eastern time with the daylight-saving rule of the date classes (first Sunday of April to the last
// Sunday of October, both at 2:00).
inline constexpr char const* kZoneEastern = "EST5EDT,M4.1.0/2,M10.5.0/2";
inline constexpr char const* kZonePlusTwo = "<+02>-2";        // two hours east, no daylight saving
inline constexpr char const* kZonePlusOne = "<+01>-1";        // one hour east, no daylight saving
inline constexpr char const* kZoneMinusHalf = "<-0330>3:30";  // three and a half hours west

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(char const* zone) {
        if (char const* old = std::getenv("TZ")) {
            fHadOld = true;
            fOld = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (fHadOld)
            setenv("TZ", fOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(ScopedTimeZone const&) = delete;
    ScopedTimeZone& operator=(ScopedTimeZone const&) = delete;

private:
    bool fHadOld = false;
    std::string fOld;
};

}  // namespace orvik::test
