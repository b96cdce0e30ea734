// option: the HTML option elements of a field's choices in one text: one element per value of the
// column's value list, then per value of the current record that the list lacks, in that order, the
// record's values marked selected. The value attribute is HTML-encoded (line breaks as references);
// the text between the tags is the value as it is. A field without a column or value list answers
// nothing.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class OptionTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewOptionTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
