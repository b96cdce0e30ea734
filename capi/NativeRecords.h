// The native-record registry: native objects (a module's pointer kept in a member, a bytes value's
// buffer, open files and sockets) kept for values by id, never by address. A value holds the id as a
// plain integer, which scripts may see, copy, serialise or forge; the registry answers a record only
// for the id it handed out, of the kind asked for, to the owner it was registered for, and only until
// the entry is taken away. Any other id, kind or owner answers "no record".
//
// An id is a slot number in its low 32 bits and the slot's generation in its high 32 bits, so an id
// of a freed entry never reaches the entry that reuses its slot.
//
// Threads: any thread; one lock guards the table and is held only while an entry is read or changed.
#pragma once

#include <unicode/unistr.h>

#include <cstdint>

namespace orvik {

class OPExecState;
class Variant;

// Kinds of record; each user of the registry asks for its own kind only.
enum class NativeKind : std::uint32_t {
    kModulePointer = 1,  // orvik_setPtrMember
    kBytesBuffer = 2,    // a bytes value's CharBuffer
    kXMLNode = 3,        // an xml value's document and node
    kXMLStream = 4,      // an xmlstream value's reader
    kFileRecord = 5,     // a file value's open file (tags/io/FileType)
    kThreadLock = 20,    // a thread_lock value's counted lock
    kThreadEvent = 21,   // a thread_event value's counted event
    kNetSocket = 22,     // a net value's socket record
};

// Frees a record the registry owns; called outside the registry's lock.
using NativeRecordFree = void (*)(void* record);

// Registers `record` for `owner` (the value that will hold the id); answers the new id (never 0).
// With `free` the registry owns the record and frees it when the entry goes.
std::int64_t NativeRecordAdd(NativeKind kind, void* record, Variant const* owner,
                             NativeRecordFree free = nullptr);
// The record of the id when kind and owner match; null otherwise.
void* NativeRecordFind(std::int64_t id, NativeKind kind, Variant const* owner);
// Removes the entry of the id when kind and owner match and answers its record, which the caller now
// owns; null otherwise.
void* NativeRecordTake(std::int64_t id, NativeKind kind, Variant const* owner);
// Removes the entry of the id, whatever its kind, when the owner matches; a record the registry owns
// is freed.
void NativeRecordRelease(std::int64_t id, Variant const* owner);

// A data member `name` of `value` (its own with `own`, else found on it or up its parents) that holds
// the id of `record`: a frozen integer flagged kVarNativeRecord, registered for that member value. An
// existing member of the name is reused (its former record released); a new one goes into the
// value's own data members. 0; -9941 when the member is frozen by a script; -9956 when the value takes
// no members.
int SetNativeMember(OPExecState* state, Variant* value, icu::UnicodeString const& name, bool own,
                    NativeKind kind, void* record, NativeRecordFree free);
// The record of the member `name` (found as above) of that kind, or null.
void* FindNativeMember(Variant* value, icu::UnicodeString const& name, bool own, NativeKind kind);
// Entries alive now (diagnostic).
std::size_t NativeRecordCount();

}  // namespace orvik
