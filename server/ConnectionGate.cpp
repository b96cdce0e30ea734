#include "server/ConnectionGate.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>

namespace orvik {

namespace {

// How often a full gate with silent connections looks whether a connection is queued.
constexpr std::chrono::milliseconds kQueueLook{20};
// How long a connection must have waited for its first block before it gives way: one whose connector's
// answer is on its way (milliseconds, more on a busy machine) is no silent peer.
constexpr std::chrono::milliseconds kGiveWayAfter{500};

bool ConnectionQueued(int listener) {
    pollfd ready{listener, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN);
}

}  // namespace

void ConnectionGate::SetLimit(unsigned limit) {
    std::lock_guard<std::mutex> hold(fLock);
    fLimit = limit ? limit : 1;
    fChanged.notify_all();
}

unsigned ConnectionGate::Limit() const {
    std::lock_guard<std::mutex> hold(fLock);
    return fLimit;
}

bool ConnectionGate::Enter(int listener) {
    std::unique_lock<std::mutex> hold(fLock);
    for (;;) {
        if (fStopped) return false;
        if (fActive < fLimit) break;
        // Only a silent connection can make room, and only for one that is there: without either,
        // the wait is for a place given back.
        if (listener < 0 || fSilent.empty())
            fChanged.wait(hold);
        else if (!MakeRoom(listener))
            fChanged.wait_for(hold, kQueueLook);
        else
            fChanged.wait(hold);
    }
    ++fActive;
    return true;
}

bool ConnectionGate::MakeRoom(int listener) {
    auto const shutting = std::find_if(fSilent.begin(), fSilent.end(), [](auto const& s) { return s.shut; });
    if (shutting != fSilent.end() ||
        std::chrono::steady_clock::now() - fSilent.front().since < kGiveWayAfter ||
        !ConnectionQueued(listener))
        return false;
    // Its thread's wait for the first block ends at once; the thread then takes the queued connection
    // with the place it holds.
    SilentConnection& oldest = fSilent.front();
    oldest.shut = true;
    ::shutdown(oldest.socket, SHUT_RDWR);
    return true;
}

void ConnectionGate::Leave() {
    std::lock_guard<std::mutex> hold(fLock);
    if (fActive > 0) --fActive;
    fChanged.notify_all();
}

void ConnectionGate::Stop() {
    std::lock_guard<std::mutex> hold(fLock);
    fStopped = true;
    fChanged.notify_all();
}

void ConnectionGate::Reopen() {
    std::lock_guard<std::mutex> hold(fLock);
    fStopped = false;
}

unsigned ConnectionGate::Active() const {
    std::lock_guard<std::mutex> hold(fLock);
    return fActive;
}

bool ConnectionGate::WaitIdle(std::chrono::milliseconds millis) {
    std::unique_lock<std::mutex> hold(fLock);
    return fChanged.wait_for(hold, millis, [this] { return fActive == 0; });
}

std::uint64_t ConnectionGate::Silent(int socket, std::chrono::steady_clock::time_point since) {
    std::lock_guard<std::mutex> hold(fLock);
    std::uint64_t const id = fNextSilent++;
    // Kept oldest first: a wait that began earlier may be told later.
    auto at = fSilent.end();
    while (at != fSilent.begin() && std::prev(at)->since > since) --at;
    fSilent.insert(at, {id, socket, false, since});
    // A full gate's waiter now has a connection that can make room.
    fChanged.notify_all();
    return id;
}

void ConnectionGate::Heard(std::uint64_t silent) {
    std::lock_guard<std::mutex> hold(fLock);
    auto const found =
        std::find_if(fSilent.begin(), fSilent.end(), [silent](auto const& s) { return s.id == silent; });
    if (found == fSilent.end()) return;
    bool const shut = found->shut;
    fSilent.erase(found);
    // The next silent one may be shut down now.
    if (shut) fChanged.notify_all();
}

}  // namespace orvik
