// What goes back to the client: the content type and output character set, cookies, the whole
// response header, early pushes of the output so far, and regions whose output is wrapped in a
// comment or dropped. The header is the request root's "__http_header__", the output its
// "__html_reply__", the character set its "__encoding__".
//
// Text that came from outside never starts a header line of its own: content types, cookie paths and
// domains lose their control characters, cookie names and values are URL-encoded.
//
// The tag objects are shared by every request and keep nothing.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

// content_type: replaces the header's content-type line; a "charset=" part sets the output
// character set.
class ContentTypeTag {
public:
    static void Register(TagRegistry* registry);
};

// cookie (a request cookie's value) and cookie_set (a Set-Cookie line on the response header).
class CookieMonsterTag {
public:
    static void Register(TagRegistry* registry);
};

// header (container): the body's output becomes the whole response header.
class HeaderTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewHeaderTag();
    static void Register(TagRegistry* registry);
};

// server_push: sends the header and the output so far to the client and empties both.
class ServerPushTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewServerPushTag();
    static void Register(TagRegistry* registry);
};

// html_comment wraps its body's output in "<!--" and "-->"; orvik_comment and output_none run their
// body and drop its output.
class HTMLCommentTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewHTMLCommentTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
