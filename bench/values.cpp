// The value model's hot operations through the C++ API, one row per run:
//   bench_values ROW COUNT [REPEATS]
// ROW is int (integer += 1), append (append one character, restarting every 10,000), map (insert
// then look up COUNT keys "k0".."kN") or compile (compile a 1 MB table page COUNT times). Prints
// "ROW ns_per_op" for the best of REPEATS timed runs (compile: MB/s). The script `values` runs the
// same loops in PHP and Lua and prints the ratios.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/BenchPages.h"
#include "compiler/OrvikPage.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/Variant.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

using namespace orvik;

namespace {

using Clock = std::chrono::steady_clock;

// The check at the end uses the value the loop built up, so the additions cannot be dropped as
// unused work, and a wrong sum ends the run before a time is printed.
[[gnu::noinline]] void IntRow(OPExecState* state, long count) {
    Variant v(0LL);
    Variant one(1LL);
    for (long i = 0; i < count; ++i) v.OpPlusEq(state, one);
    if (v.value.integer != count) std::abort();
}

[[gnu::noinline]] void AppendRow(OPExecState* state, long count) {
    Variant s(u"", 0);
    Variant c(u"x", 1);
    for (long i = 0; i < count; ++i) {
        // Also true at i = 0. Restarting at 10,000, 20,000 and so on keeps a larger COUNT from
        // measuring ever longer strings.
        if (i % 10000 == 0) s.SetString(u"", 0);
        s.OpPlusEq(state, c);
    }
}

[[gnu::noinline]] void MapRow(OPExecState* state, long count) {
    Variant m;
    m.SetType(kMapType, state);
    var_hash_map_t_* map = m.GetMap();
    char buf[32] = "k";
    for (long i = 0; i < count; ++i) {
        // The digits follow the fixed "k" without a terminating zero, so the key's length comes
        // from end: i = 42 gives "k42", length 3.
        char* end = std::to_chars(buf + 1, buf + sizeof buf, i).ptr;
        icu::UnicodeString const key(buf, static_cast<int32_t>(end - buf), US_INV);
        (*map)[key].AssureVar(state)->SetInt64(i);
    }
    long long sum = 0;
    for (long i = 0; i < count; ++i) {
        char* end = std::to_chars(buf + 1, buf + sizeof buf, i).ptr;
        icu::UnicodeString const key(buf, static_cast<int32_t>(end - buf), US_INV);
        auto it = map->find(key);
        if (it != map->end()) sum += it->second->value.integer;
    }
    // Key i holds the value i, so the lookups add up to 0 + 1 + ... + (count - 1): for count 4
    // that is 6, or 4 * 3 / 2.
    if (sum != static_cast<long long>(count) * (count - 1) / 2) std::abort();
}

// Built on the first call and kept until the process ends, so the token in CompileRow can point
// into it.
std::string const& Page() {
    static std::string const page = bench::PageOfSize(bench::PageLanguage::kOrvik, 1 << 20);
    return page;
}

[[gnu::noinline]] void CompileRow(OPExecState*, long count) {
    std::string const& text = Page();
    for (long i = 0; i < count; ++i) {
        // These four are new for each compile so that nothing carries over from the one before;
        // making and destroying them counts in the time.
        OrvikPage page;
        CharBuffer code;
        var_list_t_ constants;
        std::list<handler_rec_t> handlers;
        PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
        if (page.BuildByteStream(&code, nullptr, &constants, &handlers, "bench", source, nullptr, 0) != 0) {
            std::fprintf(stderr, "compile failed: %s\n", page.GetErrorText().c_str());
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_values int|append|map|compile COUNT [REPEATS]\n");
        return 2;
    }
    std::string const row = argv[1];
    long const count = std::atol(argv[2]);
    int const repeats = argc > 3 ? std::atoi(argv[3]) : 1;
    OrvikPage::Initialize();
    TExecState root(nullptr);
    void (*run)(OPExecState*, long) = row == "int"       ? IntRow
                                      : row == "append"  ? AppendRow
                                      : row == "map"     ? MapRow
                                      : row == "compile" ? CompileRow
                                                         : nullptr;
    if (!run) return 2;
    // Builds the page before the clock starts; otherwise the first timed run would include making
    // it.
    if (row == "compile") Page();
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        auto const start = Clock::now();
        run(&root, count);
        double const ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (ns < best) best = ns;
    }
    // For example, 10 compiles of 1,048,576 bytes in 5e8 ns are 10,485,760 bytes in 0.5 s, printed
    // as 20.97.
    if (row == "compile")
        std::printf("%s %.2f\n", row.c_str(),
                    count * static_cast<double>(Page().size()) / (best / 1e9) / 1e6);
    else
        std::printf("%s %.1f\n", row.c_str(), best / count);
    return 0;
}
