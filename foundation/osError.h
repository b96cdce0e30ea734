// The system's one vocabulary of failure: error codes, their texts, the platform layer's
// exceptions and the per-thread last error.
#pragma once

#include <unicode/umachine.h>

#include <string>

namespace orvik {

// The one error table: X(name, code, message), in table order. Rows 1..48 are the contiguous codes
// kErrAssertion..kErrUnknown (row = code + 10001); the lookup relies on that.
#define ORVIK_ERRORS(X)                                                                                     \
    X(kErrNone, 0, u"No error")                                                                             \
    X(kErrAssertion, -10000, u"Internal program assertion")                                                 \
    X(kErrStreamRead, -9999, u"Error reading from stream")                                                  \
    X(kErrStreamWrite, -9998, u"Error writing to stream")                                                   \
    X(kErrMemory, -9997, u"Memory error")                                                                   \
    X(kErrInvalidMemory, -9996, u"Invalid memory object")                                                   \
    X(kErrOutOfMemory, -9995, u"Out of memory")                                                             \
    X(kErrOutOfStack, -9994, u"Out of stack space")                                                         \
    X(kErrLockMemory, -9993, u"Could not lock memory")                                                      \
    X(kErrUnlockMemory, -9992, u"Could not unlock memory")                                                  \
    X(kErrDisposeMemory, -9991, u"Could not dispose memory")                                                \
    X(kErrFile, -9990, u"File error")                                                                       \
    X(kErrInvalidFile, -9989, u"The file object is invalid")                                                \
    X(kErrAccess, -9988, u"Invalid access mode")                                                            \
    X(kErrOpen, -9987, u"Could not create or open file")                                                    \
    X(kErrCloseFile, -9986, u"Could not close file")                                                        \
    X(kErrDeleteFile, -9985, u"Could not delete file")                                                      \
    X(kErrFileNotFound, -9984, u"File not found")                                                           \
    X(kErrFileExists, -9983, u"File already exists")                                                        \
    X(kErrCorruptFile, -9982, u"The file is corrupt")                                                       \
    X(kErrNoVolume, -9981, u"Volume does not exist")                                                        \
    X(kErrDiskFull, -9980, u"Disk full")                                                                    \
    X(kErrDirectoryFull, -9979, u"Directory full")                                                          \
    X(kErrIO, -9978, u"I/O error")                                                                          \
    X(kErrBadPath, -9977, u"Invalid pathname")                                                              \
    X(kErrBadName, -9976, u"Invalid filename")                                                              \
    X(kErrLocked, -9975, u"File locked")                                                                    \
    X(kErrUnlocked, -9974, u"File unlocked")                                                                \
    X(kErrLockRefused, -9973, u"File is already open with write permission")                                \
    X(kErrClosed, -9972, u"File is closed")                                                                 \
    X(kErrBeginningOfFile, -9971, u"Beginning of file reached")                                             \
    X(kErrEndOfFile, -9970, u"End of file reached")                                                         \
    X(kErrWrite, -9969, u"Could not write to file")                                                         \
    X(kErrRead, -9968, u"Could not read from file")                                                         \
    X(kErrResourceNotFound, -9967, u"Resource not found")                                                   \
    X(kErrResource, -9966, u"Resource error")                                                               \
    X(kErrNetwork, -9965, u"Network error")                                                                 \
    X(kErrInvalidUser, -9964, u"Invalid user name")                                                         \
    X(kErrInvalidPassword, -9963, u"Invalid password")                                                      \
    X(kErrInvalidDatabase, -9962, u"Invalid database")                                                      \
    X(kErrNoPermission, -9961, u"No permission")                                                            \
    X(kErrFieldRestriction, -9960, u"Field restriction")                                                    \
    X(kErrAdd, -9959, u"Add error")                                                                         \
    X(kErrUpdate, -9958, u"Update error")                                                                   \
    X(kErrDelete, -9957, u"Delete error")                                                                   \
    X(kErrInvalidParam, -9956, u"An invalid parameter was passed to a tag")                                 \
    X(kErrOverflow, -9955, u"Overflow: some memory passed to a function was too small to hold the results") \
    X(kErrNilPointer, -9954, u"A pointer was nil when it should not have been")                             \
    X(kErrUnknown, -9953, u"Unknown error")                                                                 \
    X(kErrLoopAborted, -9952, u"A looping tag was aborted")                                                 \
    X(kErrSyntax, -9951, u"Bad syntax used in a format file; parsing of the file was aborted")              \
    X(kErrDivideByZero, -9950, u"Divide by zero")                                                           \
    X(kErrIllegalInstruction, -9949, u"Illegal instruction")                                                \
    X(kErrTagNotFound, -9948, u"Tag not found")                                                             \
    X(kErrVariableNotFound, -9947, u"Variable not found")                                                   \
    X(kErrAborted, -9946, u"Execution was aborted.")                                                        \
    X(kErrFailed, -9945, u"Execution failed.")                                                              \
    X(kErrPrecondition, -9944, u"Precondition failed")                                                      \
    X(kErrPostcondition, -9943, u"Postcondition failed")                                                    \
    X(kErrCriteriaNotMet, -9942, u"Criteria not met")                                                       \
    X(kErrFrozen, -9941, u"Illegal attempt to modify a frozen value or type")                               \
    X(kErrRequiredField, -800, u"Value missing for required field")                                         \
    X(kErrRepeatingRelated, -801, u"Repeating related fields are not supported")                            \
    X(kErrNoRecords, -1728, u"No records found")                                                            \
    X(kErrTimeout, -1712, u"Timeout")                                                                       \
    X(kErrNotSupported, -802, u"Action not supported")                                                      \
    X(kErrDatabaseNotFound, -609, u"The specified database was not found")                                  \
    X(kErrModuleNotFound, -2000, u"The module was not found")                                               \
    X(kErrHttpNotFound, 404, u"The file was not found")                                                     \
    X(kErrDataSource, -3000, u"A data source error has occurred")

// Unscoped and based on int, so the names can be passed directly wherever a function here takes an
// int code. A new error needs only a new row in ORVIK_ERRORS: the enumerator, the table row and
// the count follow from it. Put it after kErrUnknown, since a row inserted before that shifts the
// block and stops the static_assert in osError.cpp. Give it a code of its own too, as a duplicate
// would compile but the lookup would return the text of the earlier row.
enum : int {
#define ORVIK_ERROR_ENUM(name, code, message) name = code,
    ORVIK_ERRORS(ORVIK_ERROR_ENUM)
#undef ORVIK_ERROR_ENUM
};

// One row of the table. The rows are initialised as {name, message}, so the order of the two
// fields matters.
struct osErrorRow {
    int code;
    // Points to a u"" literal, which lives as long as the program; nobody owns or frees it.
    UChar const* message;
};

// Expands to 0 +1 +1 and so on, one for each row. The list as it stands gives 70, so valid rows
// run from 0 to 69. Being a constant expression, it can serve as the array bound below.
inline constexpr int kErrorMessageCount = 0
#define ORVIK_ERROR_COUNT(name, code, message) +1
    ORVIK_ERRORS(ORVIK_ERROR_COUNT)
#undef ORVIK_ERROR_COUNT
    ;
// Without extern a const array at namespace scope would be local to its source file. The
// definition in osError.cpp gets external linkage because it sees this declaration first.
extern osErrorRow const kErrorMessages[kErrorMessageCount];

// The constant text of a code; an empty text (never null) for a code outside the table.
UChar const* osGetErrorMessage(int code);

// Platform-layer exception: an 8-bit message and an error code. Thrown by value, caught by reference.
class osException {
public:
    // The text is copied, so the caller's buffer may go away after the throw. Null becomes an
    // empty text because a std::string must not be built from a null pointer. Constructing an
    // exception does not touch the per-thread last error.
    osException(char const* message, int code) : fMessage(message ? message : ""), fCode(code) {}
    // Declaring the copy operations suppresses the implicit moves, so moving an exception copies
    // its text.
    osException(osException const&) = default;
    osException& operator=(osException const&) = default;
    // The class has no base, so a handler for std::exception does not catch it. Catching by value
    // would cut an osOutOfRange down to a plain osException.
    virtual ~osException() = default;

    // Points into this object: copy the text if it is needed after the handler ends or after the
    // exception is assigned to.
    char const* Message() const { return fMessage.c_str(); }
    // A handler that wants the code to show up in osGetLastError has to pass it to osSetLastError
    // itself.
    int Code() const { return fCode; }

private:
    // Separate from the UTF-16 text that the table holds for the same code; nothing here converts
    // between the two.
    std::string fMessage;
    // Taken as given, not checked against the table; osGetErrorMessage answers an unlisted code
    // with an empty text.
    int fCode;
};

// An index or range error; always code -9956.
class osOutOfRange : public osException {
public:
    // A handler for this type must stand before one for osException, which would otherwise catch
    // it first.
    explicit osOutOfRange(char const* message = "osOutOfRange") : osException(message, kErrInvalidParam) {}
};

// Per-thread last error. Harmless before osInitOSError(): reads give 0, writes are dropped.
// osInitOSError() must run in the main thread before any other thread starts.
extern unsigned int gOSLastErrorKey;
// Later calls return without replacing the key. The key is a plain global set without a lock,
// which is why no other thread may be running yet. Nothing is returned: if the key cannot be
// created, reads go on giving 0 and writes go on being dropped.
void osInitOSError();
// Reading does not clear the value; it stays until the same thread sets or clears it. So 0 can
// mean no error or no key yet.
int osGetLastError();
// Replaces what was there, with no history kept. The code need not be in the table, and negative
// codes come back with their sign because they are widened through intptr_t.
void osSetLastError(int code);
// Writes in both cases: osSetLastErrorIf(false, kErrOpen) stores 0, wiping an earlier error. In a
// series of checks only the last one would therefore be remembered.
void osSetLastErrorIf(bool failed, int code);
// The same as storing kErrNone; a cleared error and one never set cannot be told apart.
void osClearLastError();
// Gives "No error" when the last error is 0. The text is constant, so the pointer stays good after
// the error changes.
UChar const* osGetLastErrorMessage();
// -9984 when errno is ENOENT after a failed system call, otherwise `code`.
int osGetOSError(int code);
// Has an empty body: the slot holds the code itself, not a pointer to allocated memory, so there
// is nothing to free for a finished thread.
void osRemoveErrorForThread(unsigned long threadId);

}  // namespace orvik
