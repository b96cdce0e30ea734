// field (also column): the value of one field of the current record of the current result set. The
// record, related row and repetition come from the loops' stacks ("__record_count__",
// "__related_count__", "__repeat_count__"); -recordIndex and -portalindex (1-based) override the
// first two, and a name without "::" always reads the record's own value. One value is answered as
// itself (a reference to the result's value, so it keeps its type); several are joined into one
// text; a missing field, an empty name or a position outside the result answer nothing.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class FieldTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    // The same without a call node, as each listed row calls it.
    bool FormatArguments(var_list_t_* arguments, Variant* output, OPExecState* state) override;
    // A cell of a row of plain texts, or nothing, for a name alone.
    bool AnswerText(Variant const* argument, OPExecState* state, UChar const** text,
                    std::int32_t* length) override;
    static SubstitutionTag* NewFieldTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
