// record_count (also recordcount, row_count): the pass number of the innermost running loop, the last
// element of "__loop_count__"; nothing outside every loop.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class RecordCountTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewRecordCountTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
