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

#include "capi/orvik.h"

namespace orvik {

// Records the server fills for a module on `token` (an execution state): a copy of the record is kept
// on the state, whose end frees the blocks it names. Enter the copy while it names only blocks the
// server allocated for the module (with new[]), before pointing a field at memory the server does not
// own. 0; -9956 for a null token or record.
int orvik_handOutValue(void* token, orvik_value_t const* record);
int orvik_handOutValueW(void* token, orvik_value_w_t const* record);

// u_myStrFindFirst (capi/orvik.h): the first place in `text` (`length` units) where `sought`
// (`soughtLength` units) matches, code points compared after simple lower-casing; null when none. A
// null sought text (or a length below -1) matches at the start; a null text gives null.
//
// orvik_realPath (capi/orvik.h) normalises `path` into `out` (which holds at least strlen(path) + 1
// bytes): runs of "/" collapse, "." components vanish, a ".." component drops the component before it;
// "." and ".." count only as whole components, and a path ending in one of them names a folder (it gets
// a final "/"). A path that climbs above its root (or, relative, above its first component), or holds
// more than kRealPathMaxSeparators components, gives the empty string. Answers `out`.
inline constexpr int kRealPathMaxSeparators = 128;

}  // namespace orvik
