// Thread-local storage over POSIX thread-specific data. Each call returns 0, or kErrUnknown when the
// POSIX call fails.
#pragma once

namespace orvik {

int osTLSInit(unsigned int* key);  // a key without destructor
int osTLSTerm(unsigned int* key);
int osTLSSet(unsigned int* key, void* value);
int osTLSGet(unsigned int* key, void** value);  // null when never set; always 0
void osInitThreads();

}  // namespace orvik
