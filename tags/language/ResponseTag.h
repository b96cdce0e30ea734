// The keywords that name the pages around a database action: the response pages of its kinds and its
// error pages. A relative page is made absolute against the folder of the request's page; which of
// the pages may actually run (a page file under the document root) is the request road's decision
// when it runs them. With classic actions switched off for the site (-1) every name is ignored.
#pragma once

#include "tags/language/ActionCommandTags.h"

namespace orvik {

class ResponseTag : public BuiltInCommandTag {
public:
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewResponseTag();
    // The twenty-nine names, in the order of the table of targets.
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
