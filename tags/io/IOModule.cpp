/*
 * Registers the module's types and gives them shared helpers for reporting failures and keeping
 * native pointers in members. A failed system call's number goes through SetResultMessage, which
 * picks a fixed text from a table or builds one from the system's description, and hands the
 * number back for the tag to return. The pointer helpers pass their work to the native-record
 * functions of the C interface.
 */
#include "tags/io/IOModule.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "capi/orvik.h"
#include "foundation/osError.h"
#include "tags/io/BytesType.h"
#include "tags/io/FileType.h"
#include "tags/io/NetType.h"

namespace orvik {

namespace {

// One table row: a system error number and the text a script sees for it. The number should appear
// once, as the search stops at the first match.
struct Message {
    int err;
    char const* text;
};

// The texts are the same whichever operation failed; several end with a blank.
constexpr Message kMessages[] = {
    {ENOENT, "A component of filename does not name an existing file, or filename is an empty string."},
    {EINTR, "A signal interrupted the call."},
    {EIO, "An output error occurred."},
    {ENXIO, "A device error occurred."},
    {EBADF, "The socket or file descriptor is not valid."},
    {EAGAIN,
     "The O_NONBLOCK flag is set for the file descriptor underlying stream, and the process would be delayed "
     "in "
     "the write operation."},
    {ENOMEM, "Insufficient storage space is available."},
    {EACCES,
     "Search permission is denied on a component of the path prefix, or the file exists and the permissions "
     "specified by mode are denied, or the file does not exist and write permission is denied for the parent "
     "directory of the file to be created."},
    {EFAULT, "The address parameter can not be accessed. "},
    {ENOTDIR, "A component of the path prefix is not a directory."},
    {EISDIR, "The named file is a directory, and type requires write access."},
    {EINVAL, "The socket has not been bound to a port."},
    {EMFILE, "Too many file descriptors are open in the calling process."},
    {ETXTBSY, "The file is an executable that is in use, and type requires write access."},
    {ENOSPC, "An attempt is made to write to a full disk."},
    {ESPIPE, "The file descriptor underlying stream is associated with a pipe or FIFO."},
    {ENAMETOOLONG,
     "A component of a pathname exceeded {NAME_MAX} characters, or an entire pathname exceeded {PATH_MAX} "
     "characters. "},
    {ELOOP, "Too many symbolic links were encountered in translating the pathname in address. "},
    {ENOSR, "There were insufficient STREAMS resources available to complete the operation. "},
    {ENOTSOCK, "The socket argument does not refer to a socket. "},
    {EPROTOTYPE,
     "The specified address has a different type than the socket bound to the specified peer address. "},
    {EOPNOTSUPP, "The socket is listening and can not be connected. "},
    {EAFNOSUPPORT,
     "The specified address is not a valid address for the address family of the specified socket. "},
    {EADDRINUSE, "Attempt to establish a connection that uses addresses that are already in use. "},
    {EADDRNOTAVAIL, "The specified address is not available from the local machine. "},
    {ENETDOWN, "The local interface used to reach the destination is down. "},
    {ENETUNREACH, "No route to the network is present. "},
    {ECONNRESET, "Remote host forcibly closed the connection. "},
    {ENOBUFS, "No buffer space is available. "},
    {EISCONN, "The specified socket is connection-mode and is already connected. "},
    {ENOTCONN, "A receive or send was attempted on a connection-mode socket that is not connected."},
    {ETIMEDOUT, "The attempt to connect timed out before a connection was made. "},
    {ECONNREFUSED,
     "The target address was not listening for connections or refused the connection request. "},
    {EHOSTUNREACH,
     "The destination host cannot be reached (probably because the host is down or a remote router cannot "
     "reach "
     "it). "},
    {EALREADY, "A connection request is already in progress for the specified socket. "},
    {EINPROGRESS,
     "O_NONBLOCK is set for the file descriptor for the socket and the connection cannot be immediately "
     "established; the connection will be established asynchronously. "},
};

// The system's description of an error number (GNU strerror_r answers a text, perhaps not `buffer`).
[[maybe_unused]] char const* Describe(char* (*describe)(int, char*, std::size_t), int err, char* buffer,
                                      std::size_t size) {
    return describe(err, buffer, size);
}
[[maybe_unused]] char const* Describe(int (*describe)(int, char*, std::size_t), int err, char* buffer,
                                      std::size_t size) {
    // This form of strerror_r answers a status and writes into the buffer, so the buffer is used
    // only when the status is 0.
    return describe(err, buffer, size) == 0 ? buffer : "Unknown error";
}

}  // namespace

void io_registerOrvikModule() {
    bytes_registerOrvikModule();
    net_registerOrvikModule();
    file_registerOrvikModule();
}

// Only reports the refusal: the caller has to detect its own listener beforehand and return this
// code instead of connecting or sending. The script's message and the log line are set separately,
// so a change of wording must be made in both.
int RefuseOwnListener(void* token, char const* tag, std::string const& where) {
    std::string const message =
        std::string(tag) + ": " + where + " is the server's own connector listener; a page may not reach it.";
    orvik_setResultMessage(token, message.c_str());
    orvik_log(1, "A page's %s was refused: %s is the server's own connector listener.", tag, where.c_str());
    return kErrNoPermission;
}

// Takes the error number as an argument rather than reading errno, so the caller must save errno
// before another call can change it. Because the number comes back unchanged, a tag can end with a
// single return of this call.
int SetResultMessage(void* token, int err) {
    if (err == 0) return 0;
    for (Message const& m : kMessages)
        if (m.err == err) {
            orvik_setResultMessage(token, m.text);
            return err;
        }
    // Reached only by numbers absent from the table. EPERM, which is 1 on Linux, gives "An
    // unexpected error occurred: 1: " followed by the system's description and a full stop.
    char buffer[256];
    std::string text = "An unexpected error occurred: " + std::to_string(err) + ": ";
    // The type of strerror_r on the platform selects the Describe overload, which is why the other
    // one may stay unused. The answer may point into the local buffer, so it is appended to the
    // string at once.
    text += Describe(&strerror_r, err, buffer, sizeof buffer);
    text += '.';
    orvik_setResultMessage(token, text.c_str());
    return err;
}

// The result of storing the member is passed on unchanged, so a caller that hands over a record
// must check it to learn whether the member was stored.
int mimicSetCustomPtr(void* token, Variant* value, char const* name, void* ptr) {
    return orvik_setPtrMember(token, value, name, ptr);
}

// A null out is accepted and nothing is looked up. Otherwise out is cleared before the lookup, so
// a pointer left from an earlier call cannot be mistaken for this member's.
int mimicGetCustomPtr(void* token, Variant* value, char const* name, void** out) {
    if (!out) return 0;
    *out = nullptr;
    // The lookup's own answer is dropped and 0 is returned either way. Callers must therefore test
    // the pointer, not the return value, before using the record.
    orvik_getPtrMember(token, value, name, out);
    return 0;
}

}  // namespace orvik
