// Benchmark driver: compiles one page file and runs it through the interpreter in a request
// context, a number of times, and prints the time the runs took (compilation excluded) and the
// output of the last run (cut short), so the script can compare it with its peer's. With --tags the
// request runs below a site with the built-in tags registered (an embedded database in a temporary
// folder holds their security rows), as a served page does.
//
//   orvik_bench PAGE [RUNS] [--list] [--tags]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "compiler/OrvikPage.h"
#include "data/EmbeddedDatabase.h"
#include "data/OXAuthentication.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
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

// A site session with the member tables filled and the built-in tags registered, its user the
// anonymous one; null on failure.
// `folder` receives the temporary folder to remove afterwards.
SessionInfo* TagSite(std::string& folder) {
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
    return anonymous == 0 ? site : nullptr;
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
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) list = true;
        if (std::strcmp(argv[i], "--tags") == 0) tags = true;
    }

    OrvikPage::Initialize();
    std::string folder;
    SessionInfo* site = nullptr;
    if (tags && !(site = TagSite(folder))) {
        std::fprintf(stderr, "the built-in tags could not be registered\n");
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
    StSessionInfo session(site);
    session->SetToRoot();
    TExecState root(nullptr);
    root.session = session.Get();

    var_ref_t_ page;
    page.Set(NewVariant(&root), &root);
    PToken source{text.c_str(), 0, static_cast<int>(text.size()), 0, 0};
    OrvikPage compiler;
    if (int rc = compiler.BuildTag(page.Get(), argv[1], source, session.Get(), 0)) {
        std::fprintf(stderr, "compile failed: %d\n", rc);
        return 1;
    }
    var_code_t_* code = page->GetCode();
    CharBuffer* bytes = code->GetByteCode();
    if (list) {
        CharBuffer listing;
        OPPrintBytes(reinterpret_cast<unsigned char const*>(bytes->Data()), bytes->Length(), code->constants,
                     code->handlers, &listing, nullptr);
        std::fwrite(listing.Data(), 1, listing.Length(), stderr);
    }

    var_ref_t_ output;
    output.Set(NewVariant(&root), &root);
    double seconds = 0;
    for (long n = 0; n < runs; ++n) {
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
        try {
            OPExecuteBytes(&state);
        } catch (osException const& e) {
            std::fprintf(stderr, "runtime error: %s (%d)\n", e.Message(), e.Code());
            return 1;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (state.flags.load() & (kExecFailed | kExecAborted)) {
            std::string message;
            icu::UnicodeString(session->GetResultMessage()).toUTF8String(message);
            std::fprintf(stderr, "page failed: %d %s\n", session->GetResultCode(), message.c_str());
            return 1;
        }
    }
    std::string out;
    icu::UnicodeString(output->GetString(&root)).toUTF8String(out);
    std::printf("%.3f\n", seconds);
    std::printf("%zu %s\n", out.size(), out.substr(0, 60).c_str());
    return 0;
}
