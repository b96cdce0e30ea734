// The 252 character entity names of HTML 4.01 (the Latin-1, symbol and special sets, "apos" not among
// them), as constant tables sorted at build time. Both lookups are binary searches, need no
// initialisation and allocate nothing; any thread.
#pragma once

#include <unicode/umachine.h>

#include <cstdint>

namespace orvik {

inline constexpr int kEntityCount = 252;

struct OPEntity {
    char const* name;  // ASCII, without "&" and ";"
    UChar32 codePoint;
};

// Every entry in the standard's order: Latin-1 ("nbsp" .. "yuml"), symbols ("fnof" .. "diams"),
// special ("quot" .. "euro").
extern OPEntity const kEntities[kEntityCount];

// The name of `c`, or null when it has none.
char const* OPEntityName(UChar32 c);

// The code point of the name held in the `length` UTF-16 units at `name`, compared exactly (case
// included); -1 when it is no entity name.
UChar32 OPEntityCodePoint(UChar const* name, int32_t length);

}  // namespace orvik
