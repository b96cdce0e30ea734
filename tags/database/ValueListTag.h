// value_list (also choice_list): a looping container over the values a field offers: the value list
// of its column, then the current record's own values that the list lacks. While it runs,
// "__list_values__" holds the offered values and "__field_values__" the record's non-empty values of
// the field, which the item tags (ListValueTag) read; the pass number is on "__loop_count__". Both
// variables are removed, the counter popped and a named inline swapped back however the body ends.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class OPExecState;
class TagRegistry;
class var_list_t_;

class ValueListTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    // Appends to `offered` the field's value list followed by its values in (row, related) of the
    // current result set of the state's request context that the list lacks, and to `current` the
    // field's non-empty values. Nothing for a field without a column or a value list.
    static void BuildValueLists(OPExecState* state, Variant const& field, var_list_t_& offered,
                                var_list_t_& current, long row, long related);
    static SubstitutionTag* NewValueListTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
