#include "runtime/OPWatchdog.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/osLogHook.h"
#include "foundation/osThread.h"
#include "runtime/OPExecState.h"
#include "value/ValueServices.h"

namespace orvik {

namespace {

// Why a listed root was aborted; 0 while it is not.
constexpr int kOverTheLimit = 1;
constexpr int kPeerGone = 2;

struct WatchNode {
    TExecState* state = nullptr;
    WatchNode* prev = nullptr;
    WatchNode* next = nullptr;
    bool listed = false;
    int aborted = 0;
    std::time_t abortTime = 0;
    bool reported = false;  // logged as still running after the grace
};

// The list, newest first, and its nodes by state: a root comes and goes with every request, while
// the list holds every request in flight, so neither may walk it. A root keeps its node off the list
// between its requests (a connection thread's root serves one request after another) until it is
// destroyed. Guarded by gDogCrit; never destroyed, as request threads may still leave the list while
// the process exits.
WatchNode* gHeadDog = nullptr;
std::unordered_map<TExecState const*, WatchNode>& Nodes() {
    static auto* const nodes = new std::unordered_map<TExecState const*, WatchNode>();
    return *nodes;
}

// Takes the node off the list, if it is on it; the caller holds gDogCrit.
void UnlinkNode(WatchNode* node) {
    if (!node->listed) return;
    if (node->prev)
        node->prev->next = node->next;
    else
        gHeadDog = node->next;
    if (node->next) node->next->prev = node->prev;
    node->prev = node->next = nullptr;
    node->listed = false;
}

// An aborted root whose thread is still listed more than this many whole seconds later is logged.
constexpr std::time_t kStopGraceSeconds = 5;

std::time_t SystemNow() {
    return std::time(nullptr);
}

std::atomic<std::time_t (*)()> gNow{nullptr};
std::atomic<bool (*)(unsigned long)> gWake{nullptr};
std::atomic<void (*)(unsigned long, bool)> gStopStatements{nullptr};
std::atomic<unsigned int> gDogSleepTimeMillis{5000};
std::atomic<bool (*)(int)> gPeerGone{nullptr};

// The loop's run state; `mutex` guards the three fields and pairs with `wake`. Never destroyed: the
// watchdog thread may still wait on it while the process exits.
struct DogLoop {
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;
    bool inLoop = false;
    unsigned long generation = 0;
};

DogLoop& Loop() {
    static DogLoop* const loop = new DogLoop();
    return *loop;
}

// The name of the first state below the root that has one, copied under the root's link lock.
// The root's own name is not used.
std::string RunningName(TExecState* root) {
    std::string out("UN-NAMED");
    for (OPExecState* s = root->child; s; s = s->child) {
        if (UChar const* name = s->name.load()) {
            out.clear();
            icu::UnicodeString(name).toUTF8String(out);
            break;
        }
    }
    return out;
}

unsigned long ThreadId(TExecState const* root) {
    return static_cast<unsigned long>(root->thread);
}

bool PeerGone(TExecState const* root) {
    int const peer = root->peer.load();
    bool (*gone)(int) = gPeerGone.load();
    return peer >= 0 && gone && gone(peer);
}

void dog_entry(void* argument) {
    unsigned long const generation = reinterpret_cast<unsigned long>(argument);
    DogLoop& loop = Loop();
    std::unique_lock<std::mutex> lock(loop.mutex);
    while (loop.running && loop.generation == generation) {
        lock.unlock();
        OrvikExecutorWatchDogPass();
        lock.lock();
        loop.wake.wait_for(lock, std::chrono::milliseconds(gDogSleepTimeMillis.load()),
                           [&] { return !loop.running || loop.generation != generation; });
    }
    if (loop.generation == generation) {
        loop.inLoop = false;
        loop.wake.notify_all();
    }
}

}  // namespace

osCriticalSection gDogCrit;

// A root with nothing below it yet keeps the abort for the first state linked below it: later passes
// only wake the thread, so an abort flagged on nobody would be lost and the page would run on past
// its limit or its gone peer. The root's own mark outlives a state that takes the abort and ends
// before the road looks (a module's call), as the road's next page would run on unchecked.
void AbortRequestLine(TExecState* root) {
    root->flags.fetch_or(root->child ? kExecLineAborted : kExecLineAborted | kExecAbortPending);
    for (OPExecState* s = root->child; s; s = s->child) s->flags.fetch_or(kExecAborted);
}

bool TakeRequestAbort() {
    auto* root = dynamic_cast<TExecState*>(GetThreadState());
    if (!root || !(root->flags.load() & kExecLineAborted)) return false;
    root->flags.fetch_and(~(kExecLineAborted | kExecAbortPending));
    return true;
}

std::time_t WatchDogNow() {
    std::time_t (*now)() = gNow.load();
    return now ? now() : SystemNow();
}

void SetWatchDogHooks(WatchDogHooks const& hooks) {
    gNow.store(hooks.now);
    gWake.store(hooks.wake);
}

void SetStopStatementsHook(void (*stop)(unsigned long thread, bool overTheLimit)) {
    gStopStatements.store(stop);
}

void SetPeerGoneCheck(bool (*gone)(int peer)) {
    gPeerGone.store(gone);
}

void SetWatchDogPeriod(unsigned int millis) {
    gDogSleepTimeMillis.store(millis);
    Loop().wake.notify_all();
}

void AddWatchedExecState(TExecState* state) {
    if (!state) return;
    osCriticalSectionGuard guard(gDogCrit);
    WatchNode* node = &Nodes().try_emplace(state).first->second;
    if (node->listed) return;
    *node = WatchNode{state, nullptr, nullptr, true, 0, 0, false};
    node->next = gHeadDog;
    if (gHeadDog) gHeadDog->prev = node;
    gHeadDog = node;
}

void RemoveWatchedExecState(TExecState* state) {
    if (!state) return;
    osCriticalSectionGuard guard(gDogCrit);
    auto const at = Nodes().find(state);
    if (at != Nodes().end()) UnlinkNode(&at->second);
}

void ForgetWatchedExecState(TExecState* state) {
    if (!state) return;
    osCriticalSectionGuard guard(gDogCrit);
    auto const at = Nodes().find(state);
    if (at == Nodes().end()) return;
    UnlinkNode(&at->second);
    Nodes().erase(at);
}

bool IsWatchedExecState(TExecState const* state) {
    osCriticalSectionGuard guard(gDogCrit);
    auto const at = Nodes().find(state);
    return at != Nodes().end() && at->second.listed;
}

bool StoppedByTimeLimit(TExecState const* state) {
    osCriticalSectionGuard guard(gDogCrit);
    auto const at = Nodes().find(state);
    return at != Nodes().end() && at->second.listed && at->second.aborted == kOverTheLimit;
}

std::string TimeLimitExceeded(TExecState const* root) {
    return "The request's time limit of " + std::to_string(root->GetExecutionTimeLimit()) +
           " seconds was exceeded";
}

void OrvikExecutorWatchDogPass() {
    bool (*wake)(unsigned long) = gWake.load();
    if (!wake) wake = &osThread::WakeThread;
    void (*stop)(unsigned long, bool) = gStopStatements.load();
    osCriticalSectionGuard guard(gDogCrit);
    try {
        std::time_t const now = WatchDogNow();
        for (WatchNode* node = gHeadDog; node; node = node->next) {
            TExecState* root = node->state;
            if (!node->aborted) {
                long const limit = root->GetExecutionTimeLimit();
                bool over = false;
                if (limit != -1) over = static_cast<long>(std::difftime(now, root->startTime)) >= limit;
                bool const gone = !over && PeerGone(root);
                if (!over && !gone) continue;
                std::string name;
                {
                    StLineWalk lines(root->linkLock);
                    name = RunningName(root);
                    AbortRequestLine(root);
                }
                if (over)
                    osLogMessage(
                        0, "Script execution time limit exceeded while executing '%s'. Aborting thread %lu",
                        name.c_str(), ThreadId(root));
                else
                    osLogMessage(0, "The client has gone while executing '%s'. Aborting thread %lu",
                                 name.c_str(), ThreadId(root));
                node->aborted = over ? kOverTheLimit : kPeerGone;
                node->abortTime = now;
            } else if (!node->reported && now - node->abortTime > kStopGraceSeconds) {
                // Still running: the thread waits somewhere that neither the flag nor the wake-up
                // reaches yet. It is asked again at every pass, never cancelled.
                node->reported = true;
                std::string name;
                {
                    StLineWalk lines(root->linkLock);
                    name = RunningName(root);
                }
                if (node->aborted == kOverTheLimit)
                    osLogMessage(0,
                                 "Script execution time limit exceeded while executing '%s'. Thread %lu has "
                                 "not stopped yet",
                                 name.c_str(), ThreadId(root));
                else
                    osLogMessage(0,
                                 "The client has gone while executing '%s'. Thread %lu has not stopped yet",
                                 name.c_str(), ThreadId(root));
            }
            // The statement first, so that the wake-up finds the thread on its way out of it.
            if (stop) stop(ThreadId(root), node->aborted == kOverTheLimit);
            wake(ThreadId(root));
        }
    } catch (...) {
    }
}

void OrvikExecutorWatchDogStart() {
    DogLoop& loop = Loop();
    std::lock_guard<std::mutex> lock(loop.mutex);
    if (loop.running) return;
    loop.running = true;
    loop.inLoop = true;
    unsigned long const generation = ++loop.generation;
    if (osThread::Run(&dog_entry, reinterpret_cast<void*>(generation)) == 0) {
        loop.running = false;
        loop.inLoop = false;
    }
}

void OrvikExecutorWatchDogStop() {
    DogLoop& loop = Loop();
    std::unique_lock<std::mutex> lock(loop.mutex);
    if (!loop.running) return;
    loop.running = false;
    loop.wake.notify_all();
    loop.wake.wait(lock, [&] { return !loop.inLoop; });
}

}  // namespace orvik
