// The server's clock tags and the pause: `server_day`, `server_date` and `server_time` write the
// server's current local day, date or time in a few fixed styles through the platform layer's date
// formatter (whose %X is the 12-hour clock with AM/PM); `sleep` waits a number of milliseconds.
//
// One object serves the four names and keeps nothing per call; it dispatches on the name it was
// called by. `sleep` blocks only the calling request, and ends early when the request is halted (the
// watchdog's abort, a shutdown).
#pragma once

#include <string>

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;
class osLocalDateTime;

class ServerChronosTag : public SubstitutionTag {
public:
    enum Style : int {
        kStyleDefault = 0,
        kStyleShort,
        kStyleLong,
        kStyleAbbrev,
        kStyleShortY2K,
        kStyleExtended
    };
    enum Kind : int { kServerDay, kServerDate, kServerTime };

    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;

    // The text a clock tag writes for `now` in `style`, before output encoding.
    static std::string Text(Kind kind, int style, osLocalDateTime& now);

    static SubstitutionTag* NewServerChronosTag();
    // server_day, server_date, server_time and sleep, in that order.
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
