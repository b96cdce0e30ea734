// Run scaling: bench_run_scaling [PATTERN]
// Runs pages whose work grows with a count n and prints the processor time per unit of what each page builds
// at three counts chosen so the units are 1x, 4x and 16x. Running is linear in what a page builds when 16
// times the units cost at most 20 times the time; the exit status says whether every pattern was.
//
// Nested arrays: `[$a = (: $a)]` repeated n times builds arrays n deep, one level a pass: the array
// literal's copy of `$a` shares what `$a` holds instead of copying the i levels under it, so a unit is
// one level. Flat appends are the control. The rows marked "request road" run the page as a request
// does (the page entry's evaluation in a thread-root session, then the request's end, which frees what
// the page left), so that a walk the road adds per output, per assignment or at the end would show as
// a cost per unit that grows.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "compiler/OrvikPage.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"

using namespace orvik;

namespace {

struct Pattern {
    char const* name;
    std::function<std::string(long)> page;  // the page for a count
    std::function<double(long)> units;      // what it builds for that count
    long counts[3];                         // units 1x, 4x, 16x
    bool road = false;                      // through the request's road
};

// The calling thread's processor time in seconds: what the run costs, without the time other processes
// on a busy machine take from it.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Seconds to run the page as a request: evaluated by the page entry, then the request's end.
double RoadSeconds(SessionInfo* session, std::string const& text) {
    double const start = ThreadSeconds();
    OrvikPage page;
    int const result = page.Evaluate("scaling.orvik", text.c_str(), static_cast<int>(text.size()), session,
                                     nullptr, nullptr, nullptr);
    session->ResetRequestRoot();
    if (result != 0) return -1;
    return ThreadSeconds() - start;
}

// Seconds to run the page once, or a negative value when it does not compile or fails.
double RunSeconds(SessionInfo* session, TExecState& root, std::string const& text) {
    var_ref_t_ page;
    page.Set(NewVariant(&root), &root);
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    OrvikPage compiler;
    if (compiler.BuildTag(page.Get(), "scaling", source, session, 0) != 0) return -1;
    var_code_t_* code = page->GetCode();
    CharBuffer* bytes = code->GetByteCode();
    var_ref_t_ output;
    output.Set(NewVariant(&root), &root);
    output->SetString(u"", 0);
    double seconds = -1;
    {
        TExecState state(&root);
        state.session = session;
        state.code = reinterpret_cast<unsigned char const*>(bytes->Data());
        state.end = static_cast<unsigned int>(bytes->Length());
        state.constants = code->constants;
        state.handlers = code->handlers;
        state.output = output.Get();
        state.codeValue = page.Get();
        double const start = ThreadSeconds();
        try {
            OPExecuteBytes(&state);
        } catch (osException const&) {
            return -1;
        }
        if (!(state.flags.load() & (kExecFailed | kExecAborted))) seconds = ThreadSeconds() - start;
    }
    output.Remove(&root);
    page.Remove(&root);
    return seconds;
}

}  // namespace

// Arguments: a pattern-name filter (a substring; empty for all).
int main(int argc, char** argv) {
    std::string const filter = argc > 1 ? argv[1] : "";
    osInitOSError();
    OrvikPage::Initialize();
    StSessionInfo session(nullptr);
    session->SetToRoot();
    TExecState root(nullptr);
    root.session = session.Get();

    auto loop = [](char const* start, char const* body) {
        return [start, body](long n) {
            return std::string("[var: 'a' = ") + start + "][loop: " + std::to_string(n) + "]" + body +
                   "[/loop]";
        };
    };
    auto linear = [](long n) { return double(n); };
    std::vector<Pattern> const patterns = {
        {"nested arrays (: $a)", loop("(array)", "[$a = (: $a)]"), linear, {1000, 4000, 16000}},
        {"  request road", loop("(array)", "[$a = (: $a)]"), linear, {1000, 4000, 16000}, true},
        {"flat appends (control)", loop("1", "[$a += 'x']"), linear, {250000, 1000000, 4000000}},
    };
    std::printf("%-28s %10s %10s %10s %8s\n", "pattern", "1x", "4x", "16x", "16x time");
    std::printf("%-28s %10s %10s %10s\n", "", "ns/unit", "ns/unit", "ns/unit");
    bool allLinear = true;
    for (Pattern const& p : patterns) {
        if (!filter.empty() && std::string(p.name).find(filter) == std::string::npos) continue;
        double perUnit[3];
        double units[3];
        bool failed = false;
        for (int i = 0; i < 3; ++i) {
            std::string const text = p.page(p.counts[i]);
            // The best of three runs, so that one slow run does not decide.
            double best = -1;
            for (int r = 0; r < 3; ++r) {
                double const s =
                    p.road ? RoadSeconds(session.Get(), text) : RunSeconds(session.Get(), root, text);
                if (s < 0) failed = true;
                if (s >= 0 && (best < 0 || s < best)) best = s;
            }
            units[i] = p.units(p.counts[i]);
            perUnit[i] = best * 1e9 / units[i];
        }
        if (failed) {
            std::printf("%-28s failed to run\n", p.name);
            allLinear = false;
            continue;
        }
        // What 16 times the units cost, from the times per unit (the counts give 16x only nearly).
        double const ratio = perUnit[2] / perUnit[0] * 16.0;
        bool const linear = ratio <= 20.0;
        allLinear = allLinear && linear;
        std::printf("%-28s %10.1f %10.1f %10.1f %7.1fx  %s\n", p.name, perUnit[0], perUnit[1], perUnit[2],
                    ratio, linear ? "linear" : "NOT LINEAR");
        std::fflush(stdout);
    }
    std::printf("%s\n", allLinear ? "all linear" : "some pattern is not linear");
    return allLinear ? 0 : 1;
}
