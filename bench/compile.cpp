// Compile throughput: bench_compile BYTES THREADS SECONDS [orvik|php|lua]
// Every thread (with its own thread root, as request threads have) compiles the same table page of
// BYTES bytes over and over for SECONDS; prints "BYTES THREADS MB/s MB-per-CPU-second" for the whole
// process (the second figure shows how well threads scale when the machine has fewer free cores). With
// a language named it only writes that language's version of the page to stdout, for the script.
// A SECONDS of -N compiles the page N times on every thread instead, and under callgrind
// (--collect-atstart=no) only those compilations, the code and constants freed after each, are
// counted: counts per byte without the page's making and the process's start.
#include <valgrind/callgrind.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchPages.h"
#include "compiler/OrvikPage.h"
#include "foundation/CharBuffer.h"
#include "runtime/OPExecState.h"
#include "value/var_list_t_.h"

using namespace orvik;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_compile BYTES THREADS SECONDS [orvik|php|lua]\n");
        return 2;
    }
    std::size_t const bytes = std::strtoul(argv[1], nullptr, 10);
    int const threads = std::atoi(argv[2]);
    double const seconds = std::atof(argv[3]);
    long const count = seconds < 0 ? static_cast<long>(-seconds) : 0;
    if (argc > 4) {
        bench::PageLanguage const lang = std::strcmp(argv[4], "orvik") == 0 ? bench::PageLanguage::kOrvik
                                         : std::strcmp(argv[4], "php") == 0 ? bench::PageLanguage::kPhp
                                                                            : bench::PageLanguage::kLua;
        std::string const page = bench::PageOfSize(lang, bytes);
        std::fwrite(page.data(), 1, page.size(), stdout);
        return 0;
    }
    std::string const text = bench::PageOfSize(bench::PageLanguage::kOrvik, bytes);
    OrvikPage::Initialize();
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long> compiled{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            TExecState root(nullptr);
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            long n = 0;
            if (count > 0) CALLGRIND_TOGGLE_COLLECT;
            do {
                OrvikPage page;
                CharBuffer code;
                var_list_t_ constants;
                std::list<handler_rec_t> handlers;
                PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
                if (page.BuildByteStream(&code, nullptr, &constants, &handlers, "bench", source, nullptr,
                                         0) != 0) {
                    std::fprintf(stderr, "compile failed: %s\n", page.GetErrorText().c_str());
                    std::exit(1);
                }
                ++n;
            } while (count > 0 ? n < count : !stop.load());
            if (count > 0) CALLGRIND_TOGGLE_COLLECT;
            compiled.fetch_add(n);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    auto const cpu = [] {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec / 1e9;
    };
    double const cpuStart = cpu();
    auto const start = std::chrono::steady_clock::now();
    go.store(true);
    if (count == 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (std::thread& t : pool) t.join();
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double const bytesDone = compiled.load() * static_cast<double>(text.size());
    std::printf("%zu %d %.2f %.2f\n", text.size(), threads, bytesDone / elapsed / 1e6,
                bytesDone / (cpu() - cpuStart) / 1e6);
    return 0;
}
