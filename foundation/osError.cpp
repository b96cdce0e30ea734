/*
 * Turns error codes into texts and keeps a last error per thread. The enumerators, the message
 * table and the compile-time check all expand from the ORVIK_ERRORS list. The last error is an
 * integer cast to a pointer in a thread-local slot, which takes effect once osInitOSError has
 * created its key.
 */
#include "foundation/osError.h"

#include <cerrno>
#include <cstdint>

#include "foundation/osTLS.h"

namespace orvik {

osErrorRow const kErrorMessages[kErrorMessageCount] = {
#define ORVIK_ERROR_ROW(name, code, message) {name, message},
    ORVIK_ERRORS(ORVIK_ERROR_ROW)
#undef ORVIK_ERROR_ROW
};

namespace {
constexpr uint32_t kContiguousRows = kErrUnknown - kErrAssertion + 1;

constexpr int kCodes[] = {
#define ORVIK_ERROR_CODE(name, code, message) name,
    ORVIK_ERRORS(ORVIK_ERROR_CODE)
#undef ORVIK_ERROR_CODE
};

// Proves row = code + 10001 at compile time for the block: kErrUnknown, -9953, must sit in row 48.
constexpr bool ContiguousBlockHolds() {
    if (kCodes[0] != kErrNone) return false;
    for (uint32_t row = 0; row < kContiguousRows; ++row)
        if (kCodes[row + 1] != kErrAssertion + static_cast<int>(row)) return false;
    return true;
}
static_assert(ContiguousBlockHolds(), "rows 1.. must be the contiguous block kErrAssertion..kErrUnknown");

constexpr unsigned int kNoKey = 0x00FFFFFF;
UChar const kEmptyText[1] = {0};
}  // namespace

unsigned int gOSLastErrorKey = kNoKey;

// For -9984 the offset is 16, which gives row 17. For 404 it is 10404, outside the block, so the
// rows from 49 on are searched.
UChar const* osGetErrorMessage(int code) {
    if (code == 0) return kErrorMessages[0].message;
    // One unsigned comparison covers the contiguous block; the difference is taken unsigned so that
    // codes near the integer limits wrap instead of overflowing.
    uint32_t const offset = static_cast<uint32_t>(code) - static_cast<uint32_t>(kErrAssertion);
    if (offset < kContiguousRows) return kErrorMessages[offset + 1].message;
    for (int row = kContiguousRows + 1; row < kErrorMessageCount; ++row)
        if (kErrorMessages[row].code == code) return kErrorMessages[row].message;
    return kEmptyText;
}

void osInitOSError() {
    // A repeated call keeps the existing key; after a failed osTLSInit the next call tries again.
    if (gOSLastErrorKey != kNoKey) return;
    unsigned int key = 0;
    if (osTLSInit(&key) == 0) gOSLastErrorKey = key;
}

int osGetLastError() {
    if (gOSLastErrorKey == kNoKey) return 0;
    void* value = nullptr;
    // A thread that has stored nothing reads null, which becomes 0.
    osTLSGet(&gOSLastErrorKey, &value);
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

void osSetLastError(int code) {
    if (gOSLastErrorKey == kNoKey) return;
    osTLSSet(&gOSLastErrorKey, reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

void osSetLastErrorIf(bool failed, int code) {
    osSetLastError(failed ? code : 0);
}

void osClearLastError() {
    osSetLastError(0);
}

UChar const* osGetLastErrorMessage() {
    return osGetErrorMessage(osGetLastError());
}

int osGetOSError(int code) {
    return errno == ENOENT ? kErrFileNotFound : code;
}

void osRemoveErrorForThread(unsigned long) {}

}  // namespace orvik
