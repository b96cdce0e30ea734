// Named locks shared by modules (orvik_createSem ... orvik_releaseSem, capi/orvik.h) and the thread
// tags: process-wide recursive locks known by names compared without ASCII letter case, made on first
// use.
//
// Each lock is counted: destroying a name removes it from the map at once (the next use of the name
// makes a new lock), while the lock itself lives as long as a thread holds it, waits for it, or holds
// a handle from GetCAPICritical. A thread's releases leave the locks it entered under that name, so a
// lock destroyed while held is still left, and those waiting for it go on.
//
// Threads: any. One map lock guards the names; it is never held while a thread waits for a named
// lock. What a thread entered is recorded for that thread alone.
#pragma once

#include <memory>

namespace orvik {

class CharBuffer;
class osCriticalSection;

// The named lock, made when missing: a handle that keeps the lock alive while it is held.
std::shared_ptr<osCriticalSection> GetCAPICritical(CharBuffer const& name);

// Locks the map holds now (diagnostic).
std::size_t NamedLockCount();

}  // namespace orvik
