// The filter that adds a session's link parameter to the links of the page body before it is sent:
// for each kind of link listed in "_session_globalattributes", one pass over the body appends
// -session=NAME:ID to the attribute values of those links, unless the value begins with one of
// "_session_globalignoreprefixes". Comments and text areas are left alone. The filter stops rewriting
// once the session's id variable is gone (session_end).
//
// A filter belongs to the output-filter list of one request root and runs on its thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/CharBuffer.h"
#include "runtime/DataOutputFilter.h"

namespace orvik {

class SessionInfo;

class SessionOutputFilter : public DataOutputFilter {
public:
    SessionOutputFilter(char const* name, char const* id, SessionInfo* session);
    int FilterData(SessionInfo* session, CharBuffer& body) override;

private:
    CharBuffer fName;
    CharBuffer fId;
    SessionInfo* fSession;  // not owned, not consulted
};

namespace session_links {

// The link parameter: "-session=", the URL-encoded name, ":" and the id.
std::string LinkParameter(std::string_view name, std::string_view id);

// One pass over `body`: links of tags whose name begins with `tag` (empty: every tag) get `parameter`
// after the value of their attribute `attribute` ("?" or "&amp;" before it, a "#" fragment kept
// after it). Names compare without ASCII case; only double quotes quote a value. Linear in the body.
std::string RewriteLinks(std::string_view body, std::string_view parameter, std::string_view tag,
                         std::string_view attribute, std::vector<std::string> const& ignorePrefixes);

}  // namespace session_links
}  // namespace orvik
