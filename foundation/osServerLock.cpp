#include "foundation/osServerLock.h"

namespace orvik {

namespace {
thread_local std::atomic<int> tServerLocks{0};
}

std::atomic<int>* osServerLockCounter() {
    return &tServerLocks;
}

}  // namespace orvik
