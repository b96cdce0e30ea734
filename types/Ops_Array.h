// The members of the array type, one function each, and the member table that names them.
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_Array {
public:
    static void AddMembers(var_hash_map_t_& table);
};

int array_size(void* token, int action);
int array_get(void* token, int action);
int array_insert(void* token, int action);
int array_remove(void* token, int action);
int array_sort(void* token, int action);
int array_removeall(void* token, int action);
int array_merge(void* token, int action);
int array_find(void* token, int action);
int array_last(void* token, int action);
int array_join(void* token, int action);
int array_findindex(void* token, int action);
int array_reserve(void* token, int action);
int array_foreach(void* token, int action);

}  // namespace orvik
