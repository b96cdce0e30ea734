// Sixteen threads parsing, formatting and converting at once get the answers one thread gets: the
// engine keeps nothing shared but the process's zone, read through reentrant calls.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tags/date/DateEngine.h"
#include "tags/date/DateFormatter.h"
#include "tags/date/DateParser.h"

using namespace orvik;

namespace {

char const* const kTexts[] = {
    "12/25/2005 10:30:00 PM",
    "07/01/2005 12:00:00",
    "2005-03-27 02:30:00",
    "Sun, 25 Dec 2005 22:30:00 +0100",
    "25 Dec 2005 22:30:00 -0500",
    "Sun Jul 03 09:15:00 EDT 2005",
    "20051225T22:30:00+0100",
    "19991231235959",
    "not a date",
    "",
    "1/31/1969 23:59:59",
    "12/31/2037 23:59:59",
};

std::string Answers(char const* text) {
    DateTM t = NewDate().tm;
    bool gmt = false;
    if (!ParseDate(text, nullptr, t, &gmt)) return "no";
    char buf[kDateTextSize];
    OP_strftime(buf, sizeof buf, "%Q %T %z %G|", t, gmt);
    std::string out = buf;
    // Through the seconds count and back, moved by 40 days, and as the other of local and GMT.
    std::int64_t s = TMToLongSecs(t, gmt) + 40 * 86400;
    DateTM u{};
    if (LongSecsToTM(s, u, !gmt)) {
        OP_strftime(buf, sizeof buf, "%c %j %U", u, !gmt);
        out += buf;
    }
    out += "|" + std::to_string(ParseTime(text, nullptr));
    return out;
}

}  // namespace

TEST(DateThreads, SixteenThreadsGetTheSerialAnswers) {
    std::vector<std::string> serial;
    for (char const* text : kTexts) serial.push_back(Answers(text));

    constexpr int kThreads = 16;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &serial, &mismatches] {
            for (int round = 0; round < 200; ++round)
                for (std::size_t k = 0; k < serial.size(); ++k)
                    if (Answers(kTexts[(k + i) % serial.size()]) != serial[(k + i) % serial.size()])
                        ++mismatches[i];
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}
