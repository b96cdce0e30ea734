// The HTTP front end's one thread: the HTTP daemon's sockets and every conversation with the server
// wait in one epoll set, so a forwarded request costs no hand-over between threads and no thread
// blocked on the server. A conversation alone in the loop is played straight from the daemon's handler
// while the server answers promptly and nothing else stirs, sparing its connection's suspension.
#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Conversation.h"

namespace standin {

// What a loop holds its browser connections to.
struct FrontLimits {
    size_t maxBrowsers = 2048;  // connections at once: beyond, the one idle longest is closed
    int headSeconds = 10;       // how long a request head may take from its first byte
};

class FrontLoop {
public:
    // `daemon` was started without a thread of its own, in epoll mode.
    FrontLoop(MHD_Daemon* daemon, const Settings& settings, const FrontLimits& limits = {});
    ~FrontLoop();
    FrontLoop(const FrontLoop&) = delete;
    FrontLoop& operator=(const FrontLoop&) = delete;

    // The daemon's browser connections, as its callbacks report them (on the loop's thread): a
    // connection opened (the answer is its socket context) and closed; a request's head taken whole;
    // a request ended, `bodyBytes` of its body taken, after which the connection waits for the next
    // head.
    void* Opened(MHD_Connection* c);
    void Closed(void* browser);
    void HeadTaken(MHD_Connection* c);
    void RequestEnded(MHD_Connection* c, uint64_t bodyBytes);

    // Begins the conversation for the request of `c`. When the loop has nothing else to do, it is held
    // right here while the server answers promptly: true when it ended so, `answered` holding its
    // outcome, which the caller queues at once. Otherwise (false) the caller suspends the connection
    // and `done` gets the outcome later, from Run (never from within Begin, which runs inside the
    // daemon's handler). A browser that goes meanwhile ends the conversation: its outcome says so.
    bool Begin(MHD_Connection* c, Request&& request, std::function<void(Outcome&)> done, Outcome& answered);
    // Serves until `stop` becomes readable; false when it cannot wait for events.
    bool Run(int stop);
    // Conversations not ended yet.
    size_t Conversing() const { return fConversing; }

private:
    struct Watched;
    struct Live;
    struct Link;
    struct Browser;
    enum class BrowserState;
    bool Connect(Live* l);
    bool Hold(Live* l);
    bool Watch(Live* l);
    void Rewatch(Live* l, uint32_t events);
    Link* NewLink(int family);
    void AckWithReplies(Link* k);
    void Drop(Link* k);
    void Ready(Live* l, uint32_t events);
    bool TakeBlocks(Live* l);
    bool SendReply(Live* l);
    void Retry(Live* l);
    void DropLink(Live* l);
    bool Write(Live* l);
    void Finish(Live* l);
    void Touch(Live* l);
    void Unlink(Live* l);
    void NoDelay(Live* l);
    std::unique_ptr<char[]> TakeBuffer();
    void GiveBuffer(std::unique_ptr<char[]> b);
    static int64_t Now();
    // Browser connections.
    Browser* BrowserOf(MHD_Connection* c);
    void Heard(Browser* b, uint32_t events);
    void Ask(Browser* b);
    void Idle(Browser* b);
    void Become(Browser* b, BrowserState state);
    void Unlist(Browser* b);  // out of the lists of waiting connections and begun heads
    void Cut(Browser* b);
    bool DaemonHoldsBytes(const Browser* b) const;
    int64_t NextHeadDeadline() const;
    int64_t NextIdleCheck() const;

    MHD_Daemon* fDaemon;
    const Settings& fSettings;
    FrontLimits fLimits;
    std::vector<std::pair<sockaddr_storage, socklen_t>> fAddresses;
    int fEpoll = -1;
    size_t fConversing = 0;
    // Running conversations by their last activity, oldest first: each one's read time-out runs from it.
    Live* fOldest = nullptr;
    Live* fNewest = nullptr;
    std::vector<Live*> fFinished;                 // ended, their outcomes not handed over yet
    std::vector<std::unique_ptr<char[]>> fSpare;  // read buffers of ended conversations
    std::vector<std::unique_ptr<Link>> fLinks;    // every link made; each is reused, none freed
    std::vector<Link*> fFree;                     // links without a socket
    std::vector<Link*> fClosing;                  // of ended conversations, closed after the daemon ran
    // Browser connections that wait for a request head, the one idle longest first; those whose head
    // has begun, by when it began (so the first is the first to time out).
    size_t fBrowsers = 0;  // open and not cut
    size_t fAtWork = 0;    // open and not waiting for a request head: one begun, taken or being answered
    Browser* fIdleFirst = nullptr;
    Browser* fIdleLast = nullptr;
    Browser* fHeadFirst = nullptr;
    Browser* fHeadLast = nullptr;
    // Waiting connections not yet looked at for a head the daemon took in with the previous request,
    // by when they began to wait.
    Browser* fCheckFirst = nullptr;
    Browser* fCheckLast = nullptr;
};

}  // namespace standin
