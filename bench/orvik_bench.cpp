// Benchmark driver: compiles one page file and runs it through the interpreter in a request
// context, a number of times, and prints the time the runs took (compilation excluded) and the
// output of the last run (cut short), so the script can compare it with its peer's. With --tags the
// request runs below a site with the built-in tags registered (an embedded database in a temporary
// folder holds their security rows), as a served page does; --database=SQL also runs the statements of
// the file SQL (one per line ending in ";") on the embedded engine and then registers the site's data
// sources, so the page's database actions reach them. --median prints the median time of one run
// instead of the total. With --turns the RUNS runs only warm up, the output's length in bytes is
// printed, and then each line read from standard input, a count N, runs the page N times more and
// answers the mean time of one run; the script interleaves such turns with its peer's, so that both
// sides run under the same conditions on a shared machine.
//
//   orvik_bench PAGE [RUNS] [--list] [--tags] [--database=SQL] [--median] [--turns] [--collect]
//
// With --collect, run under callgrind with --collect-atstart=no, only the runs are counted (for
// profiling; the benchmark script counts whole processes).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capi/InternalMySQLDS.h"
#include "compiler/OrvikPage.h"
#include "data/DataSourceRegistry.h"
#include "data/EmbeddedDatabase.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "foundation/osThread.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/OPExecute.h"
#include "runtime/OPPrintBytes.h"
#include "runtime/SessionInfo.h"
#include "value/Variant.h"
#include "value/var_code_t_.h"
#include "value/var_hash_map_t_.h"
#include "value/var_list_t_.h"

using namespace orvik;

namespace {

// Keeps what the storage start-up prints off standard output, which carries the driver's figures.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        fSaved = ::dup(STDOUT_FILENO);
        int const null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (fSaved >= 0) {
            ::dup2(fSaved, STDOUT_FILENO);
            ::close(fSaved);
        }
    }
    QuietStdout(QuietStdout const&) = delete;
    QuietStdout& operator=(QuietStdout const&) = delete;

private:
    int fSaved = -1;
};

// The request behind the page's action sets: it answers every question with an empty text.
class BenchParams : public WebInputParams {
public:
    CharBuffer* GetNamedParam(RequestParamKeyword, void*) const override { return new CharBuffer; }
};

WebInputParams* NewBenchParams(SessionInfo*) {
    return new BenchParams;
}

// Runs the statements of a file, one per line ending in ";", on the storage connection; false when
// the file cannot be read or a statement fails.
bool RunStatements(std::string const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string statement;
    for (std::string line; std::getline(in, line);) {
        statement += line;
        if (statement.empty() || statement.back() != ';') {
            if (!statement.empty()) statement += '\n';
            continue;
        }
        statement.pop_back();
        if (StorageManager::Instance()->Execute(statement.c_str(), nullptr, nullptr) != 0) return false;
        statement.clear();
    }
    return true;
}

// The site's data sources registered as at start-up, after the statements of `setup` ran; the
// registry lives for the process, as the application object's does.
bool RegisterDataSources(SessionInfo* site, std::string const& folder, std::string const& setup) {
    if (!RunStatements(setup)) return false;
    WebInputParams::sWebInputParamsCreator = &NewBenchParams;
    auto* registry = new DataSourceRegistry;
    SetDataSourceRegistry(registry);
    InstallDataSourceInterface();
    std::filesystem::create_directories(folder + "/modules");
    TagRegistry::SetModuleFolder((folder + "/modules").c_str());
    site->SetToRoot();
    registry->RegisterDataSources(1);
    site->RemoveFromRoot();
    return true;
}

// A site session with the member tables filled and the built-in tags registered (and the data sources
// when `setup` names statements), its user the anonymous one; null on failure.
// `folder` receives the temporary folder to remove afterwards.
SessionInfo* TagSite(std::string& folder, std::string const& setup) {
    QuietStdout quiet;
    osInitOSError();
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/orvik-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) return nullptr;
    folder = tmpl;
    std::filesystem::create_directories(folder + "/prefs");
    StorageManager::SetPreferenceFolder((folder + "/prefs").c_str());
    StorageManager::SetAdministratorPasswordSource("bench-only", nullptr);
    if (EmbeddedDatabase::Start((folder + "/data").c_str()) != 0) return nullptr;
    if (StorageManager::Instance()->SetStorageLogin("localhost", "orvik", "") != 0) return nullptr;
    SessionInfo* site = SessionInfo::GetSiteSession(1);
    (*site->GetVariables()->GetMap())[u"__site_id__"].AssureVar(nullptr)->SetInt64(1);
    site->SetToRoot();
    Variant::InitNativeTypes(site);
    TagRegistry registry(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
    InitBuiltInNonMembers();
    RegisterOrvikTags(&registry);
    int const anonymous = OXAuthenticateToUser(site, "ANONYMOUS", "");
    site->RemoveFromRoot();
    if (!setup.empty() && !RegisterDataSources(site, folder, setup)) return nullptr;
    return anonymous == 0 ? site : nullptr;
}

// Compiles the page in a request below `site` and runs it `runs` times on the calling thread; prints
// the figures. 0, or 1 after a failure.
int RunPage(SessionInfo* site, char const* file, std::string const& text, long runs, bool list, bool median,
            bool collect, bool turns) {
    StSessionInfo session(site);
    session->SetToRoot();
    TExecState root(nullptr);
    root.session = session.Get();

    var_ref_t_ page;
    page.Set(NewVariant(&root), &root);
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    OrvikPage compiler;
    if (int rc = compiler.BuildTag(page.Get(), file, source, session.Get(), 0)) {
        std::fprintf(stderr, "compile failed: %d\n", rc);
        return 1;
    }
    var_code_t_* code = page->GetCode();
    CharBuffer* bytes = code->GetByteCode();
    if (list) {
        CharBuffer listing;
        OPPrintBytes(reinterpret_cast<unsigned char const*>(bytes->Data()), bytes->Length(), code->constants,
                     code->handlers, &listing, nullptr);
        // Code constants (tag bodies) are listed after the page.
        if (code->constants)
            for (unsigned int i = 0; i < code->constants->size(); ++i) {
                Variant const* c = (*code->constants)[i].Get();
                var_code_t_ const* inner = c && c->type == kCodeType ? c->GetCode() : nullptr;
                CharBuffer const* innerBytes = inner ? inner->GetByteCode() : nullptr;
                if (!innerBytes) continue;
                std::fprintf(stderr, "constant %u:\n", i);
                CharBuffer innerListing;
                OPPrintBytes(reinterpret_cast<unsigned char const*>(innerBytes->Data()), innerBytes->Length(),
                             inner->constants, inner->handlers, &innerListing, nullptr);
                std::fwrite(innerListing.Data(), 1, innerListing.Length(), stderr);
            }
        std::fwrite(listing.Data(), 1, listing.Length(), stderr);
    }

    var_ref_t_ output;
    output.Set(NewVariant(&root), &root);
    double seconds = 0;
    std::vector<double> times;
    // One run; false after a failure.
    auto run = [&]() -> bool {
        output->SetString(u"", 0);
        TExecState state(&root);
        state.session = session.Get();
        state.code = reinterpret_cast<unsigned char const*>(bytes->Data());
        state.end = static_cast<unsigned int>(bytes->Length());
        state.constants = code->constants;
        state.handlers = code->handlers;
        state.output = output.Get();
        state.codeValue = page.Get();
        auto const start = std::chrono::steady_clock::now();
        if (collect) CALLGRIND_TOGGLE_COLLECT;
        try {
            OPExecuteBytes(&state);
            if (collect) CALLGRIND_TOGGLE_COLLECT;
        } catch (osException const& e) {
            std::fprintf(stderr, "runtime error: %s (%d)\n", e.Message(), e.Code());
            return false;
        }
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        seconds += times.back();
        if (state.flags.load() & (kExecFailed | kExecAborted)) {
            std::string message;
            icu::UnicodeString(session->GetResultMessage()).toUTF8String(message);
            std::fprintf(stderr, "page failed: %d %s\n", session->GetResultCode(), message.c_str());
            return false;
        }
        return true;
    };
    for (long n = 0; n < runs; ++n)
        if (!run()) return 1;
    std::string out;
    icu::UnicodeString(output->GetString(&root)).toUTF8String(out);
    if (turns) {
        std::printf("%zu\n", out.size());
        std::fflush(stdout);
        for (long count = 0; std::scanf("%ld", &count) == 1 && count > 0;) {
            seconds = 0;
            for (long n = 0; n < count; ++n)
                if (!run()) return 1;
            std::printf("%.9f\n", seconds / static_cast<double>(count));
            std::fflush(stdout);
        }
        return 0;
    }
    if (median && !times.empty()) {
        std::sort(times.begin(), times.end());
        std::printf("%.6f\n", times[times.size() / 2]);
    } else {
        std::printf("%.3f\n", seconds);
    }
    std::printf("%zu %s\n", out.size(), out.substr(0, 60).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PAGE [RUNS] [--list]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long runs = argc > 2 && argv[2][0] != '-' ? std::strtol(argv[2], nullptr, 10) : 1;
    bool list = false;
    bool tags = false;
    bool median = false;
    bool collect = false;
    bool turns = false;
    std::string setup;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) list = true;
        if (std::strcmp(argv[i], "--tags") == 0) tags = true;
        if (std::strcmp(argv[i], "--median") == 0) median = true;
        if (std::strcmp(argv[i], "--collect") == 0) collect = true;
        if (std::strcmp(argv[i], "--turns") == 0) turns = true;
        if (std::strncmp(argv[i], "--database=", 11) == 0) {
            setup = argv[i] + 11;
            tags = true;
        }
    }

    OrvikPage::Initialize();
    std::string folder;
    SessionInfo* site = nullptr;
    if (tags && !(site = TagSite(folder, setup))) {
        std::fprintf(stderr, "the built-in tags or the data sources could not be registered\n");
        return 1;
    }
    struct RemoveFolder {
        std::string const& folder;
        ~RemoveFolder() {
            if (folder.empty()) return;
            QuietStdout quiet;
            StorageManager::Instance()->Logout();
            EmbeddedDatabase::Stop();
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removeFolder{folder};
    // Database actions run on a thread of their own, as requests do (the engine treats the main thread
    // apart).
    if (setup.empty()) return RunPage(site, argv[1], text, runs, list, median, collect, turns);
    int rc = 1;
    std::thread worker([&] {
        osThreadRegistration registered;
        rc = RunPage(site, argv[1], text, runs, list, median, collect, turns);
    });
    worker.join();
    return rc;
}
