// The members of the integer type: twelve bit and byte members served by one dispatcher, and four
// byte-order members.
#pragma once

namespace orvik {

class var_hash_map_t_;

class Ops_Integer {
public:
    static void AddMembers(var_hash_map_t_& table);
    // The bit and byte members by the called name (without case). Bits are numbered 1 (least
    // significant) to 64; numbers outside that change nothing.
    static int Format(void* token, int action);
};

// The low 32 bits byte-reversed, or the low 16 bits byte-swapped, as an unsigned number; self is not
// changed. The "net" and "host" forms compute the same: the host is little-endian.
int integer_nettohost32(void* token, int action);
int integer_hosttonet32(void* token, int action);
int integer_nettohost16(void* token, int action);
int integer_hosttonet16(void* token, int action);

}  // namespace orvik
