// The records loop: records (also rows) formats its body once per row of the current result set (of
// the inline named by -inlinename, swapped in for the loop), with the row's number on
// "__record_count__" and the pass number on "__loop_count__"; both are popped and the swap undone
// however the body ends. records_array (also rows_array) answers the whole result as an array of rows,
// each an array of field values: a field's one value itself (shared with the result), several values
// joined into one text, none a null.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class RecordTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    // The objects keep no pass count: the stacks hold it.
    int GetLoopCount() const { return 0; }
    static SubstitutionTag* NewRecordTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
