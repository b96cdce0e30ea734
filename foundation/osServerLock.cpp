/*
 * Gives out the address of the calling thread's own lock count.
 */
#include "foundation/osServerLock.h"

namespace orvik {

std::atomic<int>* osServerLockCounter() {
    return &detail::tServerLocks;
}

}  // namespace orvik
