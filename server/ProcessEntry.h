// The program's three entry functions, exported by name: they make, run and end the one service object.
// Main thread only.
#pragma once

#include <mutex>

namespace orvik {

extern "C" {
// -10000 when the service exists already; otherwise makes it and runs its start-up (which ends the
// process when start-up cannot go on), then 0.
int orvik_initialize(int argc, char** argv);
// -10000 without a service; otherwise runs the accept loop until the server stops, then 0.
int orvik_run();
// 0 at once without a service; otherwise stops and deletes it, then 0.
int orvik_terminate();
}

// Held while the service is stopped from the signal thread and while the main thread deletes it, so
// the two never overlap.
std::mutex& ServiceLifetimeLock();

}  // namespace orvik
