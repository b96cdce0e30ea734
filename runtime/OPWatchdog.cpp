#include "runtime/OPWatchdog.h"

#include <ctime>

namespace orvik {

namespace {

struct WatchNode {
    TExecState* state;
    WatchNode* next;
    int aborted;
    std::time_t abortTime;
};

WatchNode* gHeadDog = nullptr;  // newest first; guarded by gDogCrit

}  // namespace

osCriticalSection gDogCrit;

void AddWatchedExecState(TExecState* state) {
    if (!state) return;
    osCriticalSectionGuard guard(gDogCrit);
    for (WatchNode* n = gHeadDog; n; n = n->next)
        if (n->state == state) return;
    gHeadDog = new WatchNode{state, gHeadDog, 0, 0};
}

void RemoveWatchedExecState(TExecState* state) {
    if (!state) return;
    osCriticalSectionGuard guard(gDogCrit);
    for (WatchNode** link = &gHeadDog; *link; link = &(*link)->next) {
        if ((*link)->state == state) {
            WatchNode* node = *link;
            *link = node->next;
            delete node;
            return;
        }
    }
}

bool IsWatchedExecState(TExecState const* state) {
    osCriticalSectionGuard guard(gDogCrit);
    for (WatchNode* n = gHeadDog; n; n = n->next)
        if (n->state == state) return true;
    return false;
}

}  // namespace orvik
