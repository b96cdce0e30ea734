#include "server/ConnectionGate.h"

namespace orvik {

void ConnectionGate::SetLimit(unsigned limit) {
    std::lock_guard<std::mutex> hold(fLock);
    fLimit = limit ? limit : 1;
    fChanged.notify_all();
}

unsigned ConnectionGate::Limit() const {
    std::lock_guard<std::mutex> hold(fLock);
    return fLimit;
}

bool ConnectionGate::Enter() {
    std::unique_lock<std::mutex> hold(fLock);
    fChanged.wait(hold, [this] { return fStopped || fActive < fLimit; });
    if (fStopped) return false;
    ++fActive;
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

}  // namespace orvik
