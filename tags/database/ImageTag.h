// Links to the picture of a container field of the current record: image_url answers the URL that
// fetches it through an image action on the request's own page (database, table, the record by its
// key field and value or by its record id, and the field), img a whole HTML image element with that
// URL and the attributes its -img keywords give, in keyword order. Names and values in the URL are
// percent-encoded; the attribute values and the page path are inserted as they are (the call's
// output encoding applies to the result).
//
// Unrelated to the image type of the image module. One object per registered name is shared by
// every request thread; none keeps anything.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

namespace image_links {

class ImageTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    // Fails the page with -9954 when the request has no page path.
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewImageTag();
    static void Register(TagRegistry* registry);
};

}  // namespace image_links

}  // namespace orvik
