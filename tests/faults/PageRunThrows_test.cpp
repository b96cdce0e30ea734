// A heap that runs out while a page runs ends the page with an error, never the process: every
// allocation of a page's run is made to fail in turn, and every one after it, both through the
// global allocation functions (values, lists, the interpreter's own) and through the counted blocks
// (ICU's text, array slots, map nodes, char buffers). Each run must end with the page stopped
// (-9995), leave the thread able to run the next page, and leak nothing (the value count here, the
// leak check of AddressSanitizer at exit).
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

#include "compiler/OrvikPage.h"
#include "faults/support/Allocation.h"
#include "foundation/osError.h"
#include "foundation/osMemoryAccount.h"
#include "runtime/MemoryLimit.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"

namespace orvik {
namespace {

// Text, arrays and their copies, member calls, a loop decoded for its later passes, output.
char const kPage[] =
    "[var: 'a' = (array)][loop: 40][$a->insert('item ' + loop_count)][/loop]"
    "[var: 's' = ''][iterate: $a, local: 'v'][$s += #v + ';'][/iterate]"
    "[var: 'b' = $a][$b->insert((: 1, 2, 3))][$s->size] [$b->size] [$a->get(7)]"
    "[local: 't' = $s][loop: 5][#t += #t][/loop][#t->size]";

// One page in a request context of its own; the answer, or the code of what it threw.
int RunPage(std::string* output) {
    try {
        StSessionInfo session(nullptr);
        session->SetToRoot();
        TExecState root(nullptr);
        root.session = session.Get();
        struct Detach {
            TExecState& root;
            ~Detach() { root.session = nullptr; }
        } detach{root};
        int answer = 0;
        {
            OrvikPage page;
            answer = page.Evaluate("throws.page", kPage, static_cast<int>(sizeof kPage - 1), session.Get(),
                                   nullptr, nullptr, nullptr);
        }
        if (output) session->GetHTMLReply()->toUTF8String(*output);
        return answer;
    } catch (osException const& e) {
        return e.Code() == 0 ? -1 : e.Code();
    } catch (std::bad_alloc const&) {
        return kErrOutOfMemory;
    }
}

template <class Fail>
void FailEachInTurn(Fail fail, char const* what) {
    std::string expected;
    ASSERT_EQ(RunPage(&expected), 0);
    ASSERT_EQ(expected, "311 41 item 79952");
    int const valuesBefore = Variant::sVarCount.load();
    long stopped = 0;
    for (long n = 0;; ++n) {
        OpenRequestMemory();
        int answer = 0;
        {
            auto scope = fail(n);
            answer = RunPage(nullptr);
        }
        CloseRequestMemory();
        if (answer == 0) break;
        // A compilation that cannot get its memory refuses the page with its own code.
        EXPECT_TRUE(answer == kErrOutOfMemory || answer == kErrSyntax) << what << " " << n << ": " << answer;
        ++stopped;
        {
            static int last = -1;
            int const now = Variant::sVarCount.load();
            if (last >= 0 && now != last) std::printf("LEAK %s n=%ld %d\n", what, n, now - last);
            last = now;
        }
        // The thread runs the next page as if nothing had happened.
        OpenRequestMemory();
        std::string again;
        EXPECT_EQ(RunPage(&again), 0) << what << " " << n;
        EXPECT_EQ(again, expected) << what << " " << n;
        CloseRequestMemory();
        ASSERT_LT(n, 1000000) << "the page never ends";
    }
    EXPECT_GT(stopped, 200) << what;
    EXPECT_EQ(Variant::sVarCount.load(), valuesBefore) << what << ": values leaked or freed twice";
}

struct CountedFailure {
    explicit CountedFailure(long n) { osMemoryFailAfter(n); }
    ~CountedFailure() { osMemoryFailAfter(-1); }
};

TEST(PageRunThrows, EveryAllocationFailingEndsThePageNeverTheProcess) {
    OrvikPage::Initialize();
    FailEachInTurn([](long n) { return std::make_unique<faults::FailAt>(n); }, "operator new");
    FailEachInTurn([](long n) { return std::make_unique<CountedFailure>(n); }, "counted block");
}

}  // namespace
}  // namespace orvik
