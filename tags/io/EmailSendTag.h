// The mail queue: _olemail_send adds one row to the site's table _OutgoingEmail for a mail-sending
// process outside the server; _olgetmaxretries and _olgetdefaulthost read that process's settings
// back from _OutgoingEmailPrefs. The server creates neither table (tags/io/SiteQueue.h).
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

class EmailSendTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;  // "OrvikTags"
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewEmailSendTag();
    // _olemail_send, _olgetmaxretries, _olgetdefaulthost.
    static void Register(TagRegistry* registry);
};

// Every row's MaxRetries, one after the other; "5" when there is no row.
class GetMaxRetriesTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewGetMaxRetriesTag();
};

// Every row's DefaultHost, one after the other; empty when there is no row.
class GetDefaultHostTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewGetDefaultHostTag();
};

}  // namespace orvik
