// The tags `valid_email` and `valid_url`: whether a text is an e-mail address or a URL by the syntax
// checks of text/Validation, and, when asked, whether its domain or scheme is one of the caller's.
//
// Lists are texts of entries separated by ","; entries are taken as they are and empty ones are
// skipped; every comparison is exact and respects case. Neither tag reports an error: anything it
// cannot use makes the answer false. One object per name serves every request thread; nothing is
// kept per call.
#pragma once

#include <unicode/unistr.h>

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class ValidEmailTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;

    static SubstitutionTag* NewValidEmailTag();
    static void Register(TagRegistry* registry);

    // The answer for the call node's parameters.
    static bool ValidateEmail(Tag const* tag, SessionInfo* session);
    // The domain equals an entry of the list; ends with an entry of it.
    static bool CompareDomainName(icu::UnicodeString const& domain, icu::UnicodeString const& list);
    static bool CompareDomain(icu::UnicodeString const& domain, icu::UnicodeString const& list);
};

class ValidUrlTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;

    static SubstitutionTag* NewValidUrlTag();
    static void Register(TagRegistry* registry);

    static bool ValidateUrl(Tag const* tag, SessionInfo* session);
    // The scheme equals an entry of the list.
    static bool CompareScheme(icu::UnicodeString const& scheme, icu::UnicodeString const& list);
};

}  // namespace orvik
