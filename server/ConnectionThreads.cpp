#include "server/ConnectionThreads.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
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

// What an event of the shared instance stands for.
constexpr std::uint32_t kListenerEvent = 0;
constexpr std::uint32_t kWakeEvent = 1;

// The listener one-shot: the waiter its connection wakes accepts, then arms it again, so one
// connection never wakes two.
epoll_event ListenerEvent() {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u32 = kListenerEvent;
    return event;
}

}  // namespace

ConnectionThreads::~ConnectionThreads() {
    if (int const poll = fPoll.load(); poll >= 0) ::close(poll);
    if (int const wake = fWake.load(); wake >= 0) ::close(wake);
}

void ConnectionThreads::SetIdleWait(std::chrono::seconds wait) {
    std::lock_guard<std::mutex> hold(fLock);
    fIdleWait = std::max(wait, std::chrono::seconds{0});
    fIdleSeconds.store(static_cast<long>(fIdleWait.count()));
    fIdleThreads.store(fIdleWait.count() != 0);
}

int ConnectionThreads::Accept(int listener, bool& loopback) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int const socket = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    auto const* inet = reinterpret_cast<sockaddr_in const*>(&peer);
    // A peer on a local socket is on this machine, as one at 127.0.0.1 is.
    loopback = socket >= 0 && ((length >= sizeof(sockaddr_in) && peer.ss_family == AF_INET &&
                                inet->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) ||
                               (length >= sizeof(sa_family_t) && peer.ss_family == AF_UNIX));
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
    for (int next; (next = feed.Next()) >= 0;) {
        feed.Settle();
        fServe(next);
    }
}

void ConnectionThreads::Feed::Settle() {
    if (!fUnsettled) return;
    fUnsettled = false;
    fThreads.Rearm(fSettlePoll, fSettleListener);
    fThreads.fAccepting.fetch_sub(1);
    if (fThreads.fListener.load() < 0) fThreads.fAccepting.notify_all();
}

int ConnectionThreads::Feed::Next() {
    Settle();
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
    Settle();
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
    // spares the dispatcher's hand-over and this thread's sleep. A thread whose connection was the
    // only one served does not look: its peer asks again only after this answer, so the look finds
    // nothing, and the wait below takes a connection that is there as well. Counted before the
    // listener is read, so ClearListener either sees this thread or this thread sees no listener.
    fAccepting.fetch_add(1);
    int const listener = fListener.load();
    bool loopback = false;
    int const socket = listener >= 0 && fGate.ActiveHint() > 1 ? Accept(listener, loopback) : -1;
    if (socket >= 0) {
        fAccepting.fetch_sub(1);
        if (fListener.load() < 0) fAccepting.notify_all();
        feed.fLoopback = loopback;
        return socket;
    }
    Waiter* listed = nullptr;
    if (int const poll = listener >= 0 ? fPoll.load() : -1; poll >= 0) {
        int const next =
            WatchListener(feed, listener, poll, std::chrono::seconds(fIdleSeconds.load()), listed);
        if (feed.fUnsettled) return next;  // Settle lets go of the count
        fAccepting.fetch_sub(1);
        if (fListener.load() < 0) fAccepting.notify_all();
        if (next != kWatchCleared) return next < 0 ? -1 : next;
    } else {
        fAccepting.fetch_sub(1);
        // Seen after the count fell, so a ClearListener that waits is always woken.
        if (fListener.load() < 0) fAccepting.notify_all();
    }

    std::unique_lock<std::mutex> hold(fLock);
    if (!listed) {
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
    }
    Waiter& self = *feed.fWaiter;
    std::chrono::seconds const idle = fIdleWait;
    hold.unlock();
    feed.fPlace.Release();

    std::unique_lock<std::mutex> mine(self.lock);
    if (!self.wake.wait_for(mine, idle, [&] { return self.socket != Waiter::kNone; })) {
        mine.unlock();
        hold.lock();
        auto const found = std::find(fWaiting.begin(), fWaiting.end(), &self);
        if (found != fWaiting.end()) {
            fWaiting.erase(found);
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

int ConnectionThreads::WatchListener(Feed& feed, int listener, int poll, std::chrono::seconds idle,
                                     Waiter*& listed) {
    // Counted before the place goes back, so a dispatcher that the place lets in sees a thread here.
    fWatching.fetch_add(1);
    feed.fPlace.Release();
    auto const deadline = std::chrono::steady_clock::now() + idle;
    for (;;) {
        auto const left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        epoll_event events[2];
        int const n =
            left > 0 ? ::epoll_wait(poll, events, 2, static_cast<int>(std::min<long long>(left, INT_MAX)))
                     : 0;
        if (n < 0 && errno == EINTR) continue;
        bool ready = false;
        bool woken = false;
        for (int i = 0; i < n; ++i) (events[i].data.u32 == kListenerEvent ? ready : woken) = true;
        if (ready) {
            // The event is this thread's until it is armed again, on every way out.
            struct Armed {
                ConnectionThreads& threads;
                int poll;
                int listener;
                bool now = true;
                ~Armed() {
                    if (now) threads.Rearm(poll, listener);
                }
            } armed{*this, poll, listener};
            if (!fGate.Enter(listener)) {
                StopWatching();
                return kWatchEnd;
            }
            bool loopback = false;
            int const socket = Accept(listener, loopback);
            if (socket >= 0) {
                StopWatching();
                feed.fPlace.held = true;
                feed.fLoopback = loopback;
                // Armed again once the connection's first block is out (Settle), and counted as inside
                // until then, so ClearListener does not close the instance before.
                armed.now = false;
                feed.fUnsettled = true;
                feed.fSettlePoll = poll;
                feed.fSettleListener = listener;
                return socket;
            }
            fGate.Leave();
        }
        if (fListener.load() < 0 && !fStopped.load()) {
            StopWatching();
            // Listed before ClearListener can see this thread gone, so a connection dispatched after
            // it returns finds this thread waiting.
            std::lock_guard<std::mutex> hold(fLock);
            if (fStopped.load() || fIdleWait.count() == 0) return kWatchEnd;
            try {
                if (!feed.fWaiter) {
                    if (fFree.empty()) {
                        fRecords.push_back(std::make_unique<Waiter>());
                        fFree.push_back(fRecords.back().get());
                    }
                    feed.fWaiter = fFree.back();
                    fFree.pop_back();
                }
                fWaiting.reserve(fWaiting.size() + 1);
            } catch (std::bad_alloc const&) {
                return kWatchEnd;
            }
            {
                std::lock_guard<std::mutex> mine(feed.fWaiter->lock);
                feed.fWaiter->socket = Waiter::kNone;
            }
            fWaiting.push_back(feed.fWaiter);
            listed = feed.fWaiter;
            return kWatchCleared;
        }
        // Stopped, the idle wait over, or woken with nothing to do: the thread ends.
        if (fStopped.load() || woken || n < 0 || left <= 0) {
            StopWatching();
            return kWatchEnd;
        }
    }
}

void ConnectionThreads::Rearm(int poll, int listener) {
    epoll_event event = ListenerEvent();
    ::epoll_ctl(poll, EPOLL_CTL_MOD, listener, &event);
}

void ConnectionThreads::StopWatching() {
    // The last watcher to go lets a parked dispatcher wait on the listener again.
    if (fWatching.fetch_sub(1) == 1 && fDispatcherParked.load()) {
        { std::lock_guard<std::mutex> hold(fLock); }
        fUnpark.notify_one();
    }
}

void ConnectionThreads::WakeWatchers() {
    int const wake = fWake.load();
    if (wake < 0) return;
    std::uint64_t const one = 1;
    while (::write(wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ConnectionThreads::DrainWake() {
    int const wake = fWake.load();
    if (wake < 0) return;
    std::uint64_t count = 0;
    while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void ConnectionThreads::AwaitConnection() {
    int const listener = fListener.load();
    int const poll = fPoll.load();
    if (listener < 0) return;
    if (poll < 0) {
        // The shutdown of the listener ends the wait too.
        pollfd ready{listener, POLLIN, 0};
        ::poll(&ready, 1, -1);
        return;
    }
    {
        // A thread waiting on the listener is woken before this wait: the dispatcher begins one only
        // while none is, and so comes after every thread that waits later.
        std::unique_lock<std::mutex> hold(fLock);
        fDispatcherParked.store(true);
        fUnpark.wait(hold, [this] { return fWatching.load() == 0 || fStopped.load(); });
        fDispatcherParked.store(false);
    }
    if (fStopped.load()) return;
    epoll_event events[2];
    int const n = ::epoll_wait(poll, events, 2, -1);
    bool ready = false;
    for (int i = 0; i < n; ++i) ready = ready || events[i].data.u32 == kListenerEvent;
    if (ready) {
        Rearm(poll, listener);
    } else if (n > 0 && !fStopped.load()) {
        // A wake meant for the serving threads: the listener itself ends this wait.
        pollfd queued{listener, POLLIN, 0};
        ::poll(&queued, 1, -1);
    }
}

void ConnectionThreads::SetListener(int listener) {
    int wakeFd = fWake.load();
    if (wakeFd < 0) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        fWake.store(wakeFd);
    }
    int poll = wakeFd >= 0 ? ::epoll_create1(EPOLL_CLOEXEC) : -1;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u32 = kWakeEvent;
    epoll_event ready = ListenerEvent();
    if (poll >= 0 && (::epoll_ctl(poll, EPOLL_CTL_ADD, wakeFd, &wake) != 0 ||
                      ::epoll_ctl(poll, EPOLL_CTL_ADD, listener, &ready) != 0)) {
        ::close(poll);
        poll = -1;
    }
    // A Stop before this one has its threads end without the wake.
    if (!fStopped.load()) DrainWake();
    if (fStopped.load()) WakeWatchers();
    fPoll.store(poll);
    fListener.store(listener);
}

void ConnectionThreads::ClearListener() {
    fListener.store(-1);
    WakeWatchers();
    for (unsigned inside; (inside = fAccepting.load()) != 0;) fAccepting.wait(inside);
    if (int const poll = fPoll.exchange(-1); poll >= 0) ::close(poll);
    DrainWake();
}

void ConnectionThreads::Stop() {
    std::vector<Waiter*> ending;
    {
        std::lock_guard<std::mutex> hold(fLock);
        fStopped.store(true);
        ending.swap(fWaiting);
    }
    fUnpark.notify_all();
    WakeWatchers();
    for (Waiter* waiter : ending) Hand(*waiter, Waiter::kEnd);
}

void ConnectionThreads::Reopen() {
    std::lock_guard<std::mutex> hold(fLock);
    fStopped.store(false);
    if (fListener.load() < 0) DrainWake();
}

unsigned ConnectionThreads::Alive() const {
    std::lock_guard<std::mutex> hold(fLock);
    return fAlive;
}

unsigned ConnectionThreads::Waiting() const {
    std::lock_guard<std::mutex> hold(fLock);
    return static_cast<unsigned>(fWaiting.size()) + fWatching.load();
}

bool ConnectionThreads::WaitGone(std::chrono::milliseconds millis) {
    std::unique_lock<std::mutex> hold(fLock);
    return fGone.wait_for(hold, millis, [this] { return fAlive == 0; });
}

}  // namespace orvik
