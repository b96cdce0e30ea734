// The members every value has: the null type's table is the last on every value's parent chain. They
// work on any value; none looks for a value of its own type.
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_Null {
public:
    static void AddMembers(var_hash_map_t_& table);

    // "detachreference", "type", "freezevalue", "freezetype", "parent", "up", "dump", "setformat",
    // "properties", "isa", "size", "refcount" and "steal" by the called name (without case); any
    // other name does nothing.
    static int capi(void* token, int action);
    // The value in the XML value format, as a string (with its outer element unless the first
    // parameter is true).
    static int serialize(void* token, int action);
    // Reads self from its XML value format; self is null when that fails.
    static int deserialize(void* token, int action);
    // Calls the value as an instance: a tag runs, a custom value runs its own "invoke" member.
    static int invoke(void* token, int action);
    static int xmlSchemaType(void* token, int action);
    // Set (without a parameter, or with a true one) or clear the value's flag.
    static int _traceCalls(void* token, int action);
    static int shared(void* token, int action);
};

}  // namespace orvik
