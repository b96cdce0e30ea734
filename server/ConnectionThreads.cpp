#include "server/ConnectionThreads.h"

#include <algorithm>
#include <new>

#include "foundation/osThread.h"
#include "server/ConnectionGate.h"

namespace orvik {

namespace {

struct StartRecord {
    ConnectionThreads* threads;
    int socket;
};

}  // namespace

void ConnectionThreads::SetIdleWait(std::chrono::seconds wait) {
    std::lock_guard<std::mutex> hold(fLock);
    fIdleWait = std::max(wait, std::chrono::seconds{0});
}

bool ConnectionThreads::Dispatch(int socket) {
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (!fWaiting.empty() && !fStopped) {
            Waiter* waiter = fWaiting.back();
            fWaiting.pop_back();
            waiter->socket = socket;
            waiter->wake.notify_one();
            return true;
        }
        ++fAlive;
    }
    auto* record = new (std::nothrow) StartRecord{this, socket};
    if (record && osThread::Run(&ConnectionThreads::Start, record) != 0) return true;
    delete record;
    std::lock_guard<std::mutex> hold(fLock);
    --fAlive;
    fGone.notify_all();
    return false;
}

void ConnectionThreads::Start(void* argument) {
    auto* record = static_cast<StartRecord*>(argument);
    ConnectionThreads* threads = record->threads;
    int const socket = record->socket;
    delete record;
    threads->Run(socket);
}

void ConnectionThreads::Run(int socket) {
    // Both run on every way out, also when the watchdog cancels the thread in the middle of a request.
    struct Alive {
        ConnectionThreads& threads;
        ~Alive() {
            std::lock_guard<std::mutex> hold(threads.fLock);
            --threads.fAlive;
            threads.fGone.notify_all();
        }
    } alive{*this};
    Feed feed{*this, socket};
    if (fServeThread) {
        fServeThread(feed);
        return;
    }
    for (int next; (next = feed.Next()) >= 0;) fServe(next);
}

int ConnectionThreads::Feed::Next() {
    if (fEnded) return -1;
    if (!fStarted) {
        fStarted = true;
        return fFirst;
    }
    int const socket = fThreads.NextConnection(fPlace);
    if (socket < 0) {
        fEnded = true;
        return -1;
    }
    // The dispatcher took a place for it.
    fPlace.held = true;
    return socket;
}

void ConnectionThreads::Place::Release() {
    if (held) gate.Leave();
    held = false;
}

int ConnectionThreads::NextConnection(Place& place) {
    std::unique_lock<std::mutex> hold(fLock);
    if (fStopped || fIdleWait.count() == 0) return -1;
    // Listed as waiting before the place is given back, so the connection the place lets in finds
    // this thread instead of starting another.
    Waiter self;
    fWaiting.push_back(&self);
    hold.unlock();
    place.Release();
    hold.lock();
    self.wake.wait_for(hold, fIdleWait, [&] { return self.socket >= 0 || fStopped; });
    if (self.socket >= 0) return self.socket;
    fWaiting.erase(std::find(fWaiting.begin(), fWaiting.end(), &self));
    return -1;
}

void ConnectionThreads::Stop() {
    std::lock_guard<std::mutex> hold(fLock);
    fStopped = true;
    for (Waiter* waiter : fWaiting) waiter->wake.notify_one();
}

void ConnectionThreads::Reopen() {
    std::lock_guard<std::mutex> hold(fLock);
    fStopped = false;
}

unsigned ConnectionThreads::Alive() const {
    std::lock_guard<std::mutex> hold(fLock);
    return fAlive;
}

unsigned ConnectionThreads::Waiting() const {
    std::lock_guard<std::mutex> hold(fLock);
    return static_cast<unsigned>(fWaiting.size());
}

bool ConnectionThreads::WaitGone(std::chrono::milliseconds millis) {
    std::unique_lock<std::mutex> hold(fLock);
    return fGone.wait_for(hold, millis, [this] { return fAlive == 0; });
}

}  // namespace orvik
