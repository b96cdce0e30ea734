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

#include <cstdint>

namespace orvik {

class Variant;

// Kinds of record; each user of the registry asks for its own kind only.
enum class NativeKind : std::uint32_t {
    kModulePointer = 1,  // orvik_setPtrMember
    kBytesBuffer = 2,    // a bytes value's CharBuffer
};

// Registers `record` for `owner` (the value that will hold the id); answers the new id (never 0).
std::int64_t NativeRecordAdd(NativeKind kind, void* record, Variant const* owner);
// The record of the id when kind and owner match; null otherwise.
void* NativeRecordFind(std::int64_t id, NativeKind kind, Variant const* owner);
// Removes the entry of the id when kind and owner match and answers its record; null otherwise.
void* NativeRecordTake(std::int64_t id, NativeKind kind, Variant const* owner);
// Entries alive now (diagnostic).
std::size_t NativeRecordCount();

}  // namespace orvik
