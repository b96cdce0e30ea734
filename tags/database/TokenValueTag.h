// token_value: the tokens the current action carries (the -token and -token.NAME keywords). Without
// a parameter the default token, with a name the token of that name (letter case ignored), with the
// bare keyword -count the number of named tokens. A missing token answers nothing.
//
// One object per registered name is shared by every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class TokenValueTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewTokenValueTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
