#include "server/Orvik.h"

#include <sys/stat.h>
#include <unicode/ucnv.h>

#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "capi/orvik_log.h"
#include "compiler/OrvikPage.h"
#include "data/StorageManager.h"
#include "data/WebInputParams.h"
#include "foundation/osError.h"
#include "foundation/osPermFileRef.h"
#include "foundation/osServerLock.h"
#include "foundation/osThread.h"
#include "runtime/OPExecState.h"
#include "runtime/OPInvoke.h"
#include "runtime/OPRuntimeException.h"
#include "runtime/SessionInfo.h"
#include "runtime/TagRegistry.h"
#include "server/ResponseHeaders.h"
#include "text/OPEncoding.h"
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

}  // namespace

char const* OrvikCantRunException::what() const noexcept {
    return fMessage.Length() > 0 ? fMessage.Data() : std::exception::what();
}

Orvik::Orvik() {
    std::set_new_handler(NewFailedHandler);
    sOrvik.store(this);
    if (!sStaticInit) {
        osInitOSError();
        ucnv_setDefaultName("UTF-8");
        osSetInitialDirectory();
        OrvikPage::Initialize();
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

    CharBuffer* host = GetNamedParam(kOrvikStorageHost, nullptr);
    StorageManager::Instance()->SetStorageLogin(host->Data(), "orvik", fStoragePassword.Data());
    delete host;

    OPEncodingInit();

    CharBuffer* root = GetNamedParam(kOrvikStartupRoot, nullptr);
    ::mkdir(root->Data(), 0775);  // an existing folder is fine

    {
        TExecState state;
        state.session = SessionInfo::GetSiteSession(1);
        try {
            RunStartupScripts(1, "default");
        } catch (...) {
            state.session = nullptr;
            delete root;
            throw;
        }
        state.session = nullptr;
    }
    delete root;

    fInitialized.store(true, std::memory_order_release);
    orvik_log(2, "Initialized");
}

void Orvik::RunStartupScripts(int siteId, char const* siteName) {
    SessionInfo* site = SessionInfo::GetSiteSession(siteId);
    {
        StSessionWriteLock hold(site);
        var_hash_map_t_* vars = site->GetVariables()->GetMap();
        (*vars)[u"__site_id__"].AssureVar(nullptr)->SetInt64(siteId);
        icu::UnicodeString const name = icu::UnicodeString::fromUTF8(siteName);
        (*vars)[u"__site_name__"].AssureVar(nullptr)->SetString(name.getBuffer(), name.length());
    }
    orvik_CAPIStaticInitPerSite();

    CharBuffer* modules = GetNamedParam(kOrvikModuleFolder, nullptr);
    TagRegistry::SetModuleFolder(modules->Data());
    delete modules;
    TagRegistry registry(site->GetTagRegistry(), site->GetCommandTagRegistry(), site);
    registry.RegisterTags();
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
    }
    orvik_log(3, "Thread shutdown complete.");
}

namespace {

// The built-in reply page of an error.
void DoDefaultResponse(icu::UnicodeString& page, int code, UChar const* title, UChar const* text) {
    page.remove();
    char number[16];
    std::snprintf(number, sizeof number, "%d", code);
    icu::UnicodeString const digits(number, -1, icu::UnicodeString::kInvariant);
    page.append(u"<HTML>\n\t\t\t\t<HEAD>\n\t\t\t\t\t<TITLE>HTTP ");
    page.append(code == 200 ? u"Status Code " : u"Error ").append(digits);
    page.append(
        u"</TITLE>\n\t\t\t\t\t<META NAME=\"robots\" CONTENT=\"noindex\">\n\t\t\t\t\t<META "
        u"HTTP-EQUIV=\"Content-Type\" "
        u"CONTENT=\"text/html; charset=UTF-8\">\n\t\t\t\t</HEAD>\n\t\t\t\t<BODY "
        u"BGCOLOR=\"#FFFFFF\">\n\t\t\t\t<H2>An "
        u"error occurred: ");
    page.append(digits).append(u' ').append(title).append(u"</H2>\n\t\t\t\t<P>").append(text);
    page.append(u"\n\t\t\t\t</BODY>\n\t\t\t\t</HTML>\n");
}

// The least reply to a page that did not run: a missing page is 404 with the file named, anything
// else 500, each with the built-in page. (The error pages a site may define come with the full
// error replies.)
void ReplyToFailedPage(SessionInfo* session, int code, char const* path) {
    icu::UnicodeString* header = session->GetHTTPHeader();
    icu::UnicodeString* page = session->GetHTMLReply();
    if (code == kErrFileNotFound) {
        CreateResponseHeader(*header, 404, u"NOT FOUND", u"");
        icu::UnicodeString message(u"The file \"");
        message.append(icu::UnicodeString::fromUTF8(path ? path : ""));
        message.append(u"\" was not found or was disabled due to security restrictions.");
        session->SetResultMessage(message.getTerminatedBuffer());
        DoDefaultResponse(*page, code, u"NOT FOUND", osGetErrorMessage(code));
        return;
    }
    CreateResponseHeader(*header, 500, u"INTERNAL SERVER ERROR", u"");
    DoDefaultResponse(*page, 500, u"INTERNAL SERVER ERROR",
                      u"An internal server error occurred. In addition, no error.orvik file was found.");
}

}  // namespace

void Orvik::ProcessRequestNew(SessionInfo* session) {
    if (!IsInitialized() || !session) return;
    Variant* input = session->GetInputParams(nullptr);
    WebInputParams* params = input ? input->GetDBInput() : nullptr;
    if (!params) return;
    std::unique_ptr<CharBuffer> page(params->GetNamedParam(kParamPagePath, nullptr));
    params->SetResponseFile(page && page->Data() ? page->Data() : "");

    icu::UnicodeString* header = session->GetHTTPHeader();
    CreateResponseHeader(*header, 200, u"OK", u"");
    auto endHeader = [header] {
        if (header->startsWith(u"HTTP")) header->append(u"\r\n");
    };
    try {
        session->SetResultCode(0);
        OrvikPage evaluator;
        int const result =
            evaluator.Evaluate(params->fResponseFile->Data(), session, true, nullptr, nullptr, nullptr);
        if (result != 0) ReplyToFailedPage(session, result, params->fResponseFile->Data());
    } catch (OPRuntimeException const& e) {
        *session->GetHTMLReply() = icu::UnicodeString::fromUTF8(e.Message());
    } catch (osException const&) {
        endHeader();
        throw;
    } catch (...) {
        endHeader();
        throw osException("Unknown exception caught", kErrUnknown);
    }
    endHeader();
}

}  // namespace orvik
