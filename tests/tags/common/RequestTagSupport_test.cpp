#include "tags/common/RequestTagSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace orvik {
namespace {

// Each second gets its own text, also when a thread asks for seconds in turn (the last one is kept).
TEST(RequestTagSupport, CookieDatesNameTheirOwnSecond) {
    std::pair<long long, char const*> const cases[] = {
        {0, "Thu, 01-Jan-1970 00:00:00 GMT"},
        {1798761599, "Thu, 31-Dec-2026 23:59:59 GMT"},
        {1798761600, "Fri, 01-Jan-2027 00:00:00 GMT"},
        {1798761599, "Thu, 31-Dec-2026 23:59:59 GMT"},
        {1798761599, "Thu, 31-Dec-2026 23:59:59 GMT"},
        {951782400, "Tue, 29-Feb-2000 00:00:00 GMT"},
        {253402300800, "Sat, 01-Jan-10000 00:00:00 GMT"},
        {1234567890, "Fri, 13-Feb-2009 23:31:30 GMT"},
    };
    for (auto const& [seconds, text] : cases) EXPECT_EQ(request_tags::CookieDate(seconds), text) << seconds;
}

}  // namespace
}  // namespace orvik
