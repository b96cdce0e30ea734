// The request's current result and the named standard errors: error_currenterror and one tag per
// standard error answer a message (or, with -errorcode, a code); error_seterrorcode and
// error_seterrormessage change the request's result without failing, so the page goes on.
//
// The tag objects are shared by every request and keep nothing; a tag tells its names apart by the
// name it was called under.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

// error_currenterror and the error code tags.
class ErrorTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewErrorTag();
    // The tag objects' names in their order, then the function tags error_code and error_msg, whose
    // results refer to the request's result variables themselves.
    static void Register(TagRegistry* registry);
};

// error_seterrorcode and error_seterrormessage.
class SetErrorTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewSetErrorTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
