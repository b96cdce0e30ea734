// The module interface's data-member copy, which assignment by value uses.
#include "foundation/osError.h"
#include "value/ValueServices.h"
#include "value/Variant.h"

namespace orvik {

bool orvik_isTransientMember(icu::UnicodeString const& name, Variant const* value) {
    if (!name.isEmpty() && name.charAt(0) == u'_') return true;
    return value && (value->flags & kVarTransient);
}

int orvik_copyDataMembers(OPExecState* state, var_hash_map_t_ const* from, var_hash_map_t_* to) {
    if (!state) return kErrInvalidParam;
    if (!from || !to) return 0;
    for (auto const& entry : *from) {
        Variant const* source = entry.second.Get();
        if (orvik_isTransientMember(entry.first, source)) continue;
        Variant* target = (*to)[entry.first].AssureVar(state);
        if (source) target->OpAssign(state, *source);
    }
    return 0;
}

}  // namespace orvik
