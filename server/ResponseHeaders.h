// The start of every response header: status line, server line, MIME version and content type, each
// ended by CR LF. The connector service completes the blank line and the length.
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

}  // namespace orvik
