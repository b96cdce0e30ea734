// What a page path may reach: the file-extension test of the page entry and the document root a
// page file must lie under.
//
// Any thread. The installed extension test is one atomic pointer, set at start-up.
#pragma once

#include <string>

#include "foundation/osPathCache.h"

namespace orvik {

class SessionInfo;

// Answers whether a non-administrator may run a file with this extension (lower-cased, with its
// dot; empty for a name without one).
using PageExtensionTest = bool (*)(SessionInfo* session, char const* extension);

// The built-in test that stands until the site's file-extension policy installs its own: the page,
// include, text and markup extensions of the default list (" .orvik .inc .incl .orvikapp .uld .txt
// .text .html .htm .xml .xsd .wsdl ").
bool BuiltInPageExtensionTest(SessionInfo* session, char const* extension);
// Installs `test` for every later page lookup; null puts the built-in test back.
void SetPageExtensionTest(PageExtensionTest test);
bool PageExtensionIsPermitted(SessionInfo* session, char const* extension);

// A page the request entry's check let through, when its platform path and the document root it
// lies under were canonical already (no link, no "." or "..") and the page existed: resolving them
// again would only repeat the check's resolutions and stats. Kept per thread.
struct CheckedPage {
    SessionInfo const* session = nullptr;
    std::string path;   // platform form
    std::string root;   // platform form
    osFileStamp stamp;  // the check's stat of the page
};
void RememberCheckedPage(SessionInfo const* session, std::string const& path, std::string const& root,
                         osFileStamp const& stamp);
// The page this thread's last check remembered, when it was for `session`, and forgets it, so that
// only the load that follows the check uses it. Valid until the next RememberCheckedPage here.
CheckedPage const* TakeCheckedPage(SessionInfo const* session);

// The canonical form of a platform path (links followed, "." and ".." resolved) into `canonical`
// when the file exists and lies under the request's document root ('GDoc' of its parameter set),
// compared at a "/" boundary with the root canonicalised the same way. Answers 0; kErrFileNotFound
// when the path or the root does not resolve; kErrNoPermission when the file lies outside the root.
// A request whose parameter set names no root keeps what its resolver answered: the connector
// resolves page paths inside its own root. A `checked` page of the same path and root is taken as
// it is. When `stamped` is given, it tells whether `seen` holds a stat of the canonical file made
// by this call or by that check.
int ConfinePagePath(SessionInfo* session, char const* platformPath, std::string& canonical,
                    CheckedPage const* checked = nullptr, osFileStamp* seen = nullptr,
                    bool* stamped = nullptr);

}  // namespace orvik
