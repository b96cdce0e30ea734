// The native member tables of the built-in types: each class registers the members of its type into
// the table it is given (adding a name again replaces that member's function). The member functions
// themselves are added to these classes with the member library.
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_Null {
public:
    static void AddMembers(var_hash_map_t_& table);
};

class Ops_String {
public:
    static void AddMembers(var_hash_map_t_& table);
};

class Ops_Array {
public:
    static void AddMembers(var_hash_map_t_& table);
};

class Ops_Map {
public:
    static void AddMembers(var_hash_map_t_& table);
};

class Ops_Pair {
public:
    static void AddMembers(var_hash_map_t_& table);
};

class Ops_Integer {
public:
    static void AddMembers(var_hash_map_t_& table);
};

class Ops_Code {
public:
    static void AddMembers(var_hash_map_t_& table);
};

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
