// The name/value records of the module interface and the small routines every module may use: record
// copies and their release, a case-insensitive search in UTF-16 text and a path normaliser.
//
// Records the module fills with the alloc functions belong to the module, which frees them with the
// matching free function. Records the server fills for a module belong to the execution state of the
// call and are freed when it ends; a module never frees those.
//
// Every function takes any thread; none takes a lock.
#pragma once

#include <unicode/umachine.h>

#include <cstdint>

#include "records/orvik_types.h"

namespace orvik {

extern "C" {
// Copies `nameSize` bytes of `name` and `dataSize` bytes of `data` (each with a NUL after it; a null
// pointer gives a null field of size 0). When `data` is the same pointer as `name`, both fields share
// one copy of the name. 0; -9956 for a null record.
int orvik_allocValue(orvik_value_t* value, char const* name, std::uint32_t nameSize, char const* data,
                     std::uint32_t dataSize, unsigned type);
// The same in UTF-16 units.
int orvik_allocValueW(orvik_value_w_t* value, unsigned short const* name, std::uint32_t nameSize,
                      unsigned short const* data, std::uint32_t dataSize, unsigned type);
// Converts UTF-16 name and data into the named character sets. An empty text, a character set the
// converter library does not know, or a null text gives a null field of size 0. 0; -9956 for a null
// record.
int orvik_allocValueConv(orvik_value_t* value, unsigned short const* name, std::uint32_t nameSize,
                         char const* nameCharset, unsigned short const* data, std::uint32_t dataSize,
                         char const* dataCharset, unsigned type);
// Frees both texts (a shared block once) and clears them; the type stays. 0; -9956 for a null record.
int orvik_freeValue(orvik_value_t* value);
int orvik_freeValueW(orvik_value_w_t* value);
}

// Records the server fills for a module on `token` (an execution state): a copy of the record is kept
// on the state, whose end frees the blocks it names. Enter the copy while it names only blocks the
// server allocated for the module (with new[]), before pointing a field at memory the server does not
// own. 0; -9956 for a null token or record.
int orvik_handOutValue(void* token, orvik_value_t const* record);
int orvik_handOutValueW(void* token, orvik_value_w_t const* record);

// The first place in `text` (`length` units) where `sought` (`soughtLength` units) matches, code
// points compared after simple lower-casing; null when none. A null sought text (or a length below
// -1) matches at the start; a null text gives null.
UChar const* u_myStrFindFirst(UChar const* text, int length, UChar const* sought, int soughtLength);

// Normalises `path` into `out` (which holds at least strlen(path) + 1 bytes): runs of "/" collapse,
// "." components vanish, a ".." component drops the component before it; "." and ".." count only as
// whole components, and a path ending in one of them names a folder (it gets a final "/"). A path
// that climbs above its root (or, relative, above its first component), or holds more than
// kRealPathMaxSeparators components, gives the empty string. Answers `out`.
inline constexpr int kRealPathMaxSeparators = 128;
char* orvik_realPath(char const* path, char* out);

}  // namespace orvik
