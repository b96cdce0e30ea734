// The application object: the one object through which the server starts, serves requests and stops.
// The connector service (OrvikService) is its subclass; the process entry makes one instance and
// deletes it at the end. Everything else reaches it through Orvik::Instance().
//
// Threads: the constructor, Initialize and the destructor run on the main thread before any
// connection thread exists / after the last one is gone. Terminate may run on the signal thread and
// again on the main thread; calls are serialised by the object. The initialized flag is atomic: every
// connection thread reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/CharBuffer.h"

namespace orvik {

class DataSourceRegistry;
class SessionInfo;
class Variant;

// Four-character keywords of GetNamedParam.
using OrvikParamKeyword = std::uint32_t;

constexpr OrvikParamKeyword OrvikKeyword(char const (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

inline constexpr OrvikParamKeyword kOrvikDataFolder = OrvikKeyword("LDFP");
inline constexpr OrvikParamKeyword kOrvikErrorFile = OrvikKeyword("LEFP");
inline constexpr OrvikParamKeyword kOrvikModuleFolder = OrvikKeyword("MPth");
inline constexpr OrvikParamKeyword kOrvikStartupItems = OrvikKeyword("SPth");
inline constexpr OrvikParamKeyword kOrvikStartupRoot = OrvikKeyword("SRot");
inline constexpr OrvikParamKeyword kOrvikSiteStartup = OrvikKeyword("SSit");
inline constexpr OrvikParamKeyword kOrvikStorageHost = OrvikKeyword("SHst");

// Ends start-up when the site's start-up application fails.
class OrvikCantRunException : public std::exception {
public:
    explicit OrvikCantRunException(char const* message) : fMessage(message ? message : "", -1) {}
    char const* what() const noexcept override;

private:
    CharBuffer fMessage;
};

class Orvik {
public:
    static constexpr int kVersionHi = 7;
    static constexpr int kVersionMid = 1;
    static constexpr int kVersionLow = 3;

    Orvik();
    virtual ~Orvik();
    Orvik(Orvik const&) = delete;
    Orvik& operator=(Orvik const&) = delete;

    // The singleton, or null when none exists.
    static Orvik* Instance();
    // "7.1.3"; owned by the object.
    char const* GetCommonCodeVersion() const { return fVersion.Data(); }

    virtual void DoFunction(long, void*) {}
    virtual char const* GetPlatformName() const = 0;
    // A new buffer the caller deletes, never null; an unknown keyword gives an empty text.
    virtual CharBuffer* GetNamedParam(OrvikParamKeyword keyword, void* arg);
    // Process start-up: executor, storage login, entity table, start-up root, site 1. Exceptions
    // reach the caller with the object not initialized.
    virtual void Initialize(int argc, char** argv);
    // Stops the request threads: shutdown flags and wake-ups in up to five rounds one second apart,
    // then the requests still running are stopped harder (ForceStopRequest). No thread is cancelled.
    // Safe to call more than once and from the signal thread.
    virtual void Terminate();
    // Runs one request on its connection thread (OrvikRequest.cpp): the query and form into page
    // parameters and the action, cookies, security set-up, the response page or its error reply, and
    // the header ended by its blank line. Nothing happens while the object is not initialized.
    // osException (and anything else, as -9953) reaches the caller after the header was ended.
    virtual void ProcessRequestNew(SessionInfo* session);
    // The response page of the request's action, and its error reply when it fails.
    void FormulateResponse(SessionInfo* session, Variant* pageParams);
    // The picture of the image action, or a 404 header without one.
    void ProcessPicture(SessionInfo* session);
    // Hands the request to the "_email_sender" data source when the page set "__email_response__".
    virtual void SendEmailReply(SessionInfo* session);
    // The built-in "Record Deleted" page with a 200 header.
    void DoDeleteReply(SessionInfo* session);
    int DoAdminForModule(SessionInfo*) { return 0; }
    static void InitCharTranslations();

    // Error replies (OrvikErrors.cpp). Each sets the header's status, tries the error pages in its
    // order (the action's any-error page, "/error.orvik", its own pages, "./Admin/error.orvik") and
    // writes the built-in page when none of them succeeds. Pages named by the request must be page
    // files under the document root; others count as not succeeded.
    // 0: the normal response; any other code: its reply. Exceptions of the replies end in
    // DoUnexpectedError; one inside that goes to the caller.
    virtual void FormatBasedOnError(SessionInfo* session, int resultCode, Variant* pageParams);
    virtual void DoPermissionDeniedError(SessionInfo* session);
    virtual void DoDatabaseServerNotRunningError(SessionInfo* session);
    virtual void DoTimeoutError(SessionInfo* session);
    virtual void DoObjectNotFoundError(SessionInfo* session);
    virtual void DoRequiredFieldError(SessionInfo* session);
    virtual void DoRepeatingRelatedFieldError(SessionInfo* session);
    virtual void DoAddError(SessionInfo* session);
    virtual void DoUpdateError(SessionInfo* session);
    virtual void DoBeginXActError(SessionInfo* session);
    virtual void DoUnexpectedError(SessionInfo* session);
    virtual void DoMemFullError(SessionInfo* session);
    virtual void DoSecurityViolationError(SessionInfo* session);
    virtual void DoDBNotOpenError(SessionInfo* session);
    virtual void DoResponseFileNotFoundError(SessionInfo* session, int code, CharBuffer const* path);
    // True when the page ran with result 0.
    bool TryAnyError(SessionInfo* session) const;
    bool TryErrorDotOrvik(SessionInfo* session) const;
    bool TryAdminErrorDotOrvik(SessionInfo* session) const;
    virtual int ValidateSysConfig() { return 1; }
    // Sends header and body to the client; nothing here (the service sends them to the connector).
    virtual void PushDataToClient(SessionInfo*, CharBuffer&, CharBuffer&, bool) {}
    // Whether part of the request's response went out already (a page pushed it).
    virtual bool SentData(SessionInfo*) const { return false; }
    // A request that ended with an error reply, logged once for the operator (OrvikErrors.cpp).
    static void LogFailedRequest(SessionInfo* session);

    bool IsInitialized() const { return fInitialized.load(std::memory_order_acquire); }
    // The data sources of the sites; made and installed (SetDataSourceRegistry) with the object, which
    // owns it.
    DataSourceRegistry* GetDataSources() const { return fDataSources.get(); }

    // Site start-up: the site's session and variables, its log settings, its tags and tag modules.
    void RunStartupScripts(int siteId, char const* siteName);

    // The internal database's login password (a setting; never logged). Empty until set.
    void SetStoragePassword(char const* password) { fStoragePassword = password ? password : ""; }

    // What one request may bring: parameters of its query, form body and cookies together, and the
    // bytes of a form body that is decoded. Beyond either nothing is decoded and the request gets the
    // error reply of -9955. Set before requests are served.
    struct RequestLimits {
        unsigned maxParameters = 10000;
        std::uint64_t maxFormBody = 16u * 1024 * 1024;
    };
    void SetRequestLimits(RequestLimits const& limits) { fRequestLimits = limits; }

protected:
    // Requests are served only once start-up has finished; the test harness serves without one.
    void SetInitialized(bool on) { fInitialized.store(on, std::memory_order_release); }
    // Tells the thread running the request of `root` to stop: sets its shutdown flag and wakes it.
    // The service also aborts the request's running code. Called with the site's child lock held.
    virtual void StopRequest(SessionInfo* root);
    // The request of `root` outlived the wake-up rounds; nothing here (the service ends its connection).
    // Child lock held.
    virtual void ForceStopRequest(SessionInfo*) {}

private:
    CharBuffer fVersion;
    std::unique_ptr<DataSourceRegistry> fDataSources;
    CharBuffer fStoragePassword;
    RequestLimits fRequestLimits;
    std::atomic<bool> fInitialized{false};
    std::mutex fTerminateLock;  // one Terminate at a time

    static std::atomic<Orvik*> sOrvik;
};

}  // namespace orvik
