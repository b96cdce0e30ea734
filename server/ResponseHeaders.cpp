#include "server/ResponseHeaders.h"

#include <cstdio>

namespace orvik {

void CreateResponseHeader(icu::UnicodeString& out, unsigned status, UChar const* statusText,
                          UChar const* contentType) {
    out.remove();  // also makes a bogus string valid
    char number[16];
    std::snprintf(number, sizeof number, "%u", status);
    out.append(u"HTTP/1.0 ")
        .append(icu::UnicodeString(number, -1, icu::UnicodeString::kInvariant))
        .append(u' ');
    if (statusText) out.append(statusText, -1);
    out.append(u"\r\nServer: ").append(icu::UnicodeString::fromUTF8(kServerName));
    out.append(u"\r\nMIME-Version: 1.0\r\nContent-type: ");
    if (contentType && *contentType)
        out.append(contentType, -1);
    else
        out.append(u"text/html; charset=UTF-8");
    out.append(u"\r\n");
}

void CreateResponseHeader(CharBuffer& out, unsigned status, char const* statusText, char const* contentType) {
    out.Reset();
    char number[16];
    std::snprintf(number, sizeof number, "%u", status);
    out.Append("HTTP/1.0 ");
    out.Append(number);
    out.Append(" ");
    if (statusText) out.Append(statusText);
    out.Append("\r\nServer: ");
    out.Append(kServerName);
    out.Append("\r\nMIME-Version: 1.0\r\nContent-type: ");
    out.Append(contentType && *contentType ? contentType : "text/html");
    out.Append("\r\n");
}

}  // namespace orvik
