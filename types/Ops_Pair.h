// The members of the pair type and the member table that names them.
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_Pair {
public:
    static void AddMembers(var_hash_map_t_& table);
};

int pair_first(void* token, int action);
int pair_second(void* token, int action);
// Always 2, whatever the value it is called on.
int pair_size(void* token, int action);
int pair_get(void* token, int action);

}  // namespace orvik
