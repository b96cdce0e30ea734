// The execution time-limit watchdog: one background thread that stops thread roots running past
// their time limit, or whose answer nobody waits for any more.
//
// Each period it walks the watch list. A root over its limit, or one whose peer has gone (the
// connection its answer goes to was closed by the other end), is aborted: every state below it gets
// the abort flag, which the interpreter checks on calls and backward jumps, the layer that runs
// statements is asked to stop the thread's statement through its engine, and the thread is woken
// from blocking waits. A thread is never cancelled: it may be inside a library that was not written
// for it (the embedded database runs its statements on the calling thread). A root still listed
// after its abort is asked and woken again at every pass, and logged once when 6 seconds passed.
//
// Locks: gDogCrit guards the list and the roots' start times; the walk of a root's line holds the
// root's link lock inside gDogCrit (never the other way round).
#pragma once

#include <ctime>
#include <string>

#include "foundation/osCriticalSection.h"

namespace orvik {

class TExecState;

// Guards the watch list and the start times of the watched states.
extern osCriticalSection gDogCrit;

// Puts the state on the list (once); nothing for a null state.
void AddWatchedExecState(TExecState* state);
// Takes the state off the list; nothing when it is not there or null.
void RemoveWatchedExecState(TExecState* state);
// The same, and the state's node goes too: for a state that is being destroyed.
void ForgetWatchedExecState(TExecState* state);
// Whether the state is on the list.
bool IsWatchedExecState(TExecState const* state);
// Whether the watchdog stopped the listed state's code because it ran past its time limit.
bool StoppedByTimeLimit(TExecState const* state);
// "The request's time limit of N seconds was exceeded", N the limit of the request's root `root`.
std::string TimeLimitExceeded(TExecState const* root);

// Aborts the code below a request's root from outside its thread (its time limit passed, its peer
// has gone): every state below the root gets the abort flag; a root with nothing below it keeps the
// abort for the first state linked below it. The caller holds the root's link lock.
void AbortRequestLine(TExecState* root);
// For the request road between its steps: whether this thread's request was aborted from outside
// while a step ran (a state that lived only for that step may have taken the abort and ended). The
// abort is then the road's to answer with its error reply: it is taken, so that the pages of that
// reply run.
bool TakeRequestAbort();

// The question the watchdog asks of a root's peer (TExecState::peer): true when the other end has
// gone. Installed by the server; it must not block. Null: no root is asked.
void SetPeerGoneCheck(bool (*gone)(int peer));

// The question the watchdog asks of the layer that runs statements when it aborts a root (and at
// every later pass while the root is still listed): stop what the thread runs in a database engine.
// `overTheLimit` tells the time limit from a peer that has gone. Called under gDogCrit: it must not
// block. Installed at start-up; null: nobody is asked.
void SetStopStatementsHook(void (*stop)(unsigned long thread, bool overTheLimit));

// Starts the watchdog thread unless it runs already.
void OrvikExecutorWatchDogStart();
// Ends the watchdog loop and waits until its thread has left it (at most one pass).
void OrvikExecutorWatchDogStop();

// One pass over the list, as the watchdog thread makes every period.
void OrvikExecutorWatchDogPass();

// What the watchdog uses from the platform; replaceable so tests can run passes on a clock of
// their own and watch the wake-ups. A null member restores the platform's own.
struct WatchDogHooks {
    std::time_t (*now)() = nullptr;                // time(nullptr)
    bool (*wake)(unsigned long thread) = nullptr;  // osThread::WakeThread
};
void SetWatchDogHooks(WatchDogHooks const& hooks);
// The period in milliseconds (5000 at start).
void SetWatchDogPeriod(unsigned int millis);

// Now by the watchdog's clock; start times are stamped with it.
std::time_t WatchDogNow();

}  // namespace orvik
