// The start of every response header: status line, server line, MIME version and content type, each
// ended by CR LF. The connector service completes the blank line and the length. Also the local
// host's name and address, which start-up stores in site variables.
//
// No header text built here holds a control character inside a line: CR, LF and the other control
// characters of status texts, content types, realms and header values are dropped, so text that
// came from a request can never start a header line of its own or end the header.
//
// Any thread.
#pragma once

#include <unicode/unistr.h>

#include "foundation/CharBuffer.h"

namespace orvik {

inline constexpr char kServerName[] = "Orvik/7.0";

// An empty content type gives "text/html; charset=UTF-8".
void CreateResponseHeader(icu::UnicodeString& out, unsigned status, UChar const* statusText,
                          UChar const* contentType);
// The 8-bit form; an empty content type gives "text/html".
void CreateResponseHeader(CharBuffer& out, unsigned status, char const* statusText, char const* contentType);
// "HTTP/1.1 401 NOT AUTHORIZED" and the line "WWW-Authenticate: Basic realm=" + realm (as given,
// without quotes).
void UnauthorizedHeader(CharBuffer& out, char const* realm);

// Appends "name: value" and CR LF; control characters of both are dropped.
void AppendHeaderLine(icu::UnicodeString& header, icu::UnicodeString const& name,
                      icu::UnicodeString const& value);
// The text without control characters (C0, DEL and, in UTF-16, C1).
icu::UnicodeString HeaderSafe(icu::UnicodeString const& text);
void MakeHeaderSafe(CharBuffer& text);

// The local host's official name; "localhost" when it cannot be found.
void GetLocalHostName(icu::UnicodeString& out);
// The local host's first IPv4 address, dotted; `out` unchanged when there is none.
void GetLocalHostIP(icu::UnicodeString& out);
// The same for a given host name (the local host's forms ask the system for it).
void GetHostOfficialName(char const* host, icu::UnicodeString& out);
void GetHostIPv4(char const* host, icu::UnicodeString& out);

}  // namespace orvik
