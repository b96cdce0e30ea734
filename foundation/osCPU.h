// How many processors this process may run on.
#pragma once

namespace orvik {

// The processors in the process's affinity mask (what taskset or a container's cpuset allows), at
// least 1; the online count when the mask cannot be read.
unsigned osUsableCPUs();

}  // namespace orvik
