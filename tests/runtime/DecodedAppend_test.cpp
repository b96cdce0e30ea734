// "$s += 'constant'" inside a loop runs as a decoded step once the loop has jumped back: each pass
// must still append as the value model's += does, and every pass after the step stops applying (the
// variable changed, a failure, an abort) must see the string as the instructions left it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "runtime/OPExecState.h"
#include "runtime/OPWatchdog.h"
#include "runtime/SessionInfo.h"
#include "runtime/support/RunPage.h"

namespace orvik::test {
namespace {

TEST(DecodedAppend, EachPassAppendsAsTheOperatorDoes) {
    std::vector<PageCase> const cases = {
        // The variable stops being a plain string mid-way, and becomes one again.
        {"[var: 's' = ''][loop: 10][$s += 'ab'][if: loop_count == 6][$s = 4][/if][/loop][$s]", "4abababab"},
        {"[var: 's' = ''][loop: 3][$s += 'a'][if: loop_count == 2][$s = array][/if][/loop][$s]", "arraya"},
        {"[var: 's' = 5][loop: 3][$s += 'a'][/loop][$s][' '][$s->type]", "5aaa string"},
        // Through a reference; beside other steps on the same string; an empty constant.
        {"[var: 's' = 'x'][var: 'r' = @$s][loop: 8][$r += 'y'][/loop][$s][$r]", "xyyyyyyyyxyyyyyyyy"},
        {"[var: 's' = ''][loop: 4][$s += 'a'][$s += 1][$s += ''][/loop][$s]", "a1a1a1a1"},
        {"[var: 's' = 'x', 't' = ''][loop: 3][$s += 'yz'][$t += '0123456789abcdef'][/loop][$s][' "
         "'][$t->size]",
         "xyzyzyz 48"},
        // A keyword constant marks the string as a keyword: the plain way.
        {"[var: 's' = ''][loop: 3][$s += -name][/loop][$s][' '][$s->type]", "-name-name-name string"},
        {"[local: 'l' = ''][loop: 3][#l += 'q'][/loop][#l]", "qqq"},
        // Left early; two loops on one string; nested.
        {"[var: 's' = ''][loop: 6][$s += 'a'][if: loop_count == 3][loop_abort][/if][/loop][$s]", "aaa"},
        {"[var: 's' = ''][loop: 2][$s += 'a'][/loop][loop: 3][$s += 'b'][/loop][$s]", "aabbb"},
        {"[var: 's' = ''][loop: 2][loop: 3][$s += 'b'][/loop][$s += '|'][/loop][$s]", "bbb|bbb|"},
        // Appends in a row keep the string open: it grows past its inline room and its first
        // blocks, two strings take turns, a copy made before keeps its text, a referred string
        // and one reached through a reference stay closed.
        {"[var: 's' = ''][loop: 20][$s += 'ab'][/loop][$s]", "abababababababababababababababababababab"},
        {"[var: 's' = ''][loop: 500][$s += 'abc'][$s += '0123456789abcdefghij'][/loop][$s->size]", "11500"},
        {"[var: 's' = '', 't' = ''][loop: 8][$s += 'a'][$t += 'b'][$s += 'c'][/loop][$s][' '][$t]",
         "acacacacacacacac bbbbbbbb"},
        {"[var: 's' = '0123456789012345678901234567890123456789'][var: 't' = $s][loop: 8][$s += 'x'][/loop]"
         "[$t][' '][$s]",
         "0123456789012345678901234567890123456789 0123456789012345678901234567890123456789xxxxxxxx"},
        {"[var: 's' = 'x'][var: 'r' = @$s][loop: 8][$s += 'y'][$s += 'z'][/loop][$r]", "xyzyzyzyzyzyzyzyz"},
        {"[var: 's' = 'x'][var: 'r' = @$s][loop: 8][$r += 'y'][$r += 'z'][/loop][$s]", "xyzyzyzyzyzyzyzyz"},
        // Steps that read the string between appends see it whole: an output, an insert.
        {"[var: 's' = ''][loop: 8][$s += 'a'][$s += 'b'][$s]|[/loop]",
         "ab|abab|ababab|abababab|ababababab|abababababab|ababababababab|abababababababab|"},
        {"[var: 's' = '', 'a' = array][loop: 8][$s += 'x'][$s += 'y'][$a->insert($s)][/loop][$a->get(8)]",
         "xyxyxyxyxyxyxyxy"},
    };
    RunTable(cases);
}

// A failure or an abort inside the loop leaves the string with the passes made before it.
TEST(DecodedAppend, FailuresAndAbortsKeepThePassesMade) {
    PageRunner run;
    PageResult r = run.Run(
        "[var: 's' = ''][protect][loop: 5][$s += 'a'][if: loop_count == 2][fail: -1, 'x'][/if][/loop]"
        "[/protect][$s]");
    EXPECT_EQ(r.output, "aa");
    r = run.Run(
        "[var: 's' = ''][protect][loop: 5][$s += 'a'][if: loop_count == 3][abort][/if][/loop]"
        "[handle][$s][/handle][/protect]");
    EXPECT_EQ(r.output, "aaa");
    EXPECT_TRUE(r.flags & kExecAborted);
}

std::atomic<std::time_t> gNow{1700000000};
std::time_t Now() {
    return gNow.load();
}
bool Wake(unsigned long) {
    return true;
}

// A loop of appends aborted by the watchdog: the handlers that run then see the string whole.
TEST(DecodedAppend, AbortedByTheWatchdogMidLoop) {
    SetWatchDogHooks({&Now, &Wake});
    std::atomic<bool> running{false};
    PageResult result;
    std::string kept;
    std::string seen;
    std::thread worker([&] {
        PageRunner run;
        run.Root().SetExecutionTimeLimit(60);
        run.Root().SetExecutionStartTime();
        running = true;
        result = run.Run(
            "[var: 's' = ''][protect][loop: 2000000000][$s += 'ab'][/loop][handle][var: 'n' = $s->size]"
            "[/handle][/protect]");
        run.Root().SetExecutionStopTime();
        kept = run.Var(u"s");
        seen = run.Var(u"n");
    });
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gNow += 61;
    OrvikExecutorWatchDogPass();
    worker.join();
    SetWatchDogHooks({});
    EXPECT_TRUE(result.flags & kExecAborted);
    EXPECT_FALSE(result.threw) << result.thrown;
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(seen, std::to_string(kept.size()));
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(kept.find("aa"), std::string::npos);
    EXPECT_EQ(kept.find("bb"), std::string::npos);
}

// A request shut down from another thread stops a loop that only appends; the variable then holds
// every pass made, whole.
TEST(DecodedAppend, ShutDownFromOutsideMidLoop) {
    std::atomic<SessionInfo*> session{nullptr};
    PageResult result;
    std::string kept;
    std::thread worker([&] {
        PageRunner run;
        session = run.Session();
        result = run.Run("[var: 's' = ''][loop: 2000000000][$s += 'ab'][/loop]");
        kept = run.Var(u"s");
    });
    while (!session) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    session.load()->SetShutdown();
    worker.join();
    EXPECT_TRUE(result.flags & kExecAborted);
    EXPECT_FALSE(result.threw) << result.thrown;
    ASSERT_GE(kept.size(), 2u);
    EXPECT_EQ(kept.size() % 2, 0u);
    EXPECT_EQ(kept.substr(0, 2), "ab");
    EXPECT_EQ(kept.find_first_not_of("ab"), std::string::npos);
    EXPECT_EQ(kept.find("aa"), std::string::npos);
    EXPECT_EQ(kept.find("bb"), std::string::npos);
}

}  // namespace
}  // namespace orvik::test
