// The members of the map type: one dispatcher serves every name of the table.
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_Map {
public:
    static void AddMembers(var_hash_map_t_& table);
    // "size", "get", "find", "remove", "insert", "keys", "values" by the called name (without case);
    // any other name does nothing.
    static int Format(void* token, int action);
};

}  // namespace orvik
