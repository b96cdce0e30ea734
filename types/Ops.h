// The native member tables of the built-in types: each class registers the members of its type into
// the table it is given (adding a name again replaces that member's function). The classes hold no
// data; each type's members are declared with its class.
#pragma once

#include "types/Ops_Array.h"
#include "types/Ops_Code.h"
#include "types/Ops_Integer.h"
#include "types/Ops_Map.h"
#include "types/Ops_Null.h"
#include "types/Ops_Pair.h"
#include "types/Ops_String.h"

namespace orvik {

class var_hash_map_t_;

// Parameter and result sets have no members of their own.
class Ops_DBInput {
public:
    static void AddMembers(var_hash_map_t_& table);
};

class Ops_DBOutput {
public:
    static void AddMembers(var_hash_map_t_& table);
};

}  // namespace orvik
