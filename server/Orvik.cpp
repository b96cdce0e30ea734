#include "server/Orvik.h"

#include <sys/stat.h>
#include <unicode/ucnv.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "capi/InternalMySQLDS.h"
#include "capi/orvik_log.h"
#include "capi/orvik_params.h"
#include "compiler/OrvikPage.h"
#include "data/DataSourceRegistry.h"
#include "data/StorageManager.h"
#include "data/TagRegistry.h"
#include "foundation/osError.h"
#include "foundation/osPermFileRef.h"
#include "foundation/osServerLock.h"
#include "foundation/osThread.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "server/OAFDispatchHandler.h"
#include "server/ResponseHeaders.h"
#include "text/OPEncoding.h"
#include "value/SafeXML.h"
#include "value/Variant.h"

namespace orvik {

std::atomic<Orvik*> Orvik::sOrvik{nullptr};

namespace {

bool sStaticInit = false;

void NewFailedHandler() {
    throw std::bad_alloc();
}

// Rounds of wake-ups before the threads still running are stopped hard.
constexpr int kShutdownRounds = 5;
constexpr unsigned kShutdownRoundMillis = 1000;

// The log's error file: the application object's named parameter, empty while there is none.
std::string ErrorFileOfApplication() {
    Orvik* app = Orvik::Instance();
    if (!app) return {};
    std::unique_ptr<CharBuffer> name(app->GetNamedParam(kOrvikErrorFile, nullptr));
    return name && name->Length() > 0 ? std::string(name->Data()) : std::string();
}

// The folder and file names the module interface hands to modules.
CharBuffer* NamedParamOfApplication(std::uint32_t keyword) {
    Orvik* app = Orvik::Instance();
    return app ? app->GetNamedParam(keyword, nullptr) : nullptr;
}

}  // namespace

char const* OrvikCantRunException::what() const noexcept {
    return fMessage.Length() > 0 ? fMessage.Data() : std::exception::what();
}

Orvik::Orvik() : fDataSources(std::make_unique<DataSourceRegistry>()) {
    std::set_new_handler(NewFailedHandler);
    SetDataSourceRegistry(fDataSources.get());
    // Module proxies are recognised, and each site's start-up registers the built-in data source.
    InstallDataSourceInterface();
    sOrvik.store(this);
    orvik_SetErrorFileQuery(&ErrorFileOfApplication);
    orvik_SetOrvikParamQuery(&NamedParamOfApplication);
    if (!sStaticInit) {
        osInitOSError();
        ucnv_setDefaultName("UTF-8");
        osSetInitialDirectory();
        OrvikPage::Initialize();
        InstallPackagedAppHooks();
        sStaticInit = true;
    }
    char number[128];
    for (int part : {kVersionHi, kVersionMid, kVersionLow}) {
        if (fVersion.Length() > 0) fVersion.Append(".", 1);
        std::snprintf(number, sizeof number, "%d", part);
        fVersion.Append(number);
    }
}

Orvik::~Orvik() {
    Orvik* self = this;
    sOrvik.compare_exchange_strong(self, nullptr);
}

Orvik* Orvik::Instance() {
    return sOrvik.load();
}

CharBuffer* Orvik::GetNamedParam(OrvikParamKeyword keyword, void*) {
    char const* text = "";
    switch (keyword) {
        case kOrvikDataFolder:
            text = "Orvik Data";
            break;
        case kOrvikErrorFile:
            text = "OrvikErrors.txt";
            break;
        case kOrvikModuleFolder:
            text = "OrvikModules/";
            break;
        case kOrvikStartupItems:
            text = "Orvik Startup Items/";
            break;
        case kOrvikStartupRoot:
            text = "OrvikStartup";
            break;
        case kOrvikSiteStartup:
            text = "OrvikStartup/sites";
            break;
        default:
            break;
    }
    return new CharBuffer(text, -1);
}

void Orvik::Initialize(int, char**) {
    OPExecutorStartup();
    SecureXMLParser();

    CharBuffer* host = GetNamedParam(kOrvikStorageHost, nullptr);
    StorageManager::Instance()->SetStorageLogin(host->Data(), "orvik", fStoragePassword.Data());
    delete host;

    OPEncodingInit();

    CharBuffer* root = GetNamedParam(kOrvikStartupRoot, nullptr);
    // Whoever may write here may add start-up scripts: the service user only. An existing folder is fine.
    ::mkdir(root->Data(), 0750);

    // On a thread of its own: the database asks for the calling thread's stack bounds at every statement,
    // and for the process's first thread the C library reads /proc/self/maps to answer (start-up runs
    // thousands of statements). What start-up throws is thrown here.
    struct Startup {
        Orvik* app;
        std::exception_ptr failure{};
        std::mutex lock{};
        std::condition_variable ended{};
        bool done = false;

        static void Run(void* argument) {
            auto* self = static_cast<Startup*>(argument);
            {
                TExecState state;
                state.session = SessionInfo::GetSiteSession(1);
                try {
                    self->app->RunStartupScripts(1, "default");
                } catch (...) {
                    self->failure = std::current_exception();
                }
                state.session = nullptr;
            }
            std::lock_guard<std::mutex> hold(self->lock);
            self->done = true;
            self->ended.notify_all();
        }
    } startup{this};
    if (osThread::Run(&Startup::Run, &startup) != 0) {
        std::unique_lock<std::mutex> hold(startup.lock);
        startup.ended.wait(hold, [&] { return startup.done; });
    } else {
        Startup::Run(&startup);  // no thread to be had: here, as the first thread is registered already
    }
    delete root;
    if (startup.failure) std::rethrow_exception(startup.failure);

    fInitialized.store(true, std::memory_order_release);
    orvik_log(2, "Initialized");
}

void Orvik::StopRequest(SessionInfo* root) {
    if (!root) return;
    root->SetShutdown();
    pthread_t const thread = root->GetThreadID();
    if (thread != SessionInfo::kNoThread) osThread::WakeThread(static_cast<unsigned long>(thread));
}

void Orvik::Terminate() {
    std::lock_guard<std::mutex> once(fTerminateLock);
    fInitialized.store(false, std::memory_order_release);
    orvik_log(2, "Shutting down threads...");

    SessionInfo* site = SessionInfo::GetSiteSession(1);
    for (int round = 0; round < kShutdownRounds; ++round) {
        {
            osCriticalSectionGuard hold(site->GetChildLock());
            if (site->GetChildren().empty()) break;
            for (SessionInfo* child : site->GetChildren()) StopRequest(SessionInfo::GetRootSession(child));
        }
        osThread::SleepMillis(kShutdownRoundMillis);
    }

    {
        // Cancelling a thread could leave a server lock held or a stack half unwound: requests still
        // running are stopped harder instead and remove their sessions themselves.
        osCriticalSectionGuard hold(site->GetChildLock());
        std::vector<SessionInfo*> const left = site->GetChildren();
        for (SessionInfo* child : left) {
            SessionInfo* root = SessionInfo::GetRootSession(child);
            pthread_t const thread = root ? root->GetThreadID() : SessionInfo::kNoThread;
            orvik_log(1, "Force killing thread at shutdown. Thread id: %d", static_cast<int>(thread));
            ForceStopRequest(root);
        }
        // A request stopped hard may still be inside a data source: the objects then stay until the
        // registry goes with the application object.
        if (left.empty() && fDataSources) fDataSources->RemoveAllDataSources();
    }
    orvik_log(3, "Thread shutdown complete.");
}

}  // namespace orvik
