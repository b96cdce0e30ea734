/*
 * Passes pthread keys through a caller's unsigned int, which osTLSInit must fill before the other
 * calls use it.
 */
#include "foundation/osTLS.h"

#include <pthread.h>

#include "foundation/osError.h"

namespace orvik {

static_assert(sizeof(pthread_key_t) <= sizeof(unsigned int), "thread keys fit the 32-bit key word");

int osTLSInit(unsigned int* key) {
    pthread_key_t k;
    // The null destructor leaves values unfreed at thread exit; on failure *key stays unwritten.
    if (pthread_key_create(&k, nullptr) != 0) return kErrUnknown;
    *key = static_cast<unsigned int>(k);
    return 0;
}

int osTLSTerm(unsigned int* key) {
    // Frees no stored values; *key keeps its now invalid number.
    return pthread_key_delete(static_cast<pthread_key_t>(*key)) == 0 ? 0 : kErrUnknown;
}

int osTLSSet(unsigned int* key, void* value) {
    return pthread_setspecific(static_cast<pthread_key_t>(*key), value) == 0 ? 0 : kErrUnknown;
}

int osTLSGet(unsigned int* key, void** value) {
    *value = pthread_getspecific(static_cast<pthread_key_t>(*key));
    return 0;
}

void osInitThreads() {}

}  // namespace orvik
