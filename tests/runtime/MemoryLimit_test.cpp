// A request's memory limit: pages that grow without end (array inserts, string doubling, output,
// nested arrays) stop with -9995 and a message naming the limit, nothing on the page can go on past it, and
// what the page held is given back.
#include "runtime/MemoryLimit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include "common/TestText.h"
#include "compiler/OrvikPage.h"
#include "foundation/osError.h"
#include "foundation/osMemoryAccount.h"
#include "runtime/OPExecState.h"
#include "runtime/SessionInfo.h"

namespace orvik::test {
namespace {

constexpr std::int64_t kLimit = std::int64_t{4} << 20;

// What a page left: the evaluation's answer, its output and the request's result.
struct PageEnd {
    int answer = 0;
    std::string output;
    int code = 0;
    std::string message;
};

// Evaluates page text as the page entry does, in a request context of its own.
PageEnd Evaluate(std::string const& text) {
    OrvikPage::Initialize();
    StSessionInfo session(nullptr);
    session->SetToRoot();
    TExecState root(nullptr);
    root.session = session.Get();
    PageEnd end;
    {
        OrvikPage page;
        end.answer = page.Evaluate("memory.page", text.c_str(), static_cast<int>(text.size()), session.Get(),
                                   nullptr, nullptr, nullptr);
    }
    end.output = Utf8(*session->GetHTMLReply());
    end.code = session->GetResultCode();
    end.message = Utf8(icu::UnicodeString(session->GetResultMessage()));
    root.session = nullptr;
    return end;
}

// Runs the page on a thread of its own with the limit, as a request runs: the account opened first,
// the request context (session, pools) gone before the count is read.
struct Outcome {
    PageEnd page;
    std::int64_t left = 0;  // counted after the request went
    std::int64_t peak = 0;
};
Outcome RunLimited(std::string const& text, std::int64_t limit = kLimit) {
    Outcome out;
    std::thread([&] {
        std::int64_t const previous = GetRequestMemoryLimit();
        SetRequestMemoryLimit(limit);
        OpenRequestMemory();
        out.page = Evaluate(text);
        out.left = tMemoryAccount.used;
        out.peak = CloseRequestMemory();
        SetRequestMemoryLimit(previous);
    }).join();
    return out;
}

TEST(MemoryLimit, PagesThatGrowStopAtTheLimitAndGiveBackWhatTheyHeld) {
    char const* const pages[] = {
        "[var: 'a' = (array)][while: true][$a->insert('xxxxxxxxxxxxxxxx')][/while]",
        "[var: 's' = 'x'][loop: 40][$s += $s][/loop]",
        "[while: true]some output, again and again, [/while]",
        "[local: 'a' = (array)][loop: 100000000][#a->insert((array: 1, 2, 3))][/loop]",
    };
    for (char const* page : pages) {
        Outcome const o = RunLimited(page);
        EXPECT_EQ(o.page.answer, kErrOutOfMemory) << page;
        EXPECT_EQ(o.page.code, kErrOutOfMemory) << page;
        EXPECT_EQ(o.page.message, "The memory limit of 4 MiB was reached while executing 'memory.page'.")
            << page;
        EXPECT_GT(o.peak, kLimit) << page;
        EXPECT_LT(o.peak, 2 * kLimit + (1 << 20)) << page << ": past the ceiling blocks are refused";
        EXPECT_LT(o.left, 64 * 1024) << page << ": what the page held was given back";
    }
}

TEST(MemoryLimit, NoHandlerKeepsTheStoppedPageGoing) {
    Outcome const o = RunLimited(
        "[var: 'a' = (array)][protect][handle_error]handled[/handle_error]"
        "[while: true][$a->insert('xxxxxxxxxxxxxxxx')][/while][/protect]after");
    EXPECT_EQ(o.page.answer, kErrOutOfMemory);
    EXPECT_EQ(o.page.output.find("after"), std::string::npos) << o.page.output;
    EXPECT_EQ(o.page.output.find("handled"), std::string::npos) << o.page.output;
}

TEST(MemoryLimit, WithoutALimitOrBelowItPagesRunToTheirEnd) {
    std::string const page = "[var: 's' = 'x'][loop: 22][$s += $s][/loop][$s->size]";  // 8 MiB of text
    for (std::int64_t limit : {std::int64_t{0}, std::int64_t{64} << 20}) {
        Outcome const o = RunLimited(page, limit);
        EXPECT_EQ(o.page.answer, 0) << limit << ": " << o.page.message;
        EXPECT_EQ(o.page.output, "4194304") << limit;
        EXPECT_GT(o.peak, 8 << 20) << limit;
    }
}

// The account is the request's: the next request on the thread starts at zero and untripped.
TEST(MemoryLimit, TheNextRequestOnTheThreadRunsAsNew) {
    std::thread([] {
        SetRequestMemoryLimit(kLimit);
        for (int round = 0; round < 2; ++round) {
            OpenRequestMemory();
            EXPECT_EQ(Evaluate("[var: 's' = 'x'][loop: 40][$s += $s][/loop]").answer, kErrOutOfMemory);
            CloseRequestMemory();
            OpenRequestMemory();
            PageEnd const fine = Evaluate("[var: 's' = 'x'][loop: 20][$s += $s][/loop][$s->size]");
            EXPECT_EQ(fine.answer, 0) << fine.message;
            EXPECT_EQ(fine.output, "1048576");
            CloseRequestMemory();
        }
        SetRequestMemoryLimit(kDefaultMemoryLimit);
    }).join();
}

}  // namespace
}  // namespace orvik::test
