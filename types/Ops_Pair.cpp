// The pair members: each hands back a reference to a part, so that assigning through the result
// changes the part inside the pair.
#include "types/Ops_Pair.h"

#include "runtime/OPExecState.h"
#include "types/MemberCall.h"
#include "value/Prototypes.h"
#include "value/Variant.h"

namespace orvik {

namespace {

// The result refers to the part's final value (an empty part is made null first).
int PartResult(void* token, bool first) {
    auto* s = static_cast<OPExecState*>(token);
    Variant* self = MemberSelf(s, kPairType);
    auto* pair = static_cast<var_pair_t_*>(self->value.payload);
    Variant* result = MemberResult(s);
    if (!pair || !result) return 0;
    Variant* part = (first ? pair->first : pair->second).AssureVar(s);
    result->SetReference(part->GetReferenceDeep());
    return 0;
}

}  // namespace

int pair_first(void* token, int) {
    return PartResult(token, true);
}

int pair_second(void* token, int) {
    return PartResult(token, false);
}

int pair_size(void* token, int) {
    if (Variant* result = MemberResult(static_cast<OPExecState*>(token))) result->SetInt64(2);
    return 0;
}

int pair_get(void* token, int) {
    auto* s = static_cast<OPExecState*>(token);
    MemberSelf(s, kPairType);
    Variant* param = MemberParam(s, 0);
    if (!param) return MemberFail(s, u"The tag pair->get requires at least one parameter");
    return PartResult(token, param->GetInt64() == 1);
}

void Ops_Pair::AddMembers(var_hash_map_t_& table) {
    static constexpr struct {
        UChar const* name;
        int (*function)(void*, int);
    } kMembers[] = {
        {u"first", pair_first},  {u"name", pair_first}, {u"second", pair_second},
        {u"value", pair_second}, {u"size", pair_size},  {u"get", pair_get},
    };
    for (auto const& m : kMembers) AddNativeMember(table, icu::UnicodeString(m.name), m.function);
}

}  // namespace orvik
