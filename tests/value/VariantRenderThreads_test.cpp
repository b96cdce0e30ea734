// Frozen values are the constants of compiled pages, which every thread running the page renders.
#include <gtest/gtest.h>

#include <atomic>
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

// The first thread to render a constant marks its rendering cached, and lookups make its parent and
// member tables on demand, while other threads read, render and copy the same constant.
TEST_F(RenderThreadsTest, ConstantsAreRenderedCopiedAndLookedUpOnManyThreadsAtOnce) {
    std::vector<Variant*> constants;
    for (int i = 0; i < 300; ++i) {
        Variant* v = V(i % 2 ? "1234567" : "'text'");
        v->flags |= kVarFrozenType | kVarFrozenValue | kVarConstant;
        constants.push_back(v);
    }
    int const kThreads = 4;
    std::atomic<int> ready{0};
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TExecState root(nullptr);
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (Variant* c : constants) {
                std::string const expected = c->type == kIntegerType ? "1234567" : "text";
                if (Utf8(c->GetString(&root)) != expected) ++mismatches[t];
                switch (t) {
                    case 0:
                        c->IsA(u"point");  // makes the parent
                        break;
                    case 1:
                        c->FindDataMemberDeep(icu::UnicodeString(u"x"));  // makes the member table
                        break;
                    default: {
                        Variant copy;
                        copy.OpAssign(&root, *c);
                        if (Utf8(copy.GetString(&root)) != expected) ++mismatches[t];
                        if (static_cast<Variant const*>(c)->GetArray() != nullptr) ++mismatches[t];
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
