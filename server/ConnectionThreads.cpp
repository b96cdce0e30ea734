#include "server/ConnectionThreads.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "foundation/osThread.h"
#include "server/ConnectionGate.h"

namespace orvik {

namespace {

struct StartRecord {
    ConnectionThreads* threads;
    int socket;
    bool loopback;
};

}  // namespace

void ConnectionThreads::SetIdleWait(std::chrono::seconds wait) {
    std::lock_guard<std::mutex> hold(fLock);
    fIdleWait = std::max(wait, std::chrono::seconds{0});
    fIdleThreads.store(fIdleWait.count() != 0);
}

int ConnectionThreads::Accept(int listener, bool& loopback) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int const socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    loopback = socket >= 0 && length >= sizeof peer && peer.sin_family == AF_INET &&
               peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    return socket;
}

bool ConnectionThreads::Dispatch(int socket, bool loopback) {
    Waiter* waiter = nullptr;
    {
        std::lock_guard<std::mutex> hold(fLock);
        if (!fWaiting.empty() && !fStopped.load()) {
            waiter = fWaiting.back();
            fWaiting.pop_back();
        } else {
            ++fAlive;
        }
    }
    if (waiter) {
        Hand(*waiter, socket, loopback);
        return true;
    }
    auto* record = new (std::nothrow) StartRecord{this, socket, loopback};
    if (record && osThread::Run(&ConnectionThreads::Start, record) != 0) return true;
    delete record;
    std::lock_guard<std::mutex> hold(fLock);
    --fAlive;
    fGone.notify_all();
    return false;
}

void ConnectionThreads::Hand(Waiter& waiter, int socket, bool loopback) {
    {
        std::lock_guard<std::mutex> hold(waiter.lock);
        waiter.socket = socket;
        waiter.loopback = loopback;
    }
    // Outside the lock, so the woken thread finds it free.
    waiter.wake.notify_one();
}

void ConnectionThreads::Start(void* argument) {
    auto* record = static_cast<StartRecord*>(argument);
    ConnectionThreads* threads = record->threads;
    int const socket = record->socket;
    bool const loopback = record->loopback;
    delete record;
    threads->Run(socket, loopback);
}

void ConnectionThreads::Run(int socket, bool loopback) {
    // Both run on every way out, also when the watchdog cancels the thread in the middle of a request.
    struct Alive {
        ConnectionThreads& threads;
        ~Alive() {
            std::lock_guard<std::mutex> hold(threads.fLock);
            --threads.fAlive;
            threads.fGone.notify_all();
        }
    } alive{*this};
    Feed feed{*this, socket, loopback};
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
    int const socket = fThreads.NextConnection(*this);
    if (socket < 0) {
        fEnded = true;
        return -1;
    }
    // The dispatcher took a place for it.
    fPlace.held = true;
    return socket;
}

ConnectionThreads::Feed::~Feed() {
    if (!fWaiter) return;
    std::lock_guard<std::mutex> hold(fThreads.fLock);
    fThreads.fFree.push_back(fWaiter);
}

void ConnectionThreads::Place::Release() {
    if (held) gate.Leave();
    held = false;
}

int ConnectionThreads::NextConnection(Feed& feed) {
    if (fStopped.load() || !fIdleThreads.load()) return -1;
    // Under load the next connection is already queued: taking it here, with the place still held,
    // spares the dispatcher's hand-over and this thread's sleep. Counted before the listener is read,
    // so ClearListener either sees this thread or this thread sees no listener.
    fAccepting.fetch_add(1);
    int const listener = fListener.load();
    bool loopback = false;
    int const socket = listener >= 0 ? Accept(listener, loopback) : -1;
    fAccepting.fetch_sub(1);
    // Seen after the count fell, so a ClearListener that waits is always woken.
    if (fListener.load() < 0) fAccepting.notify_all();
    if (socket >= 0) {
        feed.fLoopback = loopback;
        return socket;
    }

    std::unique_lock<std::mutex> hold(fLock);
    if (fStopped.load() || fIdleWait.count() == 0) return -1;
    if (!feed.fWaiter) {
        try {
            if (fFree.empty()) {
                fRecords.push_back(std::make_unique<Waiter>());
                fFree.push_back(fRecords.back().get());
            }
        } catch (std::bad_alloc const&) {
            return -1;
        }
        feed.fWaiter = fFree.back();
        fFree.pop_back();
    }
    Waiter& self = *feed.fWaiter;
    {
        std::lock_guard<std::mutex> mine(self.lock);
        self.socket = Waiter::kNone;
    }
    // Listed as waiting before the place is given back, so the connection the place lets in finds
    // this thread instead of starting another.
    fWaiting.push_back(&self);
    std::chrono::seconds const idle = fIdleWait;
    hold.unlock();
    feed.fPlace.Release();

    std::unique_lock<std::mutex> mine(self.lock);
    if (!self.wake.wait_for(mine, idle, [&] { return self.socket != Waiter::kNone; })) {
        mine.unlock();
        hold.lock();
        auto const listed = std::find(fWaiting.begin(), fWaiting.end(), &self);
        if (listed != fWaiting.end()) {
            fWaiting.erase(listed);
            return -1;
        }
        // Taken off the list meanwhile: what it was handed is on its way.
        hold.unlock();
        mine.lock();
        self.wake.wait(mine, [&] { return self.socket != Waiter::kNone; });
    }
    feed.fLoopback = self.loopback;
    return self.socket >= 0 ? self.socket : -1;
}

void ConnectionThreads::SetListener(int listener) {
    fListener.store(listener);
}

void ConnectionThreads::ClearListener() {
    fListener.store(-1);
    for (unsigned inside; (inside = fAccepting.load()) != 0;) fAccepting.wait(inside);
}

void ConnectionThreads::Stop() {
    std::vector<Waiter*> ending;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fStopped.store(true);
        ending.swap(fWaiting);
    }
    for (Waiter* waiter : ending) Hand(*waiter, Waiter::kEnd);
}

void ConnectionThreads::Reopen() {
    std::lock_guard<std::mutex> hold(fLock);
    fStopped.store(false);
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
