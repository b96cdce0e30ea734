#include "tags/io/ThreadRecords.h"

#include <strings.h>

#include <chrono>
#include <map>

namespace orvik {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point DeadlineAfter(long millis) {
    return Clock::now() + std::chrono::milliseconds(millis > 0 ? millis : 0);
}

// How often a wait asks whether its request was stopped.
constexpr auto kHaltCheck = std::chrono::milliseconds(200);

// Waits on `ready` (-1: without limit) until `due`; false on time-out or when `halted` says so.
template <typename Due>
bool WaitFor(std::condition_variable& ready, std::unique_lock<std::mutex>& hold, long timeoutMillis,
             std::function<bool()> const& halted, Due due) {
    bool const forever = timeoutMillis == -1;
    Clock::time_point const deadline = forever ? Clock::time_point::max() : DeadlineAfter(timeoutMillis);
    while (!due()) {
        Clock::time_point const now = Clock::now();
        if (!forever && now >= deadline) return false;
        Clock::time_point next = deadline;
        if (halted && (forever || deadline - now > kHaltCheck)) next = now + kHaltCheck;
        if (next == Clock::time_point::max())
            ready.wait(hold);
        else
            ready.wait_until(hold, next);
        if (!due() && halted && halted()) return false;
    }
    return true;
}

struct NoCaseLess {
    bool operator()(std::string const& a, std::string const& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct PipeTable {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<ThreadPipe>, NoCaseLess> pipes;  // guarded by lock
};

PipeTable& Pipes() {
    static PipeTable* table = new PipeTable;  // lives until the process ends, with its pipes
    return *table;
}

}  // namespace

bool ThreadEventRecord::Wait(long timeoutMillis, std::function<bool()> const& halted) {
    std::unique_lock<std::mutex> hold(fLock);
    ++fWaiters;
    bool const woken = WaitFor(fWake, hold, timeoutMillis, halted, [this] { return fWakes > 0; });
    if (woken) --fWakes;
    --fWaiters;
    if (fWakes > fWaiters) fWakes = fWaiters;
    return woken;
}

void ThreadEventRecord::Signal() {
    std::lock_guard<std::mutex> hold(fLock);
    if (fWakes < fWaiters) ++fWakes;
    fWake.notify_all();
}

void ThreadEventRecord::SignalAll() {
    std::lock_guard<std::mutex> hold(fLock);
    fWakes = fWaiters;
    fWake.notify_all();
}

int ThreadEventRecord::Waiters() const {
    std::lock_guard<std::mutex> hold(fLock);
    return fWaiters;
}

void ThreadPipe::Put(Variant* value) {
    std::lock_guard<std::mutex> hold(fLock);
    if (value) fQueue.push_back(value);
    ++fPuts;
    fReady.notify_one();
}

Variant* ThreadPipe::Take(long timeoutMillis, std::function<bool()> const& halted) {
    std::unique_lock<std::mutex> hold(fLock);
    if (fQueue.empty()) {
        // The emptiness test and the start of the wait are under one lock: a value put in between
        // is not missed.
        std::uint64_t const seen = fPuts;
        if (!WaitFor(fReady, hold, timeoutMillis, halted, [&] { return fPuts != seen; })) return nullptr;
        if (fQueue.empty()) return nullptr;  // a wake-up without a value, or another reader was first
    }
    Variant* value = fQueue.front();
    fQueue.pop_front();
    return value;
}

std::size_t ThreadPipe::Size() const {
    std::lock_guard<std::mutex> hold(fLock);
    return fQueue.size();
}

std::shared_ptr<ThreadPipe> FindThreadPipe(std::string const& name) {
    PipeTable& table = Pipes();
    std::lock_guard<std::mutex> hold(table.lock);
    std::shared_ptr<ThreadPipe>& pipe = table.pipes[name];
    if (!pipe) pipe = std::make_shared<ThreadPipe>();
    return pipe;
}

}  // namespace orvik
