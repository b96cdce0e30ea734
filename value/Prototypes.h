// The shared member tables of the built-in types and the names the value model looks members up by.
//
// Each built-in type with a shared table has one current table, a heap 'map_' value that lives as
// long as someone holds it. Tables are published copy-on-write: an addition builds a new table from
// the current one and publishes it whole, so a reader never meets a table in the middle of a change.
// `Prototypes` maps the keys "__null__" ... "__dboutput__" to the current tables; it is made at start
// and never freed, and its entries are re-pointed (under the tables' writer lock) when a table is
// replaced.
//
// Threads: any thread may read the tables; additions are serialised among themselves. Each thread
// keeps counted references to the tables it last read, so a table it was given stays valid until
// that thread looks members up again after a replacement.
#pragma once

#include <unicode/unistr.h>

#include "value/var_code_t_.h"

namespace orvik {

class Variant;
class var_hash_map_t_;

extern icu::UnicodeString const KeyUnknownTag;   // "_unknowntag"
extern icu::UnicodeString const KeyProtoTypes;   // "__prototypes__"
extern icu::UnicodeString const KeyNullOps;      // "__null__"
extern icu::UnicodeString const KeyStringOps;    // "__string__"
extern icu::UnicodeString const KeyArrayOps;     // "__array__"
extern icu::UnicodeString const KeyMapOps;       // "__map__"
extern icu::UnicodeString const KeyPairOps;      // "__pair__"
extern icu::UnicodeString const KeyIntegerOps;   // "__integer__"
extern icu::UnicodeString const KeyCodeOps;      // "__tag__"
extern icu::UnicodeString const KeyDBInputOps;   // "__dbinput__"
extern icu::UnicodeString const KeyDBOutputOps;  // "__dboutput__"
extern icu::UnicodeString const gUFalse;         // "false"
extern icu::UnicodeString const OnCompare;       // "oncompare"
extern icu::UnicodeString const OnSerialize;     // "onSerialize"
extern icu::UnicodeString const OnDeserialize;   // "onDeserialize"

// The map of the shared tables by key.
extern Variant* const Prototypes;

// Whether values of the type code share their type's table ('null', 'TEXT', 'arry', 'map_', 'pair',
// 'long', 'code', 'Inpt', 'Otpt').
bool HasSharedMemberTable(unsigned int type);

// The current shared table of the type code, or null for a type without one. Valid as described at
// the top of this file.
Variant* GetNativeTypeTable(unsigned int type);

// Registers one native member into a table under construction: the entry gets a new tag value that
// runs `function` (a name already present is given the new function in a new value).
void AddNativeMember(var_hash_map_t_& table, icu::UnicodeString const& name,
                     var_code_t_::TagFunction function);

}  // namespace orvik
