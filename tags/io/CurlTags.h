// The transfer tags over libcurl: Include_URL fetches a URL and returns its body, http_getfile and
// ftp_getfile download into a local file, ftp_putfile uploads one, FTP_GetListing lists an FTP
// folder. One tag function serves all five.
//
// Only the schemes each tag names are spoken (also after redirects), so a URL from outside never
// reaches local files or other services through the library. Local files are checked against the
// visitor's file rights on the one resolved path the transfer then uses; a download goes to a
// temporary file beside the target and replaces it only when it succeeded. A transfer takes no
// longer than the request may, and stops when the request is aborted.
#pragma once

#include <string>

#include "capi/orvik.h"

namespace orvik {

class SessionInfo;
class TagRegistry;

// Registers http_getfile, ftp_getfile, ftp_putfile, Include_URL and FTP_GetListing (module
// "Include"); initialises libcurl once.
void CURL_Register(TagRegistry* registry);
int tagCurlFunc(void* token, int action);

class CURLTag {
public:
    // The right a file tag needs on the resolved internal path: create for a file that does not
    // exist yet, write for one that does; read for an upload. 0 or -9961.
    static int AllowFileOperation(SessionInfo* session, std::string const& internal, bool upload);
    // Resolves "-file" and checks it; 0 with the platform path, else the code (also in
    // "__curlfile_error__").
    static int ProcessFileInfo(void* token, bool upload, std::string& platform);
    static char const* GetModuleName() { return "Curl"; }
};

}  // namespace orvik
