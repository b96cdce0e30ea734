/*
 * Searches a call's parameter pairs from first to last for a keyword and returns the matching
 * pair's value, so a keyword given twice yields its first value.
 */
#include "types/FindParamValue.h"

#include "runtime/OPExecState.h"
#include "types/MemberCall.h"
#include "value/Variant.h"
#include "value/var_list_t_.h"

namespace orvik {

Variant* FindParamValue(TExecState* token, UChar const* name) {
    var_list_t_* params = MemberParams(token);
    if (!params || !name) return nullptr;
    UChar const* bare = name[0] == u'-' ? name + 1 : nullptr;
    for (unsigned int i = 0; i < params->size(); ++i) {
        Variant const* param = (*params)[i].Get();
        if (!param || param->type != kPairType || !param->value.payload) continue;
        auto* pair = static_cast<var_pair_t_*>(param->value.payload);
        Variant const* first = pair->first.Get();
        if (!first) continue;
        // For "-mode", bare is "mode" and both spellings match; a name without the dash leaves
        // bare null.
        if ((bare && first->OpEquals(nullptr, bare)) || first->OpEquals(nullptr, name))
            return pair->second.AssureVar(token);
    }
    return nullptr;
}

}  // namespace orvik
