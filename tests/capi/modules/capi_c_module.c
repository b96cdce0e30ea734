/* A module written in C: the interface's header compiles as C11, and a C tag reads its parameters
 * and writes its output through it. */
#include <stdio.h>
#include <string.h>

#include "capi/orvik.h"

/* "c:" then each parameter's name text, a pair's value after "=", separated by ",". */
static int CEcho(void* token, int action) {
    int count = 0;
    int i;
    (void)action;
    if (orvik_getTagParamCount(token, &count) != 0) return -1;
    orvik_outputTagData(token, "c:");
    for (i = 0; i < count; ++i) {
        orvik_value_t record;
        memset(&record, 0, sizeof record);
        if (orvik_getTagParam(token, (unsigned)i, &record) != 0) return -2;
        if (i > 0) orvik_outputTagData(token, ",");
        orvik_outputTagData(token, record.name ? record.name : "");
        if (record.data) {
            orvik_outputTagData(token, "=");
            orvik_outputTagData(token, record.data);
        }
    }
    return orvik_outputTagDataF(token, " (%d)", count);
}

void registerOrvikModule(void) {
    orvik_registerTagModule("capi_c_module", "c_echo", &CEcho, 0, "a tag written in C");
}
