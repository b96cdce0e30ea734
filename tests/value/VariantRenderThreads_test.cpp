// Frozen values are the constants of compiled pages, which every thread running the page renders.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/OPExecState.h"
#include "support/ValueText.h"
#include "value/Variant.h"

using namespace orvik;
using namespace orvik::test;

namespace {

using RenderThreadsTest = ValueTextTest;

TEST_F(RenderThreadsTest, FrozenConstantsRenderTheSameTextOnEveryThread) {
    struct Constant {
        Variant* value;
        std::string text;
    };
    std::vector<Constant> constants;
    for (char const* text :
         {"'constant'", "42", "1.50p2", "true", "[1, 'a']", "('-password' = 'x')", "null"}) {
        Variant* v = V(text);
        v->flags |= kVarFrozenType | kVarFrozenValue | kVarConstant;
        constants.push_back({v, ""});
    }
    for (Constant& c : constants) c.text = Utf8(c.value->GetString(nullptr));
    // Rendered afresh by the threads as well: drop what the first rendering kept.
    for (Constant& c : constants) c.value->flags &= ~kVarTextCached;

    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            TExecState root(nullptr);
            for (int round = 0; round < 200; ++round) {
                for (Constant const& c : constants) {
                    if (Utf8(c.value->GetString(&root)) != c.text) ++mismatches[t];
                    if (Utf8(*c.value->GetStringT(&root)) != c.text) ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
