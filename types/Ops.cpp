#include "types/Ops.h"

#include "value/Prototypes.h"

namespace orvik {

// No native member function exists yet: each table registers its members here as they are added.
void Ops_Null::AddMembers(var_hash_map_t_&) {}
void Ops_String::AddMembers(var_hash_map_t_&) {}
void Ops_Array::AddMembers(var_hash_map_t_&) {}
void Ops_Map::AddMembers(var_hash_map_t_&) {}
void Ops_Pair::AddMembers(var_hash_map_t_&) {}
void Ops_Integer::AddMembers(var_hash_map_t_&) {}
void Ops_Code::AddMembers(var_hash_map_t_&) {}
void Ops_DBInput::AddMembers(var_hash_map_t_&) {}
void Ops_DBOutput::AddMembers(var_hash_map_t_&) {}

}  // namespace orvik
