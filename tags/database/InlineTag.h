// Inline database actions: inline (also with) applies its keyword parameters to an action, runs it
// on the data source the database names, then formats its body, in which the result tags read the
// action's parameter and result sets; do runs the action without a body. The keyword -inlinename
// keeps an action's sets in the request under that name, so later tags can reach them.
//
// An unnamed inline works in a child context of the caller's, whose page variables are the caller's
// own and which goes (with its sets) when the tag ends; a named one works in the caller's context with
// the named sets swapped in. The swap, the record counter pushed for the body and the child context
// are undone on every way out, an exception included.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include <unicode/unistr.h>

#include "runtime/OrvikModule.h"

namespace orvik {

class SessionInfo;
class TagRegistry;
class Variant;

// The value of the first pair named "-inlinename" (without case) among the elements of an array
// (references followed), or null. With `nested`, an array element is searched at its own position,
// one level deep.
Variant* FindInlineName(Variant const* parameters, bool nested);

class InlineTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewInlineTag();
    static void Register(TagRegistry* registry);
};

// The keyword -inlinename: makes the named result set exist and changes nothing of the action, so the
// keyword never becomes a search field.
class InlineName : public CommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewInlineNameTag();
};

}  // namespace orvik
