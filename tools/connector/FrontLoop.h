// The HTTP front end's one thread: the HTTP daemon's sockets and every conversation with the server
// wait in one epoll set, so a forwarded request costs no hand-over between threads and no thread
// blocked on the server.
#pragma once

#include <microhttpd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Conversation.h"

namespace standin {

class FrontLoop {
public:
    // `daemon` was started without a thread of its own, in epoll mode.
    FrontLoop(MHD_Daemon* daemon, const Settings& settings);
    ~FrontLoop();
    FrontLoop(const FrontLoop&) = delete;
    FrontLoop& operator=(const FrontLoop&) = delete;

    // Begins the conversation for `request`; `done` gets its outcome later, from Run (never from
    // within Begin, which runs inside the daemon's handler).
    void Begin(Request&& request, std::function<void(Outcome&)> done);
    // Serves until `stop` becomes readable; false when it cannot wait for events.
    bool Run(int stop);
    // Conversations not ended yet.
    size_t Conversing() const { return fConversing; }

private:
    struct Live;
    struct Link;
    bool Connect(Live* l);
    Link* NewLink(int family);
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

    MHD_Daemon* fDaemon;
    const Settings& fSettings;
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
};

}  // namespace standin
