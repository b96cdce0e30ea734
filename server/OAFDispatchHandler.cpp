/*
 * Maps request paths to cached application runners, and either hands a single unit to page
 * evaluation or answers a whole request from an application. Both ways key the cache by the name
 * that GetOAFName cuts from the path, and both take a counted reference under fLock, so a runner
 * dropped from the cache meanwhile stays alive for its holder. GetRunner loads a new runner before
 * caching it, while HandleSession caches an unloaded one and leaves the load to Run.
 * InstallPackagedAppHooks publishes the hook functions as a table; the runner that GetUnitHook
 * pushes on the session's list is taken off again by PopRunnerHook.
 */
#include "server/OAFDispatchHandler.h"

#include <cstring>
#include <memory>
#include <utility>

#include "capi/orvik_log.h"
#include "foundation/CharBuffer.h"
#include "foundation/osError.h"
#include "records/WebInputParams.h"
#include "runtime/OPExecState.h"
#include "runtime/PackagedAppHooks.h"
#include "runtime/SessionInfo.h"
#include "runtime/SiteSettings.h"
#include "server/OAFRunner.h"
#include "server/Orvik.h"
#include "server/ResponseHeaders.h"

namespace orvik {

namespace {

constexpr UChar kDisabled[] = u"User created OrvikApps are disabled.";

// One reference to a runner, dropped at the end of the scope.
struct RunnerRef {
    OAFRunner* runner;
    explicit RunnerRef(OAFRunner* r) : runner(r) {}
    ~RunnerRef() {
        if (runner) runner->RemoveRef();
    }
    RunnerRef(RunnerRef const&) = delete;
    RunnerRef& operator=(RunnerRef const&) = delete;
    // Hands the reference on: the member becomes null, so the destructor drops nothing.
    OAFRunner* Release() { return std::exchange(runner, nullptr); }
};

WebInputParams* ParamsOf(SessionInfo* session) {
    Variant* input = session ? session->GetInputParams(nullptr) : nullptr;
    return input ? input->GetDBInput() : nullptr;
}

// Empty for a null path, for a last part without a dot ("Shop") and for one that begins with it
// (".OrvikApp"); callers take that as not found.
std::string NameOf(char const* path) {
    CharBuffer name;
    if (!GetOAFName(path, name) || !name.Data()) return {};
    return name.Data();
}

void SetMessage(SessionInfo* session, char const* utf8) {
    if (session && utf8 && *utf8)
        session->SetResultMessage(icu::UnicodeString::fromUTF8(utf8).getTerminatedBuffer());
}

// On success the caller owns a counted unit, and the runner stays on the session's list with a
// reference of its own until PopRunnerHook. On failure the list is unchanged and the output stays
// null.
int GetUnitHook(SessionInfo* session, char const* path, char const* unitName, OPDocumentRec** out) {
    *out = nullptr;
    int code = kErrFileNotFound;
    OAFRunner* found = nullptr;
    try {
        found = OAFDispatchHandler::gOAFDispatchHandler->GetRunner(session, path, &code);
    } catch (osException const& e) {
        // The hook answers by code, so a load's exception ends here, with its text kept as the
        // session's message.
        SetMessage(session, e.Message());
        return e.Code() != 0 ? e.Code() : kErrFileNotFound;
    }
    if (!found) return code != 0 ? code : kErrFileNotFound;
    RunnerRef runner(found);
    // A cached application stops answering when user applications are switched off.
    if (!found->IsBuiltIn() && GetSiteSettings(nullptr)->Get(SiteSettings::kPackagedApps) == 0) {
        if (session) session->SetResultMessage(kDisabled);
        return kErrNoPermission;
    }
    OAFRunner::Unit* unit = nullptr;
    if (unitName) {
        // A leading slash is dropped, so "/cart.html" and "cart.html" find the same unit.
        unit = found->GetUnit(unitName[0] == '/' ? unitName + 1 : unitName);
    } else {
        // Without a unit name the number in the path decides: "Shop.3.OrvikApp" means unit 3 and
        // "Shop.OrvikApp" unit 0.
        int index = 0;
        GetOAFIndex(path, &index);
        unit = found->GetUnit(index);
    }
    if (!unit) return kErrFileNotFound;
    // Counted for the caller, because the runner may be dumped and release its units while the
    // caller still uses this one.
    unit->AddRef();
    *out = unit;
    OAFAddRunner(session, found);
    return 0;
}

void PopRunnerHook(SessionInfo* session) {
    OAFRemoveRunner(session);
}

void StartHeaderHook(SessionInfo* session, icu::UnicodeString const& contentType) {
    if (!session) return;
    CreateResponseHeader(*session->GetHTTPHeader(), 200, u"OK",
                         icu::UnicodeString(contentType).getTerminatedBuffer());
}

}  // namespace

OAFDispatchHandler* const OAFDispatchHandler::gOAFDispatchHandler = new OAFDispatchHandler();

OAFDispatchHandler::~OAFDispatchHandler() {
    DumpAllApps();
}

OAFRunner* OAFDispatchHandler::FindOrCache(std::string const& name) {
    auto it = fRunners.find(name);
    // The map keeps the reference a new runner starts with; the one added below goes to the
    // caller.
    if (it == fRunners.end()) it = fRunners.emplace(name, new OAFRunner()).first;
    it->second->AddRef();
    return it->second;
}

OAFRunner* OAFDispatchHandler::GetRunner(SessionInfo* session, char const* path, int* code) {
    if (code) *code = kErrFileNotFound;
    std::string const name = NameOf(path);
    if (name.empty()) return nullptr;
    RunnerRef cached(nullptr);
    {
        osCriticalSectionGuard hold(fLock);
        if (auto it = fRunners.find(name); it != fRunners.end()) {
            it->second->AddRef();
            cached.runner = it->second;
        } else {
            // Loaded under the lock, so that loads are serialised; cached only when it loads.
            RunnerRef fresh(new OAFRunner());
            int const loaded = fresh.runner->InitOAF(session, path);
            if (code) *code = loaded;
            if (loaded != 0) return nullptr;
            // Two references are needed from here on: this one stays with the map, and Release
            // hands the first to the caller.
            fresh.runner->AddRef();
            fRunners.emplace(name, fresh.runner);
            return fresh.Release();
        }
    }
    // A runner cached by HandleSession may not be loaded yet; its own lock serialises its load.
    if (!cached.runner->IsLoaded()) {
        // Runs without fLock, so requests for other applications need not wait. Of two requests
        // arriving here, the second finds the runner loaded and gets 0. After a failure the runner
        // stays cached but unloaded, and a later request tries again.
        int const loaded = cached.runner->InitOAF(session, path);
        if (code) *code = loaded;
        if (loaded != 0) return nullptr;
    }
    if (code) *code = 0;
    return cached.Release();
}

void OAFDispatchHandler::HandleSession(SessionInfo* session) {
    if (!session) return;
    Orvik* app = Orvik::Instance();
    if (session->GetResultCode() == kErrRequiredField) {
        if (app) app->DoRequiredFieldError(session);
        return;
    }
    try {
        if (GetSiteSettings(nullptr)->Get(SiteSettings::kClassicMode) == 1) {
            session->Execute(nullptr);
            // The request was stopped during its action: the error reply answers, not the unit.
            if (session->GetResultCode() == kErrAborted) {
                if (app) app->DoUnexpectedError(session);
                return;
            }
        }
        WebInputParams* params = ParamsOf(session);
        if (params && params->fAction == kActionImage) {
            if (app) app->ProcessPicture(session);
            return;
        }
        // Without a response file the path is empty, has no name, and ends in the file-not-found
        // error below.
        std::string const path = params && params->fResponseFile && params->fResponseFile->Data()
                                     ? params->fResponseFile->Data()
                                     : "";
        std::string const name = NameOf(path.c_str());
        if (name.empty()) throw osException("File not found", kErrFileNotFound);
        RunnerRef runner(nullptr);
        {
            // Covers the lookup alone; the load follows in Run under the runner's own lock.
            osCriticalSectionGuard hold(fLock);
            runner.runner = FindOrCache(name);
        }
        icu::UnicodeString stateName = icu::UnicodeString::fromUTF8(path);
        TExecState state(nullptr);
        state.session = session;
        state.name = stateName.getTerminatedBuffer();
        // Declared after the state, so it is destroyed first and clears the session pointer before
        // the state goes, also when Run throws.
        struct Detach {
            TExecState& state;
            ~Detach() { state.session = nullptr; }
        } detach{state};
        runner.runner->Run(&state, true, true);
    } catch (osException const& e) {
        session->SetResultCode(e.Code());
        SetMessage(session, e.Message());
        if (app) app->DoUnexpectedError(session);
    }
}

void OAFDispatchHandler::DumpApp(char const* path) {
    if (!path) return;
    // The added extension does not change the name, which ends at the first dot: "Shop" and
    // "/apps/Shop.3.OrvikApp" both give "Shop".
    std::string const full = std::string(path) + "." + "OrvikApp";
    std::size_t cut = full.rfind('/');
    if (cut == std::string::npos) cut = full.rfind('\\');
    std::string last = cut == std::string::npos ? full : full.substr(cut + 1);
    std::string const name = last.substr(0, last.find('.'));
    RunnerRef dropped(nullptr);
    {
        osCriticalSectionGuard hold(fLock);
        auto it = fRunners.find(name);
        if (it == fRunners.end()) return;
        orvik_log(2, "DUMPED OAF: %s", name.c_str());
        dropped.runner = it->second;
        fRunners.erase(it);
    }
    // Released outside the lock: the last reference frees the units, whose values may run code.
}

void OAFDispatchHandler::DumpAllApps() {
    std::map<std::string, OAFRunner*, NoCase> dropped;
    {
        osCriticalSectionGuard hold(fLock);
        // Swapped out under the lock and released after it, for the same reason as in DumpApp. A
        // request arriving meanwhile finds an empty cache and loads afresh.
        dropped.swap(fRunners);
    }
    for (auto& entry : dropped) entry.second->RemoveRef();
}

std::vector<std::string> OAFDispatchHandler::GetAppNames() const {
    std::vector<std::string> names;
    osCriticalSectionGuard hold(fLock);
    names.reserve(fRunners.size());
    for (auto const& entry : fRunners) names.push_back(entry.first);
    return names;
}

void InstallPackagedAppHooks() {
    // Static, because its address is handed over and has to stay valid after this call.
    static PackagedAppHooks const hooks{&GetUnitHook, &PopRunnerHook, &StartHeaderHook};
    SetPackagedAppHooks(&hooks);
}

}  // namespace orvik
