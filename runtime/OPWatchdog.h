// The list of thread roots watched for their execution time limit.
#pragma once

#include "foundation/osCriticalSection.h"

namespace orvik {

class TExecState;

// Guards the watch list and the start times of the watched states.
extern osCriticalSection gDogCrit;

// Puts the state on the list (once); nothing for a null state.
void AddWatchedExecState(TExecState* state);
// Takes the state off the list; nothing when it is not there or null.
void RemoveWatchedExecState(TExecState* state);
// Whether the state is on the list.
bool IsWatchedExecState(TExecState const* state);

}  // namespace orvik
