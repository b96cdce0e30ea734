/*
 * Leads from a type code to the class that fills that type's member table; the switch picks the
 * class, and the class adds the members.
 */
#include "types/Ops.h"

#include "value/Prototypes.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

// Nothing is added, yet the switch can treat these two types like the others.
void Ops_DBInput::AddMembers(var_hash_map_t_&) {}
void Ops_DBOutput::AddMembers(var_hash_map_t_&) {}

void AddBuiltInMembers(unsigned int type, var_hash_map_t_& table) {
    switch (type) {
        case kNullType:
            Ops_Null::AddMembers(table);
            break;
        case kStringType:
            Ops_String::AddMembers(table);
            break;
        case kArrayType:
            Ops_Array::AddMembers(table);
            break;
        case kMapType:
            Ops_Map::AddMembers(table);
            break;
        case kPairType:
            Ops_Pair::AddMembers(table);
            break;
        case kIntegerType:
            Ops_Integer::AddMembers(table);
            break;
        case kCodeType:
            Ops_Code::AddMembers(table);
            break;
        case kDBInputType:
            Ops_DBInput::AddMembers(table);
            break;
        case kDBOutputType:
            Ops_DBOutput::AddMembers(table);
            break;
        // A type code without a case leaves the table unchanged and is not an error.
        default:
            break;
    }
}

}  // namespace orvik
