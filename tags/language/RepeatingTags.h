// Repetitions of a field of the current record: the looping container repeating runs its body once
// per repetition of the named field, and repeating_valueitem (also repeatingvalueitem) refers to the
// value of the current repetition, or of the one -repeatindex names.
//
// The counters are the request's page variables "__loop_count__" and "__repeat_count__" (stacks that
// every looping container pushes on while it runs) and "__repeat_name__" (the field of the innermost
// repeating); a container restores them on every way out. The objects keep nothing.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class RepeatingTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewRepeatingTag();
    static void Register(TagRegistry* registry);
};

class RepeatValueTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewRepeatValueTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
