// The system's one vocabulary of failure: error codes, their texts, the platform layer's
// exceptions and the per-thread last error.
#pragma once

#include <unicode/umachine.h>

#include <string>

namespace orvik {

struct osErrorRow {
    int code;
    UChar const* message;
};

// Exactly 70 rows; rows 1..48 are the contiguous codes -10000..-9953 (row = code + 10001).
inline constexpr int kErrorMessageCount = 70;
extern osErrorRow const kErrorMessages[kErrorMessageCount];

// Frequently named codes.
enum : int {
    kErrNone = 0,
    kErrAssertion = -10000,
    kErrStreamRead = -9999,
    kErrStreamWrite = -9998,
    kErrMemory = -9997,
    kErrFile = -9990,
    kErrInvalidFile = -9989,
    kErrAccess = -9988,
    kErrOpen = -9987,
    kErrFileNotFound = -9984,
    kErrNoVolume = -9981,
    kErrBadPath = -9977,
    kErrBadName = -9976,
    kErrLocked = -9975,
    kErrLockRefused = -9973,
    kErrClosed = -9972,
    kErrWrite = -9969,
    kErrRead = -9968,
    kErrNoPermission = -9961,
    kErrInvalidParam = -9956,
    kErrOverflow = -9955,
    kErrNilPointer = -9954,
    kErrUnknown = -9953,
    kErrLoopAborted = -9952,
    kErrSyntax = -9951,
    kErrDivideByZero = -9950,
    kErrTagNotFound = -9948,
    kErrVariableNotFound = -9947,
    kErrAborted = -9946,
    kErrFailed = -9945,
    kErrCriteriaNotMet = -9942,
    kErrFrozen = -9941,
};

// The constant text of a code; an empty text (never null) for a code outside the table.
UChar const* osGetErrorMessage(int code);

// Platform-layer exception: an 8-bit message and an error code. Thrown by value, caught by reference.
class osException {
public:
    osException(char const* message, int code) : fMessage(message ? message : ""), fCode(code) {}
    osException(osException const&) = default;
    osException& operator=(osException const&) = default;
    virtual ~osException() = default;

    char const* Message() const { return fMessage.c_str(); }
    int Code() const { return fCode; }

private:
    std::string fMessage;
    int fCode;
};

// An index or range error; always code -9956.
class osOutOfRange : public osException {
public:
    explicit osOutOfRange(char const* message = "osOutOfRange") : osException(message, kErrInvalidParam) {}
};

// Per-thread last error. Harmless before osInitOSError(): reads give 0, writes are dropped.
// osInitOSError() must run in the main thread before any other thread starts.
extern unsigned int gOSLastErrorKey;
void osInitOSError();
int osGetLastError();
void osSetLastError(int code);
void osSetLastErrorIf(bool failed, int code);
void osClearLastError();
UChar const* osGetLastErrorMessage();
// -9984 when errno is ENOENT after a failed system call, otherwise `code`.
int osGetOSError(int code);
void osRemoveErrorForThread(unsigned long threadId);

}  // namespace orvik
