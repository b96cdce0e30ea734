#include "foundation/osError.h"

#include <cerrno>
#include <cstdint>

#include "foundation/osTLS.h"

namespace orvik {

osErrorRow const kErrorMessages[kErrorMessageCount] = {
    {0, u"No error"},
    {-10000, u"Internal program assertion"},
    {-9999, u"Error reading from stream"},
    {-9998, u"Error writing to stream"},
    {-9997, u"Memory error"},
    {-9996, u"Invalid memory object"},
    {-9995, u"Out of memory"},
    {-9994, u"Out of stack space"},
    {-9993, u"Could not lock memory"},
    {-9992, u"Could not unlock memory"},
    {-9991, u"Could not dispose memory"},
    {-9990, u"File error"},
    {-9989, u"The file object is invalid"},
    {-9988, u"Invalid access mode"},
    {-9987, u"Could not create or open file"},
    {-9986, u"Could not close file"},
    {-9985, u"Could not delete file"},
    {-9984, u"File not found"},
    {-9983, u"File already exists"},
    {-9982, u"The file is corrupt"},
    {-9981, u"Volume does not exist"},
    {-9980, u"Disk full"},
    {-9979, u"Directory full"},
    {-9978, u"I/O error"},
    {-9977, u"Invalid pathname"},
    {-9976, u"Invalid filename"},
    {-9975, u"File locked"},
    {-9974, u"File unlocked"},
    {-9973, u"File is already open with write permission"},
    {-9972, u"File is closed"},
    {-9971, u"Beginning of file reached"},
    {-9970, u"End of file reached"},
    {-9969, u"Could not write to file"},
    {-9968, u"Could not read from file"},
    {-9967, u"Resource not found"},
    {-9966, u"Resource error"},
    {-9965, u"Network error"},
    {-9964, u"Invalid user name"},
    {-9963, u"Invalid password"},
    {-9962, u"Invalid database"},
    {-9961, u"No permission"},
    {-9960, u"Field restriction"},
    {-9959, u"Add error"},
    {-9958, u"Update error"},
    {-9957, u"Delete error"},
    {-9956, u"An invalid parameter was passed to a tag"},
    {-9955, u"Overflow: some memory passed to a function was too small to hold the results"},
    {-9954, u"A pointer was nil when it should not have been"},
    {-9953, u"Unknown error"},
    {-9952, u"A looping tag was aborted"},
    {-9951, u"Bad syntax used in a format file; parsing of the file was aborted"},
    {-9950, u"Divide by zero"},
    {-9949, u"Illegal instruction"},
    {-9948, u"Tag not found"},
    {-9947, u"Variable not found"},
    {-9946, u"Execution was aborted."},
    {-9945, u"Execution failed."},
    {-9944, u"Precondition failed"},
    {-9943, u"Postcondition failed"},
    {-9942, u"Criteria not met"},
    {-9941, u"Illegal attempt to modify a frozen value or type"},
    {-800, u"Value missing for required field"},
    {-801, u"Repeating related fields are not supported"},
    {-1728, u"No records found"},
    {-1712, u"Timeout"},
    {-802, u"Action not supported"},
    {-609, u"The specified database was not found"},
    {-2000, u"The module was not found"},
    {404, u"The file was not found"},
    {-3000, u"A data source error has occurred"},
};

namespace {
constexpr unsigned int kNoKey = 0x00FFFFFF;
UChar const kEmptyText[1] = {0};
}  // namespace

unsigned int gOSLastErrorKey = kNoKey;

UChar const* osGetErrorMessage(int code) {
    if (code == 0) return kErrorMessages[0].message;
    // One unsigned comparison covers the contiguous block -10000..-9953; the sum is taken unsigned so
    // that codes near the integer limits wrap instead of overflowing.
    uint32_t const offset = static_cast<uint32_t>(code) + 10000u;
    if (offset <= 47u) return kErrorMessages[offset + 1].message;
    for (int row = 49; row < kErrorMessageCount; ++row)
        if (kErrorMessages[row].code == code) return kErrorMessages[row].message;
    return kEmptyText;
}

void osInitOSError() {
    if (gOSLastErrorKey != kNoKey) return;
    unsigned int key = 0;
    if (osTLSInit(&key) == 0) gOSLastErrorKey = key;
}

int osGetLastError() {
    if (gOSLastErrorKey == kNoKey) return 0;
    void* value = nullptr;
    osTLSGet(&gOSLastErrorKey, &value);
    return static_cast<int>(reinterpret_cast<intptr_t>(value));
}

void osSetLastError(int code) {
    if (gOSLastErrorKey == kNoKey) return;
    osTLSSet(&gOSLastErrorKey, reinterpret_cast<void*>(static_cast<intptr_t>(code)));
}

void osSetLastErrorIf(bool failed, int code) { osSetLastError(failed ? code : 0); }

void osClearLastError() { osSetLastError(0); }

UChar const* osGetLastErrorMessage() { return osGetErrorMessage(osGetLastError()); }

int osGetOSError(int code) { return errno == ENOENT ? kErrFileNotFound : code; }

void osRemoveErrorForThread(unsigned long) {}

}  // namespace orvik
