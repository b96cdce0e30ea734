// The connector service: the application object of the program. It reads its settings, listens for
// the web server's connector, serves each accepted connection on a thread of its own (one request per
// connection), sends the finished response as command-9 blocks and stops the listener at shutdown.
//
// Threads: the accept loop runs on the main thread; each connection has a detached thread that owns
// its socket; the thread keeps its root session and execution state from one connection to the next.
// Each thread lists its request record (socket and root state, set per request under the record's
// own lock) once in a list that the stop calls search; the list's lock is taken inside the site
// session's child lock, never around it, and never while a request runs code.
#pragma once

#include <atomic>
#include <mutex>

#include "server/ConnectionThreads.h"
#include "server/Orvik.h"
#include "server/ServiceSettings.h"

namespace orvik {

class TExecState;
struct RequestThread;

class OrvikService : public Orvik {
public:
    OrvikService();
    ~OrvikService() override;

    char const* GetPlatformName() const override { return "Linux"; }
    CharBuffer* GetNamedParam(OrvikParamKeyword keyword, void* arg) override;
    // Settings, then the application's start-up. A start-up that cannot go on ends the process with
    // exit code 1.
    void Initialize(int argc, char** argv) override;
    // Stops the listener (the accept loop then ends), then the request threads.
    void Terminate() override;
    // Sends header and body as command-9 blocks (the body in blocks of at most 16384 bytes); both are
    // empty afterwards. A block that cannot be sent ends the sending and aborts the request's running
    // code, since nobody reads the answer.
    void PushDataToClient(SessionInfo* session, CharBuffer& header, CharBuffer& body,
                          bool addLength) override;
    bool SentData(SessionInfo* session) const override;

    // Runs the accept loop; returns when the server stops.
    void DoRun();
    // Listener and accept loop. 0 after a stop; -1 when the listener could not be opened.
    int RunLoop();
    // Serves one connection on the calling thread with the thread's root state and session (reset
    // for the next request afterwards) and closes it; `loopback`: its peer is 127.0.0.1. `feed` gave
    // the connection and is settled by the time its first block is out.
    int RunSession(int socket, bool loopback, RequestThread& thread, ConnectionThreads::Feed& feed);
    // Makes the listener stop (the accept loop closes it); answers 0.
    int StopListening();

    ServiceSettings& Settings() { return fSettings; }
    // The port the listener is bound to (the configured one, or the one the system chose for 0); 0 when
    // not listening.
    int BoundPort() const { return fBoundPort.load(); }
    // Waits until every connection thread has left the service, at most `millis`; false when some
    // are still running (the service must then not be deleted).
    bool WaitForRequests(unsigned millis);
    // True once the listener could not be opened.
    bool StartFailed() const { return fStartFailed.load(); }
    // Serves the accepted connections handed to the calling thread, one after another (a connection
    // thread's work).
    static void ServeConnections(ConnectionThreads::Feed& feed);

protected:
    void StopRequest(SessionInfo* root) override;
    // Shuts the request's connection down, which ends every wait on the connector.
    void ForceStopRequest(SessionInfo* root) override;

private:
    // PushDataToClient's work; with `last`, the last block is not sent but handed there (its payload),
    // for the caller to send with what follows. False when a block could not be sent.
    bool SendResponse(SessionInfo* session, CharBuffer& header, CharBuffer& body, bool addLength,
                      CharBuffer* last);
    // Aborts the request's running code as the watchdog does (AbortRequestLine); nothing when `root`
    // is not a running request.
    void AbortRunningCode(SessionInfo* root);

    ServiceSettings fSettings;
    std::atomic<int> fListenSocket{-1};
    std::atomic<int> fBoundPort{0};
    std::atomic<bool> fStopping{false};
    std::atomic<bool> fStartFailed{false};
    std::mutex fListenerLock;  // the listener's close against StopListening's shutdown
};

// The one service object; null before it is made and after it is gone.
extern std::atomic<OrvikService*> gService;

}  // namespace orvik
