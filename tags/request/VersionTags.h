// The server's version and platform, the process-wide strict-literals switch of the page compiler
// (administrators only), and a text unique for practical purposes built from the client's address,
// the date, the time and the tick counter.
//
// The tag objects are shared by every request and keep nothing. The strict-literals switch is one
// atomic word read by every compilation.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class CharBuffer;
class TagRegistry;

// orvik_version and _strict_literals.
class OrvikVersionTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewOrvikVersionTag();
    static void Register(TagRegistry* registry);
};

// orvik_sessionid and orvik_uniqueid. The id is no secret: visitor sessions make their ids elsewhere.
class SessionIDTag : public SubstitutionTag {
public:
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewSessionIDTag();
    static void Register(TagRegistry* registry);
    // The first four dot-separated numbers of an IPv4 address, each as two or more upper-case
    // hexadecimal digits, run together; missing or non-numeric parts count as 0.
    static void ConvertIPToHex(CharBuffer& address);
};

}  // namespace orvik
