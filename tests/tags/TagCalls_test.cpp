// Calls of script-defined tags through real pages and the built-in tags: recursion, parameters by
// position and by name, scopes that let nothing through to the next call or the caller, values whose
// release runs a destroy hook as the scope ends, definitions replaced, shadowed and removed between
// two calls from one call site, a failed call before others, and the same pages on two request
// threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compiler/support/PageSite.h"
#include "foundation/osThread.h"

using namespace orvik;

namespace {

std::string RunPage(std::string const& page) {
    test::PageRequest request(test::TagSite());
    test::EvalResult const r = request.EvaluateText(page);
    EXPECT_EQ(r.rc, 0) << page << ": " << r.message;
    EXPECT_EQ(r.code, 0) << page << ": " << r.message;
    return r.output;
}

struct Case {
    std::string page;
    char const* output;
};

std::string const kFib =
    "[define_tag: 'fib', -required='n'][if: #n < 2][return: #n][/if]"
    "[return: fib(#n - 1) + fib(#n - 2)][/define_tag]";

std::vector<Case> const kCases = {
    {kFib + "[fib(15)] [fib: -n = 10] [fib(1)] [fib(0)]", "610 55 1 0"},
    // An optional parameter given by one call is absent from the next; locals stay in their call.
    {"[define_tag: 'bind', -required='a', -optional='b'][local: 'inner' = #a]"
     "[return: #a + '/' + (local_defined: 'b') + '/' + #inner][/define_tag]"
     "[bind: 1] [bind: -b = 2, -a = 3] [bind: 4, 5] [bind: 6] [local_defined: 'inner']",
     "1/false/1 3/true/3 4/true/4 6/false/6 false"},
    {"[define_tag: 'f', -required='n'][return: 'one' + #n][/define_tag][f: 1] "
     "[define_tag: 'f', -required='n', -priority='replace'][return: 'two' + #n][/define_tag][f: 2]",
     "one1 two2"},
    // The hook runs as the call's scope ends; what it leaves there reaches no later call.
    {"[define_type: 'noisy'][define_tag: 'ondestroy'][local: 'late' = 'left'][$log += 'gone;']"
     "[/define_tag][/define_type][var: 'log' = '']"
     "[define_tag: 'use'][local: 'x' = noisy][$log += 'used;'][return: (local_defined: 'late')]"
     "[/define_tag][use] [use] [$log]",
     "false false used;gone;used;gone;"},
    // Parameters seen through the scope's variables: in declared order before other locals, removed,
    // replaced, named without regard to case, declared twice, more of them than a call binds directly.
    {"[define_tag: 'p', -required='a', -optional='b'][local: 'c' = 3][return: (locals)->keys][/define_tag]"
     "[p: 1, 2] [p: 5] [p: -b = 7, -a = 8]",
     "array: (a), (b), (c) array: (a), (c) array: (a), (b), (c)"},
    {"[define_tag: 'r', -required='a'][local_remove: 'a'][return: (local_defined: 'a') + '/' + "
     "(locals)->size]"
     "[/define_tag][r: 1] "
     "[define_tag: 'k', -required='a', -required='b'][local: 'a' = 'A'][return: #a + #b][/define_tag][k: 1, "
     "2] "
     "[define_tag: 'c', -required='Name'][return: #NAME + #name][/define_tag][c: 'x'] "
     "[define_tag: 'm', -required='n'][#n = #n + 1][return: #n][/define_tag][var: 'v' = 1][m: $v] [$v] "
     "[define_tag: 'd', -required='a', -optional='A'][return: #a + '/' + (params)->size][/define_tag][d: 1, "
     "2] "
     "[define_tag: 'five', -required='a', -required='b', -required='c', -required='d', -required='e']"
     "[local: 'f' = 6][return: #a + #b + #c + #d + #e + #f + '/' + (locals)->size][/define_tag][five: 1, 2, "
     "3, 4, 5]",
     "false/0 A2 xx 2 2 1/2 21/6"},
    // One call site finds what its chain holds now: a replaced definition, one a caller's scope
    // defines over the page's, a definition changed, removed and made again through the tag map.
    {"[define_tag: 'g'][return: 'one'][/define_tag][define_tag: 'callg'][return: g][/define_tag][callg] "
     "[define_tag: 'g', -priority='replace'][return: 'two'][/define_tag][callg] "
     "[define_tag: 'who'][return: 'page'][/define_tag][define_tag: 'callwho'][return: who][/define_tag]"
     "[define_tag: 'shadow'][define_tag: 'who', -priority='replace'][return: 'inner'][/define_tag]"
     "[return: callwho][/define_tag][callwho] [shadow] [callwho] "
     "[define_tag: 'h'][return: 'h'][/define_tag][define_tag: 'k'][return: 'k'][/define_tag]"
     "[define_tag: 'callh'][return: h][/define_tag][callh][$__tags__->insert('h' = $__tags__->find('k'))]"
     "[callh][$__tags__->remove('h')][define_tag: 'h'][return: 'new'][/define_tag][callh]",
     "one two page inner page hknew"},
    // Code that starts by reading a parameter: changed through its slot and read again by name, named
    // in another case than declared, read inside a protected part (given and not), the second of two.
    {"[define_tag: 'q', -required='n'][#n += 1][return: #n + '/' + (local: 'n')][/define_tag][q: 4] "
     "[define_tag: 'u', -required='Big'][return: #big + 1][/define_tag][u: 1] "
     "[define_tag: 'o', -optional='n'][protect][return: #n][/protect][return: 'none'][/define_tag][o] [o: 3] "
     "[define_tag: 's', -required='a', -required='b'][return: #b + #a][/define_tag][s: 'x', 'y'] "
     "[s: -b = 'x', -a = 'y']",
     "5/5 2 none 3 yx xy"},
    // What a call returns keeps its type and stays apart from what it came from: a parameter given
    // as a literal or a caller's variable, a computed number, null.
    {"[define_tag: 'id', -required='n'][return: #n][/define_tag][define_tag: 'twice', -required='n']"
     "[return: #n * 2][/define_tag][id: 3]/[(id: 3)->type] [id: 1.5]/[(id: 1.5)->type] "
     "[id: true]/[(id: true)->type] [id: 'x'] [var: 'v' = 4][var: 'w' = (id: $v)][$w += 1][$v]/[$w] "
     "[twice: 2.5] [(twice: 3) + (id: 4)] [local: 'r' = (id: 7)][#r += 1][#r] [id: null]/[(id: null)->type]",
     "3/integer 1.5/decimal true/boolean x 4/5 5 10 8 /null"},
    // A call that failed leaves nothing of its failure to the calls after it.
    {"[define_tag: 'maybe', -required='n'][if: #n][fail: -1, 'no'][/if][return: 'ok' + #n][/define_tag]"
     "[protect][maybe(1)][/protect][maybe(0)] [maybe(0)]",
     "ok0 ok0"},
    // A call by position, recursive, at the same sites before and after its tag is replaced.
    {"[define_tag: 'fibo', -required='n'][if: #n < 2][return: #n][/if][return: fibo(#n - 1) + fibo(#n - 2)]"
     "[/define_tag][define_tag: 'half', -required='n'][return: fibo(#n) / 2][/define_tag][half(10)] "
     "[define_tag: 'fibo', -required='n', -priority='replace'][return: #n * 100][/define_tag][half(10)]",
     "27 500"},
};

TEST(TagCalls, ScriptDefinedTags) {
    test::PageSiteRoot root;
    for (Case const& c : kCases) {
        EXPECT_EQ(RunPage(c.page), c.output) << c.page;
        EXPECT_EQ(RunPage(c.page), c.output) << c.page << " (again)";
    }
}

TEST(TagCalls, TheSamePagesOnTwoThreadsAtOnce) {
    test::PageSiteRoot root;
    test::TagSite();
    std::vector<std::string> wrong[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            osThreadRegistration registered;
            for (int pass = 0; pass < 20; ++pass)
                for (Case const& c : kCases) {
                    test::PageRequest request(test::TagSite());
                    test::EvalResult const r = request.EvaluateText(c.page);
                    if (r.rc != 0 || r.code != 0 || r.output != c.output) wrong[t].push_back(r.output);
                }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(wrong[0].empty()) << wrong[0].front();
    EXPECT_TRUE(wrong[1].empty()) << wrong[1].front();
}

}  // namespace
