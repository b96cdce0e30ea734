// The facts of the current request: the client's address, browser, login and headers, the referring
// page, form fields, the server's name and port, the page being served and whether tags exist; and
// -reuseformparams, which copies the page's form fields into an inline action.
//
// The tag objects are shared by every request and keep nothing; a tag that serves several names
// tells them apart by the name it was called under. Client values come from the request's parameter
// set (answered by the connector); a request that answers no text at all fails the tag with -9954.
#pragma once

#include "runtime/OrvikModule.h"

namespace orvik {

class TagRegistry;

// _client_addr_old, _client_address_old, _client_ip_old, client_type, client_username,
// client_password, client_headers: function tags whose result is the request's text, when any.
class ClientInfoTag {
public:
    static void Register(TagRegistry* registry);
};

// referer and referrer (containers: a link to the referring page around the body), referer_url and
// referrer_url (the URL itself).
class RefererTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewRefererTag();
    static void Register(TagRegistry* registry);
};

// form_param and action_param: the values of the form fields of a name (letter case ignored).
class FormParamTag {
public:
    static void Register(TagRegistry* registry);
};

// The command tag reuseformparams: the search fields of the parent context's action are appended to
// the running context's action.
class ReuseFormParamsTag : public CommandTag {
public:
    char const* GetCommandModuleName(CharBuffer* buffer) override;
    int operator()(SessionInfo* session, icu::UnicodeString* name, icu::UnicodeString* value) override;
    static CommandTag* NewCopyFormParamsTag();
    static void Register(TagRegistry* registry);
};

// server_name and server_port.
class ServerInfoTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewServerInfoTag();
    static void Register(TagRegistry* registry);
};

// response_filepath (the page being served, as the request names it) and response_localpath (the
// same as a path of the server's file system).
class ResponseFileNameTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewResponseFileNameTag();
    static void Register(TagRegistry* registry);
};

// orvik_tagexists: true when every parameter names a tag the request can call (and there is one).
class TagExistsTag : public SubstitutionTag {
public:
    char const* GetModuleName() const override;
    void Format(Tag const* tag, Variant* output, SessionInfo* session) override;
    static SubstitutionTag* NewTagExistsTag();
    static void Register(TagRegistry* registry);
};

}  // namespace orvik
